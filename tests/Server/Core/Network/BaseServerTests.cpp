/*
 * Runs a BaseServer subclass through start, stop, restart, port probing and destruction, and
 * judges it by real HTTP requests, counted hooks and captured log lines. TestBaseServer supplies
 * the port, thread pool and hooks, and can hold a thread inside a hook until the test lets it go.
 * PortBlock finds a run of ports and keeps them taken, or frees them just before a server starts.
 * Tests poll with waitFor after start() and restart(), since the running state may come later.
 * Restart delay and timeouts are set once for the suite, while the log sink is emptied before each
 * test so that counts start at zero.
 */
#include "HttpTestClient.h"
#include "tests/support/RunLoopForTests.h"
#include "tests/support/WaitFor.h"

#include "Server/Core/Network/BaseServer.h"
#include "Server/Core/Network/LocalServer.h"
#include "Server/Core/Settings/InfoUtil.h"
#include "Server/Foundation/RunLoop.h"

#include <Poco/Event.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/StreamCopier.h>
#include <Poco/Thread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <random>
#include <thread>

using namespace Ombrik::Talveen;
using namespace Ombrik::Talveen::Network;
using namespace Ombrik::Talveen::Network::Testing;

namespace {

// Answers with its name, so a response shows which server sent it.
class NameHandler : public Poco::Net::HTTPRequestHandler
{
public:
    explicit NameHandler(std::string name) : name(std::move(name)) {}
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override
    {
        // Reading the body to its end holds the handler here when a client announces more bytes
        // than it sends. StopClosesConnectionBlockedInHandler relies on this.
        if (request.getURI() == "/block")
        {
            std::string body;
            Poco::StreamCopier::copyToString(request.stream(), body);
        }
        response.sendBuffer(name.data(), name.size());
    }
    std::string name;
};

class NameFactory : public HTTPRequestHandlerFactory
{
public:
    explicit NameFactory(std::string name) : name(std::move(name)) {}
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override
    {
        // Each request gets a new handler with its own copy of the name.
        return new NameHandler(name);
    }
    std::string name;
};

// A server on a port the test chose, counting its hooks.
class TestBaseServer : public BaseServer
{
public:
    // The pool starts with 1 thread, grows to 8 at most and lets idle threads go after 60 seconds.
    explicit TestBaseServer(int firstPort) : BaseServer(true), firstPort(firstPort), pool("TestServer", 1, 8, 60) {}
    ~TestBaseServer() override
    {
        // The order matters. A restart still under way could call this class's hooks and start the
        // server again, so it is waited for first. Then the server is stopped, and only then
        // joinAll waits for the pool's threads to finish. All of it happens here because the hooks
        // and the pool are gone once this destructor is over.
        waitForRestarts();
        stop();
        pool.joinAll();
    }

    // The answer is true in either case; blockCanStart only delays it. canStartEntered tells the
    // test that a start has got this far, and canStartProceed lets it go on.
    bool canStart() override
    {
        if (!blockCanStart)
            return true;
        canStartEntered.set();
        canStartProceed.wait();
        return true;
    }
    void onServerStarted() override { ++started; }
    void onServerStopping() override { ++stopping; }
    void onServerStopped() override
    {
        // Counted before the wait, so a stop held in this hook is already included in the number.
        ++stopped;
        if (!blockStopped)
            return;
        stoppedEntered.set();
        stoppedProceed.wait();
    }
    void onStateChanged() override { ++stateChanges; }
    Poco::ThreadPool& threadPool() override { return pool; }
    int initialPort() override { return firstPort; }
    bool loopbackOnly() const override { return loopback; }

    using BaseServer::restartServerOnError;
    // The pointer is borrowed: the base class keeps the socket.
    // RestartKeepsSocketOnFirstPortAndProbesAgainOtherwise compares it before and after a restart.
    Poco::Net::ServerSocket* socket() { return listeningSocket.get(); }
    Poco::Net::ServerSocket* socket6() { return loopbackSocket6.get(); }

