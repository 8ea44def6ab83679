/*
 * Runs the HTTP server against real sockets and checks its statuses, keep-alive, deadlines, queue
 * bound, stopping, pool shrinking and the report of a failed accept loop. ScriptFactory picks a
 * handler by URI, so the request line decides how the server side behaves. The fixture starts a
 * server on a free port when a test calls startServer(), counts its error reports in errors, and
 * stops it in TearDown(). The TLS and pool tests build servers of their own. Time-outs are mostly
 * chosen so that the cause under test is the one thing that can end a connection in time.
 */
#include "HttpTestClient.h"

#include "Server/Core/Network/HTTPServer.h"
#include "Server/Core/Network/SecureHTTPRequestHandler.h"
#include "tests/support/WaitFor.h"

#include <Poco/Event.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/StreamCopier.h>
#include <Poco/Thread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <sstream>

using namespace Ombrik::Talveen::Network;
using namespace Ombrik::Talveen::Network::Testing;

namespace {

class OkHandler : public Poco::Net::HTTPRequestHandler
{
public:
    void handleRequest(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response) override
    {
        response.setContentType("text/plain");
        response.sendBuffer("hello", 5);
    }
};

// Reads the body up to its Content-Length before it answers, so a client that holds back body
// bytes also holds a server thread. The deadline and pool tests rely on that.
class EchoHandler : public Poco::Net::HTTPRequestHandler
{
public:
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override
    {
        std::string body;
        Poco::StreamCopier::copyToString(request.stream(), body);
        response.sendBuffer(body.data(), body.size());
    }
};

// Fails either before anything is sent, when the server can still answer 500, or after part of the
// reply has gone out, when no other status can follow.
class ThrowingHandler : public Poco::Net::HTTPRequestHandler
{
public:
    explicit ThrowingHandler(bool afterSend) : afterSend(afterSend) {}
    void handleRequest(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response) override
    {
        if (afterSend)
        {
            // Promises 100 bytes and sends 7, so the reply is plainly unfinished when the
            // exception comes. The flush pushes those bytes out before the throw.
            response.setContentLength(100);
            response.send() << "partial";
            response.send().flush();
        }
        throw Poco::IOException("handler failed");
    }
    bool afterSend;
};

// Returns without a reply, which the server has to turn into a 500.
class SilentHandler : public Poco::Net::HTTPRequestHandler
{
public:
    void handleRequest(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse&) override {}
};

// Demands a secure connection, so a plain one gets a 403 and "secret" is not sent.
class TlsOnlyHandler : public SecureHTTPRequestHandler
{
public:
    void handleRequest(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response, bool) override
    {
        response.sendBuffer("secret", 6);
    }
    bool requiresSecureConnection(const Poco::Net::HTTPServerRequest&) override { return true; }
};

// Reads a body that never comes, until the connection is ended under it.
struct BlockState
{
    Poco::Event entered;
    Poco::Event left;
    // Tells a read that ran into its receive time-out from one that was ended by stopping the
    // server.
    std::atomic<bool> timedOut{false};
};

class BlockingHandler : public Poco::Net::HTTPRequestHandler
{
public:
    explicit BlockingHandler(BlockState& state) : state(state) {}
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse&) override
    {
        state.entered.set();
        try
        {
            std::string body;
            Poco::StreamCopier::copyToString(request.stream(), body);
        }
        catch (const Poco::TimeoutException&)
        {
            state.timedOut = true;
        }
        catch (...)
        {
        }
        // Set after timedOut and before the throw, so a test that has seen this event can read
        // timedOut at once.
        state.left.set();
        throw Poco::IOException("connection ended");
    }
    // Refers to the state inside the factory, which must outlive the handler. The fixture keeps
    // its own pointer to the factory, so tests can wait on the events.
    BlockState& state;
};

class ScriptFactory : public HTTPRequestHandlerFactory
{
public:
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest& request) override
    {
        const std::string& uri = request.getURI();
        if (uri == "/ok")
            return new OkHandler;
        if (uri == "/echo")
            return new EchoHandler;
        if (uri == "/throw")
            return new ThrowingHandler(false);
        if (uri == "/throw-after-send")
            return new ThrowingHandler(true);
        if (uri == "/silent")
            return new SilentHandler;
        if (uri == "/tls-only")
            return new TlsOnlyHandler;
        if (uri == "/block")
            return new BlockingHandler(block);
        if (uri == "/factory-throw")
            throw Poco::IllegalStateException("factory failed");
        // No handler for this URI: the server answers 501.
        return nullptr;
    }
    // Shared by all handlers for "/block", so the tests send one such request per server.
    BlockState block;
};

