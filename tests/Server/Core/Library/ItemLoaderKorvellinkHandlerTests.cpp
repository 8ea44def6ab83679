/*
 * Exercises the item-loading service end to end: a client on a loopback connection sends JSON load
 * requests, and a scripted loader, chosen by the loader id inside the item id, plays the slow,
 * failing, blocking or endless share. Tests check both the messages that come back and what the
 * loader recorded about the calls. Requests travel through the client's connection or, by deliver,
 * straight into the handler on the test's own thread. The loader is one object for the whole
 * process, so SetUp resets its record before a test, and TearDown releases its blocked loads
 * before the server is taken down.
 */
#include "tests/Server/Core/Korvellink/KorvellinkTestClient.h"
#include "tests/support/ProcessHome.h"
#include "tests/support/RunLoopForTests.h"
#include "tests/support/WaitFor.h"

#include "Server/Core/Korvellink/HTTPServerImpl.h"
#include "Server/Core/KorvellinkSecurity/KorvellinkSecurityHandler.h"
#include "Server/Core/Library/ItemLoader.h"
#include "Server/Core/Library/ItemLoaderKorvellinkHandler.h"
#include "Server/Core/Network/AuthenticationManager.h"
#include "Server/Core/Network/HTTPServer.h"
#include "Server/Core/Settings/InfoUtil.h"
#include "Server/Foundation/RunLoop.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/ThreadPool.h>

#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace Ombrik;
using Foundation::AutoPtr;
using Foundation::String;
using Talveen::Model::Item;
using Talveen::Model::ItemId;
using Talveen::Model::ItemLoader;
using Talveen::Model::ItemLoaderKorvellinkHandler;
using Talveen::Model::Value;

namespace {

const std::string kUrn = "urn:korvel-link:com.ombrik.v2.item-loader";

// The name is stored as the item class because childNames reads "itemClass" back from the JSON;
// that is how a test recognises an item.
AutoPtr<Item> itemNamed(const std::string& name)
{
    AutoPtr<Item> item(new Item);
    item->setItemClass(String(name));
    return item;
}

// A loader whose ids carry a script: "folder" with "Count" children "DelayMs" apart, "error",
// "throw", "block" until released, "endless" until cancelled. The top level is two shares.
class ScriptedLoader : public ItemLoader
{
public:
    bool canLoad(const ItemId& itemId) override { return itemId.getLoaderId() == "ScriptedLoader"; }

