#pragma once

#include "Server/Foundation/String.h"

namespace Ombrik::Talveen::Networking::Bonjour {

// Announces the server on the local network by DNS-SD.
class Bonjour
{
public:
    // The implementation over the DNS-SD API; the caller owns it.
    static Bonjour* create();

    virtual ~Bonjour() = default;

    // Ends any current registration and registers the service: instance name serverId, the
    // type, the port, and TXT "Name", "CHash" and "OS". True when the daemon accepted it.
    virtual bool registerService(const Foundation::String& computerName, const Foundation::String& serviceType,
                                 const Foundation::String& certificateHash, const Foundation::String& serverId,
                                 int port) = 0;
    // Ends the current registration; nothing when there is none.
    virtual void unregisterService() = 0;
};

} // namespace Ombrik::Talveen::Networking::Bonjour
