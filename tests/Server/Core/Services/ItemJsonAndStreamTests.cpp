// The item services of the JSON endpoint (the item loader, the download queue, the item map)
// and "/itemDirectStream", through the real endpoint and handlers with curl, over the shared
// folders of the file-system loader.
#include "ConversionTestSupport.h"
#include "HttpTestClient.h"
#include "ServicesTestSupport.h"

#include "Server/Core/Conversion/ConversionHistory.h"
#include "Server/Core/Conversion/ConversionItem.h"
#include "Server/Core/Conversion/ConversionService.h"
#include "Server/Core/Conversion/ConversionState.h"
#include "Server/Core/Library/CheckedItemFile.h"
#include "Server/Core/Library/FileSystemLoader.h"
#include "Server/Core/Model/FileResourceHash.h"
#include "Server/Core/Model/FileSystemShare.h"
#include "Server/Core/Model/ItemId.h"
#include "Server/Core/Network/AuthenticationManager.h"
#include "Server/Core/Network/CompoundFactory.h"
#include "Server/Core/Network/JsonRequestHandlerFactory.h"
#include "Server/Core/Network/ShareManager.h"
#include "Server/Core/Services/DownloadQueue.h"
#include "Server/Core/Services/DownloadQueueRequestHandler.h"
#include "Server/Core/Services/ItemCleanupManager.h"
#include "Server/Core/Services/ItemDownloadRequestHandler.h"
#include "Server/Core/Services/ItemDownloadRequestHandlerFactory.h"
#include "Server/Core/Services/ItemLoaderJsonHandler.h"
#include "Server/Core/Services/ItemMap.h"
#include "Server/Core/Services/ItemRequestHandler.h"
#include "Server/Core/Settings/InfoUtil.h"
#include "Server/Core/Settings/PathManager.h"
#include "Server/Core/State/ManagerState.h"
#include "Server/Foundation/CompactJsonWriter.h"
#include "tests/support/ProcessHome.h"
#include "tests/support/RunLoopForTests.h"
#include "tests/support/SqliteCli.h"
#include "tests/support/WaitFor.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <Poco/File.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/FileStream.h>
#include <Poco/TemporaryFile.h>
#include <Poco/Thread.h>
#include <Poco/URI.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace Ombrik::Talveen::Testing;
using Ombrik::Foundation::AutoPtr;
using Ombrik::Foundation::String;
using Ombrik::Talveen::Model::AuthenticationManager;
using Ombrik::Talveen::Model::ConversionService;
using Ombrik::Talveen::Model::ItemCleanupManager;
using Ombrik::Talveen::Model::ItemId;
using Ombrik::Talveen::Model::ItemLoader;
using Ombrik::Talveen::Model::ShareManager;
using Ombrik::Talveen::Network::DownloadQueue;
using Ombrik::Talveen::Network::ItemMap;
using Ombrik::Talveen::Network::ItemRequestHandler;
namespace Net = Ombrik::Talveen::Network;
namespace NetTesting = Ombrik::Talveen::Network::Testing;

// One answer as curl saw it.
struct Fetched
{
    // A status of 0 means that no HTTP answer arrived; fetch then puts curl's own output into
    // statusLine.
    int status = 0;
    std::string statusLine;
    std::map<std::string, std::string> headers;
    std::string body;

    std::string header(const std::string& name) const
    {
        // An absent header reads as an empty string, so comparing with "" also checks that a
        // header was not sent.
        const auto found = headers.find(name);
        return found == headers.end() ? std::string() : found->second;
    }
};

std::string compact(const Json::Value& value)
{
    return Ombrik::Foundation::CompactJsonWriter::write(value).str();
}

Json::Value parse(const std::string& text)
{
    Json::Value value;
    Json::Reader reader;
    // A reply that cannot be parsed marks the test as failed but does not stop it; the caller goes
    // on with the value as the reader left it. The message is cut to 500 characters because
    // replies can be long.
    if (!reader.parse(text, value, false))
        ADD_FAILURE() << "not JSON: " << text.substr(0, 500);
    return value;
}

// A loader of three children that come slowly, each telling whether the result asked for a
// partial answer when it was added.
class SlowLoader : public ItemLoader
{
public:
    static constexpr const char* kLoaderId = "slowTest";

    static AutoPtr<Ombrik::Talveen::Model::Item> makeItem(const ItemId& id, const char* itemClass)
    {
        // The children carry the id of their parent, which is enough here because the test tells
        // them apart by their order.
        AutoPtr<Ombrik::Talveen::Model::Item> item(new Ombrik::Talveen::Model::Item);
        item->setItemId(id);
        item->setItemClass(String(itemClass));
        return item;
    }

    bool canLoad(const ItemId& itemId) override { return itemId.getLoaderId() == kLoaderId; }
    void load(const ItemId& itemId, const LoadSettings&, LoadResult* result, ModificationWatcher*) override
    {
        // Nothing at the top level.
        if (itemId.isEmpty())
            return;
        result->setItem(makeItem(itemId, "folder"));
        for (int child = 0; child < 3; ++child)
        {
            // The pause comes before each child is added, so the three are added about 0.6, 1.2
            // and 1.8 seconds after the start.
            Poco::Thread::sleep(600);
            AutoPtr<Ombrik::Talveen::Model::Item> item = makeItem(itemId, "video");
            // The answer of the result is stored in the child at this moment, so the reply later
            // shows when the request for a partial result began.
            item->setProperty("Partial", Ombrik::Talveen::Model::Value(result->shouldSendPartialResult()));
            result->addChild(item);
        }
    }
    // Removing a watcher deletes it, so this loader treats the pointer as its own.
    void removeWatcher(ModificationWatcher* watcher) override { delete watcher; }
    bool hasAccess(const ItemId&, const String&) override { return true; }
    String getFilePath(const ItemId&) override { return String(); }
    void cancelLoad(const ItemId&) override {}
};

