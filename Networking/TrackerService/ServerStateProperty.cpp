/*
 * Converts between JSON values and a tree of typed property nodes, one recursive function for each
 * direction. The node's class carries the type: fromJson picks it from the JSON type, and toJson
 * finds it again by dynamic_cast.
 */
#include "Networking/TrackerService/ServerStateProperty.h"

namespace Ombrik::Talveen::Networking::TrackerService {

Foundation::AutoPtr<ServerStateProperty> ServerStateProperty::fromJson(const Foundation::String& name,
                                                                       const Json::Value& value)
{
    switch (value.type())
    {
    case Json::nullValue: return nullptr;
    case Json::booleanValue: return new BoolServerStateProperty(name, value.asBool());
    // Integers lose their type here: 3 is kept as 3.0 and written back as a real number, and
    // integers beyond 2^53 may be rounded.
    case Json::intValue:
    case Json::uintValue:
    case Json::realValue: return new DoubleServerStateProperty(name, value.asDouble());
    case Json::stringValue: return new StringServerStateProperty(name, Foundation::String(value.asString()));
    case Json::arrayValue:
    {
        Foundation::AutoPtr<VectorServerStateProperty> vector = new VectorServerStateProperty(name);
        // Elements have no name. A null element is stored as a null pointer to keep the positions,
        // so [1, null, 2] still has three entries.
        for (const Json::Value& element : value)
            vector->value->push_back(fromJson(Foundation::String(), element));
        return vector;
    }
    case Json::objectValue:
    {
        Foundation::AutoPtr<MapServerStateProperty> map = new MapServerStateProperty(name);
        for (auto it = value.begin(); it != value.end(); ++it)
        {
            // The key serves as the map key and as the child's own name; toJson writes the map
            // key.
            const Foundation::String key(it.name());
            map->value->insert_or_assign(key, fromJson(key, *it));
        }
        return map;
    }
    }
    return nullptr;
}

Json::Value ServerStateProperty::toJson(const ServerStateProperty& property)
{
    // The order of these tests doesn't matter, because the node types are unrelated instantiations
    // of one template and a node matches at most one.
    if (auto* boolean = dynamic_cast<const BoolServerStateProperty*>(&property))
        return Json::Value(boolean->value);
    if (auto* number = dynamic_cast<const DoubleServerStateProperty*>(&property))
        return Json::Value(number->value);
    if (auto* string = dynamic_cast<const StringServerStateProperty*>(&property))
        return Json::Value(string->value.str());
    if (auto* vector = dynamic_cast<const VectorServerStateProperty*>(&property))
    {
        Json::Value array(Json::arrayValue);
        for (const Foundation::AutoPtr<ServerStateProperty>& element : *vector->value)
            array.append(element ? toJson(*element) : Json::Value());
        return array;
    }
    if (auto* map = dynamic_cast<const MapServerStateProperty*>(&property))
    {
        Json::Value object(Json::objectValue);
        // An object member that was null is dropped here, so {"a": null} comes back as {}.
        for (const auto& [key, entry] : *map->value)
            if (entry)
                object[key.str()] = toJson(*entry);
        return object;
    }
    // A node of the plain base class carries no value and is written as null.
    return Json::Value();
}

} // namespace Ombrik::Talveen::Networking::TrackerService