class HTTPServerTest : public ::testing::Test
{
protected:
    // timeoutMs bounds the first request on a connection and keepAliveMs the later ones.
    // poolCapacity and maxQueued set how many connections can be served and how many can wait.
    void startServer(int timeoutMs = 3000, int keepAliveMs = 300, int poolCapacity = 4, int maxQueued = 64)
    {
        pool = std::make_unique<Poco::ThreadPool>(1, poolCapacity, 60);
        ipv6 = hasIPv6Loopback();
        if (ipv6)
            listening.bind6(Poco::Net::SocketAddress("::", 0), true, false, false);
        else
            listening.bind(Poco::Net::SocketAddress("127.0.0.1", 0), true, false);
        listening.listen(64);
        // Port 0 lets the system choose, so the number is known once the socket is bound.
        port = listening.address().port();

        Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
        params->setTimeout(Poco::Timespan(timeoutMs * Poco::Timespan::MILLISECONDS));
        params->setKeepAliveTimeout(Poco::Timespan(keepAliveMs * Poco::Timespan::MILLISECONDS));
        params->setMaxQueued(maxQueued);
        factory = new ScriptFactory;
        // The error callback refers to the fixture itself, so the fixture must outlive the server.
        // TearDown() destroys the server while the fixture still exists.
        server = std::make_unique<HTTPServer>(
            factory, *pool, listening, params,
            TCPServer::ErrorCallback(this, &HTTPServerTest::onError, Ombrik::Foundation::DoNothingOwnershipPolicy<HTTPServerTest>(),
                                     Ombrik::Foundation::DoNothingOwnershipPolicy<HTTPServerTest>()));
        server->start();
    }

    void onError() { ++errors; }

    // Stops the server before joining the pool, because joinAll() waits for running handlers and a
    // blocked one ends when its connection is stopped. The null checks cover a test that ended
    // before startServer() had made both. A test may have called stopAll() already, so this can be
    // the second call.
    void TearDown() override
    {
        if (server)
            server->stopAll(true);
        server.reset();
        if (pool)
            pool->joinAll();
    }

    // Meaningful after startServer(), which finds out whether there is an IPv6 loopback.
    std::vector<std::string> hosts() const
    {
        if (ipv6)
            return {"127.0.0.1", "::1"};
        return {"127.0.0.1"};
    }

    static std::string get(const std::string& uri)
    {
        return "GET " + uri + " HTTP/1.1\r\nHost: test\r\n\r\n";
    }

    std::unique_ptr<Poco::ThreadPool> pool;
    Poco::Net::ServerSocket listening;
    Poco::SharedPtr<ScriptFactory> factory;
    std::unique_ptr<HTTPServer> server;
    // Atomic, as the server reports from its own thread while the test reads the count.
    std::atomic<int> errors{0};
    int port = 0;
    bool ipv6 = false;
};

TEST_F(HTTPServerTest, AnswersEachStatusOverRawSockets)
{
    startServer();
    struct Case
    {
        std::string request;
        int status;
        bool closes;
    };
    // closes says whether the server ends the connection after its reply. The 400, 500 and 501
    // rows do, while the 403 leaves it open for another request.
    const Case cases[] = {
        {get("/ok"), 200, false},
        {get("/missing"), 501, true},
        {"GET /ok HTTP/1.1.1.1\r\n\r\n", 400, true},
        {get("/throw"), 500, true},
        {get("/factory-throw"), 500, true},
        {get("/silent"), 500, true},
        {get("/tls-only"), 403, false},
    };
    for (const std::string& host : hosts())
    {
        for (const Case& c : cases)
        {
            SCOPED_TRACE(host + " " + c.request);
            RawClient client(host, port);
            client.send(c.request);
            const std::string response = client.readResponse();
            EXPECT_EQ(c.status, statusOf(response)) << response;
            EXPECT_FALSE(hasHeader(response, "Server"));
            if (c.status == 403)
            {
                EXPECT_NE(std::string::npos, response.find("Content-Length: 0\r\n"));
                // The response ends right behind the blank line, so the refusal has no body and
                // none of the handler's text leaks into it.
                EXPECT_EQ(response.size(), response.find("\r\n\r\n") + 4);
            }
            // 100 ms is well below the 300 ms keep-alive time-out, so a connection that is still
            // open then was kept on purpose.
            if (c.closes)
                EXPECT_TRUE(client.waitForClose());
            else
                EXPECT_FALSE(client.waitForClose(100));
        }
    }
}

