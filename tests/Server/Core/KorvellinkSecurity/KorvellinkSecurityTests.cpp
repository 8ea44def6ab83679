/*
 * Runs the login gate that KorvellinkSecurityHandler installs end to end: a real HTTP server on a
 * loopback port, a test client speaking the framed protocol, and the process-wide
 * AuthenticationManager as account store. The client's messages meet the gate first, then a
 * PassedRecorder that logs what got through, then an EchoDelegate that records and answers them.
 * The tests compare what the client receives with what those two recorded, to show what is held
 * before a login, what is released after it and in which order. The recorders are filled on server
 * threads, so they are read under their mutexes. Each test gets fresh recorders and a fresh
 * server, while the account store and the run loop outlive it.
 */
#include "tests/Server/Core/Korvellink/KorvellinkTestClient.h"
#include "tests/support/ProcessHome.h"
#include "tests/support/RunLoopForTests.h"
#include "tests/support/WaitFor.h"

#include "Server/Core/Korvellink/HTTPServerImpl.h"
#include "Server/Core/Korvellink/Session.h"
#include "Server/Core/KorvellinkSecurity/AuthenticationInfo.h"
#include "Server/Core/KorvellinkSecurity/KorvellinkSecurityHandler.h"
#include "Server/Core/Network/AuthenticationManager.h"
#include "Server/Core/Network/HTTPServer.h"
#include "Server/Core/Settings/InfoUtil.h"
#include "Server/Foundation/RunLoop.h"

#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/ThreadPool.h>

#include <gtest/gtest.h>
#include <json/json.h>
#include <openssl/evp.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

using namespace Ombrik;
using Korvellink::Server;
using Talveen::Model::AuthenticationManager;
using Talveen::Network::KorvellinkSecurityHandler;

namespace {

// The gate itself answers on kAuthUrn. EchoDelegate echoes on the other two: kTestUrn has to wait
// for a login, kScrubUrn does not.
const std::string kAuthUrn = "urn:korvel-link:com.ombrik.v2.authentication";
const std::string kTestUrn = "urn:korvel-link:com.ombrik.v2.test";
const std::string kScrubUrn = "urn:korvel-link:com.ombrik.v1.scrubbingPreview";

// PBKDF2-HMAC-SHA256 through OpenSSL as 64 upper-case hexadecimal digits: the login answer a
// client computes from the stored hash and "passwordSalt".
std::string answer(const std::string& storedHash, const std::string& salt)
{
    // 32 bytes give the 64 digits, two per byte: 0x0A becomes "0A", because %02X keeps the leading
    // zero. The buffer for one byte needs a third character for the terminating NUL.
    unsigned char key[32];
    // The stored hash takes the place of the password, with 10 iterations. The check is an EXPECT
    // because gtest's ASSERT macros return without a value and so do not compile in a function
    // that returns a string.
    EXPECT_EQ(PKCS5_PBKDF2_HMAC(storedHash.data(), static_cast<int>(storedHash.size()),
                                reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), 10,
                                EVP_sha256(), sizeof(key), key),
              1);
    std::string hex;
    char digits[3];
    for (unsigned char byte : key) {
        std::snprintf(digits, sizeof(digits), "%02X", byte);
        hex += digits;
    }
    return hex;
}

// Comparing parsed values instead of text makes member order and white space in a reply
// irrelevant.
Json::Value parse(const std::string& text)
{
    Json::Value value;
    Json::Reader().parse(text, value);
    return value;
}