// Fixture that serves the JSON endpoint, direct streams and downloads from one set of factories on
// two servers, one with TLS and one plain. Requests pass through real accounts, shares and
// conversions. Those singletons live as long as the program, so SetUp and TearDown put the shares
// back and every test gets its own client id.
class ItemServicesTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        ASSERT_FALSE(Ombrik::TestSupport::processHome().empty());
        Ombrik::TestSupport::ensureRunLoop();
        // The static variable registers the loader once even if the suite is set up again, for
        // example with repeated runs. The loader is not deleted here, as it stays registered until
        // the program ends.
        static SlowLoader* const slow = [] {
            auto* loader = new SlowLoader;
            ItemLoader::registerLoader(loader);
            return loader;
        }();
        (void)slow;
        AuthenticationManager& accounts = AuthenticationManager::instance();
        accounts.clear();
        accounts.setMultiUserMode(true);
        // mallory is left out on purpose: the tests use that name for a login that fails. bob can
        // log in but does not see the private share by default.
        accounts.addEntry(String("u-alice"), String("alice"), String());
        accounts.addEntry(String("u-bob"), String("bob"), String());
        ServiceConversions::instance();
        // The cleanup manager's database opens once for the program.
        ItemCleanupManager::instance();
    }

    void SetUp() override
    {
        // A skip here leaves both servers unset, and TearDown still runs, so it has to cope with
        // that state.
        if (!ServiceConversions::instance().usable())
            GTEST_SKIP() << "ffmpeg is not installed";
        if (!certificate().made)
            GTEST_SKIP() << "the openssl command could not make a test certificate";
        ItemRequestHandler::setRefusalPauseForTesting(100);
        Net::ItemDownloadRequestHandler::Timing timing;
        // Fields not named here keep the defaults of Timing, so keep-waiting lines come at their
        // normal interval.
        timing.pollPauseMilliseconds = 20;
        timing.disconnectWaitMilliseconds = 20;
        timing.duplicatePauseMilliseconds = 10;
        Net::ItemDownloadRequestHandler::setTimingForTesting(timing);
        shareFolders({"u-alice"});
        // Kept as a member so that the three handler groups below can be installed on it; the list
        // then shares it with both servers.
        json = new Net::JsonRequestHandlerFactory;
        ItemLoader::JsonHandler::install(*json);
        Net::ItemMapRequestHandler::registerJsonHandler(*json);
        Net::DownloadQueueRequestHandler::registerJsonHandler(*json);
        Net::CompoundFactory::FactoryList factories;
        factories.append(Net::CompoundFactory::FactoryPtr(json));
        factories.append(Net::CompoundFactory::FactoryPtr(new Net::ItemRequestHandlerFactory));
        factories.append(Net::CompoundFactory::FactoryPtr(new Net::ItemDownloadRequestHandlerFactory));
        // Both servers use the same factories, so an id mapped through the JSON call on the TLS
        // server can be streamed from the plain one.
        tls = std::make_unique<NetTesting::TestServer>(new Net::CompoundFactory(factories, nullptr),
                                                       certificate().serverContext(), 8);
        plain = std::make_unique<NetTesting::TestServer>(new Net::CompoundFactory(factories, nullptr), nullptr, 8);
        client = "client" + std::to_string(++clientNumber);
    }

    void TearDown() override
    {
        // The servers go before the conversions and shares that their handlers use are changed.
        tls.reset();
        plain.reset();
        ServiceConversions::stopAll();
        // Undoes what a test did to the shares, such as clearing them or giving the private one to
        // bob. The check is needed because TearDown also runs after a skipped SetUp, when the
        // folders may not be usable.
        if (ServiceConversions::instance().usable())
            shareFolders({"u-alice"});
    }

    static NetTesting::TestCertificate& certificate()
    {
        // A local static is made on first use and then kept, so openssl runs once for the program
        // and not when tests are merely listed.
        static NetTesting::TestCertificate made;
        return made;
    }

    static const ConversionShares& folders() { return ServiceConversions::instance().folders(); }
    static std::string privateFolder() { return folders().base + "/private"; }

    // "Movies", the converted files and "Private", which only the given users see.
    static void shareFolders(const std::set<std::string>& privateUsers)
    {
        // Clearing first makes this callable in the middle of a test to change who sees the
        // private share. The files stay on disk, because only the shares are replaced.
        ShareManager::instance().clear();
        addFolderShare("Movies", folders().movies);
        addFolderShare(ConversionService::getConvertedFilesShareName().str(), folders().converted);
        Poco::File(privateFolder()).createDirectories();
        Ombrik::Foundation::Set<String> users;
        // These are account ids such as "u-alice", not the login names that requests carry.
        for (const std::string& user : privateUsers)
            users.insert(String(user));
        ShareManager::instance().addShare(AutoPtr<Ombrik::Talveen::Model::Share>(new Ombrik::Talveen::Model::FileSystemShare(
            String("Private"), String("Private"), String(privateFolder()),
            Ombrik::Foundation::Bookmark::fromPath(String(privateFolder() + "/"), String(privateFolder())), users, true)));
    }

    static ItemId inShare(const std::string& share, const std::string& name)
    {
        // Builds the id from its two parts without asking for a file, so tests can also name files
        // that are missing or lie outside the share.
        return Ombrik::Talveen::Model::FileSystemLoader::makeItemId(String(share), String(name));
    }

    // A file of patterned bytes in the folder; its path.
    static std::string file(const std::string& folder, const std::string& name, std::size_t size, unsigned seed = 1)
    {
        const std::string path = folder + "/" + name;
        writeFile(path, patternBytes(size, seed));
        return path;
    }

    // The reply document of the method; user "" calls without credentials.
    Json::Value callText(const std::string& method, const std::string& params, const std::string& user = "alice",
                         const std::string& clientId = "")
    {
        // The request body goes through a file because some tests send more than 1 MiB, too much
        // for one command line argument. The temporary file lasts until the function returns,
        // which is after curl has read it.
        Poco::TemporaryFile body;
        {
            // The inner block closes the stream, so that all bytes are in the file before curl
            // opens it.
            Poco::FileOutputStream stream(body.path());
            // The parameters are pasted in as raw JSON text. This lets tests send documents of the
            // wrong kind, such as an object where an array is expected.
            stream << R"({"method": ")" << method << R"(", "params": )" << params << R"(, "clientInfo": {"clientId": ")"
                   << (clientId.empty() ? client : clientId) << R"(", "userName": ")" << user
                   << R"(", "password": "any", "deviceName": "phone", "version": 201.01, "verification": ")"
                   << Ombrik::Talveen::Core::InfoUtil::instance().verificationToken().str() << "\"}}";
        }
        return parse(NetTesting::runCurl("--insecure --max-time 30 --data-binary @'" + body.path() + "' '" +
                                         tls->url("127.0.0.1", "/json-1.0") + "'"));
    }
    Json::Value call(const std::string& method, const Json::Value& params, const std::string& user = "alice",
                     const std::string& clientId = "")
    {
        return callText(method, compact(params), user, clientId);
    }

    static Json::Value idParam(const char* name, const ItemId& id)
    {
        Json::Value params(Json::objectValue);
        params[name] = id.serialize().str();
        return params;
    }

    std::string mapItem(const ItemId& id, const std::string& user = "alice")
    {
        // A refused call has a null result, which turns into an empty string here and not into an
        // exception.
        return call("mapItem", idParam("itemId", id), user)["result"].asString();
    }

    // curl of the path on the TLS or the plain server; headers apart from the body.
    Fetched fetch(const std::string& path, bool secure, const std::string& arguments = "")
    {
        Fetched fetched;
        // Both files are removed when the function returns, so headers and body are loaded into
        // memory first.
        Poco::TemporaryFile headers, body;
        const std::string shown = NetTesting::runCurl("-s --insecure --max-time 60 -D '" + headers.path() + "' -o '" + body.path() + "' " + arguments +
                            " '" + (secure ? tls : plain)->url("127.0.0.1", path) + "'");
        fetched.body = readFile(body.path());
        std::istringstream lines(readFile(headers.path()));
        for (std::string line; std::getline(lines, line);)
        {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (line.rfind("HTTP/", 0) == 0)
            {
                fetched.statusLine = line;
                fetched.status = std::atoi(line.substr(9, 3).c_str());
                // Each new status line starts the header map afresh, so the values belong to the
                // last answer curl received.
                fetched.headers.clear();
                continue;
            }
            const std::size_t colon = line.find(':');
            if (colon == std::string::npos)
                continue;
            std::string name = line.substr(0, colon);
            for (char& c : name)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            fetched.headers[name] = line.substr(colon + 2);
        }
        // Without any status line the test would only show a 0; curl's output in its place tells
        // why the request failed.
        if (fetched.status == 0)
            fetched.statusLine = "curl: " + shown;
        return fetched;
    }

    Fetched stream(const std::string& mappedId, const std::string& arguments = "", bool secure = false)
    {
        // Goes to the plain server unless told otherwise, since mapped ids are meant to work
        // without TLS.
        return fetch("/itemDirectStream?mappedId=" + mappedId, secure, arguments);
    }

    static std::string credentialsQuery(const ItemId& id, const std::string& user)
    {
        return "/itemDirectStream?itemId=" + urlEncoded(id.serialize().str()) +
               "&userName=" + user + "&password=any";
    }

    static std::string urlEncoded(const std::string& text)
    {
        std::string encoded;
        // The second argument names characters to escape in addition to those that are not legal
        // in a URL. A "&" or "=" inside an id would otherwise end the parameter early.
        Poco::URI::encode(text, "&=+?#/%", encoded);
        return encoded;
    }

    std::string downloadUrl(const std::string& user = "alice") const
    {
        return "/itemDownload?clientId=" + client + "&userName=" + user + "&password=any&clientVersion=201.01";
    }

    static std::string cleanupDatabase()
    {
        return Ombrik::Talveen::PathManager::instance()
            .getFilePath(Ombrik::Talveen::PathManager::eDataFolder, "Data/ItemCleanupManager.db", false)
            .str();
    }

    // A conversion history row that names the file in the converted-files share a conversion
    // result; its id.
    static ItemId convertedFile(const std::string& name, std::size_t size)
    {
        // The file must exist on disk, because these tests download, stream and delete it. The
        // movie named below as its source needs only an id.
        file(folders().converted, name, size, 9);
        const ItemId target = ConversionShares::target(name);
        ConversionService::ConversionRequest request;
        request.itemId = ConversionShares::movie("original of " + name);
        Ombrik::Talveen::Model::ConversionHistory::instance().storeItem(target, request, String("hash"));
        return target;
    }

    // The published mappings.
    static std::size_t mappingCount()
    {
        Ombrik::Talveen::Model::ManagerState& state = Ombrik::Talveen::Model::ManagerState::instance();
        // The servers' threads update this state, so it is read under its mutex.
        Poco::Mutex::ScopedLock lock(state.mutex);
        // Before anything has been published the default entry is used, and the count is 0.
        return state.items.get(String("ItemMappings"), Ombrik::Talveen::Model::ManagerState::ValueEntry())
            .value["mappings"]
            .size();
    }

    static inline int clientNumber = 0;
    std::string client;
    Poco::SharedPtr<Net::JsonRequestHandlerFactory> json;
    std::unique_ptr<NetTesting::TestServer> tls;
    std::unique_ptr<NetTesting::TestServer> plain;
};

