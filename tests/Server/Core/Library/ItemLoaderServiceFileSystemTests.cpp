// The item-loader session service over the real file-system loader and generated videos.

#include "FileSystemLoaderFixture.h"

#include "tests/Server/Core/Korvellink/KorvellinkTestClient.h"
#include "tests/support/RunLoopForTests.h"
#include "tests/support/WaitFor.h"

#include "Server/Core/Korvellink/HTTPServerImpl.h"
#include "Server/Core/KorvellinkSecurity/KorvellinkSecurityHandler.h"
#include "Server/Core/Library/ItemLoaderKorvellinkHandler.h"
#include "Server/Core/Network/AuthenticationManager.h"
#include "Server/Core/Network/HTTPServer.h"
#include "Server/Core/Network/TCPServer.h"
#include "Server/Foundation/RunLoop.h"

#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/ThreadPool.h>

#include <json/json.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <thread>

using namespace Ombrik;
using LoaderTest::SharesFixture;

namespace {

// Every load request carries this service name, and the receiving loops skip messages that carry
// another one.
const std::string kUrn = "urn:korvel-link:com.ombrik.v2.item-loader";

// The file-system loader with media information that takes its time, as an analysis does;
// it answers a record of its own, since the media-information service is not there.
class PacedLoader : public Talveen::Model::FileSystemLoader
{
public:
    // The loader's methods run on the server's threads while the test thread sets and reads these
    // values, hence the atomics. One loader serves all tests of the process, so SetUp puts the
    // first three back to zero; removedWatchers keeps growing and is compared with a value read
    // beforehand.
    std::atomic<int> delayMs{0};
    std::atomic<int> analyses{0};
    std::atomic<int> fetches{0};
    std::atomic<int> removedWatchers{0};

    void removeWatcher(ModificationWatcher* watcher) override
    {
        // The count rises only after the base class has finished the removal, so a test that sees
        // the new count knows the watcher is gone.
        FileSystemLoader::removeWatcher(watcher);
        ++removedWatchers;
    }

protected:
    Foundation::AutoPtr<Talveen::Model::MediaInfo> fetchMediaInfo(const Foundation::FileInfo&, bool analyse) override
    {
        // Both counts are taken before the pause, so a fetch is in the figures by the time its
        // record comes back. fetches takes in calls of either kind, analyses only those with
        // analyse set.
        ++fetches;
        if (analyse)
            ++analyses;
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs.load()));
        // One property is enough here: the tests ask only whether a child has media information,
        // not what it says.
        Foundation::AutoPtr<Talveen::Model::MediaInfo> info(new Talveen::Model::MediaInfo);
        info->setProperty("Duration", Talveen::Model::Value(1.0));
        return info;
    }
    // Its records come as objects, never from the store's texts.
    bool fetchMediaInfoText(const Foundation::FileInfo&, Talveen::Model::MediaInfoText&) override { return false; }
};

PacedLoader& pacedLoader()
{
    // The local static makes and registers the loader on the first call and hands out the same
    // object afterwards. It is never deleted, because the registry holds the plain pointer.
    static PacedLoader* loader = [] {
        auto* l = new PacedLoader;
        Talveen::Model::ItemLoader::registerLoader(l);
        return l;
    }();
    return *loader;
}

Json::Value parse(const std::string& text)
{
    Json::Value value;
    Json::Reader().parse(text, value);
    return value;
}

class ItemLoaderServiceOverFilesTest : public SharesFixture {
protected:
    // Runs once per suite. ItemLoaderPoolTest inherits it together with TearDownTestSuite, so that
    // suite asks for the run loop again after this one has shut it down.
    static void SetUpTestSuite()
    {
        std::filesystem::create_directories(TestSupport::processHome() + "/.local/share/MyrtaskServer");
        TestSupport::ensureRunLoop();
    }
    static void TearDownTestSuite() { Foundation::RunLoop::shutdown(); }