TEST_F(HTTPServerTest, HandlerFailureAfterSendingClosesWithoutMoreBytes)
{
    startServer();
    RawClient client("127.0.0.1", port);
    client.send(get("/throw-after-send"));
    const std::string response = client.readResponse(1000);
    EXPECT_EQ(200, statusOf(response));
    EXPECT_NE(std::string::npos, response.find("partial"));
    // The 200 header is already out, so a late error page would land inside the body.
    EXPECT_EQ(std::string::npos, response.find("500"));
    EXPECT_TRUE(client.waitForClose());
}

TEST_F(HTTPServerTest, KeepAliveReusesConnectionUntilTimeOut)
{
    startServer(3000, 300);
    for (const std::string& host : hosts())
    {
        RawClient client(host, port);
        for (int i = 0; i < 3; ++i)
        {
            client.send(get("/ok"));
            const std::string response = client.readResponse();
            // Fatal, because the remaining requests make no sense on a connection that has failed.
            ASSERT_EQ(200, statusOf(response)) << host << " request " << i;
            EXPECT_NE(std::string::npos, response.find("hello"));
        }
        // Nothing more: the keep-alive time-out ends the connection.
        EXPECT_TRUE(client.waitForClose(5000));
    }
}

TEST_F(HTTPServerTest, IdleAcceptLoopLogsNothing)
{
    CapturingSink& sink = CapturingSink::forCategory("core.server");
    // Cleared before the server starts, so that lines logged during the start count as well.
    sink.clear();
    startServer();
    Poco::Thread::sleep(600);
    EXPECT_TRUE(sink.lines().empty());
    EXPECT_EQ(0, errors);
}

TEST_F(HTTPServerTest, FirstRequestTimeOutClosesIdleConnection)
{
    // 400 ms for a first request that this client does not send.
    startServer(400, 300);
    RawClient client("127.0.0.1", port);
    EXPECT_TRUE(client.waitForClose(5000));
}

// Sends the bytes one at a time, 100 ms apart, until the server ends the connection; true when
// it did so within limitMs.
bool trickleUntilClosed(RawClient& client, const std::string& bytes, int limitMs)
{
    const Poco::Timestamp start;
    // elapsed() counts microseconds, hence the factor 1000. The limit is widened before the
    // multiplication.
    for (std::size_t i = 0; start.elapsed() < static_cast<Poco::Timestamp::TimeDiff>(limitMs) * 1000; ++i)
    {
        try
        {
            // The index wraps round, so a one-byte string repeats for as long as needed. bytes
            // must not be empty, or the modulo divides by zero.
            client.socket.sendBytes(&bytes[i % bytes.size()], 1);
        }
        catch (const Poco::Exception&)
        {
            // A failed send means that the server has already closed, which is the result looked
            // for.
            return true;
        }
        // This wait both sets the pace and watches for the close.
        if (client.waitForClose(100))
            return true;
    }
    return false;
}