    void load(const ItemId& itemId, const LoadSettings& settings, LoadResult* result,
              ModificationWatcher* watcher) override
    {
        {
            // The call is recorded before its script runs, so a test that sees the entry in loads
            // knows the load has started. The lock ends with this block: a script that kept it
            // would shut out cancelLoad, release and the other loads.
            std::lock_guard<std::mutex> guard(mutex);
            loads.push_back(itemId.isEmpty() ? "" : script(itemId));
            lastUserId = settings.userId.str();
            lastClientVersion = settings.clientVersion;
            // -2 stands for a request that carried no such property, which keeps it apart from a
            // width that was sent.
            auto width = settings->find("MaxImageWidth");
            lastMaxImageWidth = width == settings.end() ? -2 : width->second.toInt();
            // The pointer outlives this call. It stays listed, even after it was notified, until
            // removeWatcher erases and deletes it.
            if (watcher)
                watchers.push_back(watcher);
            changed.notify_all();
        }
        // An empty id asks for the top level. The three picture bytes are what the test later
        // looks for among the attachments of the answer.
        if (itemId.isEmpty()) {
            AutoPtr<Item> share = itemNamed("Share A");
            const unsigned char bytes[] = {'J', 'P', 'G'};
            const Foundation::Buffer picture = Foundation::Buffer::fromRange(bytes, bytes + 3);
            share->setProperty("Picture", Value(picture, "image/jpeg"));
            result->addChild(share);
            result->addChild(itemNamed("Share B"));
            return;
        }
        const std::string kind = script(itemId);
        if (kind == "error") {
            result->setProperty("ErrorMessage", Value("No access to this folder."));
        } else if (kind == "throw") {
            // The item is set before the exception so that a test can show that a half-built
            // result does not reach the client.
            result->setItem(itemNamed("half"));
            throw std::runtime_error("broken share");
        } else if (kind == "block") {
            std::unique_lock<std::mutex> guard(mutex);
            // The wait gives up the mutex, so many loads can block here together. It does not look
            // at the result's state, so a cancel does not end it; release does. Once released is
            // set, later "block" loads return at once until reset.
            changed.wait(guard, [this] { return released; });
        } else if (kind == "endless") {
            // Ends when the result is no longer active, so a service that failed to deactivate a
            // cancelled result would leave this thread running for good.
            for (int i = 0; result->isActive(); ++i) {
                result->addChild(itemNamed("endless-" + std::to_string(i)));
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        } else if (kind == "folder") {
            result->setItem(itemNamed("folder"));
            // Set before the tags are compared, so the "not modified" answer carries the tag too.
            // That answer leaves before the count and the children are set.
            result->setProperty("ChildrenTag", Value("tag-1"));
            auto tag = settings->find("ChildrenTag");
            if (tag != settings.end() && tag->second.stringValue() == "tag-1") {
                result->setProperty("ChildrenNotModified", Value(true));
                return;
            }
            const int count = itemId.getProperty("Count", Value::empty()).toInt();
            const int delay = itemId.getProperty("DelayMs", Value::empty()).toInt();
            // Announced ahead of the first child, so that the first partial result can already
            // hold the count.
            result->setExpectedChildrenCount(count);
            // The pause comes before the child, the first one included: Count 3 with DelayMs 300
            // adds children after about 300, 600 and 900 ms. A load cancelled during the pause
            // still calls addChild once more before the loop ends.
            for (int i = 0; i < count && result->isActive(); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(delay));
                result->addChild(itemNamed("child-" + std::to_string(i)));
            }
        }
    }

    void removeWatcher(ModificationWatcher* watcher) override
    {
        // Erasing and deleting happen under the mutex that notifyWatchers holds while it walks the
        // list, so a deleted watcher is not notified.
        std::lock_guard<std::mutex> guard(mutex);
        std::erase(watchers, watcher);
        ++removedWatchers;
        delete watcher;
        changed.notify_all();
    }
    bool hasAccess(const ItemId&, const String&) override { return true; }
    String getFilePath(const ItemId&) override { return String(); }
    void cancelLoad(const ItemId& itemId) override
    {
        std::lock_guard<std::mutex> guard(mutex);
        // Recorded before the possible throw, so a test can count cancels that failed as well.
        cancelled.push_back(script(itemId));
        changed.notify_all();
        if (cancelThrows)
            throw Poco::NotFoundException("Singleton has already been released!");
    }

    void notifyWatchers()
    {
        // Watchers are notified with the mutex held, so a notify that came back into this loader
        // on the same thread would deadlock.
        std::lock_guard<std::mutex> guard(mutex);
        for (ModificationWatcher* watcher : watchers)
            watcher->notify();
    }
    // Leaves watchers and removedWatchers as they are, since watchers go away through
    // removeWatcher. A test therefore compares removedWatchers with a value taken earlier, not
    // with zero.
    void reset()
    {
        std::lock_guard<std::mutex> guard(mutex);
        loads.clear();
        cancelled.clear();
        released = false;
        cancelThrows = false;
    }
    void release()
    {
        std::lock_guard<std::mutex> guard(mutex);
        released = true;
        changed.notify_all();
    }
    // Waits until the predicate holds, or answers false after the time limit. The predicate runs
    // with the mutex held: it may read the recorded fields directly, but must not call a member
    // that locks, because std::mutex is not recursive.
    template <class Predicate>
    bool waitFor(Predicate predicate)
    {
        std::unique_lock<std::mutex> guard(mutex);
        return changed.wait_for(guard, std::chrono::milliseconds(TestSupport::kEventWaitMilliseconds), predicate);
    }

    static std::string script(const ItemId& itemId)
    {
        return itemId.getProperty("Script", Value::empty()).stringValue().str();
    }