    // Returned by loopbackOnly(); the tests set it before start().
    bool loopback = false;
    int firstPort;
    // A plain bool, so it has to be set before start() brings in another thread. blockStopped is
    // atomic because a test clears it while a restart is under way.
    bool blockCanStart = false;
    // Poco events reset themselves by default, so one set() lets one waiting thread through.
    Poco::Event canStartEntered;
    Poco::Event canStartProceed;
    std::atomic<bool> blockStopped{false};
    Poco::Event stoppedEntered;
    Poco::Event stoppedProceed;
    // The counters are atomic because hooks can run on a different thread from the test that reads
    // them, as when a test calls stop() from a std::thread.
    std::atomic<int> started{0};
    std::atomic<int> stopping{0};
    std::atomic<int> stopped{0};
    std::atomic<int> stateChanges{0};
    Poco::ThreadPool pool;
};

using ServerPtr = std::unique_ptr<TestBaseServer, void (*)(TestBaseServer*)>;

// The deleter calls release() instead of deleting, because the server is reference counted and
// goes when its last reference does.
ServerPtr makeServer(int port, const std::string& name = "server")
{
    ServerPtr server(new TestBaseServer(port), [](TestBaseServer* s) { s->release(); });
    server->addRequestHandlerFactory(new NameFactory(name));
    return server;
}

using Ombrik::TestSupport::waitFor;

// Holds a run of free ports, bound the way another server would hold them.
struct PortBlock
{
    // Tries up to 200 random starting points until count ports in a row can be held. With count 2
    // and a start of 32345, ports 32345 and 32346 are held.
    explicit PortBlock(int count)
    {
        std::mt19937 random(std::random_device{}());
        for (int attempt = 0; attempt < 200; ++attempt)
        {
            // Gives a start from 20000 to 49999. Even a block of 20 then ends at 50018 or below,
            // well inside the 16-bit port range.
            first = 20000 + static_cast<int>(random() % 30000);
            // Closes the sockets left from an attempt that failed part of the way, so they don't
            // hold ports outside the final block.
            holders.clear();
            try
            {
                for (int i = 0; i < count; ++i)
                {
                    auto holder = std::make_unique<Poco::Net::ServerSocket>();
                    // The last argument turns IPv6-only off, so one socket on "::" takes the port
                    // for IPv4 as well.
                    holder->bind6(Poco::Net::SocketAddress("::", static_cast<Poco::UInt16>(first + i)), true, false, false);
                    // Listening is what really keeps the port taken: on Linux, sockets that allow
                    // address reuse may share a port as long as none of them listens.
                    holder->listen(4);
                    holders.push_back(std::move(holder));
                }
                return;
            }
            catch (const Poco::Exception&)
            {
            }
        }
        throw Poco::IllegalStateException("no free port block");
    }
    // Frees the ports from index on.
    void freeFrom(std::size_t index)
    {
        // Destroying a holder closes its socket. For a block of 2, freeFrom(1) keeps the first
        // port taken and frees the second, while freeFrom(0) frees both.
        while (holders.size() > index)
            holders.pop_back();
    }
    int first = 0;
    std::vector<std::unique_ptr<Poco::Net::ServerSocket>> holders;
};

class BaseServerTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // These settings belong to the whole process, not to one server. A test that changes one
        // has to put it back, as the TLS context test does.
        Core::InfoUtil::instance().setSecureConnectionEnabled(false);
        // In milliseconds. ErrorReportsWithinDelayLeadToOneRestart builds its sleeps and its
        // expected log text on this value.
        BaseServer::setRestartDelay(300);
        // Timespan takes seconds and microseconds, so these are 3 seconds and 0.3 seconds.
        BaseServer::setConnectionTimeouts(Poco::Timespan(3, 0), Poco::Timespan(0, 300000));
        Ombrik::TestSupport::ensureRunLoop();
    }

    void SetUp() override
    {
        // The sink is shared by the tests of this suite. Lines left from an earlier test would
        // spoil the exact counts.
        sink.clear();
    }

    std::string get(int port, const std::string& host = "127.0.0.1")
    {
        const std::string shown = host == "::1" ? "[::1]" : host;
        return runCurl("http://" + shown + ":" + std::to_string(port) + "/");
    }

    // A server of the test's own, running on a port that was free (its firstPort).
    static ServerPtr runningServer()
    {
        PortBlock ports(1);
        // The port has to be free before start(), or the server would move on to the next one and
        // firstPort would no longer be where it listens.
        ports.freeFrom(0);
        ServerPtr server = makeServer(ports.first);
        server->start();
        // EXPECT_TRUE records a failure but doesn't end the calling test, which is why callers
        // assert the running state again.
        EXPECT_TRUE(waitFor([&] { return server->getState() == BaseServer::eServerRunning; }));
        return server;
    }

    CapturingSink& sink = CapturingSink::forCategory("core.server");
};

