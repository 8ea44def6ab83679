#include "Server/Core/Network/TCPServer.h"

#include "Server/Core/Logging/Logging.h"

#include <Poco/Exception.h>
#include <Poco/Net/StreamSocket.h>

#include <exception>

OMBRIK_DEFINE_FILE_LOGGER("core.server")

namespace Ombrik::Talveen::Network {

namespace {

constexpr Poco::Timespan::TimeDiff kAcceptWait = 250000; // microseconds

} // namespace

TCPServer::TCPServer(Poco::Net::TCPServerConnectionFactory::Ptr factory, Poco::ThreadPool& threadPool,
                     const Poco::Net::ServerSocket& socket, Poco::Net::TCPServerParams::Ptr params,
                     ErrorCallback errorCallback)
    : socket(socket),
      errorCallback(std::move(errorCallback)),
      dispatcher(new Poco::Net::TCPServerDispatcher(factory, threadPool,
                                                    params ? params : Poco::Net::TCPServerParams::Ptr(new Poco::Net::TCPServerParams))),
      thread("TCPServer: " + socket.address().toString())
{
}

TCPServer::~TCPServer()
{
    try
    {
        stop();
    }
    catch (...)
    {
    }
    dispatcher->release();
}

void TCPServer::start()
{
    poco_assert(stopped);
    stopped = false;
    thread.start(*this);
}

void TCPServer::stop()
{
    if (stopped.exchange(true))
        return;
    thread.join();
    dispatcher->stop();
}

int TCPServer::port() const
{
    return socket.address().port();
}

int TCPServer::refusedConnections() const
{
    return dispatcher->refusedConnections();
}

int TCPServer::queuedConnections() const
{
    return dispatcher->queuedConnections();
}

void TCPServer::reportError()
{
    if (stopped || errorCallback.isEmpty())
        return;
    OMBRIK_LOG(Warning, "Reporting server error");
    ErrorCallback callback(errorCallback);
    if (callback.lockForCall())
        callback();
}

void TCPServer::run()
{
    while (!stopped)
    {
        bool readable = false;
        try
        {
            readable = socket.poll(Poco::Timespan(kAcceptWait), Poco::Net::Socket::SELECT_READ);
        }
        catch (const Poco::Exception& exc)
        {
            OMBRIK_LOG(Error, "Exception caught in TCPServer while polling the socket: %s", exc.displayText().c_str());
            reportError();
            return;
        }
        catch (const std::exception& exc)
        {
            OMBRIK_LOG(Error, "std::exception caught in TCPServer while polling the socket: %s", exc.what());
            reportError();
            return;
        }
        catch (...)
        {
            OMBRIK_LOG(Error, "unknown exception caught in TCPServer while polling the socket!");
            reportError();
            return;
        }
        if (!readable)
            continue;
        try
        {
            Poco::Net::StreamSocket accepted = socket.acceptConnection();
            accepted.setNoDelay(true);
            dispatcher->enqueue(accepted);
        }
        catch (const Poco::Exception& exc)
        {
            OMBRIK_LOG(Error, "Exception caught in TCPServer: %s", exc.displayText().c_str());
            reportError();
            return;
        }
        catch (const std::exception& exc)
        {
            OMBRIK_LOG(Error, "std::exception caught in TCPServer: %s", exc.what());
            reportError();
            return;
        }
        catch (...)
        {
            OMBRIK_LOG(Error, "unknown exception caught in TCPServer");
            reportError();
            return;
        }
    }
}

} // namespace Ombrik::Talveen::Network
