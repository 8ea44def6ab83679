/*
 * Exercises how the tracker configuration, a plist with tracker addresses, a polling interval and
 * version lists, is parsed, stored and downloaded. Small helpers build the documents, which are
 * either handed straight to a retriever or served over HTTP from a loopback port that the system
 * picks. The servers count the requests they get, so a test can tell a look at Last-Modified
 * (HEAD) from a real download (GET). Tests that go through InfoUtil use the shared retriever
 * instance and change HOME, so the host override and the environment they set outlive them within
 * the process.
 */
#include "Networking/TrackerService/TrackerConfigurationRetriever.h"
#include "Server/Core/Settings/InfoUtil.h"
#include "Server/Core/Settings/PathManager.h"
#include "tests/support/ProcessHome.h"

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

using namespace Ombrik::Talveen;
using Ombrik::Talveen::PathManager;
using Networking::TrackerService::TrackerConfigurationRetriever;
using Ombrik::Foundation::String;

namespace {

std::string plist(const std::string& body)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + body + "</dict></plist>\n";
}

// Takes two lists of version patterns separated by spaces and puts them into a document body. The
// address t1 is there because a document without addresses is refused.
std::string lists(const std::string& white, const std::string& black)
{
    auto array = [](const std::string& items) {
        std::string result = "<array>";
        std::istringstream in(items);
        std::string item;
        // Empty pieces are skipped, so an empty string gives an empty array and not an array with
        // one empty entry.
        while (std::getline(in, item, ' '))
            if (!item.empty())
                result += "<string>" + item + "</string>";
        return result + "</array>";
    };
    return "<key>serverAddresses</key><array><string>t1</string></array><key>server</key><dict><key>whiteList</key>" +
           array(white) + "<key>blackList</key>" + array(black) + "</dict>";
}

// The retriever's constructor prepares TLS, which makes the server's certificate in the
// per-user folder: that folder is a temporary one, whose settings name a tracker state IV.
class HomeEnvironment : public ::testing::Environment
{
public:
    // Runs once, before the first test of the program, so that the settings file exists by the
    // time something asks for the IV.
    void SetUp() override
    {
        ASSERT_FALSE(Ombrik::TestSupport::processHome().empty());
        const std::string prefs =
            PathManager::instance().getFilePath(PathManager::eDataFolder, "Application.prefs", true).str();
        // The stream is a temporary object: it is flushed and closed at the end of this statement,
        // and later readers find the complete file.
        std::ofstream(prefs) << "\"TrackerStateIV\": \"0f1e2d3c4b5a69788796a5b4c3d2e1f0\"\n";
    }
};
// The initializer registers the environment during static initialization, before the tests start.
// GoogleTest takes ownership of the object, so it must not be deleted here.
const auto* const homeEnvironment = ::testing::AddGlobalTestEnvironment(new HomeEnvironment);

// Replaces the version that the retriever compares with the white and black lists, so that a test
// can pick the number.
class FixedVersionRetriever : public TrackerConfigurationRetriever
{
public:
    explicit FixedVersionRetriever(double v) : version(v) {}
    double serverVersion() override { return version; }
    double version;
};

TEST(TrackerConfigurationRetrieverTest, ConfigurationIsParsedAndReadBack)
{
    TrackerConfigurationRetriever retriever;
    // The unknown key "other" must be passed over without spoiling the keys around it.
    const String text(plist("<key>pollingInterval</key><integer>6</integer><key>other</key><string>x</string>"
                            "<key>serverAddresses</key><array><string>a.example:1</string><string>b</string>"
                            "<string>c</string></array>"));
    // The last argument is an interval of 0, while the document says 6; the check below tells
    // which of the two is kept.
    EXPECT_TRUE(retriever.setConfiguration(text, "5 Mar 2026 07:08:09", "6 Mar 2026 10:11:12", 0));
    std::vector<std::string> addresses;
    for (const String& address : retriever.getServerAddresses())
        addresses.push_back(address.c_str());
    EXPECT_EQ((std::vector<std::string>{"a.example:1", "b", "c"}), addresses);

    String readText, modified, polled;
    int interval = 0;
    EXPECT_TRUE(retriever.getConfiguration(readText, modified, polled, interval));
    EXPECT_EQ(text, readText);
    EXPECT_EQ("5 Mar 2026 07:08:09", std::string(modified.c_str()));
    EXPECT_EQ("6 Mar 2026 10:11:12", std::string(polled.c_str()));
    EXPECT_EQ(6, interval); // the document's interval wins

    // Unreadable times reset the last-modified time; a document without addresses is refused.
    EXPECT_FALSE(retriever.setConfiguration(String(plist("")), "yesterday", "6 Mar 2026 10:11:12", 3));
    retriever.getConfiguration(readText, modified, polled, interval);
    EXPECT_EQ("1 Jan 1970 00:00:00", std::string(modified.c_str()));
    // After the refused document the interval is 24, neither the 3 passed in nor the 6 from
    // before.
    EXPECT_EQ(24, interval);
}

