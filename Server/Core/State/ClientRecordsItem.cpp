/*
 * Holds a mutex-guarded map of records and pushes its full JSON form to ManagerState after a
 * change. The setters alter the map in an inner block and call publish once the lock is released,
 * so this mutex is not held while ManagerState takes its own. serialize and deserialize use the
 * same keys, and deserialize replaces the map without publishing.
 */
#include "Server/Core/State/ClientRecordsItem.h"

#include "Server/Core/State/JsonFields.h"
#include "Server/Core/State/ManagerState.h"

namespace Ombrik {
namespace Talveen {
namespace Network {

ClientRecordsItem::ClientRecordsItem(const char* listKey, const char* idKey) : m_listKey(listKey), m_idKey(idKey) {}

void ClientRecordsItem::serialize(Json::Value& json) const
{
    Poco::Mutex::ScopedLock lock(m_mutex);
    // Stays null when there are no records; deserialize then finds no array and ends up with an
    // empty map.
    Json::Value list;
    for (const auto& [id, record] : m_records)
    {
        Json::Value entry(Json::objectValue);
        entry[m_idKey] = id.str();
        entry["path"] = record.path.str();
        entry["userName"] = record.userName.str();
        entry["deviceName"] = record.deviceName.str();
        entry["address"] = record.address.str();
        entry["active"] = record.active;
        list.append(entry);
    }
    json[m_listKey] = list;
}

void ClientRecordsItem::deserialize(const Json::Value& json)
{
    Poco::Mutex::ScopedLock lock(m_mutex);
    m_records->clear();
    const Json::Value& list = json[m_listKey];
    if (!list.isArray())
        return;
    for (const Json::Value& entry : list)
    {
        // Looking up a named member on a number or a string could throw, so such entries are
        // passed over. When two entries share an id, the later one wins.
        if (!entry.isObject())
            continue;
        Record record;
        record.path = Model::JsonFields::stringOf(entry, "path");
        record.userName = Model::JsonFields::stringOf(entry, "userName");
        record.deviceName = Model::JsonFields::stringOf(entry, "deviceName");
        record.address = Model::JsonFields::stringOf(entry, "address");
        record.active = Model::JsonFields::boolOf(entry, "active");
        (*m_records)[Model::JsonFields::stringOf(entry, m_idKey)] = record;
    }
}

void ClientRecordsItem::setRecord(const Foundation::String& id, const Record& record)
{
    {
        Poco::Mutex::ScopedLock lock(m_mutex);
        (*m_records)[id] = record;
    }
    publish();
}

void ClientRecordsItem::removeRecord(const Foundation::String& id)
{
    {
        Poco::Mutex::ScopedLock lock(m_mutex);
        m_records->erase(id);
    }
    publish();
}

void ClientRecordsItem::setRecordFlag(const Foundation::String& id, bool active)
{
    {
        Poco::Mutex::ScopedLock lock(m_mutex);
        auto found = m_records->find(id);
        if (found == m_records->end() || found->second.active == active)
            return;
        found->second.active = active;
    }
    publish();
}

Foundation::Map<Foundation::String, ClientRecordsItem::Record> ClientRecordsItem::activeRecords() const
{
    Poco::Mutex::ScopedLock lock(m_mutex);
    Foundation::Map<Foundation::String, Record> active;
    for (const auto& [id, record] : m_records)
    {
        if (record.active)
            active->emplace(id, record);
    }
    return active;
}

void ClientRecordsItem::publish() const
{
    // className is virtual, so each derived class is stored under its own name; true marks the
    // item as local-only.
    Model::ManagerState::instance().setItem(className(), toJson(), true);
}

} // namespace Network
} // namespace Talveen
} // namespace Ombrik