// The item loader's methods

TEST_F(ItemServicesTest, TopLevelItemsAndLoadsAnswerWhatTheLoaderShows)
{
    Json::Value reply = callText("listTopLevelItems", "null");
    ASSERT_EQ(0, reply["errorCode"].asInt()) << compact(reply);
    ASSERT_TRUE(reply["result"].isArray()) << compact(reply);
    std::set<std::string> names;
    for (const Json::Value& item : reply["result"])
        names.insert(item["properties"]["Name"].asString());
    EXPECT_TRUE(names.count("Movies") && names.count("Private")) << compact(reply["result"]);
    // The code -666 stands for a failed login. Other refusals, such as "Not authorized." in the
    // table below, come with code 0 and a message.
    EXPECT_EQ(-666, callText("listTopLevelItems", "null", "mallory")["errorCode"].asInt());

    // A folder with its children and a video whose media information carries its preview
    // frame inline.
    if (Poco::File(folders().movies + "/clip.mp4").exists())
        Poco::File(folders().movies + "/clip.mp4").remove(false);
    // An old copy is removed first, so the test starts from a known clip whichever test ran
    // before.
    Poco::File(folders().base + "/clip.mp4").copyTo(folders().movies + "/clip.mp4");
    Json::Value params(Json::arrayValue);
    params[0]["itemId"] = inShare("Movies", "").serialize().str();
    params[0]["properties"]["LoadChildren"] = true;
    params[0]["properties"]["ChildrenDetailsLoadPolicy"] = 1;
    // The stored preview as it is.
    params[0]["properties"]["MaxImageWidth"] = 0;
    params[1]["itemId"] = inShare("Movies", "clip.mp4").serialize().str();
    // One call asks for two things: the share's folder with its children, and one file without.
    // The results come back in the order of the request, so index 0 is the folder and index 1 the
    // clip.
    reply = call("loadItems", params);
    ASSERT_EQ(0, reply["errorCode"].asInt()) << compact(reply);
    const Json::Value& results = reply["result"];
    ASSERT_EQ(2u, results.size()) << compact(reply);
    EXPECT_TRUE(results[0]["children"].isArray());
    EXPECT_TRUE(results[0].isMember("properties"));
    EXPECT_FALSE(results[1].isMember("children")) << "no children asked for";
    const std::string text = compact(results);
    // The reply is searched as text because the preview may sit deep inside the media information.
    // The compact writer puts no spaces around the colon, and the pattern depends on that.
    EXPECT_NE(std::string::npos, text.find(R"("__type__":"buffer")")) << "the preview frame";
    EXPECT_EQ(std::string::npos, text.find(R"("reference":)")) << "buffers go inline";

    struct Case
    {
        const char* name;
        std::string params;
        std::string user;
        int code;
        // A null pointer means that no message is expected.
        const char* error;
    };
    Json::Value privateThenMovie(Json::arrayValue);
    privateThenMovie[0]["itemId"] = inShare("Movies", "").serialize().str();
    privateThenMovie[1]["itemId"] = inShare("Private", "").serialize().str();
    Json::Value unknown(Json::arrayValue);
    unknown[0]["itemId"] = ItemId(String("noSuchLoader")).serialize().str();
    // Codes and messages vary from row to row, but the result is null in each: one refused or
    // missing item leaves the whole call without a result, even when the first item could be
    // loaded.
    const std::vector<Case> cases = {
        {"an object", "{}", "alice", 0, "Expected array in request"},
        {"an empty array", "[]", "alice", 0, nullptr},
        {"a second item that is refused", compact(privateThenMovie), "bob", 0, "Not authorized."},
        {"a file that is not there", "[" + compact(idParam("itemId", inShare("Movies", "gone.mp4"))) + "]", "alice", 0,
         "File or folder not found."},
        {"an id that no loader takes, without login", compact(unknown), "mallory", 0, nullptr},
        {"two items without login", compact(privateThenMovie), "mallory", -666, "Authentication error."},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const Json::Value answer = callText("loadItems", c.params, c.user);
        EXPECT_EQ(c.code, answer["errorCode"].asInt()) << compact(answer);
        EXPECT_EQ(c.error ? c.error : "", answer.get("errorMessage", "").asString()) << compact(answer);
        EXPECT_TRUE(answer["result"].isNull()) << compact(answer);
    }
    EXPECT_TRUE(call("cancelItemLoad", idParam("itemId", inShare("Movies", "clip.mp4")))["result"].isNull());
    // Cancelling gives a null result even for text that is no id and a login that fails.
    EXPECT_TRUE(callText("cancelItemLoad", R"({"itemId": "not an id"})", "mallory")["result"].isNull());

    // This works only while no registered loader shows anything else at the top level; that is why
    // SlowLoader returns nothing for an empty id.
    ShareManager::instance().clear();
    reply = callText("listTopLevelItems", "null");
    EXPECT_EQ(0, reply["errorCode"].asInt());
    EXPECT_TRUE(reply["result"].isNull()) << "no shares: null, not an empty array";
}

