// The shared-data session service on a real session server, driven by the independent test
// client: subscriptions and their pushes, saves with attachments, reads since given times,
// refused input, and many sessions saving at once.

#include "tests/Server/Core/Korvellink/KorvellinkTestClient.h"
#include "tests/support/ProcessHome.h"
#include "tests/support/RunLoopForTests.h"
#include "tests/support/SqliteCli.h"
#include "tests/support/WaitFor.h"

#include "Server/Core/Korvellink/HTTPServerImpl.h"
#include "Server/Core/KorvellinkSecurity/KorvellinkSecurityHandler.h"
#include "Server/Core/Network/AuthenticationManager.h"
#include "Server/Core/Network/HTTPServer.h"
#include "Server/Core/Services/SharedDataManager.h"
#include "Server/Core/Settings/PathManager.h"
#include "Server/Core/State/ManagerState.h"

#include <Poco/File.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/ThreadPool.h>

#include "tests/Server/Core/Services/SharedDataTestSupport.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace Ombrik;
using Talveen::Model::SharedDataManager;

namespace {

using namespace SharedDataTests;

// The helpers lean on this value twice: send() addresses it unless told otherwise, and next()
// drops what any other service sent.
const std::string kUrn = "urn:korvel-link:com.ombrik.v2.shared-data";

Json::Value typed(const char* type)
{
    Json::Value body(Json::objectValue);
    body["type"] = type;
    return body;
}

// Byte i is (i * 31 + seed) mod 256, so bytes(5000, 3) begins 3, 34, 65. As 31 is odd, 256 bytes
// in a row hold every value once, zeros and bytes above 127 included, which shows up code that
// treats the data as text. The same arguments give the same bytes, so a test can rebuild what it
// sent instead of keeping it.
std::string bytes(std::size_t count, unsigned seed)
{
    std::string text(count, '\0');
    for (std::size_t i = 0; i < count; ++i)
        text[i] = static_cast<char>((i * 31 + seed) & 0xFF);
    return text;
}

// Each test gets a server of its own on a free loopback port, an empty database file and two
// accounts. Tests speak to the service through sessions and look at the stored rows with sql(),
// which goes past the service.
class SharedDataSessionTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { TestSupport::ensureRunLoop(); }

    // The order matters: the old file goes before the manager is made again, and the handlers are
    // installed before the port is opened. A failed ASSERT leaves this method early, with http
    // still null, which TearDown() allows for.
    void SetUp() override
    {
        ASSERT_FALSE(TestSupport::processHome().empty());
        database = Talveen::PathManager::instance()
                       .getFilePath(Talveen::PathManager::eDataFolder, "Data/SharedData.db", true)
                       .str();
        SharedDataManager::resetForTesting();
        // A rollback journal left behind goes with its database, because SQLite could otherwise
        // play it back into the new file of the same name.
        for (const char* suffix : {"", "-journal"})
            if (Poco::File(database + suffix).exists())
                Poco::File(database + suffix).remove();
        // The account manager is one object for the whole process, so the entries of an earlier
        // test are cleared first. Sessions log in by the name ("alice"), while shared entries
        // carry the id ("alice-id").
        Talveen::Model::AuthenticationManager& accounts = Talveen::Model::AuthenticationManager::instance();
        accounts.clear();
        accounts.setMultiUserMode(true);
        accounts.addEntry("alice-id", "alice", "");
        accounts.addEntry("bob-id", "bob", "");

        korvel.reset(Korvellink::HTTPServerImpl::create(Korvellink::ServerInfo(), "/korvel-link"));
        Talveen::Network::KorvellinkSecurityHandler::install(*korvel);
        SharedDataManager::KorvellinkHandlerImpl::install(*korvel);
        // Made after the service, as at start-up: its first publication is version 1.
        SharedDataManager::instance();

        // Port 0 lets the system pick a free port, and session() reads the real one back from the
        // socket. Test runs side by side therefore do not fight over a number.
        listening.bind(Poco::Net::SocketAddress("127.0.0.1", 0), true, false);
        listening.listen(128);
        // The upper bound of 128 threads, like the backlog of 128 above, leaves room for the test
        // with a hundred sessions.
        pool = std::make_unique<Poco::ThreadPool>(1, 128, 60);
        // The factory comes from korvel, so korvel has to outlive the HTTP server that uses it;
        // TearDown() keeps to that.
        Poco::SharedPtr<Talveen::Network::HTTPRequestHandlerFactory> factory(korvel->createRequestHandlerFactory());
        http = std::make_unique<Talveen::Network::HTTPServer>(factory, *pool, listening,
                                                             new Poco::Net::HTTPServerParams, Foundation::Callback<void>());
        http->start();
    }