    // Guards the record below while loads run on other threads. Whoever changes something a test
    // waits for must also signal changed, or waitFor sleeps on until its limit.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> loads;
    std::vector<std::string> cancelled;
    std::vector<ModificationWatcher*> watchers;
    int removedWatchers = 0;
    bool released = false;
    // As the file-system loader once the share list is released at shut-down.
    std::atomic<bool> cancelThrows{false};
    std::string lastUserId;
    double lastClientVersion = 0;
    int lastMaxImageWidth = 0;
};

// Loaders live as long as the process, as in the server.
ScriptedLoader& scriptedLoader()
{
    // The initialiser of a local static runs once, so the loader is registered a single time
    // however many tests ask for it.
    static ScriptedLoader* loader = [] {
        auto* l = new ScriptedLoader;
        ItemLoader::registerLoader(l);
        return l;
    }();
    return *loader;
}

// Builds the serialised id that makes ScriptedLoader follow a script. The loader does not read
// Unique; it makes ids differ that would otherwise be equal, as for the 32 blocked loads.
std::string idText(const std::string& script, int count = 0, int delayMs = 0, const std::string& unique = "")
{
    ItemId id("ScriptedLoader", "server");
    id.setProperty("Script", Value(String(script)));
    id.setProperty("Count", Value(count));
    id.setProperty("DelayMs", Value(delayMs));
    id.setProperty("Unique", Value(String(unique)));
    return id.serialize().str();
}

// Expected and received bodies are compared as parsed values, so the order of keys and the spacing
// of the text do not matter.
Json::Value parse(const std::string& text)
{
    Json::Value value;
    Json::Reader().parse(text, value);
    return value;
}

// A received message with its parsed body; the message is kept because attachments and inReplyTo
// are not part of the JSON.
struct Result {
    KorvellinkTestClient::Message message;
    Json::Value body;
};

// Gives each test a new server, handler and port, while the scripted loader and the authentication
// manager are shared by the process and have to be put into a known state.
class ItemLoaderServiceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::filesystem::create_directories(TestSupport::processHome() + "/.local/share/MyrtaskServer");
        TestSupport::ensureRunLoop();
    }
    // The derived fixture inherits both suite functions, so the run loop is shut down after one
    // suite and ensured again for the next.
    static void TearDownTestSuite() { Foundation::RunLoop::shutdown(); }

    // Asked in SetUp and open, not in the constructor, where a derived override would not yet take
    // effect.
    virtual bool withGate() const { return true; }

    void SetUp() override
    {
        loader = &scriptedLoader();
        loader->reset();
        // A singleton, so accounts of an earlier test are cleared first. With one user and an
        // empty password, the empty LOGIN that open sends is accepted, and loads then run as
        // "the-user".
        Talveen::Model::AuthenticationManager::instance().clear();
        Talveen::Model::AuthenticationManager::instance().setMultiUserMode(false);
        Talveen::Model::AuthenticationManager::instance().setServerPassword("the-user", "");
        Korvellink::ServerInfo info;
        info.serverId = "server-id";
        korvel.reset(Korvellink::HTTPServerImpl::create(info, "/korvel-link"));
        if (withGate())
            Talveen::Network::KorvellinkSecurityHandler::install(*korvel);
        // The fixture does not delete the handler itself; the pointer is for use while korvel
        // exists.
        handler = new ItemLoaderKorvellinkHandler(*korvel);
        korvel->addDelegate(handler);

        // Port 0 lets the system pick a free port, which open reads back from the socket; test
        // programs running side by side do not collide.
        listening.bind(Poco::Net::SocketAddress("127.0.0.1", 0), true, false);
        listening.listen(16);
        // These threads serve connections, not loads: one test has 32 loads blocked at once, while
        // this pool stops at 8.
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
        // The order matters. Blocked loads are released first, as nothing else ends them; sessions
        // are disconnected before the server stops, so that connection threads can finish and be
        // joined. korvel goes after the server whose request handler factory it made.
        loader->release();
        korvel->disconnectAllSessions();
        http->stopAll(true);
        http.reset();
        pool->joinAll();
        korvel.reset();
        // The timings are static and would otherwise carry over from a test that changed them into
        // the next one.
        ItemLoaderKorvellinkHandler::setTimings({});
    }

    // Connects, says hello, logs in when the gate is there, and answers the session id.
    std::string open(KorvellinkTestClient& client)
    {
        // Taken before connecting, so that the wait below notices the session this call adds.
        const std::size_t before = korvel->getSessionIds().size();
        // Status 101 means the server agreed to switch protocols; without it nothing that follows
        // can work.
        EXPECT_EQ(client.connect(listening.address().port()).rfind("HTTP/1.1 101", 0), 0u);
        client.sendHeader();
        client.sendHello();
        KorvellinkTestClient::Message m;
        EXPECT_TRUE(client.receive(m));
        if (withGate()) {
            KorvellinkTestClient::Message login;
            login.id = "login";
            login.serviceUrn = "urn:korvel-link:com.ombrik.v2.authentication";
            login.bodyText = R"({"type":"LOGIN","userName":"","password":""})";
            client.send(login);
            EXPECT_TRUE(client.receive(m));
            EXPECT_EQ(parse(m.bodyText)["type"], "LOGIN_SUCCESS");
        }
        // The new session is the one id not seen before.
        EXPECT_TRUE(TestSupport::waitFor([&] { return korvel->getSessionIds().size() > before; }));
        for (const String& id : korvel->getSessionIds())
            if (!known.contains(id.str())) {
                // Remembering the ids lets a test open several clients and get the right session
                // for each: the second call skips the id handed out by the first.
                known.insert(id.str());
                return id.str();
            }
        return {};
    }

    static void send(KorvellinkTestClient& client, const std::string& id, const Json::Value& body)
    {
        KorvellinkTestClient::Message m;
        m.id = id;
        m.serviceUrn = kUrn;
        m.bodyText = Json::FastWriter().write(body);
        client.send(m);
    }

    // Optional members are left out of the body, not sent as empty or null values. An empty itemId
    // thus becomes a request for the top level.
    static Json::Value loadBody(const std::string& itemId, bool watch = false, const Json::Value& properties = {})
    {
        Json::Value body(Json::objectValue);
        body["type"] = "LOAD_ITEMS";
        if (!itemId.empty())
            body["itemId"] = itemId;
        if (watch)
            body["watchResult"] = true;
        if (!properties.isNull())
            body["properties"] = properties;
        return body;
    }

    // reference holds the id of the earlier load request; the cancel or withdrawal itself travels
    // under an id of its own.
    static Json::Value referenceBody(const std::string& type, const std::string& reference)
    {
        Json::Value body(Json::objectValue);
        body["type"] = type;
        body["reference"] = reference;
        return body;
    }

    // A message handed to the service directly, on this thread, as if from sessionId.
    void deliver(const std::string& sessionId, const std::string& id, const Json::Value& body)
    {
        // The handler has dealt with the message when this returns, so a test can check the effect
        // at once and fix the order of several messages. The session id may also be one that has
        // no connection.
        Korvellink::Message m(String(kUrn), body);
        m.id = id;
        handler->messageReceived(String(sessionId), m);
    }

    // Messages answering requestId up to and including its final result (or its error, when
    // errorEnds); messages of other requests are kept aside in others.
    std::vector<Result> resultsOf(KorvellinkTestClient& client, const std::string& requestId, bool errorEnds = false)
    {
        std::vector<Result> results;
        for (;;) {
            Result r;
            // Running out of time marks the test as failed and hands back what came so far, which
            // may be nothing.
            if (!client.receive(r.message, 60000)) {
                ADD_FAILURE() << "no final result for " << requestId;
                return results;
            }
            if (r.message.serviceUrn.rfind("urn:korvel-link-internal:", 0) == 0)
                continue;  // heartbeats of a long wait
            r.body = parse(r.message.bodyText);
            EXPECT_EQ(r.message.serviceUrn, kUrn);
            EXPECT_TRUE(r.message.id.empty());
            // Answers to requests that run side by side are mixed on one connection, so those for
            // another id are stored, not dropped; tests inspect them later for messages that
            // should not exist.
            if (r.message.inReplyTo != requestId) {
                others.push_back(r);
                continue;
            }
            // The copy has to be stored before the next line reads "final": looking up a missing
            // key in a non-const Json::Value inserts a null member, and an ERROR body would then
            // differ from the expected one.
            results.push_back(r);
            if (r.body["final"].asBool() || (errorEnds && r.body["type"] == "ERROR"))
                return results;
        }
    }

    // The body is const here, so a missing "children" reads as null, gives an empty list and adds
    // nothing to the body.
    static std::vector<std::string> childNames(const Json::Value& body)
    {
        std::vector<std::string> names;
        for (const Json::Value& child : body["children"])
            names.push_back(child["itemClass"].asString());
        return names;
    }

    ScriptedLoader* loader = nullptr;
    ItemLoaderKorvellinkHandler* handler = nullptr;
    std::unique_ptr<Korvellink::HTTPServerImpl> korvel;
    Poco::Net::ServerSocket listening;
    std::unique_ptr<Poco::ThreadPool> pool;
    std::unique_ptr<Talveen::Network::HTTPServer> http;
    // Session ids that open has already handed out in this test.
    std::set<std::string> known;
    // Messages resultsOf met while waiting for a different request.
    std::vector<Result> others;
};