TEST_F(ItemServicesTest, WithoutLoginOnlyTheOneItemThatTheClientDownloadedLoads)
{
    const std::string path = file(privateFolder(), "mine.mp4", 3000);
    const ItemId id = inShare("Private", "mine.mp4");
    Json::Value one(Json::arrayValue);
    one.append(idParam("itemId", id));
    // Comes before the download to show that the later success depends on it, and not on the file
    // or the share.
    EXPECT_EQ(-666, call("loadItems", one, "mallory")["errorCode"].asInt());

    // alice downloads it through the queue that the JSON method filled.
    Json::Value queued(Json::objectValue);
    queued["queuedItemIds"].append(id.serialize().str());
    ASSERT_EQ(0, call("updateDownloadQueue", queued, "alice")["errorCode"].asInt());
    // The download uses the same client id as the JSON calls, and that id is what the loads
    // without a login are later matched by.
    const Fetched downloaded = fetch(downloadUrl(), false);
    ASSERT_EQ(200, downloaded.status);
    // The download appends the first 128 bytes again, so only the first 3000 are compared with the
    // file.
    EXPECT_EQ(readFile(path), downloaded.body.substr(0, 3000));

    // Without login, by the same client id: it loads, although the caller's account would not
    // see the share.
    const Json::Value loaded = call("loadItems", one, "mallory");
    ASSERT_EQ(0, loaded["errorCode"].asInt()) << compact(loaded);
    ASSERT_EQ(1u, loaded["result"].size());
    EXPECT_EQ("mine.mp4", loaded["result"][0]["item"]["properties"]["Name"].asString()) << compact(loaded);
    EXPECT_EQ(-666, call("loadItems", one, "mallory", "another client")["errorCode"].asInt());
    // The same item twice is already too much: without a login, a request must hold exactly one
    // item.
    Json::Value two = one;
    two.append(idParam("itemId", id));
    EXPECT_EQ(-666, call("loadItems", two, "mallory")["errorCode"].asInt());
    // bob's own account may not see it.
    EXPECT_EQ("Not authorized.", call("loadItems", one, "bob")["errorMessage"].asString());
}

TEST_F(ItemServicesTest, AfterASecondTheLoadIsAskedToSkipSlowWork)
{
    Json::Value params(Json::arrayValue);
    params[0]["itemId"] = ItemId(String(SlowLoader::kLoaderId)).serialize().str();
    const Json::Value reply = call("loadItems", params);
    ASSERT_EQ(0, reply["errorCode"].asInt()) << compact(reply);
    const Json::Value& children = reply["result"][0]["children"];
    ASSERT_EQ(3u, children.size()) << compact(reply);
    // Added after 0.6, 1.2 and 1.8 s.
    EXPECT_FALSE(children[0]["properties"]["Partial"].asBool());
    EXPECT_TRUE(children[1]["properties"]["Partial"].asBool());
    EXPECT_TRUE(children[2]["properties"]["Partial"].asBool());
}

