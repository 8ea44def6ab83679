#pragma once

#include "Server/Core/Logging/Logging.h"
#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/RefCountedObject.h"
#include "Server/Foundation/String.h"

#include <Poco/DynamicFactory.h>
#include <Poco/Instantiator.h>

#include <json/value.h>

namespace Ombrik {
namespace Talveen {
namespace Model {

// A published state object: travels as a JSON object that names its raw class under "class",
// and is made again from that form through a process-wide registry of class names.
class ManagerStateItem : public Foundation::RefCountedObject
{
public:
    ManagerStateItem() = default;
    ~ManagerStateItem() override = default;

    // The raw class name, without namespace.
    virtual Foundation::String className() const;
    // Adds the item's members to the given object.
    virtual void serialize(Json::Value& json) const = 0;
    // Reads the item's members from the given object.
    virtual void deserialize(const Json::Value& json) = 0;

    // The item's JSON form: "class" beside the members serialize writes.
    Json::Value toJson() const;

    // The item published under name in a received state (the last element when the member is
    // an array), made by the class registered under name; null when there is none or its
    // "class" is not name.
    static Foundation::AutoPtr<ManagerStateItem> fromJson(const Json::Value& state, const Foundation::String& name);

    template <class T>
    static Foundation::AutoPtr<T> fromJson(const Json::Value& state)
    {
        Foundation::AutoPtr<ManagerStateItem> item = fromJson(state, T::staticClassName());
        if (T* typed = dynamic_cast<T*>(item.get()))
        {
            typed->retain();
            return Foundation::AutoPtr<T>(typed);
        }
        return nullptr;
    }

    // Registers T under its staticClassName; Poco::ExistsException when the name is taken.
    template <class T>
    static void registerClass()
    {
        const Foundation::String name = T::staticClassName();
        if (name.str().find("::") != std::string::npos)
            classRegistrationFailed(name);
        registry().registerClass(name.str(), new Poco::Instantiator<T, ManagerStateItem>);
    }

    // Reports a registered name that carries a namespace and so never matches a published item.
    static void classRegistrationFailed(const Foundation::String& name);

    OMBRIK_DECLARE_LOGGER();

private:
    static Poco::DynamicFactory<ManagerStateItem>& registry();
};

} // namespace Model
} // namespace Talveen
} // namespace Ombrik
