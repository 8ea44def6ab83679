/*
 * Runs the session server behind a real HTTP server on a loopback port and drives it with test
 * clients. A client upgrades, sends the header and its hello, and is then a session; a recording
 * delegate notes the opening, messages and close, and the tests wait on those records. The mutex
 * and condition variable in the shared record connect the server's threads with the test thread.
 * The timeouts are static in Session, so tests that shorten them do so before connecting, and the
 * fixture puts them back.
 */
#include "KorvellinkTestClient.h"
#include "tests/support/RunLoopForTests.h"

#include "Server/Core/Korvellink/ClientInfo.h"
#include "Server/Core/Korvellink/HTTPServerImpl.h"
#include "Server/Core/Korvellink/InternalUrns.h"
#include "Server/Core/Korvellink/Session.h"
#include "Server/Core/Network/HTTPServer.h"
#include "Server/Core/Network/SleepPreventerImpl.h"
#include "Server/Foundation/RunLoop.h"
#include "tests/support/WaitFor.h"

#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/ThreadPool.h>

#include <gtest/gtest.h>
#include <json/reader.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <sys/resource.h>
#include <thread>
#include <vector>

using namespace Ombrik;
using Korvellink::Server;

namespace {

// Records what the services see; events arrive on executor threads.
class RecordingDelegate : public Server::Delegate {
public:
    // Shared by the delegate and the fixture. The mutex guards the three lists, but onMessage is
    // read without it and so must be set before a client sends a message.
    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::string> opened;
        std::vector<std::pair<std::string, int>> closed;
        std::vector<std::pair<std::string, Korvellink::Message>> messages;
        std::function<void(const Foundation::String&, const Korvellink::Message&)> onMessage;
    };

    explicit RecordingDelegate(std::shared_ptr<Shared> shared) : _shared(std::move(shared)) {}

    void sessionOpened(const Foundation::String& sessionId) override
    {
        std::lock_guard<std::mutex> guard(_shared->mutex);
        _shared->opened.push_back(sessionId.str());
        _shared->changed.notify_all();
    }
    // The reason is kept as an int, so that tests can compare it with the enumerators or with
    // plain numbers.
    void sessionClosed(const Foundation::String& sessionId, Server::DisconnectReason reason) override
    {
        std::lock_guard<std::mutex> guard(_shared->mutex);
        _shared->closed.emplace_back(sessionId.str(), reason);
        _shared->changed.notify_all();
    }
    void messageReceived(const Foundation::String& sessionId, const Korvellink::Message& message) override
    {
        // Called before the mutex is taken, so a handler can send through the server while other
        // events are being recorded. The message is listed only after the handler has returned.
        if (_shared->onMessage)
            _shared->onMessage(sessionId, message);
        std::lock_guard<std::mutex> guard(_shared->mutex);
        _shared->messages.emplace_back(sessionId.str(), message);
        _shared->changed.notify_all();
    }

private:
    std::shared_ptr<Shared> _shared;
};

// An attribute type unrelated to ClientInfo, used to check that a lookup by the wrong type gives
// null.
class OtherAttribute : public Foundation::RefCountedObject {};

class SessionServerTest : public ::testing::Test {
protected:
    // Sessions hold sleep-preventer usages, whose first and last post to the run loop.
    static void SetUpTestSuite()
    {
        Ombrik::TestSupport::ensureRunLoop();
    }
    // The loop's last task (allowing sleep again) must not run into the process's exit.
    static void TearDownTestSuite() { Foundation::RunLoop::shutdown(); }