TEST_F(ItemLoaderServiceTest, TopLevelComesInOneFinalResultWithAttachments)
{
    ItemLoaderKorvellinkHandler::setTimings({60000000, 60000000});
    KorvellinkTestClient client;
    open(client);
    Json::Value properties(Json::objectValue);
    properties["MaxImageWidth"] = 120;
    send(client, "top", loadBody("", false, properties));
    const std::vector<Result> results = resultsOf(client, "top");
    // Other loaders of this test program may answer first with results of their own.
    ASSERT_FALSE(results.empty());
    // Names and pictures are collected over all results, so empty answers from other loaders do no
    // harm, while an additional child would fail the exact comparison below.
    std::vector<std::string> names;
    std::size_t picture = 0;
    for (const Result& r : results) {
        EXPECT_EQ(r.body["type"], "LOAD_ITEMS_RESULT");
        EXPECT_FALSE(r.body.isMember("item"));
        for (const std::string& name : childNames(r.body))
            names.push_back(name);
        // Adds one for an attachment whose bytes are the loader's picture; the sum of 1 shows it
        // was sent exactly once.
        for (const auto& [name, bytes] : r.message.attachments)
            picture += bytes == "JPG";
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Share A", "Share B"}));
    EXPECT_EQ(picture, 1u);
    EXPECT_TRUE(results.back().body["final"].asBool());
    EXPECT_EQ(loader->lastUserId, "the-user");
    EXPECT_EQ(loader->lastClientVersion, 3.5);
    EXPECT_EQ(loader->lastMaxImageWidth, 120);
}

TEST_F(ItemLoaderServiceTest, SlowChildrenComeInPartialResultsAndTheCountIsRepeated)
{
    KorvellinkTestClient client;
    open(client);
    send(client, "slow", loadBody(idText("folder", 3, 300)));
    const std::vector<Result> results = resultsOf(client, "slow");
    // Three children 300 ms apart go out in one message each, and the end of the load adds a
    // fourth without children. This relies on the default timings not gathering children that far
    // apart into one message.
    ASSERT_EQ(results.size(), 4u);
    // The item and the properties are sent with the first result and not repeated, whereas the
    // count stands in all four.
    const std::vector<std::string> expected = {
        R"({"type":"LOAD_ITEMS_RESULT","expectedChildrenCount":3,"final":false,"properties":{"ChildrenTag":"tag-1"}})",
        R"({"type":"LOAD_ITEMS_RESULT","expectedChildrenCount":3,"final":false})",
        R"({"type":"LOAD_ITEMS_RESULT","expectedChildrenCount":3,"final":false})",
        R"({"type":"LOAD_ITEMS_RESULT","expectedChildrenCount":3,"final":true})",
    };
    for (std::size_t i = 0; i < results.size(); ++i) {
        SCOPED_TRACE(i);
        // A copy, because the members already checked are removed before the rest is compared as a
        // whole.
        Json::Value body = results[i].body;
        EXPECT_EQ(body.isMember("item"), i == 0);
        EXPECT_EQ(childNames(body), i < 3 ? std::vector<std::string>{"child-" + std::to_string(i)}
                                          : std::vector<std::string>{});
        body.removeMember("item");
        body.removeMember("children");
        EXPECT_EQ(body, parse(expected[i]));
    }
    EXPECT_EQ(results[0].body["item"]["itemClass"], "folder");

    // The tag the client holds: nothing has changed, so no children.
    Json::Value properties(Json::objectValue);
    properties["LoadChildren"] = true;
    properties["ChildrenTag"] = "tag-1";
    send(client, "same", loadBody(idText("folder", 3, 300), false, properties));
    const std::vector<Result> same = resultsOf(client, "same");
    ASSERT_EQ(same.size(), 1u);
    EXPECT_FALSE(same[0].body.isMember("children"));
    EXPECT_EQ(same[0].body["properties"], parse(R"({"ChildrenNotModified":true,"ChildrenTag":"tag-1"})"));
}

TEST_F(ItemLoaderServiceTest, ErrorsEndWithTheFinalResult)
{
    KorvellinkTestClient client;
    open(client);
    struct Case {
        std::string script;
        std::string message;
    };
    // An error the loader reports reaches the client in its own words. The text of an exception,
    // "broken share", does not: the client gets a general message instead.
    for (const Case& c : {Case{"error", "No access to this folder."}, Case{"throw", "File or folder not found."}}) {
        SCOPED_TRACE(c.script);
        send(client, c.script, loadBody(idText(c.script)));
        const std::vector<Result> results = resultsOf(client, c.script);
        ASSERT_EQ(results.size(), 2u);
        EXPECT_EQ(results[0].body, parse(R"({"type":"ERROR","message":")" + c.message + "\"}"));
        EXPECT_EQ(results[1].body, parse(R"({"type":"LOAD_ITEMS_RESULT","final":true})"));
    }
    // An id that no loader accepts.
    send(client, "nobody", loadBody(R"({"loaderId":"NoSuchLoader","serverId":"x","properties":{}})"));
    // An id nobody can load is no error for the client: it gets an empty final result and no ERROR
    // before it.
    const std::vector<Result> results = resultsOf(client, "nobody");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].body, parse(R"({"type":"LOAD_ITEMS_RESULT","final":true})"));
}