// A service behind the gate: records what reaches it and echoes every message of its URN
// (and of the scrubbing-preview URN) with an "ECHO" naming the request.
class EchoDelegate : public Server::Delegate {
public:
    // State held jointly by the delegate and the test. The mutex guards opened and messages, and
    // changed is signalled after each addition to either. server is a plain pointer that owns
    // nothing; it is set before the delegate is added and is read without the lock.
    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::string> opened;
        std::vector<Korvellink::Message> messages;
        Server* server = nullptr;
    };

    explicit EchoDelegate(std::shared_ptr<Shared> shared) : _shared(std::move(shared)) {}

    void sessionOpened(const Foundation::String& sessionId) override
    {
        std::lock_guard<std::mutex> guard(_shared->mutex);
        _shared->opened.push_back(sessionId.str());
        _shared->changed.notify_all();
    }
    void sessionClosed(const Foundation::String&, Server::DisconnectReason) override {}
    void messageReceived(const Foundation::String& sessionId, const Korvellink::Message& message) override
    {
        {
            // The message is recorded before the echo is sent, so a client that has received an
            // echo can rely on delivered() already counting its request. The inner scope releases
            // the lock before sendMessage, so sending does not block other threads that record.
            std::lock_guard<std::mutex> guard(_shared->mutex);
            _shared->messages.push_back(message);
            _shared->changed.notify_all();
        }
        // Messages on other URNs are recorded but get no reply.
        if (message.serviceUrn.str() != kTestUrn && message.serviceUrn.str() != kScrubUrn)
            return;
        Json::Value body(Json::objectValue);
        body["type"] = "ECHO";
        Korvellink::Message reply(message.serviceUrn, body);
        // The echo carries the id of its request, which lets echoes() match replies that arrive in
        // a different order.
        reply.inReplyTo = message.id;
        _shared->server->sendMessage(sessionId, reply);
    }

private:
    std::shared_ptr<Shared> _shared;
};

// Sits below the gate and records, in order, the incoming messages that it lets through.
class PassedRecorder : public Server::MessageHandler {
public:
    // Takes ownership of wrapped, which the destructor deletes. The vector and mutex are shared
    // with the fixture, which reads them through passedIds().
    PassedRecorder(Server::MessageHandler* wrapped, std::shared_ptr<std::vector<std::string>> passed,
                   std::shared_ptr<std::mutex> mutex)
        : _wrapped(wrapped), _passed(std::move(passed)), _mutex(std::move(mutex))
    {
    }
    ~PassedRecorder() override { delete _wrapped; }
    void handleIncomingMessage(const Foundation::String& sessionId, const Korvellink::Message& message) override
    {
        {
            std::lock_guard<std::mutex> guard(*_mutex);
            // Recorded before the message is forwarded, so an id is in the list before its echo
            // can exist. The list follows the order in which the gate makes its calls, whatever
            // the services do afterwards.
            _passed->push_back(message.id.str());
        }
        _wrapped->handleIncomingMessage(sessionId, message);
    }
    // Outgoing messages are forwarded unrecorded; the tests observe those at the client.
    void handleOutgoingMessage(const Foundation::String& sessionId, const Korvellink::Message& message) override
    {
        _wrapped->handleOutgoingMessage(sessionId, message);
    }

private:
    Server::MessageHandler* _wrapped;
    std::shared_ptr<std::vector<std::string>> _passed;
    std::shared_ptr<std::mutex> _mutex;
};

// Builds the server stack anew for each test and offers helpers for the client side of the
// conversation. A test usually calls open(), then request() or login(), then next() or echoes().
class KorvellinkSecurityTest : public ::testing::Test {
protected:
    // Runs once, ahead of this suite's first SetUp, so the directory and the run loop are there
    // before SetUp reads the salt and starts the server.
    static void SetUpTestSuite()
    {
        std::filesystem::create_directories(TestSupport::processHome() + "/.local/share/MyrtaskServer");
        TestSupport::ensureRunLoop();
    }
    static void TearDownTestSuite() { Foundation::RunLoop::shutdown(); }