TEST(TrackerConfigurationRetrieverTest, VersionListsDecide)
{
    // An empty white list admits the version, a filled one needs a match, and a match in the black
    // list excludes even a version on the white list. Ranges may be open at one end: 202.02
    // matches "200-" but lies above "-202", and it falls within "202-203". The comma in "1,000.5"
    // is passed over, so that entry matches 1000.5.
    const struct
    {
        double version;
        const char* white;
        const char* black;
        bool allowed;
    } cases[] = {
        {202.02, "", "", true},          {202.02, "200-", "202.02", false}, {202.02, "200-", "202.01", true},
        {202.02, "-202", "", false},     {202.02, "", "202-203", false},    {1000.5, "1,000.5", "", true},
        {0.0, "letters", "", true},      {202.02, "100 202.02", "", true},
    };
    for (const auto& c : cases)
    {
        // A fresh retriever for each row keeps the lists of one case from reaching the next.
        FixedVersionRetriever retriever(c.version);
        ASSERT_TRUE(retriever.parseConfiguration(String(plist(lists(c.white, c.black)))));
        EXPECT_EQ(c.allowed, retriever.isTrackerServiceAllowed()) << c.version << " [" << c.white << "] [" << c.black << "]";
    }
}

// Serves the configuration document with a fixed Last-Modified time.
class ConfigurationHandler : public Poco::Net::HTTPRequestHandler
{
public:
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override
    {
        ++requests;
        response.set("Last-Modified", "Tue, 10 Mar 2026 08:00:00 GMT");
        const std::string body = plist("<key>pollingInterval</key><integer>12</integer><key>serverAddresses</key>"
                                       "<array><string>new.example</string></array>");
        // HEAD announces the length that GET would send, but must not carry the body itself.
        if (request.getMethod() == "HEAD")
        {
            response.setContentLength(static_cast<std::streamsize>(body.size()));
            response.send();
            return;
        }
        response.sendBuffer(body.data(), body.size());
    }
    static std::atomic<int> requests;
};
// The count is static because the factory makes a new handler for each request. It is not reset,
// so another test using this handler would have to allow for the requests counted before.
std::atomic<int> ConfigurationHandler::requests{0};

class ConfigurationFactory : public Poco::Net::HTTPRequestHandlerFactory
{
public:
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override
    {
        // The HTTP server deletes the handler once the request is done.
        return new ConfigurationHandler;
    }
};

TEST(TrackerConfigurationRefreshTest, StoredConfigurationIsRestoredAndANewerOneStored)
{
    // mkdtemp writes the generated name over the X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char pattern[] = "/tmp/tracker-home-XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(pattern));
    const std::string root = pattern;
    ::setenv("HOME", root.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root + "/share").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
    const std::string data = root + "/share/MyrtaskServer/";
    // An ofstream creates a file but no folders, so the folder must exist before the settings are
    // written.
    std::filesystem::create_directories(data);
    // The XML uses single quotes because the whole document sits inside a double-quoted settings
    // value.
    std::ofstream(data + "Application.prefs")
        << "\"trackerConfiguration\": \"<plist version='1.0'><dict><key>serverAddresses</key><array><string>old.example"
           "</string></array></dict></plist>\",\n\"trackerConfigurationTimestamp\": \"1 Mar 2026 08:00:00\",\n"
           "\"trackerConfigurationPollingTimestamp\": \"1 Mar 2026 08:00:00\",\n"
           "\"trackerConfigurationPollingInterval\": 24\n";

    // Nothing listens: the stored configuration is restored and nothing new is stored.
    Poco::Net::ServerSocket closed(Poco::Net::SocketAddress("127.0.0.1", 0));
    const std::string closedHost = "127.0.0.1:" + std::to_string(closed.address().port());
    // Binding to port 0 made the system choose a free port. Closing the socket leaves an address
    // where a connection is refused.
    closed.close();
    TrackerConfigurationRetriever::instance().setConfigurationHost(String(closedHost));
    Core::InfoUtil info;
    auto addresses = info.trackerServerAddresses();
    ASSERT_EQ(1u, addresses.size());
    EXPECT_EQ("old.example", std::string(addresses->front().c_str()));

    Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
    Poco::Net::HTTPServer server(new ConfigurationFactory, socket, new Poco::Net::HTTPServerParams);
    server.start();
    TrackerConfigurationRetriever::instance().setConfigurationHost(
        String("127.0.0.1:" + std::to_string(socket.address().port())));
    // The same InfoUtil object is asked again and just the host has changed, so a different
    // address can come from the download alone.
    addresses = info.trackerServerAddresses();
    server.stop();
    ASSERT_EQ(1u, addresses.size());
    EXPECT_EQ("new.example", std::string(addresses->front().c_str()));
    EXPECT_EQ(2, ConfigurationHandler::requests.load()); // HEAD, then GET

    std::ifstream in(data + "Application.prefs");
    std::stringstream stored;
    stored << in.rdbuf();
    EXPECT_NE(std::string::npos, stored.str().find("new.example"));
    // The HTTP date of the Last-Modified header is stored in the shorter form of the settings,
    // without the weekday and the zone.
    EXPECT_NE(std::string::npos, stored.str().find("10 Mar 2026 08:00:00"));
    std::error_code ignored;
    // The overload with an error code does not throw if the removal fails. HOME and the XDG
    // variables still name this folder afterwards, which later tests in the same process have to
    // expect.
    std::filesystem::remove_all(root, ignored);
}

