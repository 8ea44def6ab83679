// The state feed, read by a client that knows only the wire format: HTTP chunk-like frames
// (upper-case hex size, CR LF, bytes, CR LF), one zlib stream per connection with a sync flush
// per update, and a frame of one space as keep-alive.
#include "Server/Core/Network/CompoundFactory.h"
#include "Server/Core/Network/SleepPreventerImpl.h"
#include "Server/Core/State/ManagerState.h"
#include "Server/Core/State/ManagerStateRequestHandler.h"
#include "Server/Core/State/ManagerStateRequestHandlerFactory.h"
#include "Server/Core/State/ServerStateItem.h"
#include "Server/Foundation/RunLoop.h"
#include "tests/support/LocalAddress.h"
#include "tests/support/RunLoopForTests.h"
#include "tests/support/WaitFor.h"

#include "FeedClient.h"
#include "HttpTestClient.h"
#include "StateLogSink.h"

#include <Poco/Net/Context.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Timestamp.h>

#include <gtest/gtest.h>
#include <json/reader.h>
#include <zlib.h>


#include <regex>

using namespace Ombrik::Talveen;
using Model::ManagerState;
using Network::Testing::TestCertificate;
using Network::Testing::TestServer;
using StateTesting::StateLogSink;

namespace {

using StateTesting::FeedClient;
using StateTesting::Frame;

// Finds a field by name in any letter case and gives an empty string when it is absent. The
// pattern needs a CR LF on both sides, which the status line and the closing blank line provide
// for the first and last fields. The name goes into the pattern unescaped.
std::string headerValue(const std::string& head, const std::string& name)
{
    std::smatch match;
    if (std::regex_search(head, match, std::regex("\r\n" + name + ": ([^\r]*)\r\n", std::regex::icase)))
        return match[1];
    return {};
}

using Ombrik::TestSupport::nonLoopbackAddress;

// Each test gets a server of its own, but ManagerState::instance() is shared by the process:
// entries one test sets are still there in the next. The tests therefore set the entries they
// check and compare with the current version, not with a fixed number.
class FeedTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        Ombrik::TestSupport::ensureRunLoop();
    }

    void SetUp() override
    {
        // A skip here also keeps the test body from running, so no test meets a null server.
        if (!certificate.made)
            GTEST_SKIP() << "openssl could not make a test certificate";
        // The interval is static and other tests change it, so it is set again for each one. 20
        // seconds is long beside the 200 and 300 ms waits of the first test, so the keep-alives
        // seen there come from wake-ups.
        Model::ManagerStateRequestHandler::setKeepAliveInterval(20000);
        tls = new Poco::Net::Context(Poco::Net::Context::TLS_SERVER_USE, certificate.key, certificate.certificate, "",
                                     Poco::Net::Context::VERIFY_NONE);
        Network::CompoundFactory::FactoryList factories;
        factories->push_back(new ManagerState::RequestHandlerFactory);
        server = std::make_unique<TestServer>(new Network::CompoundFactory(factories, nullptr), tls, 8);
        // The log sink is shared as well; clearing it makes the counts below cover one test only.
        StateLogSink::instance().clear();
    }

    // The server may already be null here, after a skip or after a test that reset it itself.
    void TearDown() override { server.reset(); }

    std::string uri(const std::string& query = "") const { return "/managerState" + query; }

    // The count is process-wide, so tests compare it with a value taken beforehand. The cast
    // relies on the instance being a SleepPreventerImpl, the class that offers the count.
    static int usages()
    {
        return static_cast<Core::SleepPreventerImpl&>(Core::SleepPreventer::instance()).usageCount();
    }

    TestCertificate certificate;
    Poco::Net::Context::Ptr tls;
    std::unique_ptr<TestServer> server;
};

