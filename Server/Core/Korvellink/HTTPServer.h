#pragma once

#include "Server/Core/Korvellink/Server.h"
#include "Server/Core/Network/HTTPRequestHandlerFactory.h"

namespace Ombrik::Korvellink {

// A session server whose sessions arrive as WebSocket upgrades on one HTTP path.
class HTTPServer : public Server {
public:
    // A new factory that serves this server's path; the caller owns it.
    virtual Talveen::Network::HTTPRequestHandlerFactory* createRequestHandlerFactory() = 0;

    const Foundation::String& path() const { return _path; }

protected:
    HTTPServer(const ServerInfo& serverInfo, const Foundation::String& path)
        : Server(serverInfo)
        , _path(path)
    {
    }

    const Foundation::String _path;
};

} // namespace Ombrik::Korvellink
