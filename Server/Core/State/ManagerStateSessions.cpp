/*
 * Keeps the list of remote feed clients and republishes it whole after each change. The feed
 * handler adds a session before it starts streaming and removes it afterwards; both change the map
 * under the mutex and then hand the item's JSON to the store.
 */
#include "Server/Core/State/ManagerStateSessions.h"

#include "Server/Core/State/JsonFields.h"
#include "Server/Core/State/ManagerState.h"

namespace Ombrik {
namespace Talveen {
namespace Network {

Foundation::String ManagerStateSessions::staticClassName()
{
    static const Foundation::String name("ManagerStateSessions");
    return name;
}

Foundation::String ManagerStateSessions::className() const
{
    return staticClassName();
}

void ManagerStateSessions::serialize(Json::Value& json) const
{
    Poco::Mutex::ScopedLock lock(mutex);
    // Stays null without sessions, so "sessions" is then null rather than an empty array;
    // deserialize reads both as no sessions.
    Json::Value list;
    for (const auto& [id, session] : map)
    {
        Json::Value entry(Json::objectValue);
        entry["sessionId"] = id;
        entry["userName"] = session.userName.str();
        entry["deviceName"] = session.deviceName.str();
        entry["address"] = session.address.str();
        list.append(entry);
    }
    json["sessions"] = list;
}

void ManagerStateSessions::deserialize(const Json::Value& json)
{
    Poco::Mutex::ScopedLock lock(mutex);
    // Cleared before the list is checked, so a missing or malformed list leaves no old sessions
    // behind.
    map->clear();
    const Json::Value& list = json["sessions"];
    if (!list.isArray())
        return;
    for (const Json::Value& entry : list)
    {
        if (!entry.isObject())
            continue;
        Session session;
        session.userName = Model::JsonFields::stringOf(entry, "userName");
        session.deviceName = Model::JsonFields::stringOf(entry, "deviceName");
        session.address = Model::JsonFields::stringOf(entry, "address");
        (*map)[Model::JsonFields::intOf(entry, "sessionId")] = session;
    }
}

void ManagerStateSessions::addSession(std::int32_t sessionId, const Session& session)
{
    {
        Poco::Mutex::ScopedLock lock(mutex);
        (*map)[sessionId] = session;
    }
    // The block above has released the mutex, so it is not held during the call into the store;
    // serialize takes it again for itself.
    publish();
}

void ManagerStateSessions::removeSession(std::int32_t sessionId)
{
    {
        Poco::Mutex::ScopedLock lock(mutex);
        map->erase(sessionId);
    }
    // Runs for an unknown id too; the JSON is then equal to the stored value and the entry's
    // change count stays as it was.
    publish();
}

Foundation::Map<std::int32_t, ManagerStateSessions::Session> ManagerStateSessions::sessions() const
{
    Poco::Mutex::ScopedLock lock(mutex);
    return map;
}

void ManagerStateSessions::publish() const
{
    // The flag true keeps the names and addresses of remote clients from other remote clients.
    Model::ManagerState::instance().setItem(className(), toJson(), true);
}

} // namespace Network
} // namespace Talveen
} // namespace Ombrik