TEST_F(BaseServerTest, StateNames)
{
    EXPECT_EQ("eServerUndefined", std::string(BaseServer::serverStateName(BaseServer::eServerUndefined).c_str()));
    EXPECT_EQ("eServerStarting", std::string(BaseServer::serverStateName(BaseServer::eServerStarting).c_str()));
    EXPECT_EQ("eServerRunning", std::string(BaseServer::serverStateName(BaseServer::eServerRunning).c_str()));
    EXPECT_EQ("eServerStopping", std::string(BaseServer::serverStateName(BaseServer::eServerStopping).c_str()));
    EXPECT_EQ("eServerStopped", std::string(BaseServer::serverStateName(BaseServer::eServerStopped).c_str()));
    // A state without a name of its own gives an empty string, the same as a value outside the
    // enum.
    EXPECT_EQ("", std::string(BaseServer::serverStateName(BaseServer::eServerDestroyed).c_str()));
    EXPECT_EQ("", std::string(BaseServer::serverStateName(static_cast<BaseServer::State>(99)).c_str()));
}

TEST_F(BaseServerTest, StartsServesOnBothFamiliesAndStops)
{
    PortBlock ports(1);
    ports.freeFrom(0);
    ServerPtr server = makeServer(ports.first);
    // Before the first start the state is undefined rather than stopped, and the port is -1 in
    // both.
    EXPECT_EQ(BaseServer::eServerUndefined, server->getState());
    EXPECT_EQ(-1, server->getPort());

    server->start();
    ASSERT_TRUE(waitFor([&] { return server->getState() == BaseServer::eServerRunning; }));
    EXPECT_EQ(ports.first, server->getPort());
    EXPECT_EQ(1, server->started);
    EXPECT_EQ("server", get(ports.first));
    if (hasIPv6Loopback())
    {
        EXPECT_EQ("server", get(ports.first, "::1"));
    }

    server->start(); // running: nothing
    server->stop();
    EXPECT_EQ(BaseServer::eServerStopped, server->getState());
    EXPECT_EQ(-1, server->getPort());
    EXPECT_EQ(1, server->stopping);
    EXPECT_EQ(1, server->stopped);
    // Taken after the first stop, so that the second stop can be shown to change no state at all.
    const int changes = server->stateChanges;
    server->stop(); // stopped: nothing
    EXPECT_EQ(changes, server->stateChanges);
    // Exact counts of 1 also show that the extra start() and stop() calls logged no further start
    // or state change.
    EXPECT_EQ(1, sink.count(4, "Started HTTP Server on port " + std::to_string(ports.first) + "."));
    EXPECT_EQ(1, sink.count(5, "Setting server state from eServerUndefined to eServerStarting"));
    EXPECT_EQ(1, sink.count(5, "Setting server state from eServerStarting to eServerRunning"));
    EXPECT_EQ(1, sink.count(5, "Setting server state from eServerRunning to eServerStopping"));
    EXPECT_EQ(1, sink.count(5, "Setting server state from eServerStopping to eServerStopped"));
}

