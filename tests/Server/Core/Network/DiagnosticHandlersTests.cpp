/*
 * Exercises the verification, presence, test data and benchmark handlers over real connections,
 * and checks what the error handler logs. A compound factory over the four handler factories feeds
 * a test server, plain in one fixture and TLS in the other, and requests go out through curl or
 * raw sockets. The keepalive interval and the benchmark's connection limit are set through static
 * calls and outlive a test's server, so they are put back after use. The error handler tests need
 * no server: they call the handler directly and read a capturing sink.
 */
#include "HttpTestClient.h"

#include "Server/Core/Network/CompoundFactory.h"
#include "Server/Core/Network/ErrorHandler.h"
#include "Server/Core/Network/ServerBenchmarkRequestHandler.h"
#include "Server/Core/Network/ServerBenchmarkRequestHandlerFactory.h"
#include "Server/Core/Network/ServerPresenceRequestHandler.h"
#include "Server/Core/Network/ServerPresenceRequestHandlerFactory.h"
#include "Server/Core/Network/ServerVerificationRequestHandlerFactory.h"
#include "Server/Core/Network/TestDataRequestHandlerFactory.h"
#include "Server/Core/Settings/InfoUtil.h"
#include "tests/support/ProcessHome.h"

#include <gtest/gtest.h>

#include <Poco/Net/Context.h>
#include <Poco/Net/SSLException.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/Thread.h>
#include <Poco/Timestamp.h>

#include <cstdlib>
#include <memory>
#include <regex>
#include <stdexcept>
#include <thread>

using namespace Ombrik::Talveen::Network;
using namespace Ombrik::Talveen::Network::Testing;
using Ombrik::Talveen::Core::InfoUtil;

