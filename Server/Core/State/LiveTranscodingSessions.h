#pragma once

#include "Server/Core/State/ManagerStateItem.h"
#include "Server/Foundation/Map.h"

#include <Poco/Mutex.h>

namespace Ombrik {
namespace Talveen {
namespace Network {

// The live playback sessions, by session id; published local-only.
class LiveTranscodingSessions : public Model::ManagerStateItem
{
public:
    struct Session
    {
        // The played item, as the playback request names it.
        Foundation::String path;
        Foundation::String userName;
        Foundation::String deviceName;
        // The client's IP address, without port.
        Foundation::String address;
        // Set once a segment of the session was requested.
        bool active = false;
    };

    static Foundation::String staticClassName();
    Foundation::String className() const override;
    void serialize(Json::Value& json) const override;
    void deserialize(const Json::Value& json) override;

    // Inserts or replaces the entry, then publishes.
    void updateSession(const Foundation::String& id, const Session& record);
    // Erases the entry if present, then publishes.
    void removeSession(const Foundation::String& id);
    // Sets the entry's active flag; publishes only when an entry's flag changed.
    void setSessionFlag(const Foundation::String& id, bool active);
    // Copies of the active entries.
    Foundation::Map<Foundation::String, Session> sessions() const;

private:
    void publish() const;

    mutable Poco::Mutex mutex;
    Foundation::Map<Foundation::String, Session> map;
};

} // namespace Network
} // namespace Talveen
} // namespace Ombrik