    void SetUp() override
    {
        SharesFixture::SetUp();
        loader = &pacedLoader();
        loader->delayMs = 0;
        loader->analyses = 0;
        loader->fetches = 0;
        // The authentication manager is shared by the whole process, so what an earlier test left
        // is cleared first. The login message sent below has to fit the credentials set here.
        Talveen::Model::AuthenticationManager::instance().clear();
        Talveen::Model::AuthenticationManager::instance().setMultiUserMode(false);
        Talveen::Model::AuthenticationManager::instance().setServerPassword("the-user", "");
        Korvellink::ServerInfo info;
        // The security handler and the item-loader handler are installed before the factory is
        // made and the server starts, so the first client to connect already finds both services.
        korvel.reset(Korvellink::HTTPServerImpl::create(info, "/korvel-link"));
        Talveen::Network::KorvellinkSecurityHandler::install(*korvel);
        handler = Talveen::Model::ItemLoaderKorvellinkHandler::install(*korvel);
        // Port 0 lets the system pick a free port, so test runs side by side do not collide. The
        // client reads the chosen number back from the socket.
        listening.bind(Poco::Net::SocketAddress("127.0.0.1", 0), true, false);
        listening.listen(16);
        pool = std::make_unique<Poco::ThreadPool>(1, 8, 60);
        Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
        Poco::SharedPtr<Talveen::Network::HTTPRequestHandlerFactory> factory(korvel->createRequestHandlerFactory());
        http = std::make_unique<Talveen::Network::HTTPServer>(factory, *pool, listening, params,
                                                             Foundation::Callback<void>());
        http->start();

        // Short videos made now, in a share with a sub-folder.
        const std::string videos = folder("Videos");
        folder("Videos/Sub");
        // Even numbers become .mp4 and odd ones .mkv, which gives clip-0, clip-2, clip-4 and
        // clip-1, clip-3. Each clip has ten frames, one second at rate 10. The machine needs
        // ffmpeg with libx264; if the command fails, the assertion ends SetUp and the test body
        // does not run.
        for (int i = 0; i < 5; ++i) {
            const std::string file = videos + "/clip-" + std::to_string(i) + (i % 2 ? ".mkv" : ".mp4");
            const std::string command = "ffmpeg -v error -y -f lavfi -i testsrc=duration=1:size=160x120:rate=10"
                                        " -c:v libx264 -pix_fmt yuv420p '" + file + "'";
            ASSERT_EQ(std::system(command.c_str()), 0) << command;
        }
        addShare("share-1", "Holiday Videos", videos);
        client = std::make_unique<KorvellinkTestClient>();
        // A backward search from position 0 can match only at the start, so the result 0 means
        // that the reply begins with the status for switching protocols.
        ASSERT_EQ(client->connect(listening.address().port()).rfind("HTTP/1.1 101", 0), 0u);
        client->sendHeader();
        client->sendHello();
        KorvellinkTestClient::Message m;
        // The answer to the hello has to be taken off the connection here, or the next receive
        // would return it in place of the login result.
        ASSERT_TRUE(client->receive(m));
        KorvellinkTestClient::Message login;
        login.id = "login";
        login.serviceUrn = "urn:korvel-link:com.ombrik.v2.authentication";
        login.bodyText = R"({"type":"LOGIN","userName":"","password":""})";
        client->send(login);
        ASSERT_TRUE(client->receive(m));
        ASSERT_EQ(parse(m.bodyText)["type"], "LOGIN_SUCCESS");
    }

    void TearDown() override
    {
        // The client goes first, then the sessions, then the server and its threads. korvel is
        // destroyed after them because the server works with a factory made from it; from then on
        // handler dangles.
        client.reset();
        korvel->disconnectAllSessions();
        http->stopAll(true);
        http.reset();
        pool->joinAll();
        korvel.reset();
        // The timings are static, so values set by one test would otherwise carry over into the
        // next.
        Talveen::Model::ItemLoaderKorvellinkHandler::setTimings({});
        SharesFixture::TearDown();
    }

    // Only sends; the answers are read elsewhere, so several loads can be under way at once. An
    // empty itemId leaves the field out, which asks for the top level. With watch set, a later
    // INVALIDATE_RESULT comes as a reply to the same id.
    void load(const std::string& id, const std::string& itemId, const Json::Value& properties, bool watch = false)
    {
        Json::Value body(Json::objectValue);
        body["type"] = "LOAD_ITEMS";
        if (!itemId.empty())
            body["itemId"] = itemId;
        body["properties"] = properties;
        if (watch)
            body["watchResult"] = true;
        KorvellinkTestClient::Message m;
        m.id = id;
        m.serviceUrn = kUrn;
        m.bodyText = Json::FastWriter().write(body);
        client->send(m);
    }