// Direct streams

TEST_F(ItemServicesTest, AMappedIdStreamsOverPlainHttpWithTheRightsOfItsAccount)
{
    const std::string path = file(privateFolder(), "film.mp4", 5000);
    const ItemId id = inShare("Private", "film.mp4");
    const std::string mapped = mapItem(id);
    // The form of a random UUID of version 4: the third group starts with 4 and the fourth with 8,
    // 9, a or b.
    EXPECT_TRUE(std::regex_match(mapped, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << mapped;
    EXPECT_NE(mapped, mapItem(id)) << "every mapping is new";
    EXPECT_EQ(-666, call("mapItem", idParam("itemId", id), "mallory")["errorCode"].asInt());

    // Published local-only, inactive until first used.
    const auto record = [&] {
        Ombrik::Talveen::Model::ManagerState& state = Ombrik::Talveen::Model::ManagerState::instance();
        Poco::Mutex::ScopedLock lock(state.mutex);
        const auto entry = state.items.get(String("ItemMappings"), Ombrik::Talveen::Model::ManagerState::ValueEntry());
        EXPECT_TRUE(entry.localOnly);
        for (const Json::Value& mapping : entry.value["mappings"])
            if (mapping["mappingId"].asString() == mapped)
                return mapping;
        return Json::Value();
    };
    EXPECT_EQ(path, record()["path"].asString());
    EXPECT_EQ("alice", record()["userName"].asString());
    EXPECT_EQ("phone", record()["deviceName"].asString());
    // Mapping alone does not make the record active; the first stream does, as the check after it
    // shows.
    EXPECT_FALSE(record()["active"].asBool());

    Fetched fetched = stream(mapped);
    ASSERT_EQ(200, fetched.status) << fetched.statusLine;
    EXPECT_EQ(readFile(path), fetched.body);
    // A direct stream is the file alone. Unlike a download it has no repeated start, so the length
    // is exactly 5000.
    EXPECT_EQ("5000", fetched.header("content-length"));
    EXPECT_EQ("", fetched.header("transfer-encoding"));
    // Without an If-Range header the answer carries this fixed tag, even for a complete file.
    EXPECT_EQ("eTagFileBeingConverted", fetched.header("etag"));
    EXPECT_TRUE(record()["active"].asBool());

    // Credentials and an item id: over TLS only.
    EXPECT_EQ(400, fetch(credentialsQuery(id, "alice"), false).status);
    fetched = fetch(credentialsQuery(id, "alice"), true);
    EXPECT_EQ(200, fetched.status);
    EXPECT_EQ(readFile(path), fetched.body);
    // bob's login is valid but the private share is not his, while mallory fails at the login;
    // both get 401. A missing file in a share that alice may see is 404 instead.
    EXPECT_EQ(401, fetch(credentialsQuery(id, "bob"), true).status);
    EXPECT_EQ("HTTP/1.1 401 Authentication Failed", fetch(credentialsQuery(id, "mallory"), true).statusLine);
    EXPECT_EQ(404, fetch(credentialsQuery(inShare("Private", "missing.mp4"), "alice"), true).status);

    // alice loses the share: her mapped id with it.
    shareFolders({"u-bob"});
    EXPECT_EQ("HTTP/1.1 401 Authentication Failed", stream(mapped).statusLine);
    shareFolders({"u-alice"});
    EXPECT_EQ(200, stream(mapped).status);

    EXPECT_EQ(0, callText("unmapItem", R"({"mappedId": ")" + mapped + "\"}")["errorCode"].asInt());
    EXPECT_EQ(400, stream(mapped).status);
    EXPECT_TRUE(record().isNull()) << "the record goes with the mapping";
}

TEST_F(ItemServicesTest, RangesAndEntityTagsOfADirectStream)
{
    const std::string path = file(folders().movies, "ranges.mp4", 1000);
    const std::string whole = readFile(path);
    const std::string mapped = mapItem(inShare("Movies", "ranges.mp4"));
    // The table is made for 1000 bytes in total. Here that is the file alone, whereas the download
    // tests reach it with 872 bytes and a duplicate of 128.
    for (const RangeCase& c : rangeCasesOfAThousandBytes())
    {
        SCOPED_TRACE(c.arguments);
        const Fetched fetched = stream(mapped, c.arguments);
        ASSERT_EQ(c.status, fetched.status);
        if (c.status == 416)
        {
            EXPECT_EQ("bytes */1000", fetched.header("content-range"));
            EXPECT_EQ("eTagFileBeingConverted", fetched.header("etag"));
            continue;
        }
        EXPECT_EQ("bytes " + std::to_string(c.first) + "-" + std::to_string(c.last) + "/1000", fetched.header("content-range"));
        // Both ends count, so a first of 0 and a last of 9 would mean 10 bytes.
        EXPECT_EQ(whole.substr(c.first, c.last - c.first + 1), fetched.body);
    }

    // If-Range: the fixed tag and a date keep the range, a stale resource tag gets the whole
    // file, the current one keeps it.
    const std::string current = "eTag" + Ombrik::Talveen::Model::fileResourceHash(String(path)).str();
    const std::vector<std::pair<std::string, int>> tags = {
        {"eTagFileBeingConverted", 206}, {"Wed, 21 Oct 2015 07:28:00 GMT", 206}, {"eTagstale", 200}, {current, 206}};
    for (const auto& [tag, status] : tags)
    {
        SCOPED_TRACE(tag);
        // A range of 100 to 199 is 100 bytes when it is honoured with 206; otherwise the answer is
        // 200 with all 1000.
        const Fetched fetched = stream(mapped, "-r 100-199 -H 'If-Range: " + tag + "'");
        EXPECT_EQ(status, fetched.status);
        EXPECT_EQ(status == 206 ? whole.substr(100, 100) : whole, fetched.body);
    }
    // The file's own tag is returned when the client sends it, not the fixed one seen elsewhere in
    // these tests.
    EXPECT_EQ(current, stream(mapped, "-H 'If-Range: " + current + "'").header("etag"));
}

TEST_F(ItemServicesTest, AnItemWaitingForItsConversionIsRefusedWith700)
{
    ServiceConversions& conversions = ServiceConversions::instance();
    // Conversions are held before ordering, so the item stays in the conversion queue while the
    // stream asks for it.
    conversions.hold();
    const ItemId queued = conversions.order();
    const Fetched fetched = stream(mapItem(queued));
    EXPECT_EQ("HTTP/1.1 700 File is still in conversion queue", fetched.statusLine);
}

// Two direct streams of a converted file: the end of one reports the one stream client done,
// and a finished download asks for the file to go, but the other stream still has it open.
TEST_F(ItemServicesTest, AConvertedFileIsNotDeletedUnderARunningStream)
{
    if (!Ombrik::TestSupport::haveSqliteCli())
        GTEST_SKIP() << "the sqlite3 command is not installed";
    // Larger than what the sockets' buffers take in, so that the slow stream's copy lasts.
    const std::size_t size = 64 * 1024 * 1024;
    const ItemId id = convertedFile("streamed.mp4", size);
    const std::string path = Ombrik::Talveen::Model::pathForItemId(id).str();
    const std::string bytes = readFile(path);

    // A client downloads it and will report the download finished.
    Json::Value queued(Json::objectValue);
    queued["queuedItemIds"].append(id.serialize().str());
    ASSERT_EQ(0, call("updateDownloadQueue", queued)["errorCode"].asInt());
    // The download has to be made before finishDownload is called, since finishing is recorded
    // only for a client that downloaded the item.
    ASSERT_EQ(200, fetch(downloadUrl(), false).status);

    const std::string mapped = mapItem(id);
    // The slow stream reads its first bytes and then nothing until the clean-up has run: the
    // server's copy waits on the full socket, however long the fast stream takes.
    const Poco::URI uri(plain->url("127.0.0.1", "/itemDirectStream?mappedId=" + mapped));
    Poco::Net::HTTPClientSession slow(uri.getHost(), uri.getPort());
    // Longer than the pause in which this side reads nothing, so the client session does not give
    // up on the stalled connection by itself.
    slow.setTimeout(Poco::Timespan(120, 0));
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, uri.getPathAndQuery(), Poco::Net::HTTPMessage::HTTP_1_1);
    slow.sendRequest(request);
    Poco::Net::HTTPResponse slowResponse;
    std::istream& slowBody = slow.receiveResponse(slowResponse);
    EXPECT_EQ(200, static_cast<int>(slowResponse.getStatus()));
    std::string slowBytes(4096, '\0');
    // Reading a first block proves that the stream is running and that the server holds the file
    // open, as the next check confirms.
    ASSERT_TRUE(slowBody.read(slowBytes.data(), static_cast<std::streamsize>(slowBytes.size())));
    ASSERT_TRUE(ItemCleanupManager::isBeingRead(String(path)));
    // Compared with == inside EXPECT_TRUE, so a failure does not print 64 MiB of text.
    EXPECT_TRUE(bytes == stream(mapped).body) << "the fast stream";
    Json::Value finished(Json::objectValue);
    finished["itemId"] = id.serialize().str();
    ASSERT_EQ(0, call("finishDownload", finished)["errorCode"].asInt());
    // At this point the fast stream and the download are both done, so the open slow stream is
    // what keeps the file from being deleted.
    ItemCleanupManager::instance().performCleanup();
    EXPECT_TRUE(Poco::File(path).exists()) << "deleted under the slow stream";
    // Continues after the 4096 bytes already taken, so the joined text must equal the complete
    // file.
    slowBytes.append(std::istreambuf_iterator<char>(slowBody), std::istreambuf_iterator<char>());
    EXPECT_TRUE(bytes == slowBytes) << "the slow stream got " << slowBytes.size() << " bytes";
    // The client can have the last byte a moment before the server lets go of the file. Without
    // this wait the clean-up below might still find it in use.
    ASSERT_TRUE(Ombrik::TestSupport::waitFor([&] { return !ItemCleanupManager::isBeingRead(String(path)); }));

    // Both streams counted as the one client "ItemRequestHandler", done; the download done.
    EXPECT_EQ("1", Ombrik::TestSupport::sqliteCli(
                       cleanupDatabase(), "select count(*) from record where client_id='ItemRequestHandler' and record_type=1 and item_id='" +
                                              id.serialize().str() + "'"));
    EXPECT_EQ("1", Ombrik::TestSupport::sqliteCli(cleanupDatabase(), "select count(*) from record where client_id='" + client +
                                                                         "' and record_type=1 and item_id='" +
                                                                         id.serialize().str() + "'"));
    ItemCleanupManager::instance().performCleanup();
    EXPECT_FALSE(Poco::File(path).exists()) << "every client is done and a download asked for it to go";
}