    // Takes things down from the users to the used: sessions, then the HTTP server, then the
    // pool's threads, and last korvel, whose factory made the request handlers.
    void TearDown() override
    {
        SharedDataManager::resetForTesting();
        // http is null when SetUp() stopped early, and korvel may then be null too, so nothing
        // below may run.
        if (!http)
            return;
        korvel->disconnectAllSessions();
        http->stopAll(true);
        http.reset();
        // Waits for the threads still at work, which could otherwise touch korvel after it is
        // gone.
        pool->joinAll();
        korvel.reset();
    }

    // A session logged in as the user.
    std::unique_ptr<KorvellinkTestClient> session(const std::string& user, const std::string& clientId = "client-1")
    {
        auto client = std::make_unique<KorvellinkTestClient>();
        // rfind with start 0 looks at the beginning only: it gives 0 when the answer starts with
        // this status and npos otherwise. Status 101 means the server agreed to switch protocols.
        EXPECT_EQ(0u, client->connect(listening.address().port()).rfind("HTTP/1.1 101", 0));
        client->sendHeader();
        client->sendHello(clientId);
        KorvellinkTestClient::Message m;
        // Takes the server's first message off the connection, so that the next receive() gets the
        // login's answer.
        EXPECT_TRUE(client->receive(m));
        KorvellinkTestClient::Message login;
        login.id = "login";
        login.serviceUrn = "urn:korvel-link:com.ombrik.v2.authentication";
        // The name is put into the JSON text without escaping, so user must not hold quotes or
        // backslashes.
        login.bodyText = R"({"type":"LOGIN","userName":")" + user + R"(","password":"any"})";
        client->send(login);
        // The answer is awaited before the session is handed out. Messages of one session may be
        // handled in any order, so a request sent earlier could be handled before the login.
        EXPECT_TRUE(client->receive(m));
        EXPECT_EQ("LOGIN_SUCCESS", parse(m.bodyText)["type"].asString());
        return client;
    }

    // The id is what a reply repeats in inReplyTo, and the keys of attachments are the names that
    // a binaryDataReference in the body refers to.
    static void send(KorvellinkTestClient& client, const std::string& id, const Json::Value& body,
                     const std::map<std::string, std::string>& attachments = {}, const std::string& urn = kUrn)
    {
        KorvellinkTestClient::Message m;
        m.id = id;
        m.serviceUrn = urn;
        m.bodyText = compact(body);
        m.attachments = attachments;
        client.send(m);
    }

    // The next message of the service.
    static bool next(KorvellinkTestClient& client, KorvellinkTestClient::Message& m)
    {
        // Every receive() has its own time limit, so messages of other services lengthen the total
        // wait. The first receive() that fails ends the loop, and the result is false.
        while (client.receive(m, TestSupport::kEventWaitMilliseconds))
            if (m.serviceUrn == kUrn)
                return true;
        return false;
    }

    // On silence this records a failure and returns a body of type NOTHING, so that the caller's
    // comparisons fail in turn and the test goes on to its end. In that case *message is left as
    // it was.
    static Json::Value nextBody(KorvellinkTestClient& client, KorvellinkTestClient::Message* message = nullptr)
    {
        KorvellinkTestClient::Message m;
        if (!next(client, m))
        {
            ADD_FAILURE() << "no message of the service came";
            return typed("NOTHING");
        }
        if (message)
            *message = m;
        return parse(m.bodyText);
    }

    // GET_SHARED_ENTRIES' reply to the times.
    static KorvellinkTestClient::Message get(KorvellinkTestClient& client, const Json::Value& from,
                                             const std::string& id = "get")
    {
        // "from" maps a client id to a time; the reply holds that client's entries later than the
        // time.
        Json::Value body = typed("GET_SHARED_ENTRIES");
        body["from"] = from;
        send(client, id, body);
        KorvellinkTestClient::Message m;
        // The next message of the service has to be the reply itself. A subscribed session may
        // have a push waiting, which would be taken for the reply, so this helper suits sessions
        // without a subscription.
        EXPECT_TRUE(next(client, m));
        EXPECT_EQ(id, m.inReplyTo);
        EXPECT_EQ("GET_SHARED_ENTRIES_RESPONSE", parse(m.bodyText)["type"].asString());
        return m;
    }