    void SetUp() override
    {
        salt = Talveen::Core::InfoUtil::instance().serverPasswordSalt().str();
        ASSERT_EQ(salt.size(), 36u);
        // The account store is a singleton that outlives a test, so it is put into a known state:
        // single-user mode, user id "single-user" and an empty hash, which means no password is
        // needed.
        AuthenticationManager::instance().clear();
        AuthenticationManager::instance().setMultiUserMode(false);
        AuthenticationManager::instance().setServerPassword("single-user", "");

        Korvellink::ServerInfo info;
        info.serverId = "server-id";
        info.displayName = "PC";
        info.serverName = "MyrtaskServer";
        info.version = 202.02;
        korvel.reset(Korvellink::HTTPServerImpl::create(info, "/korvel-link"));
        // The order matters. The recorder wraps the current handler first and the gate is
        // installed afterwards, so the gate sits in front. The other way round, the recorder would
        // also log messages that the gate is still holding.
        korvel->setMessageHandler(new PassedRecorder(korvel->getMessageHandler(), passed, passedMutex));
        KorvellinkSecurityHandler::install(*korvel);
        // Has to precede addDelegate and the start of the server, since EchoDelegate uses this
        // pointer as soon as a message arrives.
        events->server = korvel.get();
        korvel->addDelegate(new EchoDelegate(events));

        // Port 0 lets the system choose a free port; open() reads the chosen one back from the
        // socket.
        listening.bind(Poco::Net::SocketAddress("127.0.0.1", 0), true, false);
        listening.listen(16);
        pool = std::make_unique<Poco::ThreadPool>(1, 8, 60);
        Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
        params->setTimeout(Poco::Timespan(5, 0));
        Poco::SharedPtr<Talveen::Network::HTTPRequestHandlerFactory> factory(korvel->createRequestHandlerFactory());
        http = std::make_unique<Talveen::Network::HTTPServer>(factory, *pool, listening, params,
                                                             Foundation::Callback<void>());
        http->start();
    }

    void TearDown() override
    {
        // Connections are ended and the pool's threads joined before korvel is destroyed, because
        // the request handlers come from its factory and events->server still points to it.
        korvel->disconnectAllSessions();
        http->stopAll(true);
        http.reset();
        pool->joinAll();
        korvel.reset();
        AuthenticationManager::instance().clear();
    }

    // Connects, says hello and returns the session id.
    std::string open(KorvellinkTestClient& client)
    {
        // rfind with position 0 tests for a prefix: the reply must start with status 101, the
        // switch to the framed protocol.
        EXPECT_EQ(client.connect(listening.address().port()).rfind("HTTP/1.1 101", 0), 0u);
        client.sendHeader();
        client.sendHello();
        KorvellinkTestClient::Message hello;
        EXPECT_TRUE(client.receive(hello));
        std::unique_lock<std::mutex> guard(events->mutex);
        // Session ids are recorded on a server thread and may come later than the hello.
        // openedCount is the index this connection should get: the first call waits for opened to
        // hold more than 0 entries and returns opened[0], the second waits for more than 1 and
        // returns opened[1]. This works only if clients are opened one after another. After a
        // timeout the result is an empty string.
        const std::size_t before = openedCount++;
        events->changed.wait_for(guard, std::chrono::milliseconds(TestSupport::kEventWaitMilliseconds),
                                 [&] { return events->opened.size() > before; });
        return events->opened.size() > before ? events->opened[before] : std::string();
    }

    // Sends without waiting for a reply, so a test can have many requests under way before it
    // reads the first answer.
    static void request(KorvellinkTestClient& client, const std::string& urn, const std::string& id,
                        const Json::Value& body)
    {
        KorvellinkTestClient::Message m;
        m.id = id;
        m.serviceUrn = urn;
        m.bodyText = Json::FastWriter().write(body);
        client.send(m);
    }

    static Json::Value typed(const std::string& type)
    {
        Json::Value body(Json::objectValue);
        body["type"] = type;
        return body;
    }

    // For a protected account, password is the value computed by answer(), not the stored hash.
    static void login(KorvellinkTestClient& client, const std::string& userName, const std::string& password,
                      const std::string& id = "login")
    {
        Json::Value body = typed("LOGIN");
        body["userName"] = userName;
        body["password"] = password;
        request(client, kAuthUrn, id, body);
    }

    // The next message; its body parsed.
    static Json::Value next(KorvellinkTestClient& client, KorvellinkTestClient::Message& m, int timeoutMs = 20000)
    {
        // On a timeout a JSON string is returned in place of an object, so a comparison with an
        // expected reply fails instead of seeing the body of an earlier message.
        if (!client.receive(m, timeoutMs))
            return Json::Value("nothing received");
        return parse(m.bodyText);
    }

    std::size_t delivered()
    {
        std::lock_guard<std::mutex> guard(events->mutex);
        return events->messages.size();
    }

    std::vector<std::string> passedIds()
    {
        std::lock_guard<std::mutex> guard(*passedMutex);
        return *passed;
    }