    // The bodies answering id, up to its final result.
    std::vector<Json::Value> results(const std::string& id)
    {
        std::vector<Json::Value> bodies;
        KorvellinkTestClient::Message m;
        // The minute applies to each message, not to the whole load. On a timeout the bodies so
        // far are returned without a final one, which the callers notice by their counts or
        // contents. Skipped messages are lost, so overlapping loads cannot be read by calling this
        // once for each id.
        while (client->receive(m, 60000)) {
            if (m.serviceUrn != kUrn || m.inReplyTo != id)
                continue;
            bodies.push_back(parse(m.bodyText));
            // Reading through a non-const reference adds a null "final" where the field is
            // missing. The tests read the bodies through const references, which add nothing, so
            // their isMember check still tells what was sent.
            if (bodies.back()["final"].asBool())
                break;
        }
        return bodies;
    }

    // The next message of the service within ms, if any.
    bool nextOfService(KorvellinkTestClient::Message& m, int ms)
    {
        // The time is a limit for the whole call. Messages of other services are dropped and use
        // up part of it, they do not start it anew.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            const int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
            // Less than a millisecond may be left after the loop's check, which the cast turns
            // into 0; the wait is then 1 ms.
            if (!client->receive(m, std::max(left, 1)))
                return false;
            if (m.serviceUrn == kUrn)
                return true;
        }
        return false;
    }

    static std::string name(const Json::Value& item)
    {
        // A name that is not a plain string is given as its JSON text, so a failed comparison
        // shows what came instead.
        const Json::Value& value = item["properties"]["Name"];
        return value.isString() ? value.asString() : value.toStyledString();
    }

    static Json::Value childrenOf(bool policyAnalyses)
    {
        // Policy 1 makes the loader fetch media information with analyse set; with policy 0 it
        // still fetches, but without analysing.
        Json::Value properties(Json::objectValue);
        properties["LoadChildren"] = true;
        properties["ChildrenDetailsLoadPolicy"] = policyAnalyses ? 1 : 0;
        return properties;
    }

    PacedLoader* loader = nullptr;
    std::unique_ptr<Korvellink::HTTPServerImpl> korvel;
    // Owned by korvel.
    Talveen::Model::ItemLoaderKorvellinkHandler* handler = nullptr;
    Poco::Net::ServerSocket listening;
    std::unique_ptr<Poco::ThreadPool> pool;
    std::unique_ptr<Talveen::Network::HTTPServer> http;
    std::unique_ptr<KorvellinkTestClient> client;
};

TEST_F(ItemLoaderServiceOverFilesTest, TopLevelShowsTheShareAndTheFolderItsVideos)
{
    Json::Value properties(Json::objectValue);
    properties["LoadChildren"] = true;
    load("top", "", properties);
    std::string shareId;
    // The share's id is taken from the answer, as a client would do it, and all results are
    // searched because the children may be spread over several.
    for (const Json::Value& body : results("top"))
        for (const Json::Value& child : body["children"])
            if (name(child) == "Holiday Videos")
                shareId = child["itemId"].asString();
    ASSERT_FALSE(shareId.empty());

    load("folder", shareId, childrenOf(false));
    const std::vector<Json::Value> bodies = results("folder");
    // With no delay set the whole listing fits into one result.
    ASSERT_EQ(bodies.size(), 1u);
    const Json::Value& body = bodies[0];
    EXPECT_EQ(name(body["item"]), "Holiday Videos");
    // Five clips and the folder Sub.
    EXPECT_EQ(body["expectedChildrenCount"], 6);
    std::vector<std::string> names;
    for (const Json::Value& child : body["children"])
        names.push_back(name(child));
    // The order of the children is not under test. After sorting by bytes, the capital S comes
    // before the small c.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Sub", "clip-0.mp4", "clip-1.mkv", "clip-2.mp4", "clip-3.mkv",
                                               "clip-4.mp4"}));
    EXPECT_TRUE(body["properties"]["ChildrenTag"].isString());
}