// The download-queue methods

TEST_F(ItemServicesTest, TheQueueMethodFeedsAWaitingDownload)
{
    const std::string path = file(folders().movies, "queued.mp4", 4000);
    const ItemId id = inShare("Movies", "queued.mp4");
    Net::ItemDownloadRequestHandler::Timing timing;
    timing.pollPauseMilliseconds = 50;
    timing.disconnectWaitMilliseconds = 50;
    timing.duplicatePauseMilliseconds = 10;
    Net::ItemDownloadRequestHandler::setTimingForTesting(timing);
    Json::Value queued(Json::objectValue);
    queued["queuedItemIds"] = Json::Value(Json::arrayValue);
    // Sends an empty array to give the client a known, empty queue before the download asks for
    // it.
    ASSERT_EQ(0, call("updateDownloadQueue", queued)["errorCode"].asInt());
    auto download = std::async(std::launch::async, [&] { return fetch(downloadUrl(), false); });
    // With polls 50 ms apart, this gives the download time to find the queue empty a few times, so
    // the item added next reaches a request that is already waiting.
    Poco::Thread::sleep(200);
    queued["queuedItemIds"].append(id.serialize().str());
    // Without login: the queue is the client id's.
    ASSERT_EQ(0, call("updateDownloadQueue", queued, "mallory")["errorCode"].asInt());
    const Fetched fetched = download.get();
    EXPECT_EQ(200, fetched.status);
    EXPECT_EQ(id.serialize().str(), fetched.header("x-bht-itemid"));
    EXPECT_EQ(readFile(path), fetched.body.substr(0, 4000));

    // Another client's queue is its own.
    ASSERT_EQ(0, call("updateDownloadQueue", queued, "alice", "other client")["errorCode"].asInt());
    EXPECT_EQ(1u, DownloadQueue::instance().queue(String("other client")).size());
    // The sent item has left this client's queue, while the other client, whose queue was filled
    // by its own call, still has one.
    EXPECT_TRUE(DownloadQueue::instance().queue(String(client)).isEmpty());
}