    // The ids of the next count messages, each of which must be an ECHO on urn.
    static std::set<std::string> echoes(KorvellinkTestClient& client, int count, const std::string& urn)
    {
        // A set, because echoes may arrive in a different order. Exactly count messages are read
        // at most, so a duplicate shows up as a missing id: 101 messages with one repeated id
        // leave 100 entries.
        std::set<std::string> ids;
        KorvellinkTestClient::Message m;
        for (int i = 0; i < count; ++i) {
            if (next(client, m)["type"] != "ECHO" || m.serviceUrn != urn)
                break;
            ids.insert(m.inReplyTo);
        }
        return ids;
    }

    // Builds ids as the tests send them: numbered("held-", 3) gives held-0, held-1, held-2.
    static std::vector<std::string> numbered(const std::string& prefix, int count)
    {
        std::vector<std::string> ids;
        for (int i = 0; i < count; ++i)
            ids.push_back(prefix + std::to_string(i));
        return ids;
    }

    std::shared_ptr<std::vector<std::string>> passed = std::make_shared<std::vector<std::string>>();
    std::shared_ptr<std::mutex> passedMutex = std::make_shared<std::mutex>();
    std::string salt;
    std::shared_ptr<EchoDelegate::Shared> events = std::make_shared<EchoDelegate::Shared>();
    std::unique_ptr<Korvellink::HTTPServerImpl> korvel;
    Poco::Net::ServerSocket listening;
    std::unique_ptr<Poco::ThreadPool> pool;
    std::unique_ptr<Talveen::Network::HTTPServer> http;
    // Number of open() calls so far in this test, used as the index into events->opened.
    std::size_t openedCount = 0;
};

TEST_F(KorvellinkSecurityTest, ServerInfoDescribesTheAccountStore)
{
    // All cases run against one server. Each changes the account store and then connects a new
    // client, so the reply has to reflect the store as it is now and not as it was when the server
    // started.
    struct Case {
        const char* name;
        std::function<void(AuthenticationManager&)> setUp;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"single user, open", [](AuthenticationManager&) {},
         R"({"mode":"SINGLE_USER","protected":false,"type":"SERVER_INFO"})"},
        {"single user, password", [](AuthenticationManager& a) { a.setServerPassword("single-user", "HASH"); },
         R"({"mode":"SINGLE_USER","protected":true,"type":"SERVER_INFO"})"},
        {"multi user, no accounts", [](AuthenticationManager& a) { a.setMultiUserMode(true); },
         R"({"accounts":null,"mode":"MULTI_USER","type":"SERVER_INFO"})"},
        {"multi user, accounts in store order",
         [](AuthenticationManager& a) {
             // Zed is added before Ann, so a reply sorted by name would fail. The empty hash makes
             // Ann's account unprotected.
             a.setMultiUserMode(true);
             a.addEntry("id-zed", "Zed", "HASH");
             a.addEntry("id-ann", "Ann", "");
         },
         R"({"accounts":[{"protected":true,"userName":"Zed"},{"protected":false,"userName":"Ann"}],)"
         R"("mode":"MULTI_USER","type":"SERVER_INFO"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp runs once per test, not per case, so the settings of the previous case have to be
        // cleared here.
        AuthenticationManager::instance().clear();
        AuthenticationManager::instance().setMultiUserMode(false);
        AuthenticationManager::instance().setServerPassword("single-user", "");
        c.setUp(AuthenticationManager::instance());
        KorvellinkTestClient client;
        open(client);
        request(client, kAuthUrn, "info-1", typed("GET_SERVER_INFO"));
        KorvellinkTestClient::Message m;
        Json::Value body = next(client, m);
        EXPECT_EQ(m.serviceUrn, kAuthUrn);
        EXPECT_EQ(m.inReplyTo, "info-1");
        EXPECT_TRUE(m.attachments.empty());
        // The salt is not a fixed text, so it is checked against InfoUtil and then removed; the
        // rest can be compared with a literal.
        EXPECT_EQ(body["passwordSalt"].asString(), salt);
        body.removeMember("passwordSalt");
        EXPECT_EQ(body, parse(c.expected));
    }
}