    // Only builds the request; send() is what delivers it.
    static Json::Value save(const Json::Value& entries)
    {
        Json::Value body = typed("SAVE_SHARED_ENTRIES");
        body["entries"] = entries;
        return body;
    }

    // Reads the file over a connection of its own, so it sees committed data only.
    std::string sql(const std::string& statement) const { return TestSupport::sqliteCli(database, statement); }

    std::string database;
    // Declared before pool and http, so that it is destroyed after them even when TearDown() did
    // not get as far as resetting it.
    std::unique_ptr<Korvellink::HTTPServerImpl> korvel;
    Poco::Net::ServerSocket listening;
    std::unique_ptr<Poco::ThreadPool> pool;
    std::unique_ptr<Talveen::Network::HTTPServer> http;
};

// Two sessions of one user play saver and watcher. As the push reaches the saver before the reply
// to its save, each save is followed by two reads on the saver's side: first the SHARED_STATE,
// then the response.
TEST_F(SharedDataSessionTest, SubscribersGetTheStateAtOnceAndEveryPushBeforeTheSaversReply)
{
    auto saver = session("alice", "phone");
    auto watcher = session("alice", "tablet");
    for (KorvellinkTestClient* client : {saver.get(), watcher.get()})
    {
        send(*client, "subscribe", typed("SUBSCRIBE"));
        KorvellinkTestClient::Message m;
        const Json::Value state = nextBody(*client, &m);
        EXPECT_EQ("SHARED_STATE", state["type"].asString());
        EXPECT_EQ(1, state["version"].asInt64()) << "the manager's first publication";
        EXPECT_EQ((std::vector<std::string>{"tag"}), state["sharedState"].getMemberNames());
        EXPECT_EQ(36u, state["sharedState"]["tag"].asString().size());
        // The state comes as a push even though SUBSCRIBE caused it, so it names no request.
        EXPECT_TRUE(m.inReplyTo.empty());
        EXPECT_TRUE(m.attachments.empty());
    }

    // One entry by reference to an attachment, one of another user, which is left out.
    Json::Value entries(Json::arrayValue);
    // Alice's session saves one entry of her own and one of bob's. Bob's is dropped without the
    // save being refused, so the version still rises from 1 to 2.
    entries.append(entry("alice-id", "phone", 1000));
    entries[0]["binaryDataReference"] = "blob";
    entries[0]["itemId"] = "item-1";
    entries.append(entry("bob-id", "phone", 2000));
    send(*saver, "save-1", save(entries), {{"blob", bytes(5000, 3)}});
    const Json::Value pushed = nextBody(*saver);
    EXPECT_EQ("SHARED_STATE", pushed["type"].asString());
    EXPECT_EQ(2, pushed["version"].asInt64());
    KorvellinkTestClient::Message reply;
    const Json::Value answer = nextBody(*saver, &reply);
    EXPECT_EQ("SAVE_SHARED_ENTRIES_RESPONSE", answer["type"].asString());
    EXPECT_EQ("save-1", reply.inReplyTo);
    EXPECT_EQ(2, answer["currentVersion"].asInt64());

    const Json::Value watched = nextBody(*watcher);
    EXPECT_EQ(2, watched["version"].asInt64());
    // The state is nested by user and client: alice-id, then phone, then the time of the entry
    // saved above.
    EXPECT_EQ(1000, watched["sharedState"]["alice-id"]["phone"].asInt64());
    EXPECT_FALSE(watched["sharedState"].isMember("bob-id"));
    EXPECT_NE(pushed["sharedState"]["tag"], Json::Value()) << "every publication has its tag";
    EXPECT_EQ(pushed["sharedState"], watched["sharedState"]);
    // User and client are stored as numbers that point into quark, hence the two joins. One line
    // of output also proves that bob's entry left no row.
    EXPECT_EQ("alice-id|phone|item-1|5000", sql("select u.string, c.string, item_id, length(binary_data) from entry "
                                                 "join quark u on u.id = user_id join quark c on c.id = client_id"));

    // Once UNSUBSCRIBE is handled (messages of a session are handled in any order), a save
    // pushes nothing to the watcher: its next message is the reply to a read sent after the save.
    send(*watcher, "unsubscribe", typed("UNSUBSCRIBE"));
    // A second UNSUBSCRIBE, with no subscription left to end, must do no harm.
    send(*watcher, "unsubscribe-again", typed("UNSUBSCRIBE"));
    Json::Value from(Json::objectValue);
    Json::Int64 version = 2;
    // Saves nothing, then returns the type of the watcher's next message. The read goes out only
    // after the saver has its reply, and pushes precede that reply, so a watcher still subscribed
    // sees SHARED_STATE first and one that is not sees the read's response.
    auto saveAndRead = [&]() {
        send(*saver, "save-" + std::to_string(++version), save(Json::Value(Json::arrayValue)));
        EXPECT_EQ(version, nextBody(*saver)["version"].asInt64()) << "an empty save publishes too";
        EXPECT_EQ(version, nextBody(*saver)["currentVersion"].asInt64());
        send(*watcher, "read", typed("GET_SHARED_ENTRIES"));
        return nextBody(*watcher)["type"].asString();
    };
    bool unsubscribed = false;
    // UNSUBSCRIBE may not have been handled by the first save, so up to 50 rounds are allowed for
    // it to take effect.
    for (int attempt = 0; attempt < 50 && !unsubscribed; ++attempt)
    {
        const std::string first = saveAndRead();
        unsubscribed = first == "GET_SHARED_ENTRIES_RESPONSE";
        if (unsubscribed)
        {
            // One more round shows that the pushes have ended for good and that the first quiet
            // round was no accident.
            EXPECT_EQ("GET_SHARED_ENTRIES_RESPONSE", saveAndRead());
            break;
        }
        EXPECT_EQ("SHARED_STATE", first);
        // Up to the read's reply.
        for (int i = 0; i < 3 && nextBody(*watcher)["type"].asString() != "GET_SHARED_ENTRIES_RESPONSE"; ++i)
            ;
    }
    EXPECT_TRUE(unsubscribed);

    // A session that subscribed and left is no longer pushed to; the others still are.
    send(*watcher, "subscribe-again", typed("SUBSCRIBE"));
    // If the first round was already quiet, two saves took the version from 2 to 4: subscribing
    // again then answers 4, and the last save publishes 5.
    EXPECT_EQ(version, nextBody(*watcher)["version"].asInt64()) << "the current version, not a new one";
    watcher.reset();
    // The server notices a closed connection in its own time. Without the wait, the last save
    // could run while the watcher's session is still listed.
    ASSERT_TRUE(TestSupport::waitFor([&] { return korvel->getSessionIds().size() == 1; }));
    send(*saver, "last", save(Json::Value(Json::arrayValue)));
    EXPECT_EQ(version + 1, nextBody(*saver)["version"].asInt64());
    EXPECT_EQ(version + 1, nextBody(*saver)["currentVersion"].asInt64());
}