// A configuration endpoint whose Last-Modified and document the test sets; counts HEAD and GET.
class ConfigurationStandIn
{
public:
    // Shared between the test and the handlers, which run on threads of the server. The mutex
    // guards the two strings and the flag; the counters are atomic, so a test can read them
    // without the lock.
    struct State
    {
        std::mutex mutex;
        std::string lastModified = "Tue, 10 Mar 2026 08:00:00 GMT";
        std::string body;
        bool chunked = false;
        std::atomic<int> heads{0};
        std::atomic<int> gets{0};
    };

    ConfigurationStandIn() : server(new Factory(state), socket, new Poco::Net::HTTPServerParams) { server.start(); }
    // Ends open connections too, since their handlers refer to the state that is destroyed after
    // the server.
    ~ConfigurationStandIn() { server.stopAll(true); }

    String host() const { return String("127.0.0.1:" + std::to_string(socket.address().port())); }
    // Changes the three values under one lock, so that a request sees either the old set or the
    // new one and not a mixture.
    void set(const std::string& lastModified, const std::string& body, bool chunked = false)
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        state.lastModified = lastModified;
        state.body = body;
        state.chunked = chunked;
    }

    State state;

private:
    class Handler : public Poco::Net::HTTPRequestHandler
    {
    public:
        explicit Handler(State& s) : state(s) {}
        void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override
        {
            // Held until the reply is written, because the body is sent straight from the shared
            // string.
            std::lock_guard<std::mutex> lock(state.mutex);
            response.set("Last-Modified", state.lastModified);
            if (request.getMethod() == "HEAD")
            {
                ++state.heads;
                // The length is announced here even when GET will send the body in chunks.
                response.setContentLength(static_cast<std::streamsize>(state.body.size()));
                response.send();
                return;
            }
            ++state.gets;
            // A chunked reply has no Content-Length, so the client can notice an oversized
            // document just by counting what it reads.
            if (state.chunked)
            {
                response.setChunkedTransferEncoding(true);
                response.send().write(state.body.data(), static_cast<std::streamsize>(state.body.size()));
                return;
            }
            response.sendBuffer(state.body.data(), state.body.size());
        }
        State& state;
    };
    class Factory : public Poco::Net::HTTPRequestHandlerFactory
    {
    public:
        explicit Factory(State& s) : state(s) {}
        Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override
        {
            return new Handler(state);
        }
        State& state;
    };

    // The socket is declared before the server, and the state before both, because members are
    // initialized in this order and the server's initializer uses the two others. Destruction runs
    // the other way round, so the server goes first.
    Poco::Net::ServerSocket socket{Poco::Net::SocketAddress("127.0.0.1", 0)};
    Poco::Net::HTTPServer server;
};

// Turns the addresses into standard strings, which compare with a plain list and print readably
// when a check fails.
std::vector<std::string> addressesOf(TrackerConfigurationRetriever& retriever)
{
    std::vector<std::string> result;
    for (const String& address : retriever.getServerAddresses())
        result.push_back(address.c_str());
    return result;
}

const std::string kEveryLook = plist("<key>pollingInterval</key><integer>0</integer><key>serverAddresses</key>"
                                     "<array><string>old.example</string></array>");
