/*
 * Tests the external address resolver and the connection tester over real HTTP against a small
 * server on 127.0.0.1. The suite set-up points the service host setting there, and each StandIn
 * hands its own port to setServicePort, which serves both classes under test. A test sets a reply,
 * makes one blocking call, then checks the returned value, the captured log and the request that
 * the handler recorded.
 */
#include "HttpTestClient.h"

#include "Server/Core/Network/ExternalAddressResolver.h"
#include "Server/Core/Network/ExternalConnectionTester.h"

#include <gtest/gtest.h>

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/SHA1Engine.h>
#include <Poco/DigestEngine.h>
#include <Poco/StreamCopier.h>
#include <Poco/ThreadPool.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace Ombrik::Talveen::Network;
using namespace Ombrik::Talveen::Network::Testing;

namespace {

// The reachability service's stand-in on 127.0.0.1: answers every request with the reply the
// test set and keeps the last request.
struct StandIn
{
    struct Reply
    {
        int status = 200;
        std::string contentType;
        std::string body;
        int delayMs = 0;
    };

    class Handler : public Poco::Net::HTTPRequestHandler
    {
    public:
        explicit Handler(StandIn& owner) : owner(owner) {}
        void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override
        {
            std::string body;
            Poco::StreamCopier::copyToString(request.stream(), body);
            Reply reply;
            {
                // Recording the request and copying the reply happen under one lock. It is
                // released before the delay below, so a sleeping handler doesn't block answer().
                Poco::FastMutex::ScopedLock lock(owner.mutex);
                owner.method = request.getMethod();
                owner.uri = request.getURI();
                owner.contentType = request.getContentType();
                owner.chunked = request.getChunkedTransferEncoding();
                owner.contentLength = request.getContentLength();
                owner.body = body;
                reply = owner.reply;
            }
            if (reply.delayMs)
                Poco::Thread::sleep(reply.delayMs);
            response.setStatus(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(reply.status));
            // An empty type leaves the header out altogether, which is how the case without a
            // content type is made.
            if (!reply.contentType.empty())
                response.setContentType(reply.contentType);
            response.sendBuffer(reply.body.data(), reply.body.size());
        }
        StandIn& owner;
    };

    class Factory : public Poco::Net::HTTPRequestHandlerFactory
    {
    public:
        explicit Factory(StandIn& owner) : owner(owner) {}
        Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override
        {
            // The HTTP server deletes the handler once the request is done.
            return new Handler(owner);
        }
        StandIn& owner;
    };

    // Port 0 gives each instance a port of its own. The HTTP server takes over the factory and the
    // parameters, but it only borrows the pool, which has to outlive it.
    StandIn()
        : socket(Poco::Net::SocketAddress("127.0.0.1", 0)),
          server(new Factory(*this), pool, socket, new Poco::Net::HTTPServerParams)
    {
        server.start();
        // The socket is already bound, so its port is known. Setting it for each test also
        // replaces the dead port that one of the tests leaves behind.
        ExternalAddressResolver::setServicePort(socket.address().port());
    }
    // A handler may still sleep over a delayed reply: it must end before the members it uses.
    ~StandIn()
    {
        // Stops accepting and aborts the current connections; joinAll then waits for the handler
        // threads themselves.
        server.stopAll(true);
        pool.joinAll();
    }

    void answer(int status, const std::string& type, const std::string& text, int delay = 0)
    {
        Poco::FastMutex::ScopedLock lock(mutex);
        reply = Reply{status, type, text, delay};
    }

    // Guards the reply and the recorded request. The handler fills the record before it responds,
    // so a test can read it once its call has returned with an answer.
    Poco::FastMutex mutex;
    Reply reply;
    std::string method, uri, contentType, body;
    bool chunked = false;
    std::streamsize contentLength = 0;
    Poco::Net::ServerSocket socket;
    // A pool of its own, with one to eight threads, so that joinAll waits for this server's
    // threads and no others.
    Poco::ThreadPool pool{1, 8};
    // Declared last because members are built in this order: the socket and the pool must exist
    // first.
    Poco::Net::HTTPServer server;
};

class ReachabilityTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // The service host comes from the settings: point them at the stand-in.
        char pattern[] = "/tmp/reachability-home-XXXXXX";
        home = ::mkdtemp(pattern);
        ::setenv("HOME", home.c_str(), 1);
        ::unsetenv("XDG_DATA_HOME");
        const std::string folder = home + "/.local/share/MyrtaskServer/";
        std::filesystem::create_directories(folder);
        // Written and closed within this statement, before a test asks the settings for the host.
        std::ofstream(folder + "Application.prefs") << "\"ReachabilityServiceHost\": \"127.0.0.1\"\n";
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(home); }

    void SetUp() override { sink.clear(); }

    static std::string home;
    CapturingSink& sink = CapturingSink::forCategory("core.server");
    // gtest builds a fixture object for each test, so each one gets a new server with an empty
    // record.
    StandIn service;
};

std::string ReachabilityTest::home;

} // namespace