TEST_F(ItemLoaderServiceTest, CancelWhileRunningEndsWithAFinalResultAndBeforeTheStartWithNone)
{
    KorvellinkTestClient client;
    const std::string sessionId = open(client);
    send(client, "run", loadBody(idText("endless")));
    // The load must have started before it is cancelled; a request cancelled while still waiting
    // gets no final result, and the loop below would wait in vain.
    ASSERT_TRUE(loader->waitFor([&] { return std::count(loader->loads.begin(), loader->loads.end(), "endless") == 1; }));
    // Another session's cancel under the same id reaches nothing.
    deliver("another-session", "c0", referenceBody("CANCEL_ITEM_LOAD", "run"));
    send(client, "c1", referenceBody("CANCEL_ITEM_LOAD", "run"));
    const std::vector<Result> results = resultsOf(client, "run");
    EXPECT_TRUE(results.back().body["final"].asBool());
    // The exact list also shows that the cancel from the other session did not reach the loader.
    EXPECT_TRUE(loader->waitFor([&] { return loader->cancelled == std::vector<std::string>{"endless"}; }));

    // 32 loads fill the pool, so the next one waits and is cancelled before it starts.
    for (int i = 0; i < 32; ++i)
        deliver(sessionId, "block-" + std::to_string(i), loadBody(idText("block", 0, 0, std::to_string(i))));
    ASSERT_TRUE(loader->waitFor([&] { return std::count(loader->loads.begin(), loader->loads.end(), "block") == 32; }));
    deliver(sessionId, "waiting", loadBody(idText("folder", 1, 0)));
    // 32 blocked loads and the waiting one; the cancelled "run" no longer counts.
    EXPECT_EQ(handler->loadingSessionCount(), 33u);
    // Has to come before release, since a freed thread could otherwise pick up the waiting load
    // and start it.
    deliver(sessionId, "c2", referenceBody("CANCEL_ITEM_LOAD", "waiting"));
    loader->release();
    // The blocked loads end in any order.
    std::set<std::string> blocksEnded;
    KorvellinkTestClient::Message m;
    while (blocksEnded.size() < 32 && client.receive(m, 60000)) {
        const Json::Value body = parse(m.bodyText);
        EXPECT_NE(m.inReplyTo, "waiting");
        if (body["final"].asBool())
            blocksEnded.insert(m.inReplyTo);
    }
    EXPECT_EQ(blocksEnded.size(), 32u);
    EXPECT_TRUE(TestSupport::waitFor([&] { return handler->loadingSessionCount() == 0; }));
    send(client, "after", loadBody(idText("folder", 1, 0)));
    resultsOf(client, "after");
    for (const Result& r : others)
        EXPECT_NE(r.message.inReplyTo, "waiting");
    // "waiting" and "after" use the same script, so a count of 1 means that just "after" ran; had
    // the cancelled load started, there would be 2.
    EXPECT_EQ(std::count(loader->loads.begin(), loader->loads.end(), "folder"), 1);
}