// Follows one loopback connection through its whole life: header, full state, a wake-up without a
// change, then a real change.
TEST_F(FeedTest, LocalClientGetsAllButConversionStateThenEachChangeAfterOneKeepAlive)
{
    ManagerState& state = ManagerState::instance();
    state.setItem("codecMissing", Json::Value(true), true);
    // Filtering goes by the exact name: "ConversionState" is withheld from the local client, while
    // the entry with the dotted name is sent.
    state.setItem("ConversionState", Json::Value(Json::objectValue), false);
    state.setItem("ConversionState.state", Json::Value(1), false);
    Network::ServerStateItem item;
    item.setState(Network::BaseServer::eServerRunning, 45633, "4321", false, true);

    FeedClient client("127.0.0.1", server->port, uri());
    const std::string head = client.header();
    ASSERT_EQ(200, Network::Testing::statusOf(head)) << head;
    EXPECT_EQ("text/plain", headerValue(head, "Content-Type"));
    EXPECT_EQ("gzip", headerValue(head, "Content-Encoding"));
    // The frames look like HTTP chunks but are not announced as such, so a client has to take them
    // apart itself.
    EXPECT_FALSE(Network::Testing::hasHeader(head, "Content-Length"));
    EXPECT_FALSE(Network::Testing::hasHeader(head, "Transfer-Encoding"));

    Frame first = client.next();
    ASSERT_TRUE(first.arrived);
    ASSERT_FALSE(first.keepAlive) << "the first frame is the full state";
    EXPECT_TRUE(first.json["codecMissing"].asBool()) << "local-only entries reach loopback clients";
    EXPECT_TRUE(first.json.isMember("ConversionState.state"));
    EXPECT_FALSE(first.json.isMember("ConversionState"));
    EXPECT_EQ("4321", first.json["ServerStateItem"]["Pin"].asString()) << "the pin reaches loopback clients";
    // This holds because nothing writes to the store between the sending of the frame and the
    // comparison.
    EXPECT_EQ(state.version(), first.json["ManagerStateVersion"].asInt64());
    // The search covers string values too, so it holds only while no stored entry contains a
    // space.
    EXPECT_EQ(std::string::npos, first.text.find(' ')) << "compact JSON";

    // An unchanged value wakes the connection for one keep-alive and nothing else. The wake-up
    // reaches the connection only while it waits, which it does again a moment after each
    // frame: the value is set again until a keep-alive answers.
    Frame keepAlive;
    ASSERT_TRUE(Ombrik::TestSupport::waitFor([&] {
        state.setItem("codecMissing", Json::Value(true), true);
        keepAlive = client.next(200);
        return keepAlive.arrived;
    })) << "a wake-up is answered";
    EXPECT_TRUE(keepAlive.keepAlive) << "a wake-up is answered with a keep-alive first";
    // Repeated sets may have left more keep-alives on the way. Reading until 300 ms of silence
    // drains them and shows that no update was among them.
    Frame more;
    while ((more = client.next(300)).arrived)
        EXPECT_TRUE(more.keepAlive) << "an unchanged value sends no update: " << more.text;

    // A change is sent once the connection looks again; when it was waiting, after a keep-alive.
    state.setItem("codecMissing", Json::Value(false), true);
    // Whether a keep-alive comes first depends on whether the connection was waiting, so it is
    // skipped here.
    Frame update = client.nextUpdate();
    ASSERT_TRUE(update.arrived);
    // An update carries the new version and only the entries that changed. The members come in
    // byte order, which puts the upper-case "M" before "c".
    EXPECT_EQ("{\"ManagerStateVersion\":" + std::to_string(state.version()) + ",\"codecMissing\":false}\n",
              update.text);
    // One change makes one update, with nothing after it.
    EXPECT_FALSE(client.next(300).arrived);
}

// Uses a short interval so that three keep-alives come by the timer alone, without any write to
// the store.
TEST_F(FeedTest, IdleConnectionsGetKeepAlivesAndLongerPathsAreServed)
{
    Model::ManagerStateRequestHandler::setKeepAliveInterval(100);
    ManagerState::instance().setItem("x", Json::Value(1), false);
    FeedClient client("127.0.0.1", server->port, uri("/more?userName=a"));
    ASSERT_EQ(200, Network::Testing::statusOf(client.header()));
    // Read with next() and not nextUpdate(), so a keep-alive sent ahead of the full state would be
    // noticed.
    EXPECT_FALSE(client.next().keepAlive);
    for (int i = 0; i < 3; ++i)
    {
        Frame frame = client.next();
        ASSERT_TRUE(frame.arrived);
        EXPECT_TRUE(frame.keepAlive);
    }

    FeedClient other("127.0.0.1", server->port, "/ManagerState");
    EXPECT_EQ(501, Network::Testing::statusOf(other.header())) << "the path is case-sensitive";
}