TEST_F(ItemServicesTest, FileSizesAreActualOrEstimatedAndOnlyInsideShares)
{
    file(folders().movies, "sized.mp4", 1234);
    const std::string sized = inShare("Movies", "sized.mp4").serialize().str();
    ItemId outside = inShare("Movies", "../../outside.mp4");
    file(folders().base, "outside.mp4", 999);
    ServiceConversions& conversions = ServiceConversions::instance();
    // Both items are ordered while conversions are held, and then one is released. That gives one
    // running and one waiting item at the same time.
    conversions.hold();
    const ItemId running = conversions.order();
    const ItemId queued = conversions.order();
    conversions.release(running);
    const std::string runningPath = Ombrik::Talveen::Model::pathForItemId(running).str();
    ConversionService::instance().resumeConversion();
    // Waits until some progress is made, since the estimate divides by it, and then pauses so that
    // progress and bytes written hold still while the sizes are compared.
    ASSERT_TRUE(Ombrik::TestSupport::waitFor([&] { return ConversionService::instance().getState().progress > 0.06f; }));
    ConversionService::instance().pauseConversion();
    const ConversionService::ConversionState state = ConversionService::instance().getState();
    ASSERT_EQ(running, state.currentItem.targetItemId);
    // Stays -1 when the state gives no estimate for the waiting item. The checks below then expect
    // no size for it.
    std::int64_t queuedEstimate = -1;
    for (const ConversionService::ConversionItem& item : state.queue)
        if (item.targetItemId == queued)
            queuedEstimate = item.estimatedTargetFileSize;

    Json::Value params(Json::objectValue);
    for (const std::string& text : {sized, running.serialize().str(), queued.serialize().str(), outside.serialize().str(),
                                    inShare("Movies", "gone.mp4").serialize().str(), std::string("not an id")})
        params["itemIds"].append(text);
    // Called without credentials: asking for sizes needs no login.
    const Json::Value reply = call("getFileSizes", params, "");
    ASSERT_EQ(0, reply["errorCode"].asInt()) << compact(reply);
    const Json::Value& sizes = reply["result"];
    EXPECT_EQ(1234, sizes[sized]["fileSizeActual"].asInt64()) << compact(sizes);
    // The estimate scales what is written up to the full length: 600,000 bytes at a progress of
    // 0.1 would give 6,000,000. A tolerance of 5 percent allows for small differences between the
    // two readings.
    const double expected = static_cast<double>(state.bytesWritten) / state.progress;
    EXPECT_NEAR(expected, sizes[running.serialize().str()]["fileSizeEstimated"].asDouble(), expected * 0.05) << compact(sizes);
    if (queuedEstimate >= 0)
    {
        EXPECT_EQ(queuedEstimate, sizes[queued.serialize().str()]["fileSizeEstimated"].asInt64()) << compact(sizes);
    }
    // Three sizes are expected: the plain file, the running item and the waiting item. Without an
    // estimate for the last one there are two, and the other three ids are simply missing from the
    // reply.
    EXPECT_EQ(queuedEstimate >= 0 ? 3u : 2u, sizes.size()) << "nothing for the file outside the share, the missing file and the text\n"
                                                         << compact(sizes);
    EXPECT_TRUE(callText("getFileSizes", R"({"itemIds": ["not an id"]})", "")["result"].isNull());
}

TEST_F(ItemServicesTest, FinishingADownloadWritesTheDoneRowOfTheClientThatMadeIt)
{
    if (!Ombrik::TestSupport::haveSqliteCli())
        GTEST_SKIP() << "the sqlite3 command is not installed";
    const ItemId id = convertedFile("finished.mp4", 2000);
    Json::Value finished(Json::objectValue);
    finished["itemId"] = id.serialize().str();
    finished["cancelled"] = true;
    // Each row prints as its type and whether its time is set: "0:1" is an access with a time,
    // "1:1" a done row with one.
    const std::string rows = "select record_type || ':' || (timestamp > 0) from record where item_id='" + id.serialize().str() +
                             "' and client_id='" + client + "' order by record_type";
    // Not downloaded by this client: nothing is written.
    ASSERT_EQ(0, call("finishDownload", finished, "")["errorCode"].asInt());
    EXPECT_EQ("", Ombrik::TestSupport::sqliteCli(cleanupDatabase(), rows));

    Json::Value queued(Json::objectValue);
    queued["queuedItemIds"].append(id.serialize().str());
    ASSERT_EQ(0, call("updateDownloadQueue", queued)["errorCode"].asInt());
    ASSERT_EQ(200, fetch(downloadUrl(), false).status);
    EXPECT_EQ("0:1", Ombrik::TestSupport::sqliteCli(cleanupDatabase(), rows)) << "the access";
    // Cancelled: done, due after the grace time; finished: done and the clean-up starts.
    ASSERT_EQ(0, call("finishDownload", finished, "")["errorCode"].asInt());
    // The done row is added beside the access row and does not replace it. Being cancelled, the
    // file must still be there on the next line.
    EXPECT_EQ("0:1\n1:1", Ombrik::TestSupport::sqliteCli(cleanupDatabase(), rows));
    EXPECT_TRUE(Poco::File(Ombrik::Talveen::Model::pathForItemId(id).str()).exists());
    finished["cancelled"] = false;
    ASSERT_EQ(0, call("finishDownload", finished, "")["errorCode"].asInt());
    // The clean-up runs after the call has returned, so the test waits for the file to go instead
    // of checking once.
    EXPECT_TRUE(Ombrik::TestSupport::waitFor([&] { return !Poco::File(Ombrik::Talveen::Model::pathForItemId(id).str()).exists(); }))
        << "the clean-up deletes the finished file";
}

// Hostile input: each call is answered with an error or 400 and changes nothing.