// Cancels that fail, as they do once the server has released what the loader reaches: the
// cancelled request still ends, and a service destroyed with a load running ends it and joins
// its thread.
TEST_F(ItemLoaderServiceTest, CancelsThatThrowAreSwallowedAndTheServiceStillStops)
{
    KorvellinkTestClient client;
    const std::string sessionId = open(client);
    loader->cancelThrows = true;
    send(client, "run", loadBody(idText("endless", 0, 0, "cancelled")));
    ASSERT_TRUE(loader->waitFor([&] { return std::count(loader->loads.begin(), loader->loads.end(), "endless") == 1; }));
    send(client, "cancel", referenceBody("CANCEL_ITEM_LOAD", "run"));
    EXPECT_TRUE(resultsOf(client, "run").back().body["final"].asBool());

    // A second service of the same server, destroyed while its load runs.
    auto second = std::make_unique<ItemLoaderKorvellinkHandler>(*korvel);
    Korvellink::Message m(String(kUrn), loadBody(idText("endless", 0, 0, "running")));
    m.id = "running";
    // Called directly because this second handler was not added to the server as a delegate, so
    // the client's messages do not go to it.
    second->messageReceived(String(sessionId), m);
    // The first load's entry is still in the record, so the second start brings the count to 2.
    ASSERT_TRUE(loader->waitFor([&] { return std::count(loader->loads.begin(), loader->loads.end(), "endless") == 2; }));
    second.reset();
    // One cancel came from the client's request and one from destroying the second service; both
    // were passed to the loader although both threw.
    EXPECT_EQ(loader->cancelled, (std::vector<std::string>{"endless", "endless"}));
}