TEST_F(HTTPServerTest, TrickledHeaderOrBodyEndsAtTheDeadlineNotAtEachByte)
{
    // One second for the first request, 300 ms for later ones; accepted sockets inherit a long
    // time-out of the listening socket, as the servers set it.
    startServer(1000, 300);
    // 120 s is longer than the 20 s limits below, so a receive time-out on the socket cannot be
    // what closes a connection in time.
    listening.setReceiveTimeout(Poco::Timespan(120, 0));
    // More than 1000 bytes at 100 ms each take over 100 s, so the header cannot be complete before
    // the 20 s limit. The gaps are shorter than both deadlines, so a timer that started again at
    // each byte would not run out.
    const std::string slowHeader = "GET /ok HTTP/1.1\r\nX-Slow: " + std::string(1000, 'a');
    {
        SCOPED_TRACE("first request header");
        RawClient client("127.0.0.1", port);
        EXPECT_TRUE(trickleUntilClosed(client, slowHeader, 20000));
    }
    {
        SCOPED_TRACE("later request header");
        RawClient client("127.0.0.1", port);
        client.send(get("/ok"));
        ASSERT_EQ(200, statusOf(client.readResponse()));
        EXPECT_TRUE(trickleUntilClosed(client, slowHeader, 20000));
    }
    {
        SCOPED_TRACE("body stalled after its header");
        RawClient client("127.0.0.1", port);
        // Three of the 100 promised bytes, then silence: the echo handler is left waiting in its
        // read.
        client.send("POST /echo HTTP/1.1\r\nHost: test\r\nContent-Length: 100\r\n\r\nabc");
        EXPECT_TRUE(client.waitForClose(20000));
    }
    // After the slow clients a normal request is still served, and none of them counted as a
    // server error.
    RawClient client("127.0.0.1", port);
    client.send(get("/ok"));
    EXPECT_EQ(200, statusOf(client.readResponse()));
    EXPECT_EQ(0, errors);
}

// A TLS client that keeps its connection for the next request is told of the idle close with
// the closing alert; a bare end of the connection reads as a truncated one (ffmpeg's "Error
// in the pull function" on its next segment).
TEST(HTTPServerTlsTest, AnIdleKeptConnectionEndsWithTheClosingAlert)
{
    TestCertificate certificate;
    if (!certificate.made)
        GTEST_SKIP() << "the openssl command could not make a test certificate";
    Poco::SharedPtr<HTTPRequestHandlerFactory> factory = new ScriptFactory;
    TestServer server(factory, certificate.serverContext(), 16);
    // The certificate was made by the test, so the client does not verify it.
    Poco::Net::Context::Ptr context = new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, "", Poco::Net::Context::VERIFY_NONE);
    // Several at once, so that their idle time-outs fall due together.
    std::vector<std::future<std::string>> closes;
    for (int i = 0; i < 12; ++i)
        closes.push_back(std::async(std::launch::async, [&]() -> std::string {
            try
            {
                Poco::Net::SecureStreamSocket socket(Poco::Net::SocketAddress("127.0.0.1", server.port), context);
                // If the server did not close, the read would throw after 20 s and the test would
                // fail instead of hanging.
                socket.setReceiveTimeout(Poco::Timespan(20, 0));
                const std::string request = "GET /ok HTTP/1.1\r\nHost: test\r\n\r\n";
                socket.sendBytes(request.data(), static_cast<int>(request.size()));
                std::string received;
                char buffer[4096];
                // The reply may arrive in several pieces, so they are collected until the body is
                // complete.
                while (received.find("hello") == std::string::npos)
                {
                    const int count = socket.receiveBytes(buffer, sizeof buffer);
                    if (count <= 0)
                        return "closed before the answer";
                    received.append(buffer, static_cast<std::size_t>(count));
                }
                // Nothing more is sent: the next read ends at the server's close.
                while (socket.receiveBytes(buffer, sizeof buffer) > 0)
                {
                }
                // A read of 0 bytes is the orderly end announced by the closing alert. An end
                // without the alert throws instead, and its text becomes the result.
                return "";
            }
            catch (const Poco::Exception& exception)
            {
                return exception.displayText();
            }
        }));
    // An empty string is a clean close; anything else is the reason for the failure and shows up
    // in the message.
    for (auto& close : closes)
        EXPECT_EQ("", close.get());
    EXPECT_EQ(0, server.errors);
}