TEST_F(ItemLoaderServiceOverFilesTest, SlowChildrenArriveInPartialResultsAndLateOnesSkipTheirDetails)
{
    // Each child takes 400 ms; loads skip slow work after 1.5 s instead of 3 s.
    Talveen::Model::ItemLoaderKorvellinkHandler::setTimings({200000, 1500000});
    loader->delayMs = 400;
    const std::string shareId = Talveen::Model::FileSystemLoader::makeItemId("share-1", "").serialize().str();
    for (bool analyse : {true, false}) {
        SCOPED_TRACE(analyse ? "policy 1" : "policy 0");
        // Both passes use the same loader, so the counts of the first would otherwise add to those
        // of the second.
        loader->analyses = 0;
        loader->fetches = 0;
        const std::string id = analyse ? "analysed" : "quick";
        load(id, shareId, childrenOf(analyse));
        const std::vector<Json::Value> bodies = results(id);
        ASSERT_GT(bodies.size(), 2u);
        std::vector<bool> withInfo;
        std::set<std::string> names;
        std::size_t childCount = 0;
        int tags = 0;
        for (std::size_t i = 0; i < bodies.size(); ++i) {
            // The comparison adds 1 for each result that has the tag, and the sum must be 1 in the
            // end: the tag comes once, not with every part.
            tags += bodies[i]["properties"]["ChildrenTag"].isString();
            for (const Json::Value& child : bodies[i]["children"]) {
                names.insert(name(child));
                ++childCount;
            }
            EXPECT_EQ(bodies[i].isMember("item"), i == 0);
            EXPECT_EQ(bodies[i]["expectedChildrenCount"], 6);
            EXPECT_EQ(bodies[i]["final"].asBool(), i + 1 == bodies.size());
            // Kept in order of arrival, since the policy 0 checks below depend on it. The folder
            // is left out, as it has no media information of its own.
            for (const Json::Value& child : bodies[i]["children"])
                if (child["itemClass"] == "FileSystemLoader:VideoFile")
                    withInfo.push_back(!child["mediaInfo"].isNull());
        }
        // Each result carries only the children added since the previous one.
        EXPECT_EQ(childCount, 6u);
        EXPECT_EQ(names.size(), 6u);
        EXPECT_EQ(tags, 1);
        ASSERT_EQ(withInfo.size(), 5u);
        // Policy 1 keeps fetching after the limit, so all five videos are analysed although that
        // takes about 2 s.
        if (analyse) {
            EXPECT_EQ(std::count(withInfo.begin(), withInfo.end(), true), 5);
            EXPECT_EQ(loader->analyses, 5);
        } else {
            // Children built after the limit have no media information, and none is fetched.
            const auto firstWithout = std::find(withInfo.begin(), withInfo.end(), false);
            // Fetched one after another, the videos start at about 0, 400, 800, 1200 and 1600 ms.
            // The last start lies beyond 1500 ms, so at least one video goes without.
            EXPECT_NE(firstWithout, withInfo.end());
            EXPECT_EQ(std::count(firstWithout, withInfo.end(), true), 0);
            EXPECT_EQ(loader->fetches, std::count(withInfo.begin(), withInfo.end(), true));
            EXPECT_EQ(loader->analyses, 0);
        }
    }
}

TEST_F(ItemLoaderServiceOverFilesTest, AWatchedFolderTellsOnceAfterAChangeAndNotAfterWithdrawal)
{
    const std::string shareId = Talveen::Model::FileSystemLoader::makeItemId("share-1", "").serialize().str();
    load("watched", shareId, childrenOf(false), true);
    // Reads the listing to its end, so that the next message of the service can only be the notice
    // about the change.
    results("watched");
    write("Videos/new.mp4");
    KorvellinkTestClient::Message m;
    ASSERT_TRUE(nextOfService(m, 60000));
    // The whole body is compared, so an additional field would fail as well.
    EXPECT_EQ(parse(m.bodyText), parse(R"({"type":"INVALIDATE_RESULT"})"));
    EXPECT_EQ(m.inReplyTo, "watched");
    write("Videos/newer.mp4");
    // Three polls later there is still nothing more.
    EXPECT_FALSE(nextOfService(m, 3000));

    load("withdrawn", shareId, childrenOf(false), true);
    results("withdrawn");
    KorvellinkTestClient::Message withdraw;
    withdraw.id = "w";
    withdraw.serviceUrn = kUrn;
    withdraw.bodyText = R"({"type":"INVALIDATE_MODIFICATION_WATCHER","reference":"withdrawn"})";
    // Read before the withdrawal is sent; read afterwards, it might already include the removal,
    // and the wait would never end in success.
    const int removedBefore = loader->removedWatchers;
    client->send(withdraw);
    // The file may be written only once the watcher is gone, or a notice could still go out
    // legitimately.
    ASSERT_TRUE(TestSupport::waitFor([&] { return loader->removedWatchers > removedBefore; }));
    write("Videos/newest.mp4");
    EXPECT_FALSE(nextOfService(m, 3000));
}

