#pragma once

#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/Map.h"
#include "Server/Foundation/RefCountedObject.h"
#include "Server/Foundation/String.h"
#include "Server/Foundation/Vector.h"

#include <json/value.h>

namespace Ombrik::Talveen::Networking::TrackerService {

// A node of the server's public properties: a bool, a number, a string, a map or a vector.
class ServerStateProperty : public Foundation::RefCountedObject
{
public:
    explicit ServerStateProperty(const Foundation::String& propertyName = Foundation::String()) : name(propertyName) {}
    ~ServerStateProperty() override = default;

    Foundation::String name;

    // The property tree of a JSON value: null gives none, numbers read as doubles, an object
    // as a map and an array as a vector (a null element stays as an empty entry).
    static Foundation::AutoPtr<ServerStateProperty> fromJson(const Foundation::String& name, const Json::Value& value);
    // The JSON value of a property; map entries without a property are left out and empty
    // vector entries are written as null.
    static Json::Value toJson(const ServerStateProperty& property);
};

template <class T>
class CustomServerStateProperty : public ServerStateProperty
{
public:
    explicit CustomServerStateProperty(const Foundation::String& propertyName = Foundation::String(), T initial = T())
        : ServerStateProperty(propertyName), value(std::move(initial))
    {
    }

    T value;
};

using BoolServerStateProperty = CustomServerStateProperty<bool>;
using DoubleServerStateProperty = CustomServerStateProperty<double>;
using StringServerStateProperty = CustomServerStateProperty<Foundation::String>;
using MapServerStateProperty =
    CustomServerStateProperty<Foundation::Map<Foundation::String, Foundation::AutoPtr<ServerStateProperty>>>;
using VectorServerStateProperty = CustomServerStateProperty<Foundation::Vector<Foundation::AutoPtr<ServerStateProperty>>>;

} // namespace Ombrik::Talveen::Networking::TrackerService