TEST_F(ItemLoaderServiceTest, RequestIdsBelongToTheirSession)
{
    KorvellinkTestClient a, b;
    const std::string sessionA = open(a);
    open(b);
    // Both clients use the same request id on purpose; the last argument keeps the item ids apart,
    // so the request id is what could be confused.
    send(a, "same", loadBody(idText("endless", 0, 0, "a")));
    send(b, "same", loadBody(idText("endless", 0, 0, "b")));
    ASSERT_TRUE(loader->waitFor([&] { return std::count(loader->loads.begin(), loader->loads.end(), "endless") == 2; }));
    send(a, "cancel", referenceBody("CANCEL_ITEM_LOAD", "same"));
    EXPECT_TRUE(resultsOf(a, "same").back().body["final"].asBool());
    // B's request still runs: it keeps sending children.
    KorvellinkTestClient::Message m;
    ASSERT_TRUE(b.receive(m, 60000));
    EXPECT_EQ(m.inReplyTo, "same");
    // A repeated id of the same session cancels the earlier request, which still ends.
    send(b, "same", loadBody(idText("folder", 1, 0)));
    // Two requests now share one id on this session. resultsOf stops at a final result, so the
    // first call takes the end of the cancelled load and the second that of its replacement.
    std::vector<Result> first = resultsOf(b, "same");
    EXPECT_TRUE(first.back().body["final"].asBool());
    std::vector<Result> second = resultsOf(b, "same");
    EXPECT_TRUE(second.back().body["final"].asBool());
    EXPECT_TRUE(TestSupport::waitFor([&] { return handler->loadingSessionCount() == 0; }));
    (void)sessionA;
}