TEST_F(ReachabilityTest, ResolveReadsTheAddressAndPortOfAPlainTextReply)
{
    const struct
    {
        const char* type;
        const char* body;
        bool ok;
        const char* address;
        // Null where no error is expected; the check on the log is then skipped.
        const char* logged;
    } cases[] = {
        {"text/plain; charset=utf-8", "203.0.113.7:45633", true, "203.0.113.7:45633", nullptr},
        {"text/plain", "[2001:db8::7]:45700", true, "[2001:db8::7]:45700", nullptr},
        {"text/plain", "203.0.113.7", false, nullptr, "Error while parsing response from the server (203.0.113.7)"},
        {"text/html", "203.0.113.7:45633", false, nullptr, "wrong content type, expected 'text/plain'"},
        {"", "203.0.113.7:45633", false, nullptr, "wrong content type, expected 'text/plain'"},
    };
    for (const auto& c : cases) {
        sink.clear();
        service.answer(200, c.type, c.body);
        // Differs from the replies, so a failed call that wrote to the address would be noticed.
        Poco::Net::SocketAddress address("198.51.100.1", 1);
        EXPECT_EQ(ExternalAddressResolver::resolveExternalAddress(address), c.ok) << c.body << " as " << c.type;
        // The string is built only for successful cases, because address is null in the others and
        // a string can't be made from null.
        EXPECT_EQ(address.toString(), c.ok ? std::string(c.address) : "198.51.100.1:1") << "written only on success";
        if (c.logged) {
            EXPECT_EQ(sink.count(1, c.logged), 1) << c.logged;
        }
    }
    EXPECT_EQ(service.method, "GET");
    EXPECT_EQ(service.uri, "/resolve");
    // The sink was cleared at the start of each round, so this counts the last case alone.
    EXPECT_EQ(sink.count(5, "Attempting connection to:\n127.0.0.1:" + std::to_string(service.socket.address().port())), 1);
}

TEST_F(ReachabilityTest, ResolveGivesUpOnASilentServiceWithinItsTimeout)
{
    // 200000 microseconds are 0.2 seconds, well below the 1000 milliseconds by which the reply is
    // held back.
    ExternalAddressResolver::setTimeout(Poco::Timespan(0, 200000));
    service.answer(200, "text/plain", "203.0.113.7:45633", 1000);
    Poco::Net::SocketAddress address;
    EXPECT_FALSE(ExternalAddressResolver::resolveExternalAddress(address));
    EXPECT_EQ(sink.count(1, "Error while connection to the server: Timeout"), 1);
    // The timeout is static and would otherwise stay short for the tests that follow.
    ExternalAddressResolver::setTimeout(Poco::Timespan(5, 0));
}

TEST_F(ReachabilityTest, UnreachableServiceIsAFailureOfBoth)
{
    // A port that was free a moment ago and has no listener now.
    int freePort = 0;
    {
        Poco::Net::ServerSocket probe(Poco::Net::SocketAddress("127.0.0.1", 0));
        freePort = probe.address().port();
    }
    ExternalAddressResolver::setServicePort(freePort);
    Poco::Net::SocketAddress address;
    EXPECT_FALSE(ExternalAddressResolver::resolveExternalAddress(address));
    bool reachable = true;
    // Starts as true, so the false checked below shows that the tester writes the result even when
    // it fails.
    EXPECT_FALSE(ExternalConnectionTester::testConnection("server", 45633, reachable));
    EXPECT_FALSE(reachable);
    // One message from the resolver and one from the tester.
    EXPECT_EQ(sink.count(1, "Error while connection to the server: "), 2);
}

TEST_F(ReachabilityTest, VerifyPostsPortAndHashedIdAndReadsTheResult)
{
    service.answer(200, "application/json", "{\"result\": true}");
    bool reachable = false;
    ASSERT_TRUE(ExternalConnectionTester::testConnection("my-server-id", 45633, reachable));
    EXPECT_TRUE(reachable);

    Poco::SHA1Engine sha1;
    sha1.update(std::string("my-server-id"));
    // The id travels as the hex form of its SHA-1 digest, not as plain text. The closing newline
    // belongs to the body and counts towards the content length.
    const std::string expected = "{\"port\":45633,\"serverId\":\"" + Poco::DigestEngine::digestToHex(sha1.digest()) + "\"}\n";
    EXPECT_EQ(service.method, "POST");
    EXPECT_EQ(service.uri, "/verify");
    EXPECT_EQ(service.contentType, "application/json");
    EXPECT_FALSE(service.chunked);
    EXPECT_EQ(service.contentLength, static_cast<std::streamsize>(expected.size()));
    EXPECT_EQ(service.body, expected);

    // A missing or null result is a valid reply that means not reachable, and the number 1 counts
    // as true. A string, a body that isn't JSON or a 503 makes the call itself fail.
    const struct
    {
        int status;
        const char* type;
        const char* body;
        bool ok;
        bool reachable;
    } replies[] = {
        {200, "application/json", "{\"result\": false}", true, false},
        {200, "application/json; charset=utf-8", "{}", true, false},
        {200, "application/json", "{\"result\": null}", true, false},
        {200, "application/json", "{\"result\": 1}", true, true},
        {200, "application/json", "{\"result\": \"yes\"}", false, false},
        {200, "application/json", "not json", false, false},
        {503, "text/html", "<html/>", false, false},
    };
    for (const auto& r : replies) {
        service.answer(r.status, r.type, r.body);
        // Starts as the opposite of the expected value, so each case, failures included, has to
        // write it.
        bool seen = !r.reachable;
        EXPECT_EQ(ExternalConnectionTester::testConnection("my-server-id", 45633, seen), r.ok) << r.body;
        EXPECT_EQ(seen, r.reachable) << r.body;
    }
    // The sink isn't cleared between replies, so these counts cover the whole table: each message
    // comes from exactly one of its rows.
    EXPECT_EQ(sink.count(1, "Error while parsing response from the server (not json)"), 1);
    EXPECT_EQ(sink.count(1, "HTTP status        : 503"), 1);
    EXPECT_EQ(sink.count(1, "Transfer encoding  : "), 1);
    EXPECT_EQ(sink.count(1, "wrong content type, expected 'application/json'"), 1);
}