    void SetUp() override
    {
        // Static values outlast a test, so they are set here and again in TearDown.
        Korvellink::Session::setTimeouts({15000, 30000, 1000});
        Korvellink::ServerInfo info;
        info.serverId = "server-id";
        info.displayName = "PC";
        info.serverName = "MyrtaskServer";
        info.operatingSystemName = "Windows";
        info.operatingSystemVersion = "6.1";
        info.version = 202.02;
        korvel.reset(Korvellink::HTTPServerImpl::create(info, "/korvel-link"));
        // Added before the HTTP server starts, so no session can open unseen.
        korvel->addDelegate(new RecordingDelegate(events));

        // Port 0 lets the system choose a free port, which is read back below for the clients.
        listening.bind(Poco::Net::SocketAddress("127.0.0.1", 0), true, false);
        listening.listen(64);
        port = listening.address().port();
        pool = std::make_unique<Poco::ThreadPool>(1, 24, 60);
        Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
        params->setTimeout(Poco::Timespan(5, 0));
        Poco::SharedPtr<Talveen::Network::HTTPRequestHandlerFactory> factory(korvel->createRequestHandlerFactory());
        http = std::make_unique<Talveen::Network::HTTPServer>(factory, *pool, listening, params, Foundation::Callback<void>());
        http->start();
    }

    void TearDown() override
    {
        // Sessions end first, so that their connections are finished before the HTTP server stops
        // and the pool is joined. The session server goes last, as the request handler factory was
        // made by it.
        korvel->disconnectAllSessions();
        http->stopAll(true);
        http.reset();
        pool->joinAll();
        korvel.reset();
        Korvellink::Session::setTimeouts({15000, 30000, 1000});
    }

    // Connects, sends the header and the hello, and reads the server's hello.
    std::string open(KorvellinkTestClient& client, const std::string& clientId = "client-1")
    {
        // rfind with position 0 finds the text only at the very start, so 0 means that the
        // response begins with it.
        EXPECT_EQ(client.connect(port).rfind("HTTP/1.1 101", 0), 0u);
        client.sendHeader();
        client.sendHello(clientId);
        KorvellinkTestClient::Message hello;
        // The server's hello is read here, so the next message that a test receives is the first
        // one it caused.
        EXPECT_TRUE(client.receive(hello));
        EXPECT_EQ(hello.serviceUrn, "urn:korvel-link-internal:hello");
        return waitOpened(clientId);
    }

    template <class Predicate>
    bool waitFor(Predicate predicate, int ms = Ombrik::TestSupport::kEventWaitMilliseconds)
    {
        // The predicate runs with the mutex held, so it can read the lists directly and must not
        // lock the mutex itself. The result is the predicate's last answer, false after a timeout.
        std::unique_lock<std::mutex> guard(events->mutex);
        return events->changed.wait_for(guard, std::chrono::milliseconds(ms), predicate);
    }

    // The nth call waits for the nth session opened in the test: the second call has before = 1,
    // waits for two entries and takes opened[1]. Sessions must therefore be opened one at a time,
    // with one call for each. Returns an empty id on timeout.
    std::string waitOpened(const std::string& clientId)
    {
        const std::size_t before = openedCount++;
        if (!waitFor([&] { return events->opened.size() > before; }))
            return {};
        std::lock_guard<std::mutex> guard(events->mutex);
        const std::string id = events->opened[before];
        // Offering null stores nothing new and so reads the attribute that the session got from
        // the hello.
        auto info = korvel->setSessionAttribute<Korvellink::ClientInfo>(id, "", nullptr);
        EXPECT_FALSE(info.isNull());
        if (info) {
            EXPECT_EQ(info->clientId(), clientId);
        }
        return id;
    }

    // An empty id accepts any session and takes the first close in the list. -1 means that none
    // came in time.
    int waitClosedReason(const std::string& id)
    {
        int reason = -1;
        // The reason is copied inside the predicate, while the mutex is held.
        waitFor([&] {
            for (const auto& [closedId, r] : events->closed)
                if (id.empty() || closedId == id) {
                    reason = r;
                    return true;
                }
            return false;
        });
        return reason;
    }

    // Static, so that the lambdas without captures in the table of violations can call it.
    static KorvellinkTestClient::Message serviceMessage(const std::string& id, const std::string& type)
    {
        KorvellinkTestClient::Message m;
        m.id = id;
        m.serviceUrn = "urn:korvel-link:com.ombrik.v2.test";
        m.bodyText = "{\"type\":\"" + type + "\"}\n";
        return m;
    }