namespace {

// A fatal assertion returns from the function it stands in, which must be void. When this one
// fails during SetUp(), googletest does not run the test body.
void useTemporaryHome()
{
    ASSERT_FALSE(Ombrik::TestSupport::processHome().empty());
}

Poco::SharedPtr<HTTPRequestHandlerFactory> diagnosticFactories()
{
    CompoundFactory::FactoryList factories;
    factories.append(new ServerVerificationRequestHandlerFactory);
    factories.append(new ServerPresenceRequestHandlerFactory);
    factories.append(new TestDataRequestHandlerFactory);
    factories.append(new ServerBenchmarkRequestHandlerFactory);
    return new CompoundFactory(factories, nullptr);
}

class DiagnosticHandlersTest : public ::testing::Test
{
protected:
    void SetUp() override { useTemporaryHome(); }
    // Built with the fixture object, so a new server exists for each test before SetUp() runs.
    TestServer server{diagnosticFactories()};
};

// With --include curl prints the status line and headers ahead of the body, which statusOf() and
// bodyOf() need.
std::string get(const TestServer& server, const std::string& host, const std::string& path)
{
    return runCurl("--include '" + server.url(host, path) + "'");
}

// Cuts at the first blank line, so blank lines inside the body are kept. A response without a
// finished header gives an empty string.
std::string bodyOf(const std::string& response)
{
    const auto end = response.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : response.substr(end + 4);
}

TEST_F(DiagnosticHandlersTest, VerificationNamesTheServer)
{
    InfoUtil& info = InfoUtil::instance();
    const std::regex serverId("ServerId=[0-9a-f]{40}");
    for (const std::string& host : server.hosts())
    {
        const std::string root = get(server, host, "/");
        EXPECT_EQ(200, statusOf(root));
        EXPECT_NE(std::string::npos, root.find("Content-Type: text/plain"));
        const std::string prefix = info.displayName().str() + " " + info.version().str() + "\n";
        const std::string body = bodyOf(root);
        // Searching backwards from position 0 can match there and nowhere else, so a result of 0
        // means "starts with prefix". The check is fatal because the substr() calls below throw
        // when the body is shorter than the prefix.
        ASSERT_EQ(0u, body.rfind(prefix, 0)) << body;
        EXPECT_TRUE(std::regex_match(body.substr(prefix.size()), serverId)) << body;

        // These answer with the ServerId part alone, that is, the root body without its name and
        // version line. A query or further letters after "/verify" make no difference.
        for (const char* path : {"/verify", "/verify?x=1", "/verifyMore"})
        {
            const std::string verify = get(server, host, path);
            EXPECT_EQ(200, statusOf(verify)) << path;
            EXPECT_EQ(body.substr(prefix.size()), bodyOf(verify)) << path;
        }
        // Only "/" itself and URIs beginning "/verify" are served.
        EXPECT_EQ(501, statusOf(get(server, host, "/?x")));
        // The match is case-sensitive.
        EXPECT_EQ(501, statusOf(get(server, host, "/Verify")));
    }
}

TEST_F(DiagnosticHandlersTest, TestDataIsTheFixedSequence)
{
    const std::string response = get(server, "127.0.0.1", "/test-data?size=1");
    EXPECT_EQ(200, statusOf(response));
    const std::string body = bodyOf(response);
    ASSERT_EQ(1600000u, body.size());
    // 1600000 bytes hold 400000 values of four bytes, so 399999 is the last index. Indices 2047
    // and 2048 lie on either side of byte offset 8192.
    for (std::size_t index : {std::size_t(0), std::size_t(2047), std::size_t(2048), std::size_t(399999)})
    {
        const auto* bytes = reinterpret_cast<const unsigned char*>(body.data() + index * 4);
        // Puts the little-endian bytes together by hand, so the result does not depend on the
        // host's byte order: index 2048 arrives as 00 08 00 00, and 8 << 8 is 2048. The top byte
        // is widened first, because shifting an int by 24 could reach its sign bit.
        const std::size_t value = bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (std::size_t(bytes[3]) << 24);
        EXPECT_EQ(index, value);
    }
}

TEST_F(DiagnosticHandlersTest, BenchmarkAnswersAndRefuses)
{
    struct Case
    {
        std::string query;
        int status;
        // The whole body for status 200, otherwise text that must occur somewhere in the response.
        std::string reasonOrBody;
    };
    // The rows sit on the edges of the ranges: a data length of 104857600 is refused, and so is a
    // block size of 131073, one above the 131072 that LargestThroughputIsServed uses. A length of
    // 1,000 is read as 1000, which blocks of 300 do not divide evenly (three blocks and 100
    // bytes). Zero, negative and non-numeric block sizes share one reason.
    const Case cases[] = {
        {"type=latency&timeStamp=1234&id=a", 200, "timeStamp = 1234"},
        {"type=latency&timeStamp=1234", 400, "missing one or more required fields"},
        {"type=throughput&dataLength=1,000&blockSize=300&id=b", 200, std::string(1000, '\0')},
        {"type=throughput&dataLength=0&blockSize=300&id=b", 200, ""},
        {"type=throughput&dataLength=104857600&blockSize=131072&id=c", 400, "data length out of range"},
        {"type=throughput&dataLength=-1&blockSize=100&id=c", 400, "data length out of range"},
        {"type=throughput&dataLength=1000&blockSize=131073&id=d", 400, "block size out of range"},
        {"type=throughput&dataLength=1000&blockSize=0&id=d", 400, "block size out of range"},
        {"type=throughput&dataLength=1000&blockSize=-8&id=d", 400, "block size out of range"},
        {"type=throughput&dataLength=1000&blockSize=nonsense&id=d", 400, "block size out of range"},
        {"type=throughput&dataLength=1000&id=e", 400, "missing one or more required fields"},
    };
    for (const Case& c : cases)
    {
        // A new connection for each row, since the throughput rows end theirs.
        RawClient client("127.0.0.1", server.port);
        client.send("GET /benchmark?" + c.query + " HTTP/1.1\r\nHost: x\r\n\r\n");
        const std::string response = client.readResponse();
        EXPECT_EQ(c.status, statusOf(response)) << c.query;
        if (c.status == 200)
        {
            EXPECT_EQ(c.reasonOrBody, bodyOf(response)) << c.query;
        }
        else
        {
            EXPECT_NE(std::string::npos, response.find(c.reasonOrBody)) << c.query << ": " << response;
        }
        // Throughput transfers and refusals end with the connection; latency keeps it registered.
        if (c.query.find("throughput") != std::string::npos)
        {
            EXPECT_TRUE(client.waitForClose()) << c.query;
        }
    }
}

TEST_F(DiagnosticHandlersTest, LargestThroughputIsServed)
{
    // The data goes to /dev/null and curl reports the status and byte count, so the captured
    // output stays small. 104857599 is one below the refused length and makes 799 whole blocks of
    // 131072 plus one of 131071 bytes, so the short last block is covered too.
    const std::string output = runCurl("--output /dev/null --write-out '%{http_code} %{size_download}' '" +
                                       server.url("127.0.0.1", "/benchmark?type=throughput&dataLength=104857599&blockSize=131072&id=big") + "'");
    EXPECT_EQ("200 104857599", output);
}

TEST_F(DiagnosticHandlersTest, BenchmarkWithoutTypeSendsNothing)
{
    RawClient client("127.0.0.1", server.port);
    client.send("GET /benchmark HTTP/1.1\r\nHost: x\r\n\r\n");
    // An empty reply passes as well as one with another status; the read waits up to two seconds
    // for bytes that should not come.
    EXPECT_EQ(std::string::npos, client.readResponse(2000).find("200 OK"));
}

TEST_F(DiagnosticHandlersTest, SecondLatencyRequestWithSameIdClosesTheFirst)
{
    RawClient first("127.0.0.1", server.port);
    first.send("GET /benchmark?type=latency&timeStamp=1&id=same HTTP/1.1\r\nHost: x\r\n\r\n");
    // The first answer is read before the second connection opens, so the two requests cannot
    // overtake each other.
    EXPECT_EQ(200, statusOf(first.readResponse()));
    RawClient second("127.0.0.1", server.port);
    second.send("GET /benchmark?type=latency&timeStamp=3&id=same HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(200, statusOf(second.readResponse()));
    // The first client is still open and has sent nothing more, so the close comes from the
    // server.
    EXPECT_TRUE(first.waitForClose(3000));
}

TEST_F(DiagnosticHandlersTest, BenchmarkRegistryForgetsEndedAndOldestConnections)
{
    // With a limit of 2, the third registration below must push one out. The checks in this test
    // are non-fatal, so a failed one still reaches the line at the end that restores the limit.
    ServerBenchmarkRequestHandler::setMaxRegisteredConnections(2);
    auto latency = [&](RawClient& client, const std::string& id) {
        client.send("GET /benchmark?type=latency&timeStamp=1&id=" + id + " HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_EQ(200, statusOf(client.readResponse())) << id;
    };
    {
        // Scoped to this block, so that all three clients disconnect together at its end.
        RawClient a("127.0.0.1", server.port), b("127.0.0.1", server.port), c("127.0.0.1", server.port);
        latency(a, "bound-a");
        latency(b, "bound-b");
        latency(c, "bound-c");
        EXPECT_EQ(2u, ServerBenchmarkRequestHandler::registeredConnections());
    }
    // Their connections end (the clients left): nothing stays registered.
    for (int i = 0; i < 500 && ServerBenchmarkRequestHandler::registeredConnections() != 0; ++i)
        Poco::Thread::sleep(10);
    // The loop above allows up to five seconds (500 times 10 ms), because the server notices the
    // closed connections on its own threads.
    EXPECT_EQ(0u, ServerBenchmarkRequestHandler::registeredConnections());
    ServerBenchmarkRequestHandler::setMaxRegisteredConnections(ServerBenchmarkRequestHandler::kMaxRegisteredConnections);
}

TEST_F(DiagnosticHandlersTest, PresenceOnPlainConnectionIsForbidden)
{
    EXPECT_EQ(403, statusOf(get(server, "127.0.0.1", "/presence")));
}

// "/presence" over TLS, on a server of the test's.
class DiagnosticPresenceTest : public ::testing::Test
{
protected:
    // The skip returns before SSL is initialised and leaves server null, which TearDown() uses to
    // tell whether there is anything to undo.
    void SetUp() override
    {
        useTemporaryHome();
        if (!certificate.made)
            GTEST_SKIP() << "the openssl command could not make a test certificate";
        Poco::Net::initializeSSL();
        server = std::make_unique<TestServer>(diagnosticFactories(), certificate.serverContext());
    }

    void TearDown() override
    {
        if (!server)
            return;
        // The server holds a TLS context, so it goes before SSL is uninitialised.
        server.reset();
        ServerPresenceRequestHandler::setKeepaliveInterval(60000);
        Poco::Net::uninitializeSSL();
    }

    // Declared before server and therefore destroyed after it.
    TestCertificate certificate;
    std::unique_ptr<TestServer> server;
};

TEST_F(DiagnosticPresenceTest, PresenceOverTlsSendsBlanksUntilTheClientLeaves)
{
    ServerPresenceRequestHandler::setKeepaliveInterval(200);
    int exitCode = 0;
    const std::string blanks = runCurl("-k --no-buffer --max-time 1 '" + server->url("127.0.0.1", "/presence") + "'", &exitCode);
    // 28 is curl's exit code for a transfer that ran into --max-time.
    EXPECT_EQ(28, exitCode) << "the reply must last until the client gives up";
    // One second at 200 ms leaves room for about five blanks, and three are enough. When the
    // output is nothing but blanks the search returns npos, which is larger than 3. That also
    // holds for empty output, so the first character is checked separately.
    ASSERT_GE(blanks.find_first_not_of(' '), 3u) << "a blank every 200 ms: " << blanks;
    EXPECT_EQ(' ', blanks[0]);
}

// A client that leaves frees the reply's thread at once, not at the next blank a minute later.
TEST_F(DiagnosticPresenceTest, PresenceEndsWhenTheClientLeaves)
{
    // This test leaves the keepalive interval at 60 s, so a disconnect logged within the wait
    // below cannot have been found by sending a blank.
    CapturingSink& sink = CapturingSink::forCategory("serverPresence");
    sink.clear();
    int exitCode = 0;
    const std::string blanks = runCurl("-k --no-buffer --max-time 1 '" + server->url("127.0.0.1", "/presence") + "'", &exitCode);
    // The first blank goes out at the start of the reply, not after one interval. Unlike indexing,
    // substr() also copes with empty output and lets the comparison fail.
    EXPECT_EQ(" ", blanks.substr(0, 1));
    // Well before the next blank is due (60 s), the reply has seen the client go.
    const Poco::Timestamp left;
    while (sink.count(5, "remote client has disconnected") == 0 && left.elapsed() < 15 * Poco::Timespan::SECONDS)
        Poco::Thread::sleep(10);
    EXPECT_EQ(1, sink.count(5, "remote client has disconnected"));
}

TEST_F(DiagnosticPresenceTest, PresenceEndsWhenItsServerStops)
{
    int exitCode = 0;
    std::string blanks;
    // curl blocks until the reply ends, so it runs on its own thread while this one stops the
    // server. Its 20 s limit lies beyond the 15 s wait below, so a thread freed in time was not
    // freed by curl giving up.
    std::thread client([&] {
        blanks = runCurl("-k --no-buffer --max-time 20 '" + server->url("127.0.0.1", "/presence") + "'", &exitCode);
    });
    const Poco::Timestamp start;
    while (server->pool->used() == 0 && start.elapsed() < 10 * Poco::Timespan::SECONDS)
        Poco::Thread::sleep(10);
    // A used pool thread shows that the connection was taken up, not that the reply has begun. The
    // pause gives the handler time to send its first blank.
    Poco::Thread::sleep(200);
    server->server->stopAll(true);
    // The reply's thread leaves at once, not at its next blank a minute later.
    while (server->pool->used() > 0 && start.elapsed() < 15 * Poco::Timespan::SECONDS)
        Poco::Thread::sleep(10);
    EXPECT_EQ(0, server->pool->used());
    // The client thread writes exitCode and blanks, so they may be read after the join and not
    // before.
    client.join();
    EXPECT_NE(28, exitCode) << "the server ended the reply";
    EXPECT_EQ(" ", blanks.substr(0, 1));
}

TEST(ErrorHandlerTest, LogsEveryKindAndReturns)
{
    CapturingSink& sink = CapturingSink::forCategory("core.errorHandler");
    sink.clear();
    ErrorHandler handler;
    // The three overloads log different text: a Poco exception its display text with the kind in
    // front ("Not found: thing"), a standard exception its what(), and the call without an
    // argument a fixed line. None of them rethrows.
    handler.exception(Poco::NotFoundException("thing"));
    handler.exception(std::runtime_error("standard"));
    handler.exception();
    EXPECT_EQ(1, sink.count(1, "Exception caught: Not found: thing"));
    EXPECT_EQ(1, sink.count(1, "Exception caught: standard"));
    EXPECT_EQ(1, sink.count(1, "Unknown exception caught"));
}

// A client that closes its connection without a TLS close_notify ends normally: debug, not error.
TEST(ErrorHandlerTest, APeerEndWithoutCloseNotifyIsNoError)
{
    CapturingSink& sink = CapturingSink::forCategory("core.errorHandler");
    sink.clear();
    ErrorHandler handler;
    handler.exception(Poco::Net::SSLException("error:0A000126:SSL routines::unexpected eof while reading"));
    handler.exception(Poco::Net::SSLConnectionUnexpectedlyClosedException());
    // A real TLS alert must stay at level 1, so that treating a missing close_notify as normal
    // does not hide other SSL failures.
    handler.exception(Poco::Net::SSLException("error:0A000418:SSL routines::tlsv1 alert unknown ca"));
    EXPECT_EQ(1, sink.count(5, "Connection ended by the peer: SSL Exception: error:0A000126:SSL routines::unexpected eof while reading"));
    EXPECT_EQ(1, sink.count(1, "Exception caught: SSL Exception: error:0A000418:SSL routines::tlsv1 alert unknown ca"));
    // The end of the connection must not be logged a second time at the error level.
    EXPECT_EQ(0, sink.count(1, "Exception caught: SSL Exception: error:0A000126:SSL routines::unexpected eof while reading"));
}

} // namespace