TEST_F(SharedDataSessionTest, ReadsAnswerTheEntriesSinceEachClientsTimeWithTheirBytesAttached)
{
    auto client = session("alice");
    Json::Value entries(Json::arrayValue);
    // The entries are saved out of order, by client and by time, so that the order of the reply
    // cannot simply be the order of saving.
    entries.append(entry("alice-id", "c2", 300, 2));
    entries[0]["binaryData"] = "AAEC/w==";  // 00 01 02 ff
    // This attachment does exist in the message, so the later check shows a real choice between
    // two sources of bytes.
    entries[0]["binaryDataReference"] = "ignored";
    entries.append(entry("alice-id", "c1", 100, 1));
    entries.append(entry("alice-id", "c1", 200, 3));
    entries[2]["binaryDataReference"] = "blob";
    entries[2]["stringData"] = "position 42";
    entries[2]["typesToRemove"].append(7);
    entries[2]["typesToRemove"].append(8);
    entries.append(entry("alice-id", "c3", 400, 4));
    // A name without an attachment does not refuse the save; the entry is stored without bytes.
    entries[3]["binaryDataReference"] = "no such attachment";
    send(*client, "save", save(entries), {{"blob", bytes(70000, 9)}, {"ignored", "never read"}});
    // This session has no subscription, so the first message is the reply. Version 1 was the
    // publication at start-up.
    EXPECT_EQ(2, nextBody(*client)["currentVersion"].asInt64());

    Json::Value from(Json::objectValue);
    from["c2"] = 0;
    // 100.7 counts as 100, and only later entries are read: c1's entry of time 100 stays out and
    // the one of 200 comes. With c2 at 300 and c3 at 400 that makes three.
    from["c1"] = 100.7;  // its integer part
    from["c3"] = 0;
    // A time that is no number does not spoil the read for the other clients.
    from["c4"] = "not a number";
    const KorvellinkTestClient::Message reply = get(*client, from);
    const Json::Value read = parse(reply.bodyText)["entries"];
    ASSERT_EQ(3u, read.size()) << reply.bodyText;
    // Grouped by client in ascending order.
    EXPECT_EQ("c1", read[0]["clientId"].asString());
    EXPECT_EQ(200, read[0]["timestamp"].asInt64());
    EXPECT_EQ("position 42", read[0]["stringData"].asString());
    EXPECT_EQ(2u, read[0]["typesToRemove"].size());
    EXPECT_EQ(7, read[0]["typesToRemove"][0].asInt());
    EXPECT_EQ(8, read[0]["typesToRemove"][1].asInt());
    EXPECT_FALSE(read[0].isMember("binaryData"));
    ASSERT_TRUE(read[0]["binaryDataReference"].isString());
    // Bytes travel as attachments, and the entry holds only the attachment's name. at() throws on
    // an unknown name, which fails the test.
    EXPECT_EQ(bytes(70000, 9), reply.attachments.at(read[0]["binaryDataReference"].asString()));
    EXPECT_EQ("c2", read[1]["clientId"].asString());
    EXPECT_EQ(std::string("\x00\x01\x02\xff", 4), reply.attachments.at(read[1]["binaryDataReference"].asString()))
        << "Base64 wins over a reference";
    EXPECT_FALSE(read[1].isMember("itemId"));
    EXPECT_FALSE(read[1].isMember("stringData"));
    EXPECT_FALSE(read[1].isMember("typesToRemove"));
    EXPECT_EQ("c3", read[2]["clientId"].asString());
    EXPECT_FALSE(read[2].isMember("binaryDataReference")) << "an unknown attachment stores no bytes";
    // One for c1 and one for c2, as c3 has no bytes to attach.
    EXPECT_EQ(2u, reply.attachments.size());

    // With nothing to return the reply has no usable "entries" value, so callers have to accept
    // null in place of an empty array.
    EXPECT_TRUE(parse(get(*client, Json::Value(Json::objectValue)).bodyText)["entries"].isNull());
    Json::Value later(Json::objectValue);
    later["c1"] = 200;
    // c1's latest entry is of time 200 exactly, and an equal time is not later.
    EXPECT_TRUE(parse(get(*client, later).bodyText)["entries"].isNull());
    // Another user's session reads its own entries only.
    auto bob = session("bob");
    EXPECT_TRUE(parse(get(*bob, from).bodyText)["entries"].isNull());
}

