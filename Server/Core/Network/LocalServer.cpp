/*
 * Keeps the local server's singleton and its two port values in file-level state, so the static
 * port functions work without an instance.
 */
#include "Server/Core/Network/LocalServer.h"

#include "Server/Foundation/SingletonHolder.h"

#include <atomic>

namespace Ombrik::Talveen::Network {

namespace {

Foundation::SingletonHolder<LocalServer> holder;
std::atomic<int> firstPort{45601};
std::atomic<int> boundPort{-1};

} // namespace

LocalServer& LocalServer::instance()
{
    return *holder.get();
}

void LocalServer::releaseInstance()
{
    holder.release();
}

void LocalServer::setInitialPort(int port)
{
    firstPort = port;
}

int LocalServer::runningPort()
{
    return boundPort;
}

LocalServer::LocalServer() : BaseServer(true), pool("LocalServer", 2, 16, 60)
{
}

LocalServer::~LocalServer()
{
    // The order matters: restarts and the server are finished while this class's overrides and
    // pool still exist, since the base destructor runs after both are gone.
    waitForRestarts();
    stop();
    pool.joinAll();
}

Poco::ThreadPool& LocalServer::threadPool()
{
    return pool;
}

int LocalServer::initialPort()
{
    return firstPort;
}

void LocalServer::onStateChanged()
{
    boundPort = state == eServerRunning ? getPort() : -1;
}

bool LocalServer::loopbackOnly() const
{
    return true;
}

} // namespace Ombrik::Talveen::Network
