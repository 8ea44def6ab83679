/*
 * Converts state items to JSON tagged with their class name and builds them again from a received
 * state. Going out, the tag is set here and the subclass adds its members through serialize.
 * Coming in, fromJson checks the tag against the requested name, has the registry create an
 * instance and fills it through deserialize, so a class must be registered first.
 */
#include "Server/Core/State/ManagerStateItem.h"

OMBRIK_DEFINE_LOGGER(Ombrik::Talveen::Model::ManagerStateItem, "core.managerStateItem")

namespace Ombrik {
namespace Talveen {
namespace Model {

Foundation::String ManagerStateItem::className() const
{
    return "ManagerStateItem";
}

Json::Value ManagerStateItem::toJson() const
{
    Json::Value json;
    json["class"] = className().str();
    serialize(json);
    return json;
}

Foundation::AutoPtr<ManagerStateItem> ManagerStateItem::fromJson(const Json::Value& state,
                                                                 const Foundation::String& name)
{
    if (!state.isObject())
        return nullptr;
    const Json::Value* member = state.find(name.c_str(), name.c_str() + name.str().size());
    if (!member || member->isNull())
        return nullptr;
    Json::Value itemJson = *member;
    // An array is read as its last element: from [a, b, c] only c is used. An empty one becomes
    // null and fails the object test below.
    if (itemJson.isArray())
        itemJson = itemJson.empty() ? Json::Value() : itemJson[itemJson.size() - 1];
    if (!itemJson.isObject() || !itemJson.isMember("class") || itemJson["class"].isNull())
        return nullptr;
    const Json::Value& className = itemJson["class"];
    if (!className.isString() || className.asString() != name.str())
        return nullptr;

    Foundation::AutoPtr<ManagerStateItem> item;
    try
    {
        item = Foundation::AutoPtr<ManagerStateItem>(registry().createInstance(name.str()));
    }
    catch (const Poco::NotFoundException&)
    {
        OMBRIK_SLOG(Error, "Can't instantiate object of class %s", name.c_str());
        return nullptr;
    }
    item->deserialize(itemJson);
    return item;
}

void ManagerStateItem::classRegistrationFailed(const Foundation::String& name)
{
    OMBRIK_SLOG(Error, "The name of registered class (%s) is incorrect, use raw class names without namespaces!!!",
                name.c_str());
}

Poco::DynamicFactory<ManagerStateItem>& ManagerStateItem::registry()
{
    // Built on the first call, so registrations made during static initialisation find it ready
    // whatever the order of the source files.
    static Poco::DynamicFactory<ManagerStateItem> factory;
    return factory;
}

} // namespace Model
} // namespace Talveen
} // namespace Ombrik