TEST(HTTPServerTlsTest, TrickledHandshakeEndsAtTheFirstRequestDeadline)
{
    TestCertificate certificate;
    if (!certificate.made)
        GTEST_SKIP() << "the openssl command could not make a test certificate";
    Poco::SharedPtr<HTTPRequestHandlerFactory> factory = new ScriptFactory;
    TestServer server(factory, certificate.serverContext());
    // A TLS record header announcing 16 KiB, then its bytes far too slowly.
    RawClient client("127.0.0.1", server.port);
    // The length is given because the bytes contain a zero, which would end a C string early. 40
    // 00 is 16384, so at ten bytes a second the record would take about 27 minutes.
    client.send(std::string("\x16\x03\x01\x40\x00", 5));
    EXPECT_TRUE(trickleUntilClosed(client, std::string(1, '\0'), 30000));
    int exitCode = -1;
    // The trickling client must not have kept the server from other TLS callers.
    EXPECT_EQ("200", runCurl("--insecure -o /dev/null -w '%{http_code}' " + server.url("127.0.0.1", "/ok"), &exitCode));
}

TEST(HTTPServerPoolTest, ThreadsAboveTheMinimumEndAfterTheIdleTimeWithoutFurtherRequests)
{
    // Housekeeping runs each 100 ms here, so the test need not wait for a longer interval. The
    // setting is static and is put back at the end.
    TCPServer::setHousekeepingInterval(Poco::Timespan(0, 100000));
    // At least one thread, at most eight, with an idle time of one second for those above the
    // minimum.
    Poco::ThreadPool pool(1, 8, 1);
    Poco::Net::ServerSocket listening(Poco::Net::SocketAddress("127.0.0.1", 0), true);
    Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
    params->setKeepAliveTimeout(Poco::Timespan(0, 100000));
    // Dispatcher threads leave the pool's threads after a short idle time of their own.
    params->setThreadIdleTime(Poco::Timespan(0, 200000));
    Poco::SharedPtr<ScriptFactory> factory = new ScriptFactory;
    auto server = std::make_unique<HTTPServer>(factory, pool, listening, params, TCPServer::ErrorCallback());
    server->start();
    {
        // A burst: six connections at once, each holding a thread until its body comes.
        std::vector<std::unique_ptr<RawClient>> clients;
        for (int i = 0; i < 6; ++i)
        {
            clients.push_back(std::make_unique<RawClient>("127.0.0.1", listening.address().port()));
            // The header is sent without its two body bytes, so each echo handler stays in its
            // read until "ok" follows.
            clients.back()->send("POST /echo HTTP/1.1\r\nHost: test\r\nContent-Length: 2\r\n\r\n");
        }
        for (int i = 0; i < 500 && pool.allocated() < 6; ++i)
            Poco::Thread::sleep(10);
        // Six handlers are blocked at the same time, so the pool must have grown to at least six
        // threads. Had it not, the shrinking below would prove nothing.
        EXPECT_GE(pool.allocated(), 6);
        for (auto& client : clients)
        {
            client->send("ok");
            EXPECT_EQ(200, statusOf(client->readResponse()));
        }
    }
    // No request comes after the burst; the idle threads end all the same.
    for (int i = 0; i < 1000 && pool.allocated() > 1; ++i)
        Poco::Thread::sleep(10);
    // Back to the pool's minimum within the ten seconds the loop above allows.
    EXPECT_EQ(1, pool.allocated());
    server->stopAll(true);
    server.reset();
    pool.joinAll();
    TCPServer::setHousekeepingInterval(Poco::Timespan(10, 0));
}