TEST_F(BaseServerTest, SecondInstanceMovesToNextPort)
{
    PortBlock ports(2);
    ports.freeFrom(0);
    ServerPtr first = makeServer(ports.first, "first");
    ServerPtr second = makeServer(ports.first, "second");
    first->start();
    // The first server must be running before the second starts, or the two would race for the
    // same port and either could win.
    ASSERT_TRUE(waitFor([&] { return first->getState() == BaseServer::eServerRunning; }));
    second->start();
    ASSERT_TRUE(waitFor([&] { return second->getState() == BaseServer::eServerRunning; }));
    EXPECT_EQ(ports.first, first->getPort());
    EXPECT_EQ(ports.first + 1, second->getPort());
    EXPECT_EQ("first", get(ports.first));
    EXPECT_EQ("second", get(ports.first + 1));
    EXPECT_EQ(1, sink.count(2, "Port " + std::to_string(ports.first) + " is already in use. Will try next"));
}

TEST_F(BaseServerTest, AllPortsTakenEndsStoppedAndCanStartLater)
{
    // Holds as many ports as one start tries. With a first port of 30000, ports 30000 to 30019 are
    // taken, giving 20 "already in use" lines and then one final failure.
    PortBlock ports(20);
    ServerPtr server = makeServer(ports.first);
    server->start();
    ASSERT_TRUE(waitFor([&] { return server->getState() == BaseServer::eServerStopped; }));
    EXPECT_EQ(-1, server->getPort());
    EXPECT_EQ(20, sink.count(2, "is already in use. Will try next"));
    EXPECT_EQ(1, sink.count(1, "All requested ports were already in use. Server start failed."));

    // A failed start leaves the server stopped but usable: with the ports free, the same object
    // starts on its first port.
    ports.freeFrom(0);
    server->start();
    ASSERT_TRUE(waitFor([&] { return server->getState() == BaseServer::eServerRunning; }));
    EXPECT_EQ(ports.first, server->getPort());
}

TEST_F(BaseServerTest, StartWithoutTlsContextEndsStoppedAfterBoundedTries)
{
    PortBlock ports(1);
    ports.freeFrom(0);
    ServerPtr server = makeServer(ports.first);
    Core::InfoUtil::instance().setSecureConnectionEnabled(true);
    server->start();
    const bool ended = waitFor([&] { return server->getState() == BaseServer::eServerStopped; });
    // Switched off before the assertion, since a failing ASSERT_TRUE leaves the test at once and
    // would keep TLS on for later tests.
    Core::InfoUtil::instance().setSecureConnectionEnabled(false);
    ASSERT_TRUE(ended);
    EXPECT_EQ(-1, server->getPort());
    int failures = 0;
    for (const auto& line : sink.lines())
        if (line.priority == 1)
            ++failures;
    EXPECT_GE(failures, 1);
    // The bound is 41 lines. It catches a start that keeps retrying without end, while the check
    // above makes sure the failure was logged at all.
    EXPECT_LE(failures, 2 * 20 + 1);
}

// Port 65535 is the highest there is, and one more would not fit in 16 bits. A single "already in
// use" line shows that probing ends there and doesn't wrap round to low ports.
TEST_F(BaseServerTest, ProbingEndsAtTheLastPortNumber)
{
    ServerPtr server = makeServer(65535);
    Poco::Net::ServerSocket holder;
    try
    {
        holder.bind6(Poco::Net::SocketAddress("::", 65535), true, false, false);
        holder.listen(4);
    }
    catch (const Poco::Exception&)
    {
        // Taken by someone else: just as good.
    }
    server->start();
    ASSERT_TRUE(waitFor([&] { return server->getState() == BaseServer::eServerStopped; }));
    EXPECT_EQ(-1, server->getPort());
    EXPECT_EQ(1, sink.count(2, "Port 65535 is already in use. Will try next"));
    EXPECT_EQ(1, sink.count(1, "All requested ports were already in use. Server start failed."));
}