TEST_F(ItemServicesTest, HostileInputIsRefusedAndChangesNothing)
{
    file(folders().movies, "kept.mp4", 100);
    const std::string kept = inShare("Movies", "kept.mp4").serialize().str();
    Json::Value queued(Json::objectValue);
    queued["queuedItemIds"].append(kept);
    // Queues one valid item first. Each refused call below must leave exactly this item in place,
    // which shows that a bad list does not replace the queue in part.
    ASSERT_EQ(0, call("updateDownloadQueue", queued)["errorCode"].asInt());

    // Builds an object with one list: many with "itemIds", 2 and a quoted x gives {"itemIds":
    // ["x","x"]}.
    const auto many = [](const char* member, std::size_t count, const std::string& element) {
        std::string text = std::string("{\"") + member + "\": [";
        for (std::size_t i = 0; i < count; ++i)
            text += (i ? "," : "") + element;
        return text + "]}";
    };
    const auto manyItems = [](std::size_t count) {
        std::string text = "[";
        for (std::size_t i = 0; i < count; ++i)
            text += std::string(i ? "," : "") + R"({"itemId": "x"})";
        return text + "]";
    };
    const std::string longId = "\"" + std::string(1024 * 1024, 'a') + "\"";
    // The byte C3 opens a two-byte UTF-8 sequence, but 28 is not a valid second byte, so the name
    // is not UTF-8.
    const std::string badUtf8 = compact(Json::Value(inShare("Movies", "kept\xC3\x28.mp4").serialize().str()));
    ItemId outside = inShare("Movies", "../../outside.mp4");
    file(folders().base, "outside.mp4", 999);
    struct Case
    {
        const char* name;
        const char* method;
        std::string params;
    };
    // Counted before the hostile calls, so that a mapping made in spite of an error message would
    // show.
    const std::size_t mappingsBefore = mappingCount();
    // The lists of 1,001 sit beside those of 100,000 to show that the limit is at most a thousand
    // and not merely somewhere below a huge number.
    const std::vector<Case> cases = {
        {"100,000 items to load", "loadItems", manyItems(100000)},
        {"1,001 items to load", "loadItems", manyItems(1001)},
        {"an id of 1 MiB to load", "loadItems", "[{\"itemId\": " + longId + "}]"},
        {"100,000 items to queue", "updateDownloadQueue", many("queuedItemIds", 100000, "\"x\"")},
        {"1,001 items to queue", "updateDownloadQueue", many("queuedItemIds", 1001, "\"x\"")},
        {"an id of 1 MiB to queue", "updateDownloadQueue", many("queuedItemIds", 1, longId)},
        {"an id of 1 MiB to size", "getFileSizes", many("itemIds", 1, longId)},
        {"an id of 1 MiB to map", "mapItem", "{\"itemId\": " + longId + "}"},
        {"an id that is not UTF-8 to load", "loadItems", "[{\"itemId\": " + badUtf8 + "}]"},
        {"an id that is not UTF-8 to queue", "updateDownloadQueue", many("queuedItemIds", 1, badUtf8)},
        {"an id that is not UTF-8 to map", "mapItem", "{\"itemId\": " + badUtf8 + "}"},
        {"a path outside the share to load", "loadItems", "[" + compact(idParam("itemId", outside)) + "]"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const Json::Value reply = callText(c.method, c.params);
        // The check asks for some message, not a certain one. The text shown on a failure is cut
        // to 300 characters, since replies may repeat very long input.
        EXPECT_FALSE(reply.get("errorMessage", "").asString().empty()) << compact(reply).substr(0, 300);
        EXPECT_TRUE(reply["result"].isNull());
    }
    const auto& left = DownloadQueue::instance().queue(String(client));
    ASSERT_EQ(1u, left.size()) << "the queue is unchanged";
    EXPECT_EQ(kept, left[0].str());
    EXPECT_EQ(mappingsBefore, mappingCount()) << "no mapping was made";

    // Streams of the same: 400 for what does not name an item, 401 or 404 for a path outside.
    EXPECT_EQ(400, stream(std::string(100, 'a')).status);
    // This one has the right form but was never handed out by mapItem, so it is answered like text
    // that is no id at all.
    EXPECT_EQ(400, stream("00000000-0000-4000-8000-000000000000").status);
    EXPECT_EQ(400, fetch("/itemDirectStream?itemId=%C3%28&userName=alice&password=any", true).status);
    // Placed after the count was compared, because mapItem may add a mapping here. What must hold
    // is that streaming it is refused and gives no bytes.
    const int outsideStatus = stream(mapItem(outside)).status;
    EXPECT_TRUE(outsideStatus == 404 || outsideStatus == 401) << outsideStatus;
    EXPECT_EQ("", stream(mapItem(outside)).body);
}

// One account holds a bounded number of mappings: the oldest go.
TEST_F(ItemServicesTest, AnAccountHoldsAtMostAThousandMappings)
{
    const ItemId id = inShare("Movies", "many.mp4");
    file(folders().movies, "many.mp4", 10);
    // bob's oldest mapping, made before the loop, and so the first that has to give way.
    const std::string first = mapItem(id, "bob");
    ItemMap& map = ItemMap::instance();
    const ItemMap::Requester requester{String("bob"), String("tablet"), String("127.0.0.1")};
    std::vector<String> made;
    // Each mapping republishes the account's list: a few hundred past the bound show it.
    for (std::size_t i = 0; i < ItemMap::kMaxMappingsPerUser + 50; ++i)
        made.push_back(map.mapItem(id, String("u-bob"), requester));
    EXPECT_EQ(400, stream(first).status) << "the oldest went";
    EXPECT_EQ(200, stream(made.back().str()).status);
    String user;
    // The newest kMaxMappingsPerUser ids must still resolve. With a bound of 1000 the list has
    // 1050 entries, so index 50 is the oldest one kept and index 49 the newest one dropped.
    EXPECT_TRUE(map.lookup(made[made.size() - ItemMap::kMaxMappingsPerUser], user) == id);
    EXPECT_TRUE(map.lookup(made[made.size() - ItemMap::kMaxMappingsPerUser - 1], user).isEmpty());
    // Another account's mappings stay.
    const std::string alices = mapItem(id);
    // bob is at his bound, so these ten push out older mappings. alice's must survive, which shows
    // that the bound counts per account.
    for (int i = 0; i < 10; ++i)
        map.mapItem(id, String("u-bob"), requester);
    EXPECT_EQ(200, stream(alices).status);
    // The map outlives this test, so the mappings collected here are taken out again.
    for (const String& mapped : made)
        map.unmapItem(mapped);
    map.unmapItem(String(alices));
}

} // namespace