TEST_F(KorvellinkSecurityTest, WrongAnswerKeepsMessagesHeldAndTheRightOneReleasesThem)
{
    AuthenticationManager::instance().setServerPassword("single-user", "STORED-HASH");
    KorvellinkTestClient client;
    const std::string sessionId = open(client);
    request(client, kTestUrn, "held-1", typed("WORK"));

    // A type that differs only in case, a wrong answer and a user name in single-user mode fail.
    login(client, "", "stored-hash-typed-wrong", "wrong-1");
    KorvellinkTestClient::Message m;
    // The held request was sent first, yet the failure is the first message to arrive, which shows
    // that held-1 was not answered.
    EXPECT_EQ(next(client, m), parse(R"({"type":"LOGIN_FAILURE"})"));
    EXPECT_EQ(m.inReplyTo, "wrong-1");
    login(client, "someone", answer("STORED-HASH", salt), "wrong-2");
    EXPECT_EQ(next(client, m), parse(R"({"type":"LOGIN_FAILURE"})"));
    // Neither this request nor the truncated JSON after it gets a reply. That is verified further
    // down, where the next message the client reads is already the answer to "right".
    request(client, kAuthUrn, "bad-case", typed("login"));
    KorvellinkTestClient::Message broken;
    broken.id = "not-json";
    broken.serviceUrn = kAuthUrn;
    broken.bodyText = "{\"type\":";
    client.send(broken);
    EXPECT_EQ(delivered(), 0u);
    // Used to look at the session's AuthenticationInfo through the return value: empty while the
    // logins have failed, set once one has succeeded.
    EXPECT_FALSE(korvel->setSessionAttribute<Talveen::Network::KorvellinkSecurity::AuthenticationInfo>(
        sessionId, "", nullptr));

    login(client, "", answer("STORED-HASH", salt), "right");
    Json::Value success = next(client, m);
    EXPECT_EQ(m.inReplyTo, "right");
    EXPECT_EQ(success["type"], "LOGIN_SUCCESS");
    EXPECT_EQ(success["userId"], "single-user");
    EXPECT_EQ(success["remoteId"].asString(), Talveen::Core::InfoUtil::instance().remoteServerId().str());
    // The held request is released after the login reply, without the client sending it again.
    EXPECT_EQ(next(client, m)["type"], "ECHO");
    EXPECT_EQ(m.inReplyTo, "held-1");
    auto info = korvel->setSessionAttribute<Talveen::Network::KorvellinkSecurity::AuthenticationInfo>(
        sessionId, "", nullptr);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->userId, "single-user");

    // After the login the authentication URN has no answering service.
    request(client, kAuthUrn, "info-late", typed("GET_SERVER_INFO"));
    login(client, "", answer("STORED-HASH", salt), "login-late");
    request(client, kTestUrn, "after", typed("WORK"));
    // The echo for "after" is the next message to arrive, so the two authentication requests sent
    // before it were not answered ahead of it.
    EXPECT_EQ(next(client, m)["type"], "ECHO");
    EXPECT_EQ(m.inReplyTo, "after");
}

TEST_F(KorvellinkSecurityTest, MultiUserNamesMatchInAnyCaseAndOpenAccountsTakeAnyAnswer)
{
    AuthenticationManager& accounts = AuthenticationManager::instance();
    accounts.setMultiUserMode(true);
    accounts.addEntry("id-ann", "Ann", "ANN-HASH");
    accounts.addEntry("id-bob", "Bob", "");
    struct Case {
        std::string userName;
        std::string password;
        std::string userId;  // empty: failure
    };
    // In order: a name in different case is accepted, an answer computed with another salt fails,
    // an account with an empty hash accepts any answer, and an unknown name fails.
    const std::vector<Case> cases = {
        {"aNN", answer("ANN-HASH", salt), "id-ann"},
        {"Ann", answer("ANN-HASH", "other salt"), ""},
        {"BOB", "anything at all", "id-bob"},
        {"Carl", "anything at all", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.userName);
        // A new connection per case, because a successful login ends the authentication exchange
        // on its session.
        KorvellinkTestClient client;
        open(client);
        login(client, c.userName, c.password);
        KorvellinkTestClient::Message m;
        const Json::Value body = next(client, m);
        if (c.userId.empty()) {
            EXPECT_EQ(body, parse(R"({"type":"LOGIN_FAILURE"})"));
        } else {
            EXPECT_EQ(body["type"], "LOGIN_SUCCESS");
            EXPECT_EQ(body["userId"].asString(), c.userId);
        }
    }
}