// Ids whose paths fail on the file system get the loader's text within the wait, and no
// message of the service names the share's folder.
TEST_F(ItemLoaderServiceOverFilesTest, PathErrorsAreAnsweredWithoutTheSharesFolder)
{
    const std::string videos = base + "/Videos";
    // The link points to its own name, so resolving any path through it goes round until the
    // system gives up.
    ASSERT_EQ(::symlink("loop", (videos + "/loop").c_str()), 0);
    write("Videos/removed.mp4");
    std::string deep;
    // Each round adds 201 characters, so 21 rounds give 4221, beyond the 4096 that Linux allows
    // for a path. The single names stay at 200, so it is the whole path that is too long and not
    // one name.
    while (deep.size() < 4096)
        deep += std::string(200, 'd') + "/";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"long-name", std::string(252, 'n') + ".mkv"},
        {"long-path", deep + "film.mkv"},
        {"loop", "loop/film.mkv"},
        {"removed", "removed.mp4"},
    };
    std::remove((videos + "/removed.mp4").c_str());
    for (const auto& [id, relative] : cases) {
        SCOPED_TRACE(id);
        load(id, Talveen::Model::FileSystemLoader::makeItemId("share-1", relative).serialize().str(), childrenOf(false));
        std::vector<std::string> texts;
        std::string error;
        KorvellinkTestClient::Message m;
        // Does not use results, because the raw texts are needed to search them for the folder. If
        // no final result comes in time, error stays empty and the check below fails.
        while (client->receive(m, TestSupport::kEventWaitMilliseconds)) {
            if (m.serviceUrn != kUrn || m.inReplyTo != id)
                continue;
            texts.push_back(m.bodyText);
            const Json::Value body = parse(m.bodyText);
            if (body["type"] == "ERROR")
                error = body["message"].asString();
            if (body["final"].asBool())
                break;
        }
        EXPECT_EQ(error, "File or folder not found.");
        for (const std::string& text : texts)
            EXPECT_EQ(text.find(base), std::string::npos) << text;
    }
}

// After a burst of loads the "Item Loader" pool ends the threads it made once they have been
// idle for its idle time, although no further work comes to it.
class ItemLoaderPoolTest : public ItemLoaderServiceOverFilesTest {
protected:
    void SetUp() override
    {
        // Set before the base class builds the handler and the server, so both start out with
        // these values. The housekeeping interval is a tenth of a second, which lets idle threads
        // be noticed within the test's wait.
        Talveen::Model::ItemLoaderKorvellinkHandler::setTimings({200000, 3000000, 1});
        Talveen::Network::TCPServer::setHousekeepingInterval(Poco::Timespan(0, 100000));
        ItemLoaderServiceOverFilesTest::SetUp();
    }
    void TearDown() override
    {
        ItemLoaderServiceOverFilesTest::TearDown();
        // The base class resets the loader's timings but not this interval, so it is put back
        // here, to 10 seconds, once the server is down.
        Talveen::Network::TCPServer::setHousekeepingInterval(Poco::Timespan(10, 0));
    }
};

TEST_F(ItemLoaderPoolTest, IdleThreadsEndAfterABurstWithoutFurtherWork)
{
    // Slow fetches keep the twelve loads overlapping, so the pool has to grow instead of serving
    // them one by one.
    loader->delayMs = 200;
    const std::string shareId = Talveen::Model::FileSystemLoader::makeItemId("share-1", "").serialize().str();
    const int before = handler->poolThreadCount();
    constexpr int kLoads = 12;
    for (int i = 0; i < kLoads; ++i)
        load("burst-" + std::to_string(i), shareId, childrenOf(false));
    ASSERT_TRUE(TestSupport::waitFor([&] { return handler->poolThreadCount() >= 6; }))
        << handler->poolThreadCount() << " threads";
    int finals = 0;
    KorvellinkTestClient::Message m;
    // The answers of the twelve loads arrive mixed, so final results are counted whatever their
    // id.
    while (finals < kLoads && client->receive(m, TestSupport::kEventWaitMilliseconds))
        finals += m.serviceUrn == kUrn && parse(m.bodyText)["final"].asBool();
    ASSERT_EQ(finals, kLoads);
    // Nothing is sent from here on, so the threads have to end without new work to prompt them.
    EXPECT_TRUE(TestSupport::waitFor([&] { return handler->poolThreadCount() <= before; }))
        << handler->poolThreadCount() << " threads, " << before << " before";
}

} // namespace