    // Held by shared_ptr here and in the delegate, so the records stay valid for whichever lives
    // longer.
    std::shared_ptr<RecordingDelegate::Shared> events = std::make_shared<RecordingDelegate::Shared>();
    std::unique_ptr<Korvellink::HTTPServerImpl> korvel;
    Poco::Net::ServerSocket listening;
    int port = 0;
    std::unique_ptr<Poco::ThreadPool> pool;
    std::unique_ptr<Talveen::Network::HTTPServer> http;
    // Number of waitOpened calls so far, which is also the index of the next session in opened.
    std::size_t openedCount = 0;
};

} // namespace

TEST_F(SessionServerTest, HelloThenRequestAndReplyWithAttachmentsBothWays)
{
    // Answers one request with three replies. The first two have an inReplyTo only (version 5) and
    // the last also returns the attachment (version 6), so the client sees both forms on one
    // stream.
    events->onMessage = [this](const Foundation::String& sessionId, const Korvellink::Message& request) {
        Json::Value body(Json::objectValue);
        body["type"] = "LOAD_ITEMS_RESULT";
        for (int i = 0; i < 3; ++i) {
            Korvellink::Message reply("urn:korvel-link:com.ombrik.v2.test", body);
            reply.inReplyTo = request.id;
            if (i == 2)
                (*reply.attachments)["echo"] = request.attachments.at("in");
            korvel->sendMessage(sessionId, reply);
        }
    };
    KorvellinkTestClient client;
    // The steps of open are written out here because the test looks at the server's hello and its
    // block.
    ASSERT_EQ(client.connect(port).rfind("HTTP/1.1 101", 0), 0u);
    client.sendHeader();
    client.sendHello("client-1");
    KorvellinkTestClient::Message hello;
    ASSERT_TRUE(client.receive(hello));
    EXPECT_EQ(hello.serviceUrn, "urn:korvel-link-internal:hello");
    EXPECT_TRUE(hello.id.empty());
    EXPECT_EQ(hello.bodyText.rfind("{\"serverInfo\":{\"displayName\":\"PC\",\"operatingSystemName\":\"Windows\"", 0), 0u);
    EXPECT_EQ(static_cast<unsigned char>(client.lastBlock[0]), 0x78) << "first block carries the zlib header";
    const std::string id = waitOpened("client-1");
    ASSERT_FALSE(id.empty());
    EXPECT_TRUE(korvel->getSessionIds().contains(id));
    auto& preventer = static_cast<Talveen::Core::SleepPreventerImpl&>(Talveen::Core::SleepPreventer::instance());
    EXPECT_EQ(preventer.usageCount(), 1) << "a session keeps the computer awake";

    auto request = serviceMessage("req-7", "LOAD_ITEMS");
    // The length of 9 is given because the data begins with a zero byte, at which a plain C string
    // would end.
    request.attachments = {{"in", std::string("\x00\x01\x02 bytes", 9)}};
    client.send(request);
    for (int i = 0; i < 3; ++i) {
        KorvellinkTestClient::Message reply;
        ASSERT_TRUE(client.receive(reply)) << i;
        EXPECT_EQ(reply.inReplyTo, "req-7");
        EXPECT_EQ(reply.bodyText, "{\"type\":\"LOAD_ITEMS_RESULT\"}\n");
        EXPECT_NE(static_cast<unsigned char>(client.lastBlock[0]), 0x78) << "later blocks continue the stream";
        EXPECT_EQ(reply.version, i == 2 ? 6 : 5);
        if (i == 2) {
            EXPECT_EQ(reply.attachments.at("echo"), std::string("\x00\x01\x02 bytes", 9));
        }
    }
    // The replies leave from inside the handler, before the request is recorded, so having
    // received them does not mean that the entry is there yet.
    ASSERT_TRUE(waitFor([&] { return events->messages.size() == 1; }));
    {
        std::lock_guard<std::mutex> guard(events->mutex);
        EXPECT_EQ(events->messages[0].second.id, "req-7");
        EXPECT_EQ(events->messages[0].second.attachments.at("in").getSize(), 9u);
    }

    // The bye has an empty id and body; the URN alone ends the session.
    client.send([] {
        KorvellinkTestClient::Message bye;
        bye.serviceUrn = "urn:korvel-link-internal:bye";
        return bye;
    }());
    EXPECT_EQ(waitClosedReason(id), Server::kClientSentBye);
    EXPECT_TRUE(client.waitForClose(5000));
    EXPECT_FALSE(korvel->getSessionIds().contains(id));
    // The usage may be released a little after the close is reported, so it is polled for up to
    // 200 x 10 ms = 2 seconds.
    for (int i = 0; i < 200 && preventer.usageCount() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(preventer.usageCount(), 0);
    korvel->sendMessage(id, Korvellink::Message("urn:x", Json::Value()));  // ended: dropped silently
}

TEST_F(SessionServerTest, ProtocolViolationsEndTheSession)
{
    // One way to break the protocol and the reason number that the delegate must get: 1 for the
    // bye, 2 for the others.
    struct Case {
        const char* name;
        std::function<void(KorvellinkTestClient&)> act;
        int reason;
    };
    const std::vector<Case> cases = {
        {"service message before hello",
         [](KorvellinkTestClient& c) { c.sendHeader(); c.send(serviceMessage("x", "LOAD_ITEMS")); }, 2},
        {"wrong header", [](KorvellinkTestClient& c) { c.sendHeader("Korvellink 2.0;"); }, 2},
        {"bye before hello",
         [](KorvellinkTestClient& c) {
             c.sendHeader();
             KorvellinkTestClient::Message bye;
             bye.serviceUrn = "urn:korvel-link-internal:bye";
             c.send(bye);
         },
         1},
        {"garbage payload", [](KorvellinkTestClient& c) { c.sendHeader(); c.sendFrame(std::string(1, '\x09')); }, 2},
    };
    for (const auto& c : cases) {
        {
            // waitClosedReason("") takes the first close it finds, so the one from the previous
            // case must be gone.
            std::lock_guard<std::mutex> guard(events->mutex);
            events->closed.clear();
        }
        KorvellinkTestClient client;
        ASSERT_EQ(client.connect(port).rfind("HTTP/1.1 101", 0), 0u);
        c.act(client);
        EXPECT_EQ(waitClosedReason(""), c.reason) << c.name;
        EXPECT_TRUE(client.waitForClose(5000)) << c.name;
        EXPECT_TRUE(korvel->getSessionIds().isEmpty()) << c.name;
    }
    std::lock_guard<std::mutex> guard(events->mutex);
    // sessionOpened is reported only after an accepted hello, while sessionClosed also comes for
    // connections that never got that far.
    EXPECT_TRUE(events->opened.empty());
}

TEST_F(SessionServerTest, HelloPastTheParseBoundsIsIgnoredLikeOneWithoutClientInfo)
{
    // 7,000,000 zeros compress to a few KiB but would build a tree of hundreds of MiB.
    std::string zeros = "{\"clientInfo\":{\"clientId\":\"bomb\",\"pad\":[0";
    // The text grows to 41 + 6,999,999 x 2 + 4 = 14,000,043 bytes, so this one allocation is
    // enough.
    zeros.reserve(14000100);
    for (int i = 1; i < 7000000; ++i)
        zeros += ",0";
    zeros += "]}}\n";
    // 1001 arrays inside one another: about 2 KB of text, so this body can be refused for its
    // depth but not for its length.
    const std::string deep = std::string(1001, '[') + std::string(1001, ']') + "\n";

    for (const std::string& body : {zeros, deep}) {
        KorvellinkTestClient client;
        ASSERT_EQ(client.connect(port).rfind("HTTP/1.1 101", 0), 0u);
        client.sendHeader();
        KorvellinkTestClient::Message bomb;
        bomb.id = "hello-bomb";
        bomb.serviceUrn = "urn:korvel-link-internal:hello";
        bomb.bodyText = body;
        client.send(bomb);
        std::string payload;
        // Half a second of silence is taken as no answer. The connection must stay open, because
        // the proper hello below goes over the same one.
        EXPECT_FALSE(client.receiveFrame(payload, 500)) << "no server hello answers the refused hello";

        client.sendHello("after-bomb");
        KorvellinkTestClient::Message hello;
        ASSERT_TRUE(client.receive(hello));
        EXPECT_EQ(hello.serviceUrn, "urn:korvel-link-internal:hello");
        EXPECT_FALSE(waitOpened("after-bomb").empty());
    }
}

TEST_F(SessionServerTest, HeartbeatsAndSilence)
{
    // Set before the connection is made, so that the session runs with the short values.
    Korvellink::Session::setTimeouts({300, 900, 200});
    KorvellinkTestClient client;
    const std::string id = open(client);

    // A client PING is answered with a PONG and keeps the session alive past the dead line.
    for (int i = 0; i < 6; ++i) {
        client.sendPing();
        KorvellinkTestClient::Message pong;
        ASSERT_TRUE(client.receive(pong, 2000));
        EXPECT_EQ(pong.version, 4);
        // Six rounds of 200 ms take at least 1200 ms, longer than the 900 set above. The session
        // can outlast that only if the PINGs count as activity.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_TRUE(korvel->getSessionIds().contains(id));

    // Then silence: one PING, then a bye and the end, without spinning in between.
    rusage before{}, after{};
    // Measures the whole process, client included. The client waits in poll, so it adds little to
    // the CPU time.
    getrusage(RUSAGE_SELF, &before);
    const auto start = std::chrono::steady_clock::now();
    KorvellinkTestClient::Message ping;
    ASSERT_TRUE(client.receive(ping, 2000));
    EXPECT_EQ(ping.version, 3);
    KorvellinkTestClient::Message bye;
    ASSERT_TRUE(client.receive(bye, 2000));
    EXPECT_EQ(bye.serviceUrn, "urn:korvel-link-internal:bye");
    // The server's bye carries an empty body, not "{}" or "null".
    EXPECT_TRUE(bye.bodyText.empty());
    EXPECT_EQ(waitClosedReason(id), Server::kOtherEnd);
    EXPECT_TRUE(client.waitForClose(2000));
    getrusage(RUSAGE_SELF, &after);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Seconds and microseconds are subtracted separately. The microsecond part may be negative and
    // the sum still holds: from 1.9 to 2.1 gives 1 - 0.8 = 0.2.
    const double cpu = (after.ru_utime.tv_sec - before.ru_utime.tv_sec) + (after.ru_stime.tv_sec - before.ru_stime.tv_sec)
        + 1e-6 * ((after.ru_utime.tv_usec - before.ru_utime.tv_usec) + (after.ru_stime.tv_usec - before.ru_stime.tv_usec));
    EXPECT_GT(wall, 0.5);
    // In 0.8 seconds of waiting, less than 0.24 seconds of CPU time may be used. A loop that spins
    // would take nearly all of it.
    EXPECT_LT(cpu, 0.3 * wall) << "the waiting session used the CPU";
}

TEST_F(SessionServerTest, SilentClientsWithoutHelloEnd)
{
    Korvellink::Session::setTimeouts({200, 500, 200});
    // One client stops after the header and the other sends nothing after the upgrade. Both must
    // be ended by the timeouts, although neither is an open session yet.
    KorvellinkTestClient headerOnly, nothing;
    ASSERT_EQ(headerOnly.connect(port).rfind("HTTP/1.1 101", 0), 0u);
    ASSERT_EQ(nothing.connect(port).rfind("HTTP/1.1 101", 0), 0u);
    headerOnly.sendHeader();
    std::string payload;
    // Returns false as soon as the connection ends, or after 3 seconds. Any frame, even a bye,
    // would make it true.
    EXPECT_FALSE(headerOnly.receiveFrame(payload, 3000)) << "nothing is written before the hello";
    EXPECT_TRUE(headerOnly.waitForClose(3000));
    EXPECT_TRUE(nothing.waitForClose(3000));
    EXPECT_TRUE(waitFor([&] { return events->closed.size() == 2; }));
    std::lock_guard<std::mutex> guard(events->mutex);
    for (const auto& closed : events->closed)
        EXPECT_EQ(closed.second, Server::kOtherEnd);
}

TEST_F(SessionServerTest, ServerClosesAfterSendingTheQueue)
{
    KorvellinkTestClient client;
    const std::string id = open(client);
    for (int i = 0; i < 5; ++i) {
        Json::Value body(Json::objectValue);
        body["n"] = i;
        korvel->sendMessage(id, Korvellink::Message("urn:korvel-link:com.ombrik.v2.test", body));
    }
    // Called while messages may still be queued. They must all go out, in order, before the bye.
    korvel->disconnectSession(id);
    for (int i = 0; i < 5; ++i) {
        KorvellinkTestClient::Message m;
        ASSERT_TRUE(client.receive(m));
        EXPECT_EQ(m.bodyText, "{\"n\":" + std::to_string(i) + "}\n");
    }
    KorvellinkTestClient::Message bye;
    ASSERT_TRUE(client.receive(bye));
    EXPECT_EQ(bye.serviceUrn, "urn:korvel-link-internal:bye");
    // The client sends no bye of its own, so the reason shows that the server ended the session.
    EXPECT_EQ(waitClosedReason(id), Server::kClosedByServer);
    EXPECT_TRUE(client.waitForClose(5000));
}

// Services on several threads send to several sessions at once while the server closes them:
// each sender's messages arrive in its order, nothing follows a session's bye, and every
// session ends with reason 0.
TEST_F(SessionServerTest, ConcurrentSendersAndClosesKeepTheOrderAndTheByeLast)
{
    constexpr int kSessions = 4;
    constexpr int kSenders = 3;
    constexpr int kMessages = 40;
    std::vector<std::unique_ptr<KorvellinkTestClient>> clients;
    std::vector<std::string> ids;
    // open waits for each session before the next begins, which keeps ids[i] and clients[i]
    // paired.
    for (int i = 0; i < kSessions; ++i) {
        clients.push_back(std::make_unique<KorvellinkTestClient>());
        ids.push_back(open(*clients.back(), "c" + std::to_string(i)));
        ASSERT_FALSE(ids.back().empty());
    }
    std::vector<std::thread> senders;
    for (int t = 0; t < kSenders; ++t)
        senders.emplace_back([&, t] {
            // Each session is sent 3 x 40 = 120 messages. The number n rises per sender, and that
            // order is what the client checks below.
            for (int n = 0; n < kMessages; ++n)
                for (const std::string& id : ids) {
                    Json::Value body(Json::objectValue);
                    body["t"] = t;
                    body["n"] = n;
                    korvel->sendMessage(id, Korvellink::Message("urn:korvel-link:com.ombrik.v2.test", body));
                }
        });
    // Half the sessions close while the senders still run.
    for (int i = 0; i < kSessions; i += 2)
        korvel->disconnectSession(ids[static_cast<std::size_t>(i)]);
    // Joined before the remaining sessions close, so the sends to those have all been made by
    // then. Sends to a session that has already ended are dropped.
    for (auto& sender : senders)
        sender.join();
    korvel->disconnectAllSessions();
    EXPECT_TRUE(korvel->getSessionIds().isEmpty());

    for (auto& client : clients) {
        // The next number expected from each sender. Several senders may interleave freely; only
        // the order within one sender counts.
        std::vector<int> next(kSenders, 0);
        bool byeSeen = false;
        KorvellinkTestClient::Message m;
        // Ends when the server closes the connection, so a message after the bye would still be
        // seen.
        while (client->receive(m, 5000)) {
            ASSERT_FALSE(byeSeen) << "a message after the bye: " << m.bodyText;
            if (m.serviceUrn == "urn:korvel-link-internal:bye") {
                byeSeen = true;
                continue;
            }
            Json::Value body;
            ASSERT_TRUE(Json::Reader().parse(m.bodyText, body, false));
            const int t = body["t"].asInt();
            ASSERT_TRUE(t >= 0 && t < kSenders);
            // Gaps are allowed, repeats and steps back are not: after n = 5 the next must be at
            // least 6.
            EXPECT_GE(body["n"].asInt(), next[static_cast<std::size_t>(t)]) << "out of order from sender " << t;
            next[static_cast<std::size_t>(t)] = body["n"].asInt() + 1;
        }
        EXPECT_TRUE(byeSeen);
    }
    // The delegate hears of the closes on other threads, so the list may fill after the clients
    // have seen their connections end.
    EXPECT_TRUE(waitFor([&] { return events->closed.size() == static_cast<std::size_t>(kSessions); }));
    std::lock_guard<std::mutex> guard(events->mutex);
    for (const auto& [id, reason] : events->closed)
        EXPECT_EQ(reason, Server::kClosedByServer) << id;
}

TEST_F(SessionServerTest, DisconnectAllEndsEverySession)
{
    std::vector<std::unique_ptr<KorvellinkTestClient>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<KorvellinkTestClient>());
        ASSERT_FALSE(open(*clients.back(), "c" + std::to_string(i)).empty());
    }
    EXPECT_EQ(korvel->getSessionIds().size(), 3u);
    korvel->disconnectAllSessions();
    // The ids must be gone when the call returns, with no wait in between.
    EXPECT_TRUE(korvel->getSessionIds().isEmpty());
    for (auto& client : clients)
        EXPECT_TRUE(client->waitForClose(5000));
    // Exactly 3 closes, so none is reported twice by then.
    EXPECT_TRUE(waitFor([&] { return events->closed.size() == 3; }));
}