// Each bad request is followed by a good read on the same session. The read's reply has to come
// next, which shows both that the refusal was silent and that the session survived it.
TEST_F(SharedDataSessionTest, RefusedRequestsGetNoReplyAndChangeNothing)
{
    auto client = session("alice");
    send(*client, "first", save(list({entry("alice-id", "kept", 10)})));
    EXPECT_EQ(2, nextBody(*client)["currentVersion"].asInt64());
    // One entry of one user and client makes "1/2": a row in entry and a quark each for alice-id
    // and kept. Counting quarks also catches a refused save that left new names behind.
    const std::string before = sql("select count(*) from entry") + "/" + sql("select count(*) from quark");

    Json::Value tooMany(Json::arrayValue);
    for (int i = 0; i < 10001; ++i)
        tooMany.append(entry("alice-id", "c", i));
    // Both entries name the same attachment of 5 MiB. The message carries it once, but the entries
    // together would store 10 MiB.
    Json::Value twiceFiveMegabytes(Json::arrayValue);
    for (int i = 0; i < 2; ++i)
    {
        twiceFiveMegabytes.append(entry("alice-id", "c", 100 + i));
        twiceFiveMegabytes[i]["binaryDataReference"] = "big";
    }
    // Written by hand: a JSON writer would mend the text.
    const std::string badText = R"({"type":"SAVE_SHARED_ENTRIES","entries":[)"
                                R"({"userId":"alice-id","clientId":"c","timestamp":20,"type":1,"dataVersion":1},)"
                                R"({"userId":"alice-id","clientId":"c","timestamp":30,"type":1,"dataVersion":1,)"
                                "\"stringData\":\"caf\xC3\"}]}";
    Json::Value wrongType(Json::arrayValue);
    wrongType.append(entry("alice-id", "c", 40));
    wrongType[0]["type"] = "five";
    Json::Value manyClients(Json::objectValue);
    for (int i = 0; i < 10001; ++i)
        manyClients["client-" + std::to_string(i)] = 0;
    Json::Value readOfManyClients = typed("GET_SHARED_ENTRIES");
    readOfManyClients["from"] = manyClients;

    struct Case
    {
        const char* name;
        std::string body;
        std::map<std::string, std::string> attachments;
    };
    Json::Value notAnArray = typed("SAVE_SHARED_ENTRIES");
    notAnArray["entries"] = 5;
    const std::vector<Case> cases = {
        {"10,001 entries", compact(save(tooMany)), {}},
        {"10 MiB of bytes through one attachment", compact(save(twiceFiveMegabytes)), {{"big", bytes(5 * 1024 * 1024, 1)}}},
        {"text that is not UTF-8", badText, {}},
        {"a type that is not a number", compact(save(wrongType)), {}},
        {"entries that are not an array", compact(notAnArray), {}},
        {"a read of 10,001 clients", compact(readOfManyClients), {}},
        {"an unknown type", compact(typed("FORGET_EVERYTHING")), {}},
        {"a body that is not JSON", "{\"type\":", {}},
    };
    // A reply that came late, after the read's own, would be met by the read of the next case and
    // fail its inReplyTo check.
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        KorvellinkTestClient::Message request;
        request.id = c.name;
        request.serviceUrn = kUrn;
        request.bodyText = c.body;
        request.attachments = c.attachments;
        client->send(request);
        // The next message is the reply to a request sent after it.
        Json::Value from(Json::objectValue);
        from["kept"] = 0;
        const KorvellinkTestClient::Message reply = get(*client, from, std::string("after ") + c.name);
        // The entry saved as "kept" is still there, and still alone.
        EXPECT_EQ(1u, parse(reply.bodyText)["entries"].size());
    }
    // Another service's message is not this service's.
    send(*client, "elsewhere", save(Json::Value(Json::arrayValue)), {}, "urn:korvel-link:com.ombrik.v2.other");
    EXPECT_EQ(before, sql("select count(*) from entry") + "/" + sql("select count(*) from quark"));
    send(*client, "last", save(Json::Value(Json::arrayValue)));
    // Start-up made version 1, the first save 2 and this one 3. A refused request that published
    // would have pushed the number higher.
    EXPECT_EQ(3, nextBody(*client)["currentVersion"].asInt64()) << "no refused request published";
}

