#pragma once

#include "Server/Core/State/ManagerStateItem.h"
#include "Server/Foundation/Map.h"

#include <Poco/Mutex.h>

#include <cstdint>

namespace Ombrik {
namespace Talveen {
namespace Network {

// The clients from other computers that listen on the state feed, by feed request id;
// published local-only.
class ManagerStateSessions : public Model::ManagerStateItem
{
public:
    struct Session
    {
        Foundation::String userName;
        Foundation::String deviceName;
        // The client's IP address, without port.
        Foundation::String address;
    };

    static Foundation::String staticClassName();
    Foundation::String className() const override;
    void serialize(Json::Value& json) const override;
    void deserialize(const Json::Value& json) override;

    // Inserts or overwrites the session, then publishes.
    void addSession(std::int32_t sessionId, const Session& session);
    // Erases the session if present, then publishes.
    void removeSession(std::int32_t sessionId);
    // A copy of the current sessions.
    Foundation::Map<std::int32_t, Session> sessions() const;

private:
    void publish() const;

    mutable Poco::Mutex mutex;
    Foundation::Map<std::int32_t, Session> map;
};

} // namespace Network
} // namespace Talveen
} // namespace Ombrik
