#pragma once

#include "Server/Core/Network/HTTPRequestHandlerFactory.h"

#include <Poco/Mutex.h>

#include <set>

namespace Ombrik::Talveen::Network {

class ServerPresenceRequestHandler;

// Makes a ServerPresenceRequestHandler for the URIs it serves (see the handler), and ends the
// replies that are still running when their server stops.
class ServerPresenceRequestHandlerFactory : public HTTPRequestHandlerFactory
{
public:
    ServerPresenceRequestHandlerFactory();
    ~ServerPresenceRequestHandlerFactory() override;

    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest& request) override;

private:
    friend class ServerPresenceRequestHandler;

    void onServerStopped(const void* sender, const bool& abortCurrent);
    void addRunning(ServerPresenceRequestHandler* handler);
    void removeRunning(ServerPresenceRequestHandler* handler);

    Poco::FastMutex mutex;
    std::set<ServerPresenceRequestHandler*> running;
};

} // namespace Ombrik::Talveen::Network