// All sessions belong to one user, so the saves meet in the same user's data. Every save must get
// a version of its own, and no row may be lost.
TEST_F(SharedDataSessionTest, HundredSessionsSavingAtOnceKeepEveryEntry)
{
    constexpr int kSessions = 100;
    std::vector<std::unique_ptr<KorvellinkTestClient>> clients;
    for (int i = 0; i < kSessions; ++i)
        clients.push_back(session("alice", "client-" + std::to_string(i)));
    // Each thread writes only its own element, and the main thread reads them after the joins, so
    // no lock is needed.
    std::vector<Json::Int64> versions(kSessions, 0);
    std::vector<std::thread> savers;
    std::atomic<int> ready{0};
    for (int i = 0; i < kSessions; ++i)
    {
        // i is captured by value because the loop changes it; the rest is captured by reference,
        // which holds because the threads are joined before these locals go.
        savers.emplace_back([&, i] {
            Json::Value entries(Json::arrayValue);
            for (int k = 0; k < 3; ++k)
                entries.append(entry("alice-id", "client-" + std::to_string(i), 1000 + k, k));
            ++ready;
            // Holds each thread until all hundred have built their entries, so that the saves go
            // out as close together as possible.
            while (ready < kSessions)
                std::this_thread::yield();
            send(*clients[i], "save", save(entries));
            versions[i] = nextBody(*clients[i])["currentVersion"].asInt64();
        });
    }
    for (std::thread& saver : savers)
        saver.join();
    std::set<Json::Int64> distinct(versions.begin(), versions.end());
    EXPECT_EQ(static_cast<std::size_t>(kSessions), distinct.size()) << "one version per save";
    // A hundred distinct numbers from 2 to 101 leave no room for a gap.
    EXPECT_EQ(2, *distinct.begin());
    EXPECT_EQ(1 + kSessions, *distinct.rbegin());
    EXPECT_EQ(std::to_string(3 * kSessions), sql("select count(*) from entry"));

    Json::Value from(Json::objectValue);
    for (int i = 0; i < kSessions; ++i)
        from["client-" + std::to_string(i)] = 0;
    // One session reads what all the others saved, 3 * 100 = 300 entries: a read is bound to the
    // user, not to the session's own client id.
    EXPECT_EQ(static_cast<Json::ArrayIndex>(3 * kSessions), parse(get(*clients[0], from).bodyText)["entries"].size());
}

} // namespace
