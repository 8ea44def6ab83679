/*
 * Creates the handlers of the state feed and ends the running ones when the server stops. Handlers
 * enter and leave the running set themselves while they serve a request. A stop first flags each
 * of them and then wakes the store's waiters, in that order, so that a woken handler finds its
 * flag set.
 */
#include "Server/Core/State/ManagerStateRequestHandlerFactory.h"

#include "Server/Core/State/ManagerStateRequestHandler.h"

#include <Poco/Delegate.h>

namespace Ombrik {
namespace Talveen {
namespace Model {

ManagerState::RequestHandlerFactory::RequestHandlerFactory()
{
    serverStopped += Poco::delegate(this, &RequestHandlerFactory::onServerStopped);
}

ManagerState::RequestHandlerFactory::~RequestHandlerFactory()
{
    serverStopped -= Poco::delegate(this, &RequestHandlerFactory::onServerStopped);
}

Poco::Net::HTTPRequestHandler* ManagerState::RequestHandlerFactory::createRequestHandler(
    const Poco::Net::HTTPServerRequest& request)
{
    // The prefix is 13 characters long, so "/managerState?version=2" matches as well; null
    // declines any other URI.
    if (request.getURI().compare(0, 13, "/managerState") != 0)
        return nullptr;
    return new ManagerStateRequestHandler(*this);
}

void ManagerState::RequestHandlerFactory::onServerStopped(const void*, const bool&)
{
    {
        // Handlers need this mutex to leave the set, so the pointers stay valid during the loop.
        // It is released before the store's mutex is taken, and the two are not held together
        // here.
        Poco::FastMutex::ScopedLock lock(mutex);
        for (ManagerStateRequestHandler* handler : running)
            handler->stop();
    }
    try
    {
        ManagerState& state = ManagerState::instance();
        Poco::Mutex::ScopedLock lock(state.mutex);
        state.changed.broadcast();
    }
    catch (const Poco::NotFoundException&)
    {
        // Released store: no request can be waiting on it.
    }
}

void ManagerState::RequestHandlerFactory::addRunning(ManagerStateRequestHandler* handler)
{
    Poco::FastMutex::ScopedLock lock(mutex);
    running.insert(handler);
}

void ManagerState::RequestHandlerFactory::removeRunning(ManagerStateRequestHandler* handler)
{
    Poco::FastMutex::ScopedLock lock(mutex);
    running.erase(handler);
}

} // namespace Model
} // namespace Talveen
} // namespace Ombrik