// This document also carries the interval 0, so that after it has been taken over the next call
// still looks at the server.
const std::string kNewDocument = plist("<key>pollingInterval</key><integer>0</integer><key>serverAddresses</key>"
                                       "<array><string>new.example</string></array>");

TEST(TrackerConfigurationDownloadTest, GetOnlyWhenLastModifiedIsMoreThanASecondNewer)
{
    ConfigurationStandIn standIn;
    FixedVersionRetriever retriever(1);
    retriever.setConfigurationHost(standIn.host());
    // Sets the baseline: the served Last-Modified is compared with 08:00:00.
    ASSERT_TRUE(retriever.setConfiguration(String(kEveryLook), "10 Mar 2026 08:00:00", "10 Mar 2026 08:00:00", 0));

    // Exactly a second newer: not modified, HEAD only; the interval 0 looks every time.
    standIn.set("Tue, 10 Mar 2026 08:00:01 GMT", kNewDocument);
    // A look that finds nothing newer counts as success and returns true.
    EXPECT_TRUE(retriever.downloadConfiguration());
    EXPECT_TRUE(retriever.downloadConfiguration());
    EXPECT_EQ(2, standIn.state.heads.load());
    EXPECT_EQ(0, standIn.state.gets.load());
    EXPECT_EQ((std::vector<std::string>{"old.example"}), addressesOf(retriever));

    // A microsecond more: HEAD, then GET of the new document.
    standIn.set("2026-03-10T08:00:01.000001Z", kNewDocument);
    EXPECT_TRUE(retriever.downloadConfiguration());
    EXPECT_EQ(3, standIn.state.heads.load());
    EXPECT_EQ(1, standIn.state.gets.load());
    EXPECT_EQ((std::vector<std::string>{"new.example"}), addressesOf(retriever));

    // Unchanged since: no GET.
    EXPECT_TRUE(retriever.downloadConfiguration());
    // The Last-Modified of the downloaded document has become the new baseline, so the same header
    // no longer leads to a GET.
    EXPECT_EQ(4, standIn.state.heads.load());
    EXPECT_EQ(1, standIn.state.gets.load());
}

TEST(TrackerConfigurationDownloadTest, UnusableDocumentsKeepTheConfigurationInHand)
{
    // The black list names version 1, the version given to the retriever below. As long as the
    // service stays disallowed, the lists of this document are still in force, not just its
    // addresses.
    const std::string kept = plist("<key>pollingInterval</key><integer>0</integer><key>serverAddresses</key>"
                                   "<array><string>kept.example</string></array><key>server</key><dict>"
                                   "<key>blackList</key><array><string>1</string></array></dict>");
    std::string large = plist("<key>serverAddresses</key><array><string>large.example</string></array>");
    // The spaces go in before the closing tag, so the document stays well-formed and has an
    // address. Its length is the limit plus its own text, which leaves the size as the reason for
    // refusing it.
    large.insert(large.find("</plist>"), std::string(TrackerConfigurationRetriever::kMaxConfigurationSize, ' '));
    // The rows are a document without addresses, one with an empty address array, one with plist
    // version 1.1, one that breaks off after an unknown element, and an oversized one sent first
    // with a length and then in chunks.
    const struct
    {
        std::string body;
        bool chunked;
    } cases[] = {
        {plist("<key>pollingInterval</key><integer>0</integer>"), false},
        {plist("<key>serverAddresses</key><array/><key>server</key><dict/>"), false},
        {"<plist version=\"1.1\"><dict><key>serverAddresses</key><array><string>x</string></array></dict></plist>", false},
        {"<plist version=\"1.0\"><dict><key>serverAddresses</key><array><string>x</string></array><key>y</key><foo/>",
         false},
        {large, false},
        {large, true},
    };
    int look = 0;
    for (const auto& c : cases)
    {
        // The text is shortened because the oversized documents would flood the failure message.
        SCOPED_TRACE(c.body.substr(0, 200));
        ConfigurationStandIn standIn;
        FixedVersionRetriever retriever(1);
        retriever.setConfigurationHost(standIn.host());
        ASSERT_TRUE(retriever.setConfiguration(String(kept), "10 Mar 2026 08:00:00", "10 Mar 2026 08:00:00", 0));
        ASSERT_FALSE(retriever.isTrackerServiceAllowed());
        // The served time is a day newer than the baseline, so the document is fetched and the
        // failure comes from its content and not from a skipped download.
        standIn.set("Wed, 11 Mar 2026 08:00:00 GMT", c.body, c.chunked);
        EXPECT_FALSE(retriever.downloadConfiguration());
        EXPECT_EQ(1, standIn.state.gets.load());
        EXPECT_EQ((std::vector<std::string>{"kept.example"}), addressesOf(retriever));
        EXPECT_FALSE(retriever.isTrackerServiceAllowed()); // the black list still holds version 1
        ++look;
    }
    EXPECT_EQ(6, look);
}