TEST_F(ItemLoaderServiceTest, AWatchedLoadTellsOnceUntilWithdrawn)
{
    KorvellinkTestClient client;
    const std::string sessionId = open(client);
    send(client, "watched", loadBody(idText("folder", 1, 0), true));
    resultsOf(client, "watched");
    ASSERT_EQ(loader->watchers.size(), 1u);
    loader->notifyWatchers();
    // The second notification must not produce another message. A surplus one would be met by a
    // later resultsOf and end up in others, which has to be empty at the end.
    loader->notifyWatchers();
    KorvellinkTestClient::Message m;
    ASSERT_TRUE(client.receive(m, 60000));
    EXPECT_EQ(parse(m.bodyText), parse(R"({"type":"INVALIDATE_RESULT"})"));
    EXPECT_EQ(m.inReplyTo, "watched");

    // A second watched load: withdrawn by another session it stays, by its own it goes.
    send(client, "again", loadBody(idText("folder", 1, 0), true));
    resultsOf(client, "again");
    // Counted relative to this point, as earlier tests may have removed watchers from the same
    // loader.
    const int removedBefore = loader->removedWatchers;
    deliver("another-session", "w0", referenceBody("INVALIDATE_MODIFICATION_WATCHER", "again"));
    EXPECT_EQ(loader->removedWatchers, removedBefore);
    deliver(sessionId, "w1", referenceBody("INVALIDATE_MODIFICATION_WATCHER", "again"));
    EXPECT_EQ(loader->removedWatchers, removedBefore + 1);
    loader->notifyWatchers();  // only the spent first watcher is left
    // Bodies that are not JSON, or lack a type, are ignored.
    Korvellink::Message broken;
    // Cut off in the middle of the JSON, so it cannot be parsed. The complete load further down
    // shows that the service still works afterwards.
    broken.serviceUrn = String(kUrn);
    broken.bodyText = "{\"type\":";
    handler->messageReceived(String(sessionId), broken);
    deliver(sessionId, "untyped", Json::Value(Json::objectValue));
    send(client, "last", loadBody(idText("folder", 1, 0)));
    resultsOf(client, "last");
    // Answers to the ignored messages would have been collected while waiting for "last".
    EXPECT_TRUE(others.empty());
    // The closed session withdraws the watcher that is left.
    client.socket.close();
    // The first watcher has been notified but not withdrawn, so it is still listed until the
    // handler learns that the session is gone.
    EXPECT_TRUE(loader->waitFor([&] { return loader->watchers.empty(); }));
}

class ItemLoaderServiceWithoutGateTest : public ItemLoaderServiceTest {
protected:
    bool withGate() const override { return false; }
};

TEST_F(ItemLoaderServiceWithoutGateTest, LoadsOfASessionWithoutLoginAreRefused)
{
    KorvellinkTestClient client;
    open(client);
    send(client, "top", loadBody(""));
    // A refused load ends with the ERROR and no final result follows, so waiting for one would run
    // into the time limit; hence errorEnds.
    const std::vector<Result> results = resultsOf(client, "top", true);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].body, parse(R"({"type":"ERROR","message":"Not authenticated"})"));
}

} // namespace
