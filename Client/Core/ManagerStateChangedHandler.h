#pragma once

#include <json/value.h>

namespace Ombrik::Talveen::Networking {

class ManagerStateClient;

// What a manager-state client tells about its connection and the state it follows. Called on
// the client's thread with the client's mutex held: return quickly and copy what is kept.
class ManagerStateChangedHandler
{
public:
    virtual ~ManagerStateChangedHandler() = default;

    virtual void onConnectionEstablished(ManagerStateClient& client) = 0;
    // withError: the connection broke (true) or the client was stopped (false).
    virtual void onConnectionClosed(ManagerStateClient& client, const bool& withError) = 0;
    // state: every top-level member received so far, each with its latest value.
    virtual void onManagerStateChanged(ManagerStateClient& client, const Json::Value& state) = 0;
};

} // namespace Ombrik::Talveen::Networking