// The host comes from the setting "TrackerConfigurationHost" when nothing overrides it.
TEST(TrackerConfigurationDownloadTest, TheSettingNamesTheHost)
{
    ConfigurationStandIn standIn;
    standIn.set("Wed, 11 Mar 2026 08:00:00 GMT", kNewDocument);
    char pattern[] = "/tmp/tracker-setting-XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(pattern));
    const std::string root = pattern;
    ::setenv("HOME", root.c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("XDG_CONFIG_HOME");
    const std::string prefs =
        PathManager::instance().getFilePath(PathManager::eDataFolder, "Application.prefs", true).str();
    // The stored document is dated 1 March and the served one 11 March, so a look leads to a GET.
    // The interval is 0 in the document as well as in the setting beside it.
    std::ofstream(prefs) << "\"TrackerConfigurationHost\": \"" << standIn.host().str() << "\",\n"
                         << "\"trackerConfiguration\": \"<plist version='1.0'><dict><key>pollingInterval</key>"
                            "<integer>0</integer><key>serverAddresses</key><array><string>old.example</string>"
                            "</array></dict></plist>\",\n\"trackerConfigurationTimestamp\": \"1 Mar 2026 08:00:00\",\n"
                            "\"trackerConfigurationPollingTimestamp\": \"1 Mar 2026 08:00:00\",\n"
                            "\"trackerConfigurationPollingInterval\": 0\n";
    // The instance is shared by the whole program. An empty host removes an override left by an
    // earlier test, which would otherwise win over the setting.
    TrackerConfigurationRetriever::instance().setConfigurationHost(String());
    Core::InfoUtil info;
    auto addresses = info.trackerServerAddresses();
    ASSERT_EQ(1u, addresses.size());
    EXPECT_EQ("new.example", std::string(addresses->front().c_str()));
    EXPECT_EQ(1, standIn.state.heads.load());
    EXPECT_EQ(1, standIn.state.gets.load());
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
}

// A peer that accepts and then sends its reply one byte at a time, slower than nothing but
// faster than any receive time-out: only a deadline for the whole reply ends the exchange.
TEST(TrackerConfigurationDownloadTest, ASlowPeerMeetsTheReplyDeadline)
{
    Poco::Net::ServerSocket listener(Poco::Net::SocketAddress("127.0.0.1", 0));
    std::atomic<bool> hungUp{false};
    // The lambda captures the listener and the flag by reference, so the thread has to be joined
    // before either goes out of scope.
    std::thread peer([&] {
        try
        {
            Poco::Net::StreamSocket connection = listener.acceptConnection();
            const std::string reply = "HTTP/1.1 200 OK\r\nLast-Modified: Wed, 11 Mar 2026 08:00:00 GMT\r\nX-Slow: ";
            std::size_t sent = 0;
            // Bounded: 60 s at most, whatever the client does.
            for (int i = 0; i < 1200; ++i)
            {
                // Once the prepared text is used up, the letter a follows for good. The X-Slow
                // header therefore gets no line end and the reply is not completed.
                const char byte = sent < reply.size() ? reply[sent] : 'a';
                if (connection.sendBytes(&byte, 1) != 1)
                {
                    hungUp = true;
                    break;
                }
                ++sent;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
        catch (const Poco::Exception&)
        {
            // Sending to a connection that the client has closed raises an exception sooner or
            // later, which counts as hanging up just like a short send.
            hungUp = true;
        }
    });
    // 400000 microseconds are 0.4 s. At one byte every 50 ms about eight bytes arrive in that
    // time, so a limit on the wait for a single byte would not be reached.
    TrackerConfigurationRetriever::setRequestTimeout(Poco::Timespan(0, 400000));
    FixedVersionRetriever retriever(1);
    retriever.setConfigurationHost(String("127.0.0.1:" + std::to_string(listener.address().port())));
    EXPECT_FALSE(retriever.downloadConfiguration());
    // The peer notices the closed connection at one of its next sends, so the flag is final once
    // the thread has ended.
    peer.join();
    EXPECT_TRUE(hungUp.load()); // the client gave up, not the peer
    // The time-out is static and would otherwise stay at 0.4 s for the tests that follow.
    TrackerConfigurationRetriever::setRequestTimeout(TrackerConfigurationRetriever::kRequestTimeout);
}

} // namespace