TEST_F(BaseServerTest, StopDuringStartWaitsForIt)
{
    PortBlock ports(1);
    ports.freeFrom(0);
    ServerPtr server = makeServer(ports.first);
    server->blockCanStart = true;
    server->start();
    // Makes sure the start is really under way, held in canStart(), before stop() is called.
    ASSERT_TRUE(server->canStartEntered.tryWait(Ombrik::TestSupport::kEventWaitMilliseconds));
    // stop() waits for the start that is held, so on the test's own thread it would never let the
    // test reach canStartProceed.set().
    std::thread stopper([&] { server->stop(); });
    // The start is let go only after the stop has been registered. It then has to give up: no
    // onServerStarted call and no "Started" line.
    ASSERT_TRUE(waitFor([&] { return server->getState() == BaseServer::eServerStopping; }));
    server->canStartProceed.set();
    stopper.join();
    EXPECT_EQ(BaseServer::eServerStopped, server->getState());
    EXPECT_EQ(-1, server->getPort());
    EXPECT_EQ(0, server->started);
    EXPECT_EQ(0, sink.count(4, "Started HTTP Server"));
}

TEST_F(BaseServerTest, StopWhileAnotherStopIsUnderWayReturnsWhenThatIsDone)
{
    ServerPtr server = runningServer();
    ASSERT_EQ(BaseServer::eServerRunning, server->getState());
    server->blockStopped = true;
    std::thread first([&] { server->stop(); });
    // The first stop is now held inside onServerStopped(), so the second one is sure to find it
    // unfinished.
    ASSERT_TRUE(server->stoppedEntered.tryWait(Ombrik::TestSupport::kEventWaitMilliseconds));
    // A caller may tear the server down once stop returns: the second stop waits.
    std::atomic<bool> secondReturned{false};
    std::thread second([&] {
        server->stop();
        secondReturned = true;
    });
    // Gives the second stop 300 ms to return too early, which the next check would notice.
    Poco::Thread::sleep(300);
    EXPECT_FALSE(secondReturned);
    server->stoppedProceed.set();
    first.join();
    second.join();
    EXPECT_EQ(BaseServer::eServerStopped, server->getState());
    // Counts of 1 show that the second stop only waited and did not run the hooks again.
    EXPECT_EQ(1, server->stopping);
    EXPECT_EQ(1, server->stopped);
}

TEST_F(BaseServerTest, DestructionWaitsForARestartUnderWay)
{
    ServerPtr server = runningServer();
    ASSERT_EQ(BaseServer::eServerRunning, server->getState());
    // Copied now, because the object is gone by the time the port is checked.
    const int port = server->firstPort;
    server->blockStopped = true;
    server->restart();
    ASSERT_TRUE(server->stoppedEntered.tryWait(Ombrik::TestSupport::kEventWaitMilliseconds));
    // The restart is between its stop and its start when the last reference goes.
    TestBaseServer* restarting = server.get();
    // reset() empties the smart pointer at once, so the test goes on through the raw one. The
    // object stays alive meanwhile, because its destructor waits for the restart, which is still
    // held.
    std::thread destroyer([&] { server.reset(); });
    Poco::Thread::sleep(200);
    // Has to be cleared before the event is set. The stop() in the destructor can call
    // onServerStopped() again, and nobody would be left to wake that second wait.
    restarting->blockStopped = false;
    restarting->stoppedProceed.set();
    destroyer.join();
    EXPECT_NE("server", get(port)) << "no server outlives its object";
}

TEST_F(BaseServerTest, ConcurrentStartsMakeOneServer)
{
    // The second port is left free on purpose: a second listening server would have room to start
    // there and would show up as another "Started" line.
    PortBlock ports(2);
    ports.freeFrom(0);
    ServerPtr server = makeServer(ports.first);
    std::vector<std::thread> starters;
    for (int i = 0; i < 8; ++i)
        starters.emplace_back([&] { server->start(); });
    for (auto& starter : starters)
        starter.join();
    ASSERT_TRUE(waitFor([&] { return server->getState() == BaseServer::eServerRunning; }));
    // Leaves time for a late second start to show itself before the lines are counted.
    Poco::Thread::sleep(200);
    EXPECT_EQ(1, sink.count(4, "Started HTTP Server"));
    EXPECT_EQ(ports.first, server->getPort());
}

