#include "Server/Core/State/ItemMappings.h"

#include "Server/Core/State/JsonFields.h"
#include "Server/Core/State/ManagerState.h"

namespace Ombrik {
namespace Talveen {
namespace Network {

Foundation::String ItemMappings::staticClassName()
{
    static const Foundation::String name("ItemMappings");
    return name;
}

Foundation::String ItemMappings::className() const
{
    return staticClassName();
}

void ItemMappings::serialize(Json::Value& json) const
{
    Poco::Mutex::ScopedLock lock(mutex);
    Json::Value list;
    for (const auto& [id, record] : map)
    {
        Json::Value entry(Json::objectValue);
        entry["mappingId"] = id.str();
        entry["path"] = record.path.str();
        entry["userName"] = record.userName.str();
        entry["deviceName"] = record.deviceName.str();
        entry["address"] = record.address.str();
        entry["active"] = record.active;
        list.append(entry);
    }
    json["mappings"] = list;
}

void ItemMappings::deserialize(const Json::Value& json)
{
    Poco::Mutex::ScopedLock lock(mutex);
    map->clear();
    const Json::Value& list = json["mappings"];
    if (!list.isArray())
        return;
    for (const Json::Value& entry : list)
    {
        if (!entry.isObject())
            continue;
        Mapping record;
        record.path = Model::JsonFields::stringOf(entry, "path");
        record.userName = Model::JsonFields::stringOf(entry, "userName");
        record.deviceName = Model::JsonFields::stringOf(entry, "deviceName");
        record.address = Model::JsonFields::stringOf(entry, "address");
        record.active = Model::JsonFields::boolOf(entry, "active");
        (*map)[Model::JsonFields::stringOf(entry, "mappingId")] = record;
    }
}

void ItemMappings::setMapping(const Foundation::String& id, const Mapping& record)
{
    {
        Poco::Mutex::ScopedLock lock(mutex);
        (*map)[id] = record;
    }
    publish();
}

void ItemMappings::removeMapping(const Foundation::String& id)
{
    {
        Poco::Mutex::ScopedLock lock(mutex);
        map->erase(id);
    }
    publish();
}

void ItemMappings::setMappingFlag(const Foundation::String& id, bool active)
{
    {
        Poco::Mutex::ScopedLock lock(mutex);
        auto found = map->find(id);
        if (found == map->end() || found->second.active == active)
            return;
        found->second.active = active;
    }
    publish();
}

Foundation::Map<Foundation::String, ItemMappings::Mapping> ItemMappings::mappings() const
{
    Poco::Mutex::ScopedLock lock(mutex);
    Foundation::Map<Foundation::String, Mapping> active;
    for (const auto& [id, record] : map)
    {
        if (record.active)
            active->emplace(id, record);
    }
    return active;
}

void ItemMappings::publish() const
{
    Model::ManagerState::instance().setItem(className(), toJson(), true);
}

} // namespace Network
} // namespace Talveen
} // namespace Ombrik
