#include "Server/Core/Network/TCPServer.h"

#include "Server/Core/Network/IdleThreadCollector.h"

#include "Server/Core/Logging/Logging.h"

#include <Poco/Exception.h>
#include <Poco/Net/StreamSocket.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>

OMBRIK_DEFINE_FILE_LOGGER("core.server")

namespace Ombrik::Talveen::Network {

namespace {

constexpr Poco::Timespan::TimeDiff kAcceptWait = 250000; // microseconds
std::atomic<Poco::Timespan::TimeDiff> housekeepingInterval{10 * Poco::Timespan::SECONDS};
std::atomic<bool> freedMemoryToReturn{false};

// glibc raises its mmap and trim thresholds each time a large block is freed, up to 32 and
// 64 MiB, so after one burst of large frames or bodies every later one comes from the arenas
// and stays there (malloc_trim does not shrink a thread arena's top). Fixed thresholds keep
// blocks of a MiB and more mapped on their own, returned when freed.
void returnLargeBlocksToTheSystem()
{
    static std::once_flag once;
    std::call_once(once, [] {
        mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
        mallopt(M_TRIM_THRESHOLD, 4 * 1024 * 1024);
    });
}

} // namespace

TCPServer::TCPServer(Poco::Net::TCPServerConnectionFactory::Ptr factory, Poco::ThreadPool& threadPool,
                     const Poco::Net::ServerSocket& socket, Poco::Net::TCPServerParams::Ptr params,
                     ErrorCallback errorCallback, Poco::SharedPtr<ConnectionRegistry> registry)
    : socket(socket),
      errorCallback(std::move(errorCallback)),
      pool(threadPool),
      registry(std::move(registry)),
      dispatcher(new Poco::Net::TCPServerDispatcher(factory, threadPool,
                                                    params ? params : Poco::Net::TCPServerParams::Ptr(new Poco::Net::TCPServerParams))),
      thread("TCPServer: " + socket.address().toString())
{
    returnLargeBlocksToTheSystem();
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

void TCPServer::addListeningSocket(const Poco::Net::ServerSocket& extra)
{
    poco_assert(stopped);
    moreSockets.push_back(extra);
}

std::vector<Poco::Net::ServerSocket> TCPServer::waitForConnections()
{
    std::vector<Poco::Net::ServerSocket> ready;
    if (moreSockets.empty())
    {
        if (socket.poll(Poco::Timespan(kAcceptWait), Poco::Net::Socket::SELECT_READ))
            ready.push_back(socket);
        return ready;
    }
    Poco::Net::Socket::SocketList readable{socket}, writable, failed;
    readable.insert(readable.end(), moreSockets.begin(), moreSockets.end());
    Poco::Net::Socket::select(readable, writable, failed, Poco::Timespan(kAcceptWait));
    auto isReady = [&](const Poco::Net::ServerSocket& candidate) {
        return std::find(readable.begin(), readable.end(), candidate) != readable.end();
    };
    if (isReady(socket))
        ready.push_back(socket);
    for (const Poco::Net::ServerSocket& extra : moreSockets)
        if (isReady(extra))
            ready.push_back(extra);
    return ready;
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

void TCPServer::setHousekeepingInterval(const Poco::Timespan& interval)
{
    housekeepingInterval = interval.totalMicroseconds();
}

void TCPServer::returnFreedMemorySoon()
{
    freedMemoryToReturn = true;
}

void TCPServer::admit(const Poco::Net::StreamSocket& accepted)
{
    if (!registry->admit(accepted))
    {
        // Closed before any byte is read: a peer over its bound costs no thread.
        Poco::Net::StreamSocket refused(accepted);
        refused.close();
        return;
    }
    const int refusedBefore = dispatcher->refusedConnections();
    dispatcher->enqueue(accepted);
    if (dispatcher->refusedConnections() != refusedBefore)
        registry->remove(accepted);
}

void TCPServer::housekeep()
{
    registry->expire();
    // Freed memory stays with the allocator's arenas (one per busy thread) until trimmed.
    if (freedMemoryToReturn.exchange(false))
        malloc_trim(0);
    if (lastHousekeeping.elapsed() < housekeepingInterval)
        return;
    lastHousekeeping.update();
    // Poco's pool ends threads idle past its idle time only when it is asked for a thread, so a
    // burst would keep its threads until the next burst; so would the pools that run the work
    // of the requests.
    pool.collect();
    IdleThreadCollector::collect();
    if (registry->takeChanges() > 0)
        malloc_trim(0);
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
        std::vector<Poco::Net::ServerSocket> ready;
        try
        {
            ready = waitForConnections();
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
        housekeep();
        try
        {
            for (Poco::Net::ServerSocket& listening : ready)
            {
                Poco::Net::StreamSocket accepted = listening.acceptConnection();
                accepted.setNoDelay(true);
                admit(accepted);
            }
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
