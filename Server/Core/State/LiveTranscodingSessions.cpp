#include "Server/Core/State/LiveTranscodingSessions.h"

#include "Server/Core/State/JsonFields.h"
#include "Server/Core/State/ManagerState.h"

namespace Ombrik {
namespace Talveen {
namespace Network {

Foundation::String LiveTranscodingSessions::staticClassName()
{
    static const Foundation::String name("LiveTranscodingSessions");
    return name;
}

Foundation::String LiveTranscodingSessions::className() const
{
    return staticClassName();
}

void LiveTranscodingSessions::serialize(Json::Value& json) const
{
    Poco::Mutex::ScopedLock lock(mutex);
    Json::Value list;
    for (const auto& [id, record] : map)
    {
        Json::Value entry(Json::objectValue);
        entry["sessionId"] = id.str();
        entry["path"] = record.path.str();
        entry["userName"] = record.userName.str();
        entry["deviceName"] = record.deviceName.str();
        entry["address"] = record.address.str();
        entry["active"] = record.active;
        list.append(entry);
    }
    json["sessions"] = list;
}

void LiveTranscodingSessions::deserialize(const Json::Value& json)
{
    Poco::Mutex::ScopedLock lock(mutex);
    map->clear();
    const Json::Value& list = json["sessions"];
    if (!list.isArray())
        return;
    for (const Json::Value& entry : list)
    {
        if (!entry.isObject())
            continue;
        Session record;
        record.path = Model::JsonFields::stringOf(entry, "path");
        record.userName = Model::JsonFields::stringOf(entry, "userName");
        record.deviceName = Model::JsonFields::stringOf(entry, "deviceName");
        record.address = Model::JsonFields::stringOf(entry, "address");
        record.active = Model::JsonFields::boolOf(entry, "active");
        (*map)[Model::JsonFields::stringOf(entry, "sessionId")] = record;
    }
}

void LiveTranscodingSessions::updateSession(const Foundation::String& id, const Session& record)
{
    {
        Poco::Mutex::ScopedLock lock(mutex);
        (*map)[id] = record;
    }
    publish();
}

void LiveTranscodingSessions::removeSession(const Foundation::String& id)
{
    {
        Poco::Mutex::ScopedLock lock(mutex);
        map->erase(id);
    }
    publish();
}

void LiveTranscodingSessions::setSessionFlag(const Foundation::String& id, bool active)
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

Foundation::Map<Foundation::String, LiveTranscodingSessions::Session> LiveTranscodingSessions::sessions() const
{
    Poco::Mutex::ScopedLock lock(mutex);
    Foundation::Map<Foundation::String, Session> active;
    for (const auto& [id, record] : map)
    {
        if (record.active)
            active->emplace(id, record);
    }
    return active;
}

void LiveTranscodingSessions::publish() const
{
    Model::ManagerState::instance().setItem(className(), toJson(), true);
}

} // namespace Network
} // namespace Talveen
} // namespace Ombrik