TEST_F(BaseServerTest, RestartKeepsSocketOnFirstPortAndProbesAgainOtherwise)
{
    PortBlock ports(2);
    ports.freeFrom(1); // the first port stays taken
    ServerPtr server = makeServer(ports.first);
    server->start();
    ASSERT_TRUE(waitFor([&] { return server->getState() == BaseServer::eServerRunning; }));
    EXPECT_EQ(ports.first + 1, server->getPort());

    // Moved to a later port: a restart closes that socket and probes from the first port again.
    ports.freeFrom(0);
    server->restart();
    // Waits for the log count and not just the state, which may still be "running" from before the
    // restart. The first start gave one line, so this restart makes it 2.
    ASSERT_TRUE(waitFor([&] { return sink.count(4, "Started HTTP Server") == 2; }));
    ASSERT_TRUE(waitFor([&] { return server->getState() == BaseServer::eServerRunning; }));
    EXPECT_EQ(ports.first, server->getPort());

    // On the first port: the same socket is used again.
    Poco::Net::ServerSocket* socket = server->socket();
    server->restart();
    ASSERT_TRUE(waitFor([&] { return sink.count(4, "Started HTTP Server") == 3; }));
    ASSERT_TRUE(waitFor([&] { return server->getState() == BaseServer::eServerRunning; }));
    // The same pointer means the listening socket was kept open, not closed and bound again.
    EXPECT_EQ(socket, server->socket());
    EXPECT_EQ(ports.first, server->getPort());
    EXPECT_EQ("server", get(ports.first));
}

TEST_F(BaseServerTest, RestartOfStoppedServerDoesNothing)
{
    PortBlock ports(1);
    ports.freeFrom(0);
    ServerPtr server = makeServer(ports.first);
    server->restart();
    // Gives a restart that wrongly went ahead time to leave its mark in the state or the log.
    Poco::Thread::sleep(200);
    EXPECT_EQ(BaseServer::eServerUndefined, server->getState());
    EXPECT_EQ(0, sink.count(6, "Starting HTTP Server"));
}

TEST_F(BaseServerTest, ErrorReportsWithinDelayLeadToOneRestart)
{
    ServerPtr server = runningServer();
    ASSERT_EQ(BaseServer::eServerRunning, server->getState());
    server->restartServerOnError();
    // The second report comes about 100 ms into the 300 ms delay, so both are logged but share one
    // restart. The "Started" count is then 2: the first start and that restart.
    Poco::Thread::sleep(100);
    server->restartServerOnError();
    ASSERT_TRUE(waitFor([&] { return sink.count(4, "Started HTTP Server") == 2; }));
    // Twice the delay, so a separate restart for the second report would have shown up by now.
    Poco::Thread::sleep(600);
    EXPECT_EQ(2, sink.count(4, "Started HTTP Server"));
    EXPECT_EQ(2, sink.count(5, "Restarting server on error, timeout = 300 ms"));
    EXPECT_TRUE(waitFor([&] { return server->getState() == BaseServer::eServerRunning; }));
    EXPECT_EQ("server", get(server->firstPort));
}

TEST_F(BaseServerTest, FailedAcceptLoopRestartsTheServer)
{
    ServerPtr server = runningServer();
    ASSERT_EQ(BaseServer::eServerRunning, server->getState());
    // Shuts the listening socket down beneath the server without going through stop(), so that
    // accepting connections fails.
    server->socket()->impl()->shutdown();
    ASSERT_TRUE(waitFor([&] { return sink.count(2, "Reporting server error") >= 1; }));
    ASSERT_TRUE(waitFor([&] { return sink.count(4, "Started HTTP Server") >= 2; }));
    server->stop();
    EXPECT_EQ(BaseServer::eServerStopped, server->getState());
}

TEST_F(BaseServerTest, StopClosesConnectionBlockedInHandler)
{
    ServerPtr server = runningServer();
    ASSERT_EQ(BaseServer::eServerRunning, server->getState());
    RawClient client("127.0.0.1", server->firstPort);
    // Announces 10 bytes of body and sends none, so the handler stays in its read until the
    // connection is closed.
    client.send("POST /block HTTP/1.1\r\nHost: test\r\nContent-Length: 10\r\n\r\n");
    // Gives the request time to reach the handler before the server stops.
    Poco::Thread::sleep(200);
    server->stop();
    EXPECT_TRUE(client.waitForClose());
}