TEST_F(KorvellinkSecurityTest, HeldMessagesFollowTheLoginInOrderAfterWhatServicesSentMeanwhile)
{
    KorvellinkTestClient client;
    const std::string sessionId = open(client);
    // 101 messages are still held without a disconnect; the next test sends one more and loses the
    // connection.
    for (int i = 0; i < 101; ++i)
        request(client, kTestUrn, "held-" + std::to_string(i), typed("WORK"));
    // A push of a service before the login is held as well.
    Korvellink::Message push(Foundation::String(kTestUrn), typed("PUSH"));
    korvel->sendMessage(sessionId, push);
    // Nothing arrives before the login: the first message is its answer.
    login(client, "", "");
    KorvellinkTestClient::Message m;
    EXPECT_EQ(next(client, m)["type"], "LOGIN_SUCCESS");
    // What services sent before the login goes out right after the login reply, ahead of any echo,
    // because the held requests are handed on later.
    EXPECT_EQ(next(client, m)["type"], "PUSH");
    const std::vector<std::string> held = numbered("held-", 101);
    EXPECT_EQ(echoes(client, 101, kTestUrn), std::set<std::string>(held.begin(), held.end()));
    // The services answer concurrently; what the gate hands on keeps the client's order.
    EXPECT_EQ(passedIds(), held);
    EXPECT_EQ(delivered(), 101u);
}

TEST_F(KorvellinkSecurityTest, OneMessageTooManyDisconnectsWithoutDeliveringAny)
{
    KorvellinkTestClient client;
    open(client);
    for (int i = 0; i < 102; ++i)
        request(client, kTestUrn, "held-" + std::to_string(i), typed("WORK"));
    // Going over the limit closes the session and drops what was held, so not even the first 101
    // messages reach the delegate.
    EXPECT_TRUE(client.waitForClose(TestSupport::kEventWaitMilliseconds));
    EXPECT_EQ(delivered(), 0u);
}

TEST_F(KorvellinkSecurityTest, HeldBytesAreBoundedInBothDirections)
{
    {
        // Three attachments of 12 MiB: each fits a frame, together they pass the bound.
        KorvellinkTestClient client;
        open(client);
        // Three messages are far below the limit on their number, so it is the 36 MiB in total
        // that closes the session.
        for (int i = 0; i < 3; ++i) {
            KorvellinkTestClient::Message m;
            m.id = "big-" + std::to_string(i);
            m.serviceUrn = kTestUrn;
            m.bodyText = "{\"type\":\"WORK\"}";
            m.attachments["data"] = std::string(12 * 1024 * 1024, 'x');
            client.send(m);
        }
        EXPECT_TRUE(client.waitForClose(TestSupport::kEventWaitMilliseconds));
    }
    {
        KorvellinkTestClient client;
        const std::string sessionId = open(client);
        // The other direction: a single push whose attachment is as large as kMaxQueuedBytes
        // closes a session that has not logged in.
        Korvellink::Message push(Foundation::String(kTestUrn), typed("PUSH"));
        (*push.attachments)["data"] = Foundation::Buffer(KorvellinkSecurityHandler::kMaxQueuedBytes);
        korvel->sendMessage(sessionId, push);
        EXPECT_TRUE(client.waitForClose(TestSupport::kEventWaitMilliseconds));
    }
    EXPECT_EQ(delivered(), 0u);
}

TEST_F(KorvellinkSecurityTest, ScrubbingPreviewPassesWithoutLogin)
{
    KorvellinkTestClient client;
    open(client);
    // 150 is more than the gate would hold, so if these requests were queued the session would be
    // closed instead of echoing them all.
    for (int i = 0; i < 150; ++i)
        request(client, kScrubUrn, "scrub-" + std::to_string(i), typed("PREVIEW"));
    const std::vector<std::string> scrubs = numbered("scrub-", 150);
    EXPECT_EQ(echoes(client, 150, kScrubUrn), std::set<std::string>(scrubs.begin(), scrubs.end()));
    EXPECT_EQ(passedIds(), scrubs);
    KorvellinkTestClient::Message m;
    // The session is still usable.
    login(client, "", "");
    EXPECT_EQ(next(client, m)["type"], "LOGIN_SUCCESS");
}

} // namespace