TEST_F(HTTPServerTest, ContinueIsSentBeforeTheHandlerReads)
{
    startServer();
    RawClient client("127.0.0.1", port);
    client.send("POST /echo HTTP/1.1\r\nHost: test\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
    // The client holds its body back until this arrives. A server that began to read first would
    // leave both sides waiting.
    const std::string interim = client.readResponse();
    EXPECT_EQ(100, statusOf(interim)) << interim;
    client.send("abcde");
    const std::string response = client.readResponse();
    EXPECT_EQ(200, statusOf(response)) << response;
    EXPECT_NE(std::string::npos, response.find("abcde"));
}

TEST_F(HTTPServerTest, StopAllEndsBlockedHandlerAtOnce)
{
    // A long receive time-out: only the stop can end the handler's read in time.
    startServer(30000, 300);
    RawClient client("127.0.0.1", port);
    client.send("POST /block HTTP/1.1\r\nHost: test\r\nContent-Length: 100\r\n\r\n");
    // Stopping before the handler has begun its read would not test the blocked case.
    ASSERT_TRUE(factory->block.entered.tryWait(Ombrik::TestSupport::kEventWaitMilliseconds));
    server->stopAll(true);
    ASSERT_TRUE(factory->block.left.tryWait(Ombrik::TestSupport::kEventWaitMilliseconds));
    // The read ended through the stop and not through its own time-out.
    EXPECT_FALSE(factory->block.timedOut);
    EXPECT_TRUE(client.waitForClose());
    EXPECT_EQ(0, errors);
}

TEST_F(HTTPServerTest, FullQueueRefusesConnection)
{
    // One thread and a queue of two: the blocked request takes the thread, the next two
    // connections fill the queue, and the fourth is refused.
    startServer(30000, 300, 1, 2);
    RawClient busy("127.0.0.1", port);
    busy.send("POST /block HTTP/1.1\r\nHost: test\r\nContent-Length: 100\r\n\r\n");
    // Until the handler runs, the first connection could itself still be in the queue and throw
    // off the count.
    ASSERT_TRUE(factory->block.entered.tryWait(Ombrik::TestSupport::kEventWaitMilliseconds));
    RawClient waiting1("127.0.0.1", port);
    RawClient waiting2("127.0.0.1", port);
    // A client's connect succeeds in the kernel before the server takes the connection, so the
    // queue length has to be waited for.
    Ombrik::TestSupport::waitFor([&] { return server->queuedConnections() >= 2; });
    ASSERT_EQ(2, server->queuedConnections());
    RawClient refused("127.0.0.1", port);
    // The refused client does get connected at the TCP level; the refusal is the close that
    // follows.
    EXPECT_TRUE(refused.waitForClose());
    EXPECT_EQ(1, server->refusedConnections());
}

TEST_F(HTTPServerTest, AcceptLoopFailureIsReportedOnce)
{
    startServer();
    {
        // A served request proves that the accept loop was running before it is made to fail.
        RawClient client("127.0.0.1", port);
        client.send(get("/ok"));
        EXPECT_EQ(200, statusOf(client.readResponse()));
    }
    CapturingSink& sink = CapturingSink::forCategory("core.server");
    sink.clear();
    // Shuts the listening socket down beneath the running server, so its accept loop fails.
    listening.impl()->shutdown();
    Ombrik::TestSupport::waitFor([&] { return errors > 0; });
    EXPECT_EQ(1, errors);
    EXPECT_EQ(1, sink.count(1, "caught in TCPServer")) << sink.lines().size();
    EXPECT_EQ(1, sink.count(2, "Reporting server error"));
    // Leaves time for a second report, which a loop that kept on trying would make.
    Poco::Thread::sleep(600);
    EXPECT_EQ(1, errors);
    // Nobody listens any more, so the client's constructor throws.
    EXPECT_THROW(RawClient("127.0.0.1", port), Poco::Exception);
}

TEST_F(HTTPServerTest, CurlSeesStatusesAndReusesConnection)
{
    startServer();
    struct Case
    {
        const char* path;
        const char* status;
    };
    const Case cases[] = {{"/ok", "200"}, {"/missing", "501"}, {"/throw", "500"}, {"/silent", "500"}, {"/tls-only", "403"}};
    for (const std::string& host : hosts())
    {
        // An IPv6 address needs brackets in a URL, or its colons would run into the port.
        const std::string base = host == "::1" ? "http://[::1]:" + std::to_string(port) : "http://127.0.0.1:" + std::to_string(port);
        for (const Case& c : cases)
        {
            int exitCode = -1;
            const std::string output = runCurl("-o /dev/null -w '%{http_code}' " + base + c.path, &exitCode);
            EXPECT_EQ(c.status, output) << host << c.path;
        }
        int exitCode = -1;
        const std::string headers = runCurl("-D - -o /dev/null " + base + "/ok", &exitCode);
        EXPECT_EQ(0, exitCode);
        EXPECT_EQ(std::string::npos, headers.find("Server:")) << headers;
        // Two requests in one curl run: the second reuses the first connection.
        const std::string connects =
            runCurl("-o /dev/null -o /dev/null -w '%{num_connects} ' " + base + "/ok " + base + "/ok", &exitCode);
        // num_connects is the number of new connections a transfer needed: 1 for the first and 0
        // for the second.
        EXPECT_EQ("1 0 ", connects);
    }
}

} // namespace
