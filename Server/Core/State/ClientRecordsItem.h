#pragma once

#include "Server/Core/State/ManagerStateItem.h"
#include "Server/Foundation/Map.h"

#include <Poco/Mutex.h>

namespace Ombrik {
namespace Talveen {
namespace Network {

// A local-only state item that lists what clients are using, one record per id, and
// republishes itself on every change. The JSON form is a list under listKey whose entries
// carry their id under idKey.
class ClientRecordsItem : public Model::ManagerStateItem
{
public:
    struct Record
    {
        // The file or item the client uses.
        Foundation::String path;
        Foundation::String userName;
        Foundation::String deviceName;
        // The client's IP address, without port.
        Foundation::String address;
        // Set once the client has used the id.
        bool active = false;
    };

    void serialize(Json::Value& json) const override;
    void deserialize(const Json::Value& json) override;

protected:
    ClientRecordsItem(const char* listKey, const char* idKey);

    // Inserts or replaces the entry, then publishes.
    void setRecord(const Foundation::String& id, const Record& record);
    // Erases the entry if present, then publishes.
    void removeRecord(const Foundation::String& id);
    // Sets the entry's active flag; publishes only when an entry's flag changed.
    void setRecordFlag(const Foundation::String& id, bool active);
    // Copies of the active entries.
    Foundation::Map<Foundation::String, Record> activeRecords() const;

private:
    void publish() const;

    const char* const m_listKey;
    const char* const m_idKey;
    mutable Poco::Mutex m_mutex;
    Foundation::Map<Foundation::String, Record> m_records;
};

} // namespace Network
} // namespace Talveen
} // namespace Ombrik