// A loopback client watches while remote clients come and go, because the session list is a
// local-only entry that the remote side never receives.
TEST_F(FeedTest, RemoteClientsSeeOnlyPublicEntriesAndAreListedWhileTheyListen)
{
    // Connecting to this machine's own outward address makes the server see a remote client
    // without a second computer.
    const std::string address = nonLoopbackAddress();
    if (address.empty())
        GTEST_SKIP() << "this machine has no non-loopback IPv4 address to connect to";
    if (!server->ipv6)
        GTEST_SKIP() << "the test server listens on 127.0.0.1 only (no IPv6 here)";

    // A client that went away is noticed at the next write.
    Model::ManagerStateRequestHandler::setKeepAliveInterval(100);
    ManagerState& state = ManagerState::instance();
    state.setItem("codecMissing", Json::Value(true), true);
    state.setItem("ConversionState", Json::Value(Json::objectValue), false);
    state.setItem("ConversionState.queue", Json::Value(Json::arrayValue), false);
    Network::ServerStateItem item;
    item.setState(Network::BaseServer::eServerRunning, 45633, "4321", false, true);

    FeedClient local("127.0.0.1", server->port, uri());
    ASSERT_EQ(200, Network::Testing::statusOf(local.header()));
    // The full state is taken off first, so that what the local client reads later are the changes
    // made by the remote sessions.
    ASSERT_TRUE(local.nextUpdate().arrived);

    struct Case
    {
        const char* query;
        bool getsConversionState;
    };
    // The versions lie on both sides of a limit: 199.9904 no longer gets "ConversionState",
    // 199.9903 still does, and a version that is not a number is treated like an old one.
    // "ConversionState.queue" is sent in all three cases.
    for (const Case& c : {Case{"?userName=ann&deviceName=tab%20let&version=199.9904", false},
                          Case{"?userName=ann&deviceName=tab%20let&version=199.9903", true},
                          Case{"?userName=ann&deviceName=tab%20let&version=x", true}})
    {
        SCOPED_TRACE(c.query);
        // Taken before the remote client connects, so that the rise by one and the later fall can
        // be told from other users of the count.
        const int before = usages();
        Network::ManagerStateSessions::Session listed;
        // Kept outside the block because the log lines are checked by this id after the client is
        // gone.
        std::int32_t sessionId = 0;
        {
            // The end of the block destroys this client and closes its connection, which is what
            // ends the session.
            FeedClient remote(address, server->port, uri(c.query));
            ASSERT_EQ(200, Network::Testing::statusOf(remote.header()));
            Frame first = remote.nextUpdate();
            ASSERT_TRUE(first.arrived);
            EXPECT_EQ(c.getsConversionState, first.json.isMember("ConversionState"));
            EXPECT_TRUE(first.json.isMember("ConversionState.queue"));
            for (const char* hidden : {"codecMissing", "ManagerStateSessions", "ItemMappings", "LiveTranscodingSessions"})
                EXPECT_FALSE(first.json.isMember(hidden)) << hidden;
            ASSERT_TRUE(first.json.isMember("ServerStateItem"));
            EXPECT_FALSE(first.json["ServerStateItem"].isMember("Pin")) << "the pin stays on this computer";
            EXPECT_EQ("eServerRunning", first.json["ServerStateItem"]["State"].asString());
            EXPECT_EQ(before + 1, usages()) << "a remote listener keeps the computer awake";

            // Adding the session changed an entry in the store, so the waiting local feed is sent
            // it as an update.
            Frame sessions = local.nextUpdate();
            ASSERT_TRUE(sessions.arrived);
            const Json::Value& list = sessions.json["ManagerStateSessions"]["sessions"];
            // Exactly one session also shows that the one of the previous case was removed.
            ASSERT_EQ(1u, list.size()) << sessions.text;
            sessionId = list[0]["sessionId"].asInt();
            EXPECT_EQ("ann", list[0]["userName"].asString());
            // The query had "tab%20let", so the value was percent-decoded.
            EXPECT_EQ("tab let", list[0]["deviceName"].asString());
            const std::string listedAddress = list[0]["address"].asString();
            EXPECT_NE(std::string::npos, listedAddress.find(address)) << listedAddress;
            EXPECT_EQ(std::string::npos, listedAddress.find(std::to_string(server->port))) << "no port";
        }
        Frame gone = local.nextUpdate();
        ASSERT_TRUE(gone.arrived);
        // A list without sessions is published as null, not as an empty array.
        EXPECT_TRUE(gone.json["ManagerStateSessions"]["sessions"].isNull()) << gone.text;
        // The count may fall a moment after the list is published, so it is polled. The result is
        // not checked here because the comparison below also reports the actual number.
        Ombrik::TestSupport::waitFor([&] { return usages() == before; });
        EXPECT_EQ(before, usages());
        const std::string id = std::to_string(sessionId);
        EXPECT_EQ(1, StateLogSink::instance().count("managerState", "Session " + id + " Begin - User: ann, Device: tab let, Address: ", 4));
        EXPECT_EQ(1, StateLogSink::instance().count("managerState", "Session " + id + " End", 4));
    }
}

// Checks that a feed asleep in its long keep-alive wait is woken by a stop.
TEST_F(FeedTest, StoppingTheServerEndsWaitingFeedsAtOnce)
{
    // Far longer than the bound below, which a stop that waited for the keep-alive would pass.
    Model::ManagerStateRequestHandler::setKeepAliveInterval(3600000);
    ManagerState::instance().setItem("x", Json::Value(2), false);
    FeedClient client("127.0.0.1", server->port, uri());
    ASSERT_EQ(200, Network::Testing::statusOf(client.header()));
    ASSERT_TRUE(client.nextUpdate().arrived);
    // Gives the connection time to go back to waiting after the full state; the stop is meant to
    // meet it there.
    Poco::Thread::sleep(100);
    Poco::Timestamp stopping;
    server->server->stopAll(true);
    EXPECT_TRUE(client.waitForClose(Ombrik::TestSupport::kEventWaitMilliseconds));
    // Destroying the server belongs to the measured time, so a delay there would count as well.
    server.reset();
    // The bound is 600 seconds and the keep-alive interval 3600, so the margin is wide for a slow
    // machine yet still tells the two apart.
    EXPECT_LT(stopping.elapsed(), 600 * Poco::Timespan::SECONDS) << "the feed thread was not left waiting for its keep-alive";
    EXPECT_EQ(1, StateLogSink::instance().count("managerState", "Local Request Done"));
}

} // namespace