TEST_F(SessionServerTest, SessionAttributes)
{
    KorvellinkTestClient client;
    const std::string id = open(client);
    Foundation::AutoPtr<Korvellink::ClientInfo> other(
        new Korvellink::ClientInfo("other", "", "", "", 1, Poco::Net::SocketAddress("127.0.0.1", 1)));
    // Offers another value under the key that the hello has filled. The stored one comes back and
    // the offered one is not kept.
    auto stored = korvel->setSessionAttribute<Korvellink::ClientInfo>(id, "", other);
    ASSERT_FALSE(stored.isNull());
    EXPECT_EQ(stored->clientId(), "client-1") << "an attribute once stored is kept";

    Foundation::AutoPtr<OtherAttribute> foreign(new OtherAttribute);
    const auto key = Server::attributeKey(typeid(Korvellink::ClientInfo), "x");
    // The untyped call puts an object of the wrong type under a key made for ClientInfo. The typed
    // lookup below must then give null instead of a wrongly cast pointer.
    korvel->getOrSetSessionAttribute(id, key, foreign);
    EXPECT_TRUE(korvel->setSessionAttribute<Korvellink::ClientInfo>(id, "x", nullptr).isNull());
    // Nothing is stored under "y" yet, so the offered object is stored and returned. After its
    // removal the lookup gives null again.
    EXPECT_EQ(korvel->setSessionAttribute<OtherAttribute>(id, "y", foreign), foreign);
    korvel->removeSessionAttribute(id, Server::attributeKey(typeid(OtherAttribute), "y"));
    EXPECT_TRUE(korvel->setSessionAttribute<OtherAttribute>(id, "y", nullptr).isNull());
    // An unknown session gives null even though a value was offered.
    EXPECT_TRUE(korvel->setSessionAttribute<Korvellink::ClientInfo>("no-such-session", "", other).isNull());
}

TEST_F(SessionServerTest, OnlyTheExactPathIsUpgradedAndBadHandshakesGet400)
{
    // A trailing slash or a query makes a different path, which gets 501 as not handled. The 400
    // below is for the right path with a handshake that is incomplete.
    for (const char* path : {"/korvel-link/", "/korvel-link?x=1"}) {
        KorvellinkTestClient client;
        EXPECT_EQ(client.connect(port, path).rfind("HTTP/1.1 501", 0), 0u) << path;
    }
    // The headers passed here replace the client's usual ones, so only the key is missing from
    // this request.
    KorvellinkTestClient noKey;
    EXPECT_EQ(noKey.connect(port, "/korvel-link", "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n")
                  .rfind("HTTP/1.1 400", 0),
              0u);
    // An ordinary request without any upgrade headers is answered the same way.
    KorvellinkTestClient plain;
    EXPECT_EQ(plain.connect(port, "/korvel-link", "Accept: */*\r\n").rfind("HTTP/1.1 400", 0), 0u);
    std::lock_guard<std::mutex> guard(events->mutex);
    EXPECT_TRUE(events->closed.empty()) << "no session was created";
}