TEST_F(BaseServerTest, HolderOfThePortsIPv6HalfMakesThePortTaken)
{
    if (!hasIPv6Loopback())
        GTEST_SKIP() << "no IPv6 loopback here, so no process can hold a port's IPv6 half";
    const struct
    {
        const char* name;
        const char* address;
        bool loopbackOnly;
    } rows[] = {
        {"[::]:P IPv6 only, public server", "::", false},
        {"[::1]:P, public server", "::1", false},
        {"[::1]:P, loopback server", "::1", true},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        // Each row counts its own log lines, so the ones from the row before have to go.
        sink.clear();
        PortBlock ports(2);
        ports.freeFrom(0);
        Poco::Net::ServerSocket holder;
        // The last argument makes the holder IPv6 only. The port's IPv4 half stays free, so a
        // server that looked only at IPv4 would wrongly settle there.
        holder.bind6(Poco::Net::SocketAddress(row.address, static_cast<Poco::UInt16>(ports.first)), true, false, true);
        holder.listen(4);

        ServerPtr server = makeServer(ports.first);
        server->loopback = row.loopbackOnly;
        server->start();
        ASSERT_TRUE(waitFor([&] { return server->getState() == BaseServer::eServerRunning; }));
        EXPECT_EQ(ports.first + 1, server->getPort());
        EXPECT_EQ(1, sink.count(2, "Port " + std::to_string(ports.first) + " is already in use. Will try next"));
        // The server has to move to the next port instead of staying on this one with IPv4 alone.
        EXPECT_EQ(0, sink.count(1, "running in ipv4 mode only"));
        EXPECT_EQ("server", get(ports.first + 1, "::1"));
        server->stop();
    }
}

TEST_F(BaseServerTest, LoopbackOnlyServerListensOnTheLoopbackAddressesAlone)
{
    PortBlock ports(1);
    ports.freeFrom(0);
    ServerPtr server = makeServer(ports.first, "local");
    server->loopback = true;
    server->start();
    ASSERT_TRUE(waitFor([&] { return server->getState() == BaseServer::eServerRunning; }));
    EXPECT_EQ(ports.first, server->getPort());
    ASSERT_NE(nullptr, server->socket());
    EXPECT_EQ("127.0.0.1:" + std::to_string(ports.first), server->socket()->address().toString());
    EXPECT_EQ("local", get(ports.first));
    if (hasIPv6Loopback())
    {
        ASSERT_NE(nullptr, server->socket6());
        EXPECT_EQ("[::1]:" + std::to_string(ports.first), server->socket6()->address().toString());
        EXPECT_EQ("local", get(ports.first, "::1"));
    }
    // Nothing listens on the port's other addresses: another process may bind them.
    Poco::Net::ServerSocket other;
    EXPECT_NO_THROW(other.bind(Poco::Net::SocketAddress("127.0.0.2", static_cast<Poco::UInt16>(ports.first)), false));
    server->stop();
}

TEST_F(BaseServerTest, LocalServerSingleton)
{
    PortBlock ports(1);
    ports.freeFrom(0);
    // Set before the first instance() call, which is where the singleton is first asked for.
    LocalServer::setInitialPort(ports.first);
    LocalServer& server = LocalServer::instance();
    EXPECT_EQ(&server, &LocalServer::instance());
    server.addRequestHandlerFactory(new NameFactory("local"));
    server.start();
    ASSERT_TRUE(waitFor([&] { return server.getState() == BaseServer::eServerRunning; }));
    EXPECT_EQ(ports.first, server.getPort());
    EXPECT_EQ("local", get(ports.first));
    server.stop();
    // Final for the whole process: instance() throws from here on instead of making a new server,
    // so a later test could not use LocalServer.
    LocalServer::releaseInstance();
    try
    {
        LocalServer::instance();
        FAIL() << "instance after release";
    }
    catch (const Poco::NotFoundException& exc)
    {
        EXPECT_EQ("Singleton has already been released!", exc.message());
    }
}

} // namespace
