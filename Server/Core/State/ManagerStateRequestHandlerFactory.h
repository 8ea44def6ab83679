#pragma once

#include "Server/Core/Network/HTTPRequestHandlerFactory.h"
#include "Server/Core/State/ManagerState.h"

#include <Poco/Mutex.h>

#include <set>

namespace Ombrik {
namespace Talveen {
namespace Model {

class ManagerStateRequestHandler;

// Serves "/managerState" (and every URI that begins with it) with the state feed. When its
// server stops it ends the feed requests it serves at once instead of at their next keep-alive.
class ManagerState::RequestHandlerFactory : public Network::HTTPRequestHandlerFactory
{
public:
    RequestHandlerFactory();
    ~RequestHandlerFactory() override;

    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest& request) override;

private:
    friend class ManagerStateRequestHandler;

    void onServerStopped(const void* sender, const bool& abortCurrent);
    void addRunning(ManagerStateRequestHandler* handler);
    void removeRunning(ManagerStateRequestHandler* handler);

    Poco::FastMutex mutex;
    std::set<ManagerStateRequestHandler*> running;
};

} // namespace Model
} // namespace Talveen
} // namespace Ombrik
