/*
 * Runs a whole media server inside the test process and checks it from outside: over HTTPS with
 * curl, through its state feed, over session-protocol sockets, and by the databases, files and log
 * lines it leaves. The fixture first prepares a throw-away home folder with settings, then start()
 * blocks on a second thread while the test thread waits for the start signal and polls for the
 * ports. Because server and test share one process, a singleton fetched in a test is the same
 * object the server works with. A run ends in a fixed order: stop the manager, join the thread,
 * then read its result and look at what was released. The feed is read either in step by the test
 * or by a recorder thread that keeps what arrives for later searches.
 */
#include "FeedClient.h"
#include "HttpTestClient.h"
#include "KorvellinkTestClient.h"

#include "Server/Core/Conversion/ConversionService.h"
#include "Server/Core/Conversion/ConversionRequest.h"
#include "Server/Core/Conversion/ConversionState.h"
#include "Server/Core/Conversion/ConversionItem.h"
#include "Server/Core/Library/FileSystemLoader.h"
#include "Server/Core/Model/FileResourceHash.h"
#include "Server/Core/Model/FileSystemShare.h"
#include "Server/Core/Network/AuthenticationManager.h"
#include "Server/Core/Network/ShareManager.h"
#include "tests/support/ItemRequests.h"
#include "tests/support/Logging/CapturingSink.h"
#include "tests/support/LocalAddress.h"
#include "Server/Core/MediaInfo/IndexerList.h"
#include "Server/Core/MediaInfo/MediaInfoService.h"
#include "Server/Core/MediaInfo/MediaInfoStore.h"
#include "Server/Core/Model/MediaInfoKeys.h"
#include "Server/Subtitles/SubtitleReference.h"
#include "Server/Core/MediaManager/MediaManager.h"
#include "Server/Core/Network/LocalServer.h"
#include "Server/Core/Network/Server.h"
#include "Server/Core/Services/DownloadQueue.h"
#include "Server/Core/Services/ItemCleanupManager.h"
#include "Server/Core/Services/ItemDownloadRequestHandler.h"
#include "Server/Core/Services/ItemRequestCommon.h"
#include "Server/Core/Services/SharedDataManager.h"
#include "Server/Core/Library/ItemLoader.h"
#include "Server/Core/Settings/InfoUtil.h"
#include "tests/support/CommandOutput.h"
#include "tests/support/WaitFor.h"
#include "Server/Foundation/PasswordHash.h"
#include "Server/Foundation/RunLoop.h"
#include "Server/Foundation/ServerMainContext.h"
#include "Server/Transcoding/TranscodingManager.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>

#include <map>

#include <Poco/File.h>
#include <Poco/FileStream.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/TemporaryFile.h>
#include <Poco/Thread.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

using namespace Ombrik::Talveen;
using namespace Ombrik::Talveen::Network::Testing;

namespace {

// Every test runs in a process of its own (one MediaManager per process), with its own data
// folder and local port.
class MediaManagerTest : public ::testing::Test
{
protected:
    // The manager is a member and so already constructed when this runs; the environment, the
    // ports and the settings file prepared here reach what is read from start() on. An ASSERT that
    // fails here keeps the test body from running, but TearDown still follows.
    void SetUp() override
    {
        // mkdtemp overwrites the six X characters in place, so this has to be a writable array and
        // not a pointer to a literal.
        char pattern[] = "/tmp/media-manager-home-XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(pattern));
        home = pattern;
        // Poco removes the folder when the process ends, not at the end of the test, so that the
        // server's last writes during TearDown still find it.
        Poco::TemporaryFile::registerForDeletion(home);
        ::setenv("HOME", home.c_str(), 1);
        ::unsetenv("XDG_DATA_HOME");
        ::unsetenv("XDG_CACHE_HOME");
        {
            // Binding to port 0 lets the system choose a free port. The block closes the probe
            // again before the server starts, since the server could not bind the number while the
            // probe held it.
            Poco::Net::ServerSocket probe(0);
            Network::LocalServer::setInitialPort(probe.address().port());
        }
        {
            // The public server's number is kept in publicPort, because it has to go into the
            // settings file below and the tests compare the running server's port with it.
            Poco::Net::ServerSocket probe(0);
            publicPort = probe.address().port();
        }
        // The public server's port is the test's, and remote access stays off, so that nothing
        // leaves this machine.
        Poco::File(home + "/.local/share/MyrtaskServer").createDirectories();
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before start() can read it. The text is a bare list of members without
        // enclosing braces: with port 40123 it begins "UseCustomInitialPort": true, "InitialPort":
        // 40123. The salt written here is looked up again in StopBeforeTheLoopRunsStillStops.
        Poco::FileOutputStream(home + "/.local/share/MyrtaskServer/Application.prefs")
            << "\"UseCustomInitialPort\": true, \"InitialPort\": " << publicPort
            << ", \"ExternalAccess\": false, \"PortMapping\": false, \"TrackerConfigurationHost\": \"127.0.0.1:1\", \"PasswordHashSalt\": \"salt of the test\"";
        // Paired with the shutdown at the end of TearDown; both run on the test's own thread, not
        // on the one that runs the server.
        Ombrik::Foundation::RunLoop::initialize();
    }

    // start() returns when the server's run is over, so it needs a thread of its own, and its
    // return value lands in result for reading after the join. Call this once per test: assigning
    // to a std::thread that is still joinable terminates the process.
    void startOnThread()
    {
        server = std::thread([this] { result = manager.start(); });
    }

    // Also reached when an ASSERT left the test early with the server still running. Stopping and
    // joining here is then required, because destroying a joinable std::thread with the fixture
    // would terminate the process and hide the real failure.
    void TearDown() override
    {
        // False for a thread that was joined or never started, so tests that end the run
        // themselves go straight on to the run loop's shutdown.
        if (server.joinable())
        {
            manager.stop(false);
            server.join();
        }
        Ombrik::Foundation::RunLoop::shutdown();
    }

    // An empty download queue is answered after a few milliseconds instead of 40 s.
    static void shortenDownloadWaits()
    {
        // The timing is set through a static function and not on a handler object. Both tests that
        // use it call it before startOnThread, so the shorter waits are in place before the first
        // download request.
        Network::ItemDownloadRequestHandler::Timing timing;
        timing.pollPauseMilliseconds = 10;
        timing.disconnectWaitMilliseconds = 10;
        Network::ItemDownloadRequestHandler::setTimingForTesting(timing);
    }

    // The local server's port once it runs, 0 when it does not within 20 s.
    static int runningLocalPort()
    {
        // 400 attempts with a pause of 50 ms give the 20 s. The port is asked for again each time,
        // since the local server may come up after the start signal.
        for (int attempt = 0; attempt < 400; ++attempt)
        {
            const int port = Network::LocalServer::instance().getPort();
            if (port > 0)
                return port;
            Poco::Thread::sleep(50);
        }
        // A listening server has a port above 0, so callers can tell the time-out apart with
        // ASSERT_GT(port, 0).
        return 0;
    }
    // Whether the public server comes to listen on port (-1: stopped).
    static bool publicPortIs(int port)
    {
        // The pause stands in the loop header, so it follows each comparison that failed, and a
        // port that already fits is reported without delay. The same 400 times 50 ms bound the
        // wait to 20 s, whether the caller waits for a start, a move or, with -1, a stop.
        for (int attempt = 0; attempt < 400; ++attempt, Poco::Thread::sleep(50))
            if (Network::Server::instance().getPort() == port)
                return true;
        return false;
    }

    // Root of the test's files; the server's data folder lies below it in .local/share, because
    // HOME points here and the XDG variables are unset.
    std::string home;
    int publicPort = 0;
    // The manager is given the addresses of argc and argv, so both are declared before it: members
    // are constructed in order of declaration and destroyed in reverse.
    int argc = 0;
    char** argv = nullptr;
    // Constructed anew with each fixture. Since a second instance in one process is refused, two
    // tests of this fixture cannot share a process.
    MediaManager manager{&argc, &argv};
    std::thread server;
    // Starts at -2, which is neither the 0 of an orderly end nor the -1 of a failed start, so a
    // run that did not store a result cannot pass for one that did. Atomic because the server
    // thread writes it.
    std::atomic<int> result{-2};
};

// Sends one call to the JSON endpoint on the given port and returns the reply's body without
// headers. params is pasted in as JSON text, not quoted: "40123" becomes a number and the default
// a null. The verification value comes from the server's own singleton, which works because both
// live in this process.
std::string jsonCall(int port, const std::string& method, const std::string& params = "null")
{
    // The request travels in a file, so the quotes in the JSON need no escaping for the shell that
    // runs curl. The file is deleted when this object goes, after curl has returned.
    Poco::TemporaryFile file;
    {
        // The inner block closes the stream, and so flushes it, before curl opens the file;
        // without it curl could read a short or empty request.
        Poco::FileOutputStream stream(file.path());
        stream << R"({"method": ")" << method << R"(", "params": )" << params << R"(, "clientInfo": {"verification": ")"
               << Core::InfoUtil::instance().verificationToken().str() << "\"}}";
    }
    return runCurl("--insecure --data-binary @'" + file.path() + "' https://127.0.0.1:" + std::to_string(port) +
                   "/json-1.0");
}

// Walks through the routing tables of both servers by their answers: what each path returns, which
// paths get 501, and, after the stop, that the singletons and the local server are gone.
TEST_F(MediaManagerTest, LocalServerAnswersInFactoryOrderUntilStopped)
{
    // Has to come before the start; otherwise the request to the empty download queue further down
    // would hold its connection for the full wait.
    shortenDownloadWaits();
    startOnThread();
    ASSERT_TRUE(manager.waitUntilStarted(Ombrik::TestSupport::kEventWaitMilliseconds));
    // The wait above has used the signal up, so a second one with a bound of 0 fails at once
    // although the server is running. Where several parties wait, just one of them is told of a
    // success.
    EXPECT_FALSE(manager.waitUntilStarted(0)) << "one success per signal";
    const int port = runningLocalPort();
    ASSERT_GT(port, 0);
    // Left without a path and without closing quotes, so that the checks can append a path
    // directly and further curl options after a space, as in "/benchmark --max-time 2".
    const std::string base = "--insecure --include https://127.0.0.1:" + std::to_string(port);

    // Position 1, the JSON endpoint (exactly "/json-1.0"), with the server-control methods.
    Json::Value reply;
    Json::Reader reader;
    ASSERT_TRUE(reader.parse(jsonCall(port, "GetCustomInitialPort"), reply, false));
    EXPECT_EQ(0, reply["errorCode"].asInt());
    // The number came from the settings file written in SetUp, so this also shows that the server
    // read that file.
    EXPECT_EQ(publicPort, reply["result"].asInt());
    // Position 2, server verification, for "/verify..." and "/".
    EXPECT_NE(std::string::npos, runCurl(base + "/verify").find("\r\n\r\nServerId="));
    EXPECT_NE(std::string::npos, runCurl(base + "/").find(Core::InfoUtil::instance().displayName().str() + " "));
    // Position 3, the state feed: a long request that is still open when curl gives up.
    int exitCode = 0;
    // The feed does not end by itself, so curl is cut off after 2 s. Its exit code 28 means just
    // that time-out, and the check below accepts it as well as a status of 200.
    const std::string feed = runCurl("--insecure --include --max-time 2 https://127.0.0.1:" + std::to_string(port) +
                                     "/managerState", &exitCode);
    EXPECT_TRUE(statusOf(feed) == 200 || exitCode == 28) << feed;
    // Nothing else of the public server's table is served here.
    for (const char* path : {"/json-1.0?x", "/json-1.0/", "/presence", "/test-data", "/benchmark", "/itemDownload", "/clear/x",
                             "/styleSheet"})
        EXPECT_EQ(501, statusOf(runCurl(base + path))) << path;

    // The public server: the same JSON endpoint, then verification, presence, state feed, test
    // data, benchmark, clear and the session path.
    int running = 0;
    // Unlike publicPortIs, this takes whatever port the server reports, and the check below
    // accepts one above the configured number too. The later requests therefore use running and
    // not publicPort.
    for (int attempt = 0; attempt < 400 && running <= 0; ++attempt, Poco::Thread::sleep(50))
        running = Network::Server::instance().getPort();
    ASSERT_GE(running, publicPort);
    const std::string publicBase = "--insecure --include https://127.0.0.1:" + std::to_string(running);
    ASSERT_TRUE(reader.parse(jsonCall(running, "GetServerState"), reply, false));
    EXPECT_EQ("eServerRunning", reply["result"].asString());
    EXPECT_NE(std::string::npos, runCurl(publicBase + "/verify").find("\r\n\r\nServerId="));
    // The body has to be exactly 1600000 bytes. One request finds where the header ends, the other
    // gives the total: with the blank line at offset 150, the total is 1600000 + 150 + 4 =
    // 1600154. The sum holds because both replies carry headers of the same length.
    EXPECT_EQ(1600000u + runCurl(publicBase + "/test-data").find("\r\n\r\n") + 4,
              runCurl(publicBase + "/test-data").size());
    // Shows that the path has a handler and nothing about what it sends: 501 is the answer to a
    // path that no handler takes. The time limit cuts off an answer that would run longer.
    EXPECT_NE(501, statusOf(runCurl(publicBase + "/benchmark --max-time 2")));
    // The presence request may stay open, so curl gives up after 1 s, and the check looks for the
    // status line in what had arrived by then.
    const std::string presence = runCurl(publicBase + "/presence --max-time 1");
    EXPECT_NE(std::string::npos, presence.find("HTTP/1.1 200 OK")) << presence;
    EXPECT_NE(501, statusOf(runCurl(publicBase + "/korvel-link --max-time 2")));
    // An unknown command is still answered with 200 and is told apart by its body. The path
    // without a command, "/clear", is in the list of 501 answers below.
    const std::string clear = runCurl(publicBase + "/clear/x");
    EXPECT_EQ(200, statusOf(clear));
    EXPECT_NE(std::string::npos, clear.find("\r\n\r\nInvalid command")) << clear;
    // Item downloads, after the state feed: an empty queue ends in an empty answer.
    EXPECT_EQ(200, statusOf(runCurl(publicBase + "/itemDownload?clientId=nobody")));
    // The style sheet, after live transcoding: none was placed in the data folder.
    const std::string sheet = runCurl(publicBase + "/styleSheet");
    EXPECT_EQ(404, statusOf(sheet)) << sheet;
    // The blank line that ends the header is also the end of the reply, so the 404 comes without a
    // body.
    EXPECT_EQ(sheet.size(), sheet.find("\r\n\r\n") + 4) << "no body";
    for (const char* path : {"/json-1.0?x", "/clear", "/styleSheet/", "/styleSheet?x=1"})
        EXPECT_EQ(501, statusOf(runCurl(publicBase + path))) << path;

    // The music indexer is registered; nothing starts a run.
    const auto indexers = Model::IndexerList::instance().getIndexers();
    // ASSERT, because the next line dereferences the first element and an empty set has none.
    ASSERT_EQ(1u, indexers.size());
    EXPECT_EQ("MusicIndexer", (*indexers.begin())->getIdentifier());

    // Join before checking: stop only asks for the end, and the singletons are released by the
    // server thread on its way out of start(). Asked for earlier, they might still be there.
    manager.stop(false);
    server.join();
    EXPECT_EQ(0, result);
    EXPECT_THROW(Model::MediaInfoService::instance(), Poco::NotFoundException) << "released in the tear-down";
    EXPECT_THROW(Model::IndexerList::instance(), Poco::NotFoundException) << "released in the tear-down";
    EXPECT_THROW(Model::MediaInfoStore::instance(), Poco::NotFoundException) << "released in the tear-down";
    // With nobody listening curl gets no status line, and statusOf then yields 0.
    EXPECT_EQ(0, statusOf(runCurl(base + "/verify"))) << "the local server is gone";
}

// The local server is the fixed point here. It keeps its port while the public one is moved,
// stopped and started, so it can still be asked for the state when the public server is down.
TEST_F(MediaManagerTest, ServerControlOnTheLocalServerMovesStopsAndStartsThePublicServer)
{
    startOnThread();
    ASSERT_TRUE(manager.waitUntilStarted(Ombrik::TestSupport::kEventWaitMilliseconds));
    const int local = runningLocalPort();
    ASSERT_GT(local, 0);
    ASSERT_TRUE(publicPortIs(publicPort));
    // Hides the fixture's member of the same name, which is why the end of this test has to write
    // this->result. Sends a call to the local server, expects error code 0 and hands back the
    // result value.
    auto result = [&](const std::string& method, const std::string& params = "null") {
        Json::Value reply;
        Json::Reader reader;
        const std::string text = jsonCall(local, method, params);
        EXPECT_TRUE(reader.parse(text, reply, false)) << text;
        EXPECT_EQ(0, reply["errorCode"].asInt()) << text;
        return reply["result"];
    };
    // True when the blank line after the header is directly followed by the server's
    // identification. A port nobody listens on gives no such text and so false, which lets one
    // helper check both the new port and the abandoned one.
    auto verifies = [](int port) {
        return runCurl("--insecure --include https://127.0.0.1:" + std::to_string(port) + "/verify")
                   .find("\r\n\r\nServerId=") != std::string::npos;
    };

    int newPort = 0;
    {
        // Taken while the public server holds publicPort, so the system hands out a different
        // number and the move is a real one.
        Poco::Net::ServerSocket probe(0);
        newPort = probe.address().port();
    }
    EXPECT_TRUE(result("SetCustomInitialPort", std::to_string(newPort)).isNull());
    // The answer to the call can come before the public server has moved, hence the polling.
    // ASSERT, since the rest of the test talks to the new port.
    ASSERT_TRUE(publicPortIs(newPort));
    EXPECT_TRUE(verifies(newPort));
    EXPECT_FALSE(verifies(publicPort));

    // The state already reads stopped in the next call, while the listening port is polled until
    // it reports -1.
    EXPECT_TRUE(result("StopServer").isNull());
    EXPECT_EQ("eServerStopped", result("GetServerState").asString());
    EXPECT_TRUE(publicPortIs(-1));
    EXPECT_TRUE(result("StartServer").isNull());
    // Started again without naming a port, the server comes back on newPort: the number set
    // earlier outlives a stop.
    ASSERT_TRUE(publicPortIs(newPort));
    EXPECT_TRUE(verifies(newPort));

    // Asked on the public port itself, the stop still answers on the connection that carries it.
    Json::Value reply;
    Json::Reader reader;
    const std::string text = jsonCall(newPort, "StopServer");
    ASSERT_TRUE(reader.parse(text, reply, false)) << text;
    EXPECT_EQ(0, reply["errorCode"].asInt());
    // JsonCpp reads a missing member as null too, so isMember is needed to show that the reply
    // carries an explicit null result.
    EXPECT_TRUE(reply.isMember("result") && reply["result"].isNull());
    // Has to go through the local server, because the public port that took the stop no longer
    // answers.
    EXPECT_EQ("eServerStopped", result("GetServerState").asString());
    manager.stop(false);
    server.join();
    EXPECT_EQ(0, this->result);
}

// The live sessions the feed lists in an update, id to active flag; none when the update does
// not carry the item.
std::map<std::string, bool> liveSessionsIn(const Json::Value& update, bool& present)
{
    // An update without the item and one with an empty list both return an empty map; present
    // tells them apart. The caller needs that, because an update about something else must not be
    // read as the end of the sessions.
    std::map<std::string, bool> sessions;
    present = update.isMember("LiveTranscodingSessions");
    // On a const value JsonCpp returns null for a missing member, and iterating over null does
    // nothing, so an update without the item needs no branch of its own.
    for (const Json::Value& entry : update["LiveTranscodingSessions"]["sessions"])
        sessions[entry["sessionId"].asString()] = entry["active"].asBool();
    return sessions;
}

// Follows live sessions through create, first segment, close and server stop, each time comparing
// the feed's published list with the expected one.
TEST_F(MediaManagerTest, LiveSessionsArePublishedAndEndWithThePublicServer)
{
    const std::string clip = home + "/clip.ts";
    // Makes the source clip: 75 frames at 25 per second are 3 s of video, with a key frame at
    // least every 25 frames, that is once a second.
    ASSERT_EQ(0, std::system(("gst-launch-1.0 -q videotestsrc num-buffers=75 ! video/x-raw,width=320,height=240,framerate=25/1 ! "
                              "x264enc key-int-max=25 speed-preset=ultrafast ! h264parse ! mpegtsmux ! filesink location=" +
                              clip)
                                 .c_str()));
    startOnThread();
    ASSERT_TRUE(manager.waitUntilStarted(Ombrik::TestSupport::kEventWaitMilliseconds));
    const int local = runningLocalPort();
    ASSERT_GT(local, 0);
    ASSERT_TRUE(publicPortIs(publicPort));

    // Opened before the first session is made, so that each later change of the list arrives here
    // as an update.
    StateTesting::FeedClient feed("127.0.0.1", local, "/managerState");
    ASSERT_EQ(200, statusOf(feed.header()));
    // Reads updates until the published sessions are as expected; the last ones seen otherwise.
    std::map<std::string, bool> seen;
    // Takes at least one update before comparing, skips over intermediate states, and gives up
    // after 50 updates or when none comes within 30 s. It succeeds as soon as the remembered list
    // equals the expected one, even if the update just read was about something else.
    auto feedShows = [&](const std::map<std::string, bool>& expected) {
        for (int updates = 0; updates < 50; ++updates)
        {
            StateTesting::Frame update = feed.nextUpdate(30000);
            if (!update.arrived)
                return false;
            bool present = false;
            const std::map<std::string, bool> sessions = liveSessionsIn(update.json, present);
            if (present)
                seen = sessions;
            if (seen == expected)
                return true;
        }
        return false;
    };

    // The live session is asked for by the name of a video stream, and the media information of
    // the clip supplies it.
    const Ombrik::Foundation::AutoPtr<Model::MediaInfo> info =
        Model::MediaInfoService::instance().getMediaInfo(Ombrik::Foundation::String(clip), true);
    ASSERT_TRUE(info && info->getVideoStream());
    Transcoding::InitRequest request;
    request.filePath = clip;
    request.clientId = "client";
    request.videoStreamName = info->getVideoStream()->getName();
    request.videoProfiles->push_back("600");
    Transcoding::TranscodingManager& live = Transcoding::TranscodingManager::instance();
    const Ombrik::Foundation::String first = live.initLiveTranscoding(request, nullptr).playbackId;
    ASSERT_FALSE(first.isEmpty());
    // false is the active flag: a session is published as soon as it is made, but stays inactive
    // until a segment is requested.
    EXPECT_TRUE(feedShows({{first.str(), false}})) << seen.size();
    // The first segment request marks the session active.
    live.getSegment(first, "mx0-pl0", 0, "agent");
    EXPECT_TRUE(feedShows({{first.str(), true}}));
    live.closeLiveTranscoding(first);
    EXPECT_TRUE(feedShows({}));

    // A restart of the public server ends every live session, kept ones too.
    const Ombrik::Foundation::String second = live.initLiveTranscoding(request, nullptr).playbackId;
    // Gives the third session a different client than the second, so that both are open side by
    // side when the public server stops.
    request.clientId = "other";
    const Ombrik::Foundation::String kept = live.initLiveTranscoding(request, nullptr).playbackId;
    EXPECT_TRUE(live.keepOpen(kept));
    EXPECT_TRUE(feedShows({{second.str(), false}, {kept.str(), false}}));
    // Sent to the local server, which stays up, so the feed connected to it can still report the
    // empty list afterwards.
    EXPECT_NE(std::string::npos, jsonCall(local, "StopServer").find("\"errorCode\":0"));
    ASSERT_TRUE(publicPortIs(-1));
    // An ended session is looked up by its id and yields no topologies. keepOpen did not save the
    // second of them, since the stop of the public server ends both.
    EXPECT_TRUE(live.getTopologies(second).isEmpty());
    EXPECT_TRUE(live.getTopologies(kept).isEmpty());
    EXPECT_TRUE(feedShows({}));
    jsonCall(local, "StartServer");
    EXPECT_TRUE(publicPortIs(publicPort));

    manager.stop(false);
    server.join();
    EXPECT_EQ(0, result);
}

// A stop asked for before start() is remembered: start() still goes through its start-up, then
// returns 0 by itself, so the join needs no further stop.
TEST_F(MediaManagerTest, StopBeforeTheLoopRunsStillStops)
{
    manager.stop(true);
    startOnThread();
    server.join();
    EXPECT_EQ(0, result);
    EXPECT_EQ("salt of the test", Ombrik::Foundation::passwordSalt().str()) << "set from the settings at start-up";
    // The run is over, yet its start signal was raised and not used up, so a late waiter still
    // gets its success.
    EXPECT_TRUE(manager.waitUntilStarted(1));
    // Checks that a stop after the end of the run returns instead of waiting for a server that is
    // gone.
    manager.stop(false);
}

// The stop may arrive before, during or after the start-up, depending on how the two threads are
// scheduled. The test passes for each of these orders, as the run has to end with 0 in all of
// them.
TEST_F(MediaManagerTest, StopDuringStartUpEndsTheRun)
{
    startOnThread();
    manager.stop(false);
    server.join();
    EXPECT_EQ(0, result);
}

TEST_F(MediaManagerTest, FailedStartWakesEveryWaiterWithFailure)
{
    // A released singleton cannot be had again, so building the server fails.
    Network::LocalServer::instance();
    Network::LocalServer::releaseInstance();
    // Begins before the server thread starts, so that the message of the exception is caught. It
    // has to be matched by GetCapturedStderr, which ends the capture and returns the text.
    testing::internal::CaptureStderr();
    startOnThread();
    // The false has to come from the failure itself; the bound of 10 s merely keeps the test from
    // hanging.
    EXPECT_FALSE(manager.waitUntilStarted(10000));
    // A stop after a failed start must return as well, though no loop is there to be ended.
    manager.stop(false);
    server.join();
    EXPECT_EQ(-1, result);
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("Unhandled exception: "));
    // The failure leaves no success behind for a later waiter, unlike the early stop, whose start
    // signal could still be fetched after the run.
    EXPECT_FALSE(manager.waitUntilStarted(0));
}

// The first instance is the fixture's own member, so one more construction is enough to run into
// the limit.
TEST_F(MediaManagerTest, OneInstancePerProcess)
{
    try
    {
        MediaManager second(&argc, &argv);
        FAIL() << "a second MediaManager was made";
    }
    catch (const Poco::IllegalStateException& exc)
    {
        EXPECT_EQ("Media Manager instance already exists!", exc.message());
    }
}

TEST_F(MediaManagerTest, WaitingForAStopRequestEndsAtTheRequestOrWhenStartEnds)
{
    startOnThread();
    ASSERT_TRUE(manager.waitUntilStarted(Ombrik::TestSupport::kEventWaitMilliseconds));
    // Set just before the stop is asked for. If it is true once the wait returns, the wait did not
    // end early, for instance at the start signal.
    std::atomic<bool> requested{false};
    std::thread requester([&] {
        Poco::Thread::sleep(100);
        requested = true;
        manager.stop(true);
    });
    manager.waitUntilStopRequested();
    EXPECT_TRUE(requested);
    // The thread uses requested and manager by reference, so it has to be finished before this
    // function leaves its scope.
    requester.join();
    server.join();
    EXPECT_EQ(0, result);
}

// Nobody calls stop here. The waiter has to be released by the failed start alone, or the test
// would hang in the wait.
TEST_F(MediaManagerTest, WaitingForAStopRequestEndsWhenStartFails)
{
    Network::LocalServer::instance();
    Network::LocalServer::releaseInstance();
    testing::internal::CaptureStderr();
    startOnThread();
    manager.waitUntilStopRequested();
    server.join();
    // The text does not matter here, but the capture begun above has to be ended.
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(-1, result);
}

// A client of the shared-data service on the public port over TLS, logged in to the
// single-user server without password, that keeps every SHARED_STATE it is pushed.
class SharedStateSubscriber
{
public:
    // Connects as soon as the public port answers and subscribes.
    bool subscribe(int port)
    {
        // The server's certificate is not checked, which corresponds to the --insecure of the curl
        // calls.
        Poco::Net::Context::Ptr context = new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, "", "", "",
                                                                 Poco::Net::Context::VERIFY_NONE);
        Poco::Net::SecureStreamSocket secure;
        // Called before the server listens, so a refused connection is expected and answered with
        // another attempt until waitFor's bound is reached.
        const bool connected = Ombrik::TestSupport::waitFor([&] {
            try
            {
                // Each attempt gets a new socket, so that nothing of a failed connection or
                // handshake is carried into the next one.
                secure = Poco::Net::SecureStreamSocket(context);
                secure.connect(Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(port)),
                               Poco::Timespan(10, 0));
                return true;
            }
            catch (const Poco::Exception&)
            {
                return false;
            }
        });
        // rfind with position 0 compares just the beginning of the text, so this demands a reply
        // that starts with status 101, the switch to the session protocol.
        if (!connected || client.upgrade(secure, true).rfind("HTTP/1.1 101", 0) != 0)
            return false;
        client.sendHeader();
        client.sendHello("subscriber");
        KorvellinkTestClient::Message m;
        // One message is taken after the hello and before the login is sent. Left unread, it would
        // be mistaken for the answer to the login below.
        if (!client.receive(m, Ombrik::TestSupport::kEventWaitMilliseconds))
            return false;
        send("login", "urn:korvel-link:com.ombrik.v2.authentication", R"({"type":"LOGIN","userName":"","password":""})");
        if (!client.receive(m, Ombrik::TestSupport::kEventWaitMilliseconds) || m.bodyText.find("LOGIN_SUCCESS") == std::string::npos)
            return false;
        // Returns without waiting for an answer to the subscription; what the server sends next is
        // left for nextState to read.
        send("subscribe", kSharedDataUrn, R"({"type":"SUBSCRIBE"})");
        return true;
    }

    // The next SHARED_STATE body, null when none came.
    Json::Value nextState()
    {
        // Messages of other services or types are read and dropped, so calls return the pushed
        // states in order of arrival. The time limit applies to each message and not to the whole
        // search.
        KorvellinkTestClient::Message m;
        while (client.receive(m, Ombrik::TestSupport::kEventWaitMilliseconds))
        {
            Json::Value body;
            Json::Reader().parse(m.bodyText, body, false);
            if (m.serviceUrn == kSharedDataUrn && body["type"] == "SHARED_STATE")
                return body;
        }
        return Json::Value();
    }

    static constexpr const char* kSharedDataUrn = "urn:korvel-link:com.ombrik.v2.shared-data";

private:
    void send(const std::string& id, const std::string& urn, const std::string& body)
    {
        KorvellinkTestClient::Message m;
        m.id = id;
        m.serviceUrn = urn;
        m.bodyText = body;
        client.send(m);
    }

    KorvellinkTestClient client;
};

// The session service is there before the manager first publishes: a subscriber that connects
// while the server starts sees the first publication, version 1, and every one after it; the
// JSON methods answer on the public port, "SharedServerState" is on the feed, and the manager
// is released with the servers.
TEST_F(MediaManagerTest, SharedDataFromStartUpToTheRelease)
{
    // Declared before the thread that uses it, together with the flag. The thread starts ahead of
    // the server on purpose and keeps trying to connect while the server comes up.
    SharedStateSubscriber subscriber;
    std::atomic<bool> subscribed{false};
    std::thread subscribing([&] { subscribed = subscriber.subscribe(publicPort); });
    startOnThread();
    ASSERT_TRUE(manager.waitUntilStarted(Ombrik::TestSupport::kEventWaitMilliseconds));
    // After the join the subscriber belongs to this thread alone, and the flag has its final
    // value.
    subscribing.join();
    ASSERT_TRUE(subscribed);
    // Two beginnings are valid, depending on which came first: version 0 with a null state
    // followed by version 1, or version 1 at once.
    Json::Value state = subscriber.nextState();
    if (state["version"] == 0)
    {
        // Subscribed before the manager was made: the state was not published yet.
        EXPECT_TRUE(state["sharedState"].isNull());
        state = subscriber.nextState();
    }
    EXPECT_EQ(1, state["version"].asInt64()) << state.toStyledString();
    // Before an entry is saved, the state holds its tag and no user.
    EXPECT_EQ((std::vector<std::string>{"tag"}), state["sharedState"].getMemberNames());

    const int local = runningLocalPort();
    ASSERT_GT(local, 0);
    ASSERT_TRUE(publicPortIs(publicPort));
    Json::Reader reader;
    Json::Value reply;
    // Asks for the entries of client "curl" from 0 on. With nothing saved yet the result is an
    // explicit null; the same question after the save below returns one entry.
    ASSERT_TRUE(reader.parse(jsonCall(publicPort, "getSharedDataEntries", R"({"userId": "master", "from": {"curl": 0}})"),
                             reply, false));
    EXPECT_EQ(0, reply["errorCode"].asInt());
    EXPECT_TRUE(reply.isMember("result") && reply["result"].isNull());
    const std::string database = home + "/.local/share/MyrtaskServer/Data/SharedData.db";
    // The sqlite3 tool ends its output with a line break, so the expected text carries one too. It
    // reads the database while the server is still running.
    EXPECT_EQ("2\n", Ombrik::TestSupport::commandOutput("sqlite3 '" + database + "' 'select version from schema_version'"));
    const std::string schema = Ombrik::TestSupport::commandOutput("sqlite3 '" + database + "' .schema");
    for (const char* name : {"TABLE quark ", "UNIQUE INDEX quark_idx1 ", "TABLE entry ", "INDEX entry_idx1 ",
                             "INDEX entry_idx2 ", "INDEX entry_idx3 ", "INDEX entry_idx4 ", "INDEX entry_idx5 ",
                             "TABLE entry_types_to_remove "})
        EXPECT_NE(std::string::npos, schema.find(std::string("CREATE ") + name)) << name << schema;

    // Connected before the entry is saved, so that the publication caused by the save reaches this
    // feed.
    StateTesting::FeedClient feed("127.0.0.1", local, "/managerState");
    ASSERT_EQ(200, statusOf(feed.header()));
    ASSERT_TRUE(reader.parse(jsonCall(publicPort, "saveSharedDataEntries",
                                      R"([{"userId": "master", "clientId": "curl", "timestamp": 1234, "type": 1,)"
                                      R"( "dataVersion": 1, "binaryData": "AAEC/w=="}])"),
                             reply, false));
    EXPECT_EQ(0, reply["errorCode"].asInt());
    EXPECT_GT(reply["result"]["managerStateVersion"].asInt64(), 0);
    // The save raises the version from 1 to 2, and the state now maps user to client to the
    // entry's timestamp: master, curl, 1234.
    const Json::Value pushed = subscriber.nextState();
    EXPECT_EQ(2, pushed["version"].asInt64());
    EXPECT_EQ(1234, pushed["sharedState"]["master"]["curl"].asInt64());
    Json::Value published;
    // The feed may first deliver an older state or updates without this item. The tag identifies
    // the publication that the session was pushed, so reading goes on until both carry the same
    // one, for at most 50 updates.
    for (int updates = 0; updates < 50 && published["tag"] != pushed["sharedState"]["tag"]; ++updates)
    {
        const StateTesting::Frame update = feed.nextUpdate(30000);
        ASSERT_TRUE(update.arrived);
        if (update.json.isMember("SharedServerState"))
            published = update.json["SharedServerState"];
    }
    EXPECT_EQ(pushed["sharedState"], published) << "the feed and the sessions get the same state";
    ASSERT_TRUE(reader.parse(jsonCall(publicPort, "getSharedDataEntries", R"({"userId": "master", "from": {"curl": 0}})"),
                             reply, false));
    ASSERT_EQ(1u, reply["result"].size()) << reply.toStyledString();
    // The data comes back in the same encoded form in which it was saved.
    EXPECT_EQ("AAEC/w==", reply["result"][0]["binaryData"].asString());

    manager.stop(false);
    server.join();
    EXPECT_EQ(0, result);
    EXPECT_THROW(Model::SharedDataManager::instance(), Poco::NotFoundException) << "released in the tear-down";
}

// The item ids of loader "downloadsOnServer" carry their file's path as the property "Path".
class PathLoader : public Model::ItemLoader
{
public:
    // Claims the ids by their loader name. Of the remaining methods just hasAccess and getFilePath
    // give an answer; loading and cancelling do nothing.
    bool canLoad(const Model::ItemId& itemId) override { return itemId.getLoaderId() == "downloadsOnServer"; }
    void load(const Model::ItemId&, const LoadSettings&, LoadResult*, ModificationWatcher*) override {}
    // The watcher is handed over for good: the caller must not use or delete it afterwards.
    void removeWatcher(ModificationWatcher* watcher) override { delete watcher; }
    bool hasAccess(const Model::ItemId&, const Ombrik::Foundation::String&) override { return true; }
    Ombrik::Foundation::String getFilePath(const Model::ItemId& itemId) override
    {
        // An id without the property falls back to the empty value instead of failing.
        return itemId.getProperty("Path", Model::Value::empty()).stringValue();
    }
    void cancelLoad(const Model::ItemId&) override {}
};

// The running server's public port serves item downloads with the byte ranges of a resume,
// and its start-up made the clean-up database, which it releases at the end.
TEST_F(MediaManagerTest, PublicServerSendsQueuedItemsAndResumesByRange)
{
    // A function-local static registers the loader once, and it is not deleted here because the
    // registry goes on referring to it after the test body has ended.
    static PathLoader* const loader = [] {
        auto* created = new PathLoader;
        Model::ItemLoader::registerLoader(created);
        return created;
    }();
    (void)loader;
    shortenDownloadWaits();
    // 872 bytes and the duplicate of the first 128 make a total of 1000.
    const std::string path = home + "/clip.mp4";
    {
        Poco::FileOutputStream stream(path);
        // The bytes run 3, 10, 17 and so on, kept to eight bits. As neighbouring bytes differ, a
        // download that starts at the wrong offset shows up in the comparison.
        for (int i = 0; i < 872; ++i)
            stream.put(static_cast<char>(i * 7 + 3));
    }
    // The loader name is the one PathLoader claims, and the path travels inside the id, so the
    // queue needs nothing but the serialized id.
    Model::ItemId id("downloadsOnServer", "test");
    id.setProperty("Path", Model::Value(Ombrik::Foundation::String(path)));

    startOnThread();
    ASSERT_TRUE(manager.waitUntilStarted(Ombrik::TestSupport::kEventWaitMilliseconds));
    int port = 0;
    for (int attempt = 0; attempt < 400 && port <= 0; ++attempt, Poco::Thread::sleep(50))
        port = Network::Server::instance().getPort();
    ASSERT_GT(port, 0);
    // Quoted because the shell would otherwise take each "&" of the query as the end of a command.
    // The clientId "road" has to match the name under which the queue is set below.
    const std::string address = "\"https://127.0.0.1:" + std::to_string(port) +
                                "/itemDownload?clientId=road&userName=&password=&clientVersion=201.01\"";

    Ombrik::Foundation::Vector<Ombrik::Foundation::String> queued;
    queued->push_back(id.serialize());
    // Queued before the first request; a client whose queue is empty gets an empty answer.
    Network::DownloadQueue::instance().setQueue(Ombrik::Foundation::String("road"), queued);
    const std::string body = home + "/body";
    runCurl("--insecure -o '" + body + "' " + address);
    // The expected body is the file followed by its own first 128 bytes, 872 + 128 = 1000. The
    // comparison goes through bash, because std::system runs sh, where the <( ) form need not
    // exist.
    EXPECT_EQ(0, std::system(("bash -c 'cmp <(cat " + path + "; head -c 128 " + path + ") " + body + "'").c_str()));

    // Sent as If-Range, this is what makes the server honour a range: the resume is meant for the
    // same content the client already has part of.
    const std::string tag = Network::ItemRequestCommon::computeETag(id).str();
    // One request for a part of the item. range holds a piece of the curl command line, so it can
    // be curl's own -r option or a raw header that -r would not produce.
    struct Case
    {
        std::string range;
        std::string status;
        std::string contentRange;
    };
    // Against a total of 1000: the last 200 bytes are 800-999; of two ranges the first is sent; a
    // malformed range yields the whole 0-999, still with 206; and a start at 1000 lies behind the
    // last byte, 999, and gives 416. The item is asked for five more times without being queued
    // again.
    for (const Case& c : std::vector<Case>{{"-r 0-499", "206", "bytes 0-499/1000"},
                                           {"-r -200", "206", "bytes 800-999/1000"},
                                           {"-r 0-1,5-9", "206", "bytes 0-1/1000"},
                                           {"-H 'Range: bytes=1-2-3'", "206", "bytes 0-999/1000"},
                                           {"-r 1000-", "416", "bytes */1000"}})
    {
        SCOPED_TRACE(c.range);
        // The body goes to /dev/null and the headers to the standard output, so reply holds text
        // to search and not the item's bytes.
        const std::string reply = runCurl("--insecure --include -o /dev/null -D - -H 'If-Range: " + tag + "' " +
                                          c.range + " " + address);
        EXPECT_EQ(0u, reply.find("HTTP/1.1 " + c.status)) << reply;
        EXPECT_NE(std::string::npos, reply.find("Content-Range: " + c.contentRange + "\r\n")) << reply;
    }

    const std::string database = home + "/.local/share/MyrtaskServer/Data/ItemCleanupManager.db";
    // The schema is compared as text, so a change to the spelling of the table or index statement
    // fails here even if its meaning stays the same.
    const std::string schema = Ombrik::TestSupport::commandOutput("sqlite3 '" + database + "' .schema");
    EXPECT_NE(std::string::npos, schema.find("CREATE TABLE record (item_id text, client_id text, record_type int, "
                                             "timestamp int);\nCREATE INDEX record_idx on record (item_id, client_id);"))
        << schema;

    manager.stop(false);
    server.join();
    EXPECT_EQ(0, result);
    EXPECT_THROW(Model::ItemCleanupManager::instance(), Poco::NotFoundException) << "released in the tear-down";
}

// Drains a feed on a thread of its own, so that a reader that falls behind never holds the
// server up, and keeps every update.
class FeedRecorder
{
public:
    FeedRecorder(const std::string& host, int port, const std::string& uri) : feed(host, port, uri)
    {
        // The header is read on the caller's thread before the reader starts, so status is final
        // when the constructor returns and feed is then used by one thread alone.
        status = statusOf(feed.header());
        thread = std::thread([this] {
            while (!stopped)
            {
                // The bound of 1 s lets the loop look at stopped again when the server has nothing
                // to say; it also limits how long the destructor waits.
                StateTesting::Frame frame = feed.nextUpdate(1000);
                if (!frame.arrived)
                    continue;
                // Locked just for the append, not while waiting for the next update, so received()
                // is not held up by a quiet feed.
                std::lock_guard<std::mutex> lock(mutex);
                updates.push_back(frame.json);
            }
        });
    }
    ~FeedRecorder()
    {
        // The flag comes before the join, or the reader would not end. The join has to happen
        // here, as the thread uses feed, mutex and updates, which are destroyed right after.
        stopped = true;
        thread.join();
    }
    std::vector<Json::Value> received()
    {
        // Returns a copy made under the lock, so callers can walk through it while the reader goes
        // on appending.
        std::lock_guard<std::mutex> lock(mutex);
        return updates;
    }
    // Waits until an update satisfies condition; that update, null when none came in time.
    Json::Value waitFor(const std::function<bool(const Json::Value&)>& condition, long milliseconds = 60000)
    {
        // The search begins with the oldest recorded update each time, including those that came
        // before the call. A condition that means "from now on" has to say so itself, which the
        // tests do by comparing ManagerStateVersion. The earliest match is returned.
        Json::Value found;
        Ombrik::TestSupport::waitFor(
            [&] {
                // Takes a fresh copy on each attempt, so updates that arrived since the last look
                // are included.
                for (const Json::Value& update : received())
                    if (condition(update))
                    {
                        found = update;
                        return true;
                    }
                return false;
            },
            milliseconds);
        return found;
    }

    int status = 0;

private:
    StateTesting::FeedClient feed;
    // Set by the destructor's thread and read by the reader, hence atomic.
    std::atomic<bool> stopped{false};
    std::mutex mutex;
    std::vector<Json::Value> updates;
    // Assigned in the constructor's body, when the members it uses are all constructed.
    std::thread thread;
};

// Orders converted by the running server, watched from outside: the feed of the local server
// and of remote clients on both sides of version 199.9904, LOAD_ITEMS of the converted-files
// share over the session protocol, and the history behind getOriginalItemInfo.
TEST_F(MediaManagerTest, ConversionsAreWatchedThroughTheFeedAndListedInTheConvertedFilesShare)
{
    if (std::system("command -v ffmpeg ffprobe >/dev/null") != 0)
        GTEST_SKIP() << "ffmpeg is not installed";
    const std::string movies = home + "/movies";
    Poco::File(movies).createDirectories();
    for (const auto& [name, seconds] : {std::pair<std::string, int>{"long.mp4", 60}, {"short.mp4", 2}})
    {
        // Both files have 25 frames per second and a key frame every 25 frames. The 60 s of the
        // long one give the test time to watch and pause a running conversion; the 2 s of the
        // short one keep the total time down.
        const std::string command = "ffmpeg -v error -y -f lavfi -i testsrc=size=640x360:rate=25 -f lavfi -i "
                                    "sine=sample_rate=48000 -t " + std::to_string(seconds) +
                                    " -ac 2 -g 25 -c:v libx264 -preset ultrafast -c:a aac '" + movies + "/" + name + "'";
        ASSERT_EQ(0, std::system(command.c_str()));
    }
    startOnThread();
    ASSERT_TRUE(manager.waitUntilStarted(Ombrik::TestSupport::kEventWaitMilliseconds));
    const int local = runningLocalPort();
    ASSERT_GT(local, 0);
    ASSERT_TRUE(publicPortIs(publicPort));
    // Orders name a file by share and file name, so the folder has to be a share before the first
    // order is made.
    Model::ShareManager::instance().addShare(Ombrik::Foundation::AutoPtr<Model::Share>(new Model::FileSystemShare(
        "Movies", "Movies", Ombrik::Foundation::String(movies),
        Ombrik::Foundation::Bookmark::fromPath(Ombrik::Foundation::String(movies + "/"), Ombrik::Foundation::String(movies)),
        Ombrik::Foundation::Set<Ombrik::Foundation::String>(), true)));

    FeedRecorder localFeed("127.0.0.1", local, "/managerState");
    ASSERT_EQ(200, localFeed.status);
    const std::string address = Ombrik::TestSupport::nonLoopbackAddress();
    // Stay null when the machine has no address besides loopback, in which case the checks for
    // remote clients are skipped below.
    std::unique_ptr<FeedRecorder> older, newer;
    if (!address.empty())
    {
        // The two query strings differ in the version alone, one just below the limit and one
        // exactly on it, so a difference between the feeds comes from the version.
        older = std::make_unique<FeedRecorder>(address, publicPort, "/managerState?userName=ann&version=199.9903");
        newer = std::make_unique<FeedRecorder>(address, publicPort, "/managerState?userName=ann&version=199.9904");
        EXPECT_EQ(200, older->status);
        EXPECT_EQ(200, newer->status);
    }

    Model::ConversionService& service = Model::ConversionService::instance();
    // Builds a complete request for a file of the share. The end of the test reuses it to compute
    // the expected item id and hash, neither of which depends on keep.
    const auto order = [&](const std::string& name, bool keep) {
        Model::ConversionService::ConversionRequest request;
        request.itemId = Model::FileSystemLoader::makeItemId("Movies", Ombrik::Foundation::String(name));
        request.resourceHash = Model::fileResourceHash(Ombrik::Foundation::String(movies + "/" + name));
        request.videoStreamName = "video_0";
        request.audioStreamName = "audio_0";
        request.videoProfile = "2000";
        request.audioProfile = "128";
        request.subtitleScaleAdjustment = 1.0f;
        request.keepVideo = request.keepAudio = keep;
        return request;
    };
    // "ConversionState.state" is one flat member name with a dot in it, not a path into an object.
    // An update without it gives null, and reading on from there yields empty or zero values, so
    // conditions can be written without checks.
    const auto state = [](const Json::Value& update) { return update["ConversionState.state"]; };
    const auto current = [&](const Json::Value& update) {
        return state(update)["currentItem"]["targetFileName"].asString();
    };

    // Taken before the first order, because the number of progress updates allowed at the end is
    // worked out from the elapsed time.
    const auto started = std::chrono::steady_clock::now();
    const Model::ConversionService::InitConversionResult first = service.initConversion(order("long.mp4", false));
    ASSERT_TRUE(first.errorMessage.isEmpty()) << first.errorMessage.str();
    ASSERT_EQ("long.mp4", first.targetFileName.str());
    // The progress, bytes and file name have to be right within one and the same update. From 5
    // percent on, the conversion is clearly running and not just accepted.
    const Json::Value running = localFeed.waitFor([&](const Json::Value& update) {
        return current(update) == "long.mp4" && state(update)["progress"].asDouble() >= 0.05 &&
               state(update)["bytesWritten"].asUInt64() > 0 && state(update)["secondsRemaining"].asInt() >= 0;
    });
    ASSERT_FALSE(running.isNull()) << "progress, bytes written and seconds remaining of the running conversion";
    EXPECT_TRUE(service.isConverting(first.targetItemId));
    EXPECT_EQ(first.targetItemId.serialize().str(), state(running)["currentItem"]["targetItemId"].asString());

    // Paused, an order is accepted and its publication carries a tag that the feed delivers.
    service.pauseConversion();
    // The worker publishes the pause; an order placed before that would see its tag replaced.
    ASSERT_FALSE(localFeed.waitFor([&](const Json::Value& update) { return state(update)["paused"].asBool(); }).isNull());
    // Placed while paused, so it stays in the queue long enough for its publication to be
    // observed.
    const Model::ConversionService::InitConversionResult second = service.initConversion(order("short.mp4", true));
    ASSERT_TRUE(second.errorMessage.isEmpty()) << second.errorMessage.str();
    // The version returned with the order marks its publication, so updates from before it cannot
    // match.
    const Json::Value tagged = localFeed.waitFor([&](const Json::Value& update) {
        return update["ManagerStateVersion"].asInt64() >= second.managerStateVersion && state(update)["tag"].isString();
    });
    ASSERT_FALSE(tagged.isNull()) << "the accepted order's tag";
    EXPECT_TRUE(state(tagged)["paused"].asBool());
    // The running conversion is the current item and does not count as queued, which leaves one
    // entry.
    ASSERT_EQ(1u, tagged["ConversionState.queue"].size());
    EXPECT_EQ("short.mp4", tagged["ConversionState.queue"][0]["targetFileName"].asString());
    EXPECT_TRUE(service.isQueued(second.targetItemId));
    service.resumeConversion();

    // Needs three conditions. Without isMember, an update that does not carry the state would look
    // idle, as its current item reads as null too; without the version, an idle state from before
    // the orders could match.
    const Json::Value idle = localFeed.waitFor([&](const Json::Value& update) {
        return update.isMember("ConversionState.state") && state(update)["currentItem"].isNull() &&
               update["ManagerStateVersion"].asInt64() > second.managerStateVersion;
    }, 120000);
    ASSERT_FALSE(idle.isNull()) << "both conversions end";
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(0u, idle["ConversionState.queue"].size());
    EXPECT_EQ(0u, idle["ConversionState.finished"].size()) << "emptied once idle";

    // About once a second while a conversion runs, never faster: one update per second at most,
    // beside the few that follow the orders, the pause and the resume and each start and end.
    int progressUpdates = 0;
    // Counts the updates that carry a progress above 0, over the whole recording.
    for (const Json::Value& update : localFeed.received())
    {
        EXPECT_FALSE(update.isMember("ConversionState")) << "the whole item goes to remote clients below 199.9904 only";
        if (update.isMember("ConversionState.state") && state(update)["progress"].asDouble() > 0)
            ++progressUpdates;
    }
    EXPECT_GE(progressUpdates, 1);
    // One update per elapsed second plus 8 for the changes around orders, pause, resume, starts
    // and ends: after 12.7 s up to 12 + 8 = 20 are accepted.
    EXPECT_LE(progressUpdates, static_cast<int>(seconds) + 8) << seconds << " s";

    if (older)
    {
        // The older form nests the current item, the queue and the folder id in one object, where
        // newer clients get members with dotted names.
        const Json::Value whole = older->waitFor([](const Json::Value& update) {
            return update.isMember("ConversionState") && update["ConversionState"]["currentItem"].isNull() &&
                   update["ConversionState"]["queue"].size() == 0;
        });
        EXPECT_FALSE(whole.isNull()) << "a client below 199.9904 gets the whole item";
        EXPECT_TRUE(whole["ConversionState"].isMember("conversionFolderId"));
        const Json::Value last = newer->waitFor([](const Json::Value& update) {
            return update.isMember("ConversionState.state") && update["ConversionState.state"]["currentItem"].isNull();
        });
        EXPECT_FALSE(last.isNull());
        for (const Json::Value& update : newer->received())
            EXPECT_FALSE(update.isMember("ConversionState")) << "199.9904 takes the parts only";
    }
    else
    {
        std::cout << "[ SKIPPED  ] remote feeds: this machine has no non-loopback IPv4 address\n";
    }

    // Both files are in the converted-files share, each with the item and resource hash it
    // was made from.
    const std::string converted = home + "/.local/share/MyrtaskServer/ConvertedFiles/";
    EXPECT_TRUE(Poco::File(converted + "long.mp4").exists());
    EXPECT_TRUE(Poco::File(converted + "short.mp4").exists());
    // The way back from the converted file to its source comes from the history, as the
    // conversions themselves have ended by now.
    EXPECT_EQ(order("long.mp4", false).itemId, service.getOriginalItemInfo(first.targetItemId).itemId);
    KorvellinkTestClient session;
    {
        Poco::Net::Context::Ptr context = new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, "", "", "",
                                                                 Poco::Net::Context::VERIFY_NONE);
        Poco::Net::SecureStreamSocket secure(context);
        secure.connect(Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(publicPort)), Poco::Timespan(10, 0));
        ASSERT_EQ(0u, session.upgrade(secure, true).rfind("HTTP/1.1 101", 0));
    }
    session.sendHeader();
    session.sendHello("converted");
    KorvellinkTestClient::Message m;
    ASSERT_TRUE(session.receive(m, Ombrik::TestSupport::kEventWaitMilliseconds));
    const auto send = [&](const std::string& id, const std::string& urn, const Json::Value& body) {
        KorvellinkTestClient::Message message;
        message.id = id;
        message.serviceUrn = urn;
        message.bodyText = Json::FastWriter().write(body);
        session.send(message);
    };
    Json::Value login(Json::objectValue);
    login["type"] = "LOGIN";
    login["userName"] = "";
    login["password"] = "";
    send("login", "urn:korvel-link:com.ombrik.v2.authentication", login);
    ASSERT_TRUE(session.receive(m, Ombrik::TestSupport::kEventWaitMilliseconds));
    ASSERT_NE(std::string::npos, m.bodyText.find("LOGIN_SUCCESS")) << m.bodyText;
    // The share's root, written as the item id with an empty name, is the folder whose children
    // are listed.
    const std::string shareId =
        Model::FileSystemLoader::makeItemId(Model::ConversionService::getConvertedFilesShareName(), "").serialize().str();
    send("converted", "urn:korvel-link:com.ombrik.v2.item-loader", Ombrik::TestSupport::loadChildrenRequest(shareId));
    // The list may come in several replies, so the children are gathered by name until one is
    // marked final. If the messages stop coming, the loop ends too, and the check for each name
    // then fails.
    std::map<std::string, Json::Value> children;
    while (session.receive(m, Ombrik::TestSupport::kEventWaitMilliseconds))
    {
        // The session can also carry messages that are not answers to this request; inReplyTo
        // holds the id it was sent under.
        if (m.inReplyTo != "converted")
            continue;
        Json::Value body;
        Json::Reader().parse(m.bodyText, body, false);
        for (const Json::Value& child : body["children"])
            children[child["properties"]["Name"].asString()] = child;
        if (body["final"].asBool())
            break;
    }
    for (const std::string name : {"long.mp4", "short.mp4"})
    {
        SCOPED_TRACE(name);
        ASSERT_TRUE(children.count(name)) << "listed in the share";
        // The expected ids and hashes are worked out anew from the source files, not taken from
        // the conversion's result.
        EXPECT_EQ(order(name, false).itemId.serialize().str(), children[name]["originalItemId"].asString());
        EXPECT_EQ(order(name, false).resourceHash.str(), children[name]["originalResourceHash"].asString());
    }

    manager.stop(false);
    server.join();
    EXPECT_EQ(0, result);
    EXPECT_THROW(Model::ConversionService::instance(), Poco::NotFoundException) << "released in the tear-down";
}

// A history that cannot be opened is logged and leaves the server serving, with every order
// refused.
TEST_F(MediaManagerTest, AnUnusableConversionHistoryRefusesOrdersAndTheServerServesOn)
{
    // Fetched before the start, because the line to be caught is logged while the server starts
    // up.
    Ombrik::TestSupport::CapturingSink& history = Ombrik::TestSupport::CapturingSink::forCategory("conversion.history");
    // Where the database goes, a folder: SQLite cannot open it, not even for root.
    const std::string data = home + "/.local/share/MyrtaskServer/Data";
    // Creates the Data folder along with it, before the server would do so itself.
    Poco::File(data + "/ConversionHistory.db").createDirectories();
    const std::string movies = home + "/movies";
    Poco::File(movies).createDirectories();
    // One second of video without sound, which is why the request below names no audio stream.
    ASSERT_EQ(0, std::system(("ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -t 1 -c:v libx264 -preset "
                              "ultrafast '" + movies + "/clip.mp4'").c_str()));
    startOnThread();
    ASSERT_TRUE(manager.waitUntilStarted(Ombrik::TestSupport::kEventWaitMilliseconds));
    Model::ShareManager::instance().addShare(Ombrik::Foundation::AutoPtr<Model::Share>(new Model::FileSystemShare(
        "Movies", "Movies", Ombrik::Foundation::String(movies),
        Ombrik::Foundation::Bookmark::fromPath(Ombrik::Foundation::String(movies + "/"), Ombrik::Foundation::String(movies)),
        Ombrik::Foundation::Set<Ombrik::Foundation::String>(), true)));
    Model::ConversionService::ConversionRequest request;
    request.itemId = Model::FileSystemLoader::makeItemId("Movies", "clip.mp4");
    request.videoStreamName = "video_0";
    request.videoProfile = "2000";
    // The order is refused through the message in its result, not by an exception, and the next
    // line shows that it left nothing in the queue.
    EXPECT_EQ("Can not write the conversion history.", Model::ConversionService::instance().initConversion(request).errorMessage);
    EXPECT_TRUE(Model::ConversionService::instance().getState().queue.isEmpty());

    const int local = runningLocalPort();
    ASSERT_GT(local, 0);
    EXPECT_NE(std::string::npos, runCurl("--insecure https://127.0.0.1:" + std::to_string(local) + "/").find("ServerId="))
        << "the server serves on";
    manager.stop(false);
    server.join();
    EXPECT_EQ(0, result);
    // Checked after the join, when the server thread has finished logging.
    EXPECT_GE(history.count(1, "Can not open the conversion history " + data + "/ConversionHistory.db"), 1)
        << history.lines().size() << " lines";
}


// A JSON call as a client that logs in: clientInfo carries the login, the client id and the
// device name beside the verification value.
Json::Value callAs(int port, const std::string& userName, const std::string& method, const Json::Value& params)
{
    // The account's name is worked into the client id and device name: "ann" gives "curl-ann" and
    // "ann's curl". The ordering test compares these with what the server stored for the order.
    Json::Value document(Json::objectValue);
    document["method"] = method;
    document["params"] = params;
    Json::Value& client = document["clientInfo"];
    client["verification"] = Core::InfoUtil::instance().verificationToken().str();
    client["userName"] = userName;
    client["password"] = "";
    client["clientId"] = "curl-" + userName;
    client["deviceName"] = userName + "'s curl";
    client["version"] = 201.01;
    Poco::TemporaryFile file;
    // The temporary stream closes at the end of the statement, so the file is complete when curl
    // reads it.
    Poco::FileOutputStream(file.path()) << Json::FastWriter().write(document);
    const std::string text = runCurl("--insecure --data-binary @'" + file.path() + "' https://127.0.0.1:" +
                                     std::to_string(port) + "/json-1.0");
    Json::Value reply;
    // Records the failure and carries on with what was parsed, since a function that returns a
    // value cannot use ASSERT. The checks of the caller then report the rest.
    if (!Json::Reader().parse(text, reply, false))
        ADD_FAILURE() << method << ": not JSON: " << text;
    return reply;
}

// Conversions ordered and steered over "/json-1.0" by logged-in accounts, watched in the
// local server's feed: what the caller may order, what of the order comes from the caller
// and the file rather than params, and pause, reorder, stop with and without keep.
TEST_F(MediaManagerTest, ConversionsAreOrderedAndSteeredOverJson)
{
    if (std::system("command -v ffmpeg ffprobe >/dev/null") != 0)
        GTEST_SKIP() << "ffmpeg is not installed";
    const std::string movies = home + "/movies";
    const std::string privateFolder = home + "/private";
    Poco::File(movies + "/Folder").createDirectories();
    Poco::File(privateFolder).createDirectories();
    // Long enough that a conversion still runs when the test stops it.
    for (const auto& [path, seconds] : {std::pair<std::string, int>{movies + "/first.mp4", 120},
                                        {movies + "/second.mp4", 120}, {privateFolder + "/secret.mp4", 1}})
    {
        const std::string command = "ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i "
                                    "sine=sample_rate=48000 -t " + std::to_string(seconds) +
                                    " -ac 2 -g 25 -c:v libx264 -preset ultrafast -c:a aac '" + path + "'";
        ASSERT_EQ(0, std::system(command.c_str()));
    }
    startOnThread();
    ASSERT_TRUE(manager.waitUntilStarted(Ombrik::TestSupport::kEventWaitMilliseconds));
    const int local = runningLocalPort();
    ASSERT_GT(local, 0);
    ASSERT_TRUE(publicPortIs(publicPort));
    Model::AuthenticationManager& accounts = Model::AuthenticationManager::instance();
    // Starts from an empty list, so the two accounts added here are the ones that exist. Their
    // empty passwords match what callAs sends.
    accounts.clear();
    accounts.setMultiUserMode(true);
    accounts.addEntry("u-ann", "ann", "");
    accounts.addEntry("u-bob", "bob", "");
    // Adds a folder as a share that is limited to the given user ids. An empty set sets no such
    // limit: ann orders from Movies without being listed.
    const auto share = [](const char* name, const std::string& path, Ombrik::Foundation::Set<Ombrik::Foundation::String> users) {
        Model::ShareManager::instance().addShare(Ombrik::Foundation::AutoPtr<Model::Share>(new Model::FileSystemShare(
            name, name, Ombrik::Foundation::String(path),
            Ombrik::Foundation::Bookmark::fromPath(Ombrik::Foundation::String(path + "/"), Ombrik::Foundation::String(path)),
            users, true)));
    };
    share("Movies", movies, {});
    Ombrik::Foundation::Set<Ombrik::Foundation::String> annOnly;
    // The set holds the account's id and not its name; "ann" would not match.
    annOnly.insert("u-ann");
    share("Private", privateFolder, annOnly);
    FeedRecorder feed("127.0.0.1", local, "/managerState");
    ASSERT_EQ(200, feed.status);

    const auto id = [](const char* shareName, const char* name) {
        return Model::FileSystemLoader::makeItemId(shareName, name).serialize().str();
    };
    // A valid order in the form a client sends it. The tests of wrong values start from it and
    // change a single member.
    const auto order = [&](const std::string& itemId) {
        Json::Value params(Json::objectValue);
        params["itemId"] = itemId;
        params["videoStreamName"] = "video_0";
        params["audioStreamName"] = "audio_0";
        params["videoProfile"] = "2000";
        params["audioProfile"] = "128";
        params["subtitleScaleAdjustment"] = 1.0;
        return params;
    };
    const auto call = [&](const std::string& user, const std::string& method, const Json::Value& params = Json::Value()) {
        return callAs(publicPort, user, method, params);
    };
    // An order the service turns down is still a successful call: error code 0, a null result and
    // the reason in errorMessage. A failed login (-666) and unusable parameters (-4) are reported
    // through the error code instead.
    const auto refusal = [&](const std::string& user, const Json::Value& params) {
        const Json::Value reply = call(user, "initConversion", params);
        EXPECT_EQ(0, reply["errorCode"].asInt()) << reply.toStyledString();
        EXPECT_TRUE(reply.isMember("result") && reply["result"].isNull()) << reply.toStyledString();
        return reply["errorMessage"].asString();
    };

    // Refused before anything is queued: a caller who is not logged in, what the account may
    // not see, a folder, a subtitle file that is not the item's, and parameters that are no
    // order.
    for (const char* method : {"initConversion", "stopConversion", "pauseConversion", "resumeConversion",
                               "reorderConversionQueue"})
    {
        // No account of this name was added, so the login fails, and each of the five methods has
        // to say so before it looks at its parameters.
        const Json::Value reply = call("mallory", method, order(id("Movies", "first.mp4")));
        EXPECT_EQ(-666, reply["errorCode"].asInt()) << method;
        EXPECT_EQ("Authentication error.", reply["errorMessage"].asString()) << method;
    }
    EXPECT_EQ("Can not convert a directory.", refusal("ann", order(id("Movies", "Folder"))));
    EXPECT_EQ("Invalid item.", refusal("bob", order(id("Private", "secret.mp4")))) << "the share is ann's alone";
    // The file exists and ann may see it through its own share, but an id of Movies must not lead
    // out of that share's folder.
    EXPECT_EQ("Invalid item.", refusal("ann", order(id("Movies", "../private/secret.mp4"))));
    // A subtitle file of the item (beside it) is taken as the media information lists it; the
    // same file's reference with another item, or a path of the client's, is not.
    const std::string cue = "1\n00:00:00,000 --> 00:00:01,000\nHello\n\n";
    // Written before the media information is read below: the file has the video's name with
    // another ending, and that is how it comes to be listed as its subtitles.
    Poco::FileOutputStream(privateFolder + "/secret.srt") << cue;
    Poco::File(home + "/elsewhere").createDirectories();
    Poco::FileOutputStream(home + "/elsewhere/first.srt") << cue;
    std::string listedReference;
    const Ombrik::Foundation::AutoPtr<Model::MediaInfo> secretInfo =
        Model::MediaInfoService::instance().getMediaInfo(Ombrik::Foundation::String(privateFolder + "/secret.mp4"), true);
    ASSERT_FALSE(secretInfo.isNull());
    for (const auto& stream : secretInfo->getStreams(Model::MediaInfo::eSubtitleReferenceStream))
        listedReference = stream->getProperty(Model::MediaInfoKeys::SubtitleReference, Model::Value::empty()).stringValue().str();
    ASSERT_NE(std::string::npos, listedReference.find("secret.srt")) << listedReference;
    // Made from the genuine reference with nothing but the path changed, so the refusal is due to
    // the path and not to a malformed reference.
    Subtitles::SubtitleReference elsewhere;
    ASSERT_TRUE(elsewhere.deserialize(Ombrik::Foundation::String(listedReference)));
    elsewhere.setPath(Ombrik::Foundation::String(home + "/elsewhere/first.srt"));
    // Two references for first.mp4: one to a file the media information does not list, and one
    // that is genuine but belongs to secret.mp4.
    for (const std::string& reference : {elsewhere.serialize().str(), listedReference})
    {
        Json::Value foreign = order(id("Movies", "first.mp4"));
        foreign["subtitleReference"] = reference;
        EXPECT_EQ("Invalid subtitle reference.", refusal("ann", foreign)) << reference;
    }
    struct BadParam
    {
        const char* key;
        Json::Value value;
    };
    for (const BadParam& bad : std::vector<BadParam>{{"itemId", 5},
                                                     {"keepVideo", "yes"},
                                                     {"audioOffset", "1"},
                                                     {"audioOffset", 1e7},
                                                     {"subtitleOffset", -1e300},
                                                     {"subtitleScaleAdjustment", 1e300},
                                                     {"pixelAspectRatioOverrideNumerator", 1e12},
                                                     {"pixelAspectRatioOverrideDenominator", 1.5},
                                                     {"subtitleReference", std::string(70000, ' ')},
                                                     {"itemId", std::string(70000, 'x')}})
    {
        // Starts from a fresh valid order each time, so one wrong value does not carry over to the
        // next case and the refusal can be traced to bad.key.
        Json::Value params = order(id("Movies", "first.mp4"));
        params[bad.key] = bad.value;
        const Json::Value reply = call("ann", "initConversion", params);
        EXPECT_EQ(-4, reply["errorCode"].asInt()) << bad.key << " " << reply.toStyledString();
        // Only the beginning of the message is compared, so the wording for each parameter may
        // change.
        EXPECT_EQ(0u, reply["errorMessage"].asString().find("Invalid argument: ")) << reply.toStyledString();
    }
    // None of the refusals above may have left something behind; the expectations about the queue
    // further down rely on it starting empty.
    EXPECT_TRUE(Model::ConversionService::instance().getState().currentItem.isEmpty());
    EXPECT_TRUE(Model::ConversionService::instance().getState().queue.isEmpty());

    // An order, with the client fields and the resource hash forged in params.
    Json::Value forged = order(id("Movies", "first.mp4"));
    for (const char* key : {"clientId", "userId", "deviceName", "clientAddress", "resourceHash"})
        forged[key] = "forged";
    const Json::Value first = call("ann", "initConversion", forged);
    ASSERT_EQ(0, first["errorCode"].asInt()) << first.toStyledString();
    // ASSERT, as the rest of the test is about this order; a refusal would show as an errorMessage
    // although the error code is 0.
    ASSERT_FALSE(first.isMember("errorMessage")) << first.toStyledString();
    EXPECT_EQ("first.mp4", first["result"]["targetFileName"].asString());
    EXPECT_TRUE(first["result"]["managerStateVersion"].isUInt64());
    EXPECT_GT(first["result"]["managerStateVersion"].asUInt64(), 0u);
    const std::string firstTarget = first["result"]["targetItemId"].asString();
    EXPECT_EQ(id(Model::ConversionService::getConvertedFilesShareName().c_str(), "first.mp4"), firstTarget);

    const auto state = [](const Json::Value& update) { return update["ConversionState.state"]; };
    const auto current = [&](const Json::Value& update) {
        return state(update)["currentItem"]["targetFileName"].asString();
    };
    // An update that does not carry the queue gives the same empty list as an empty queue, so a
    // condition that has to tell them apart also asks isMember.
    const auto queueOf = [](const Json::Value& update) {
        std::vector<std::string> names;
        for (const Json::Value& item : update["ConversionState.queue"])
            names.push_back(item["targetFileName"].asString());
        return names;
    };
    // Strictly greater, so the update that set the mark does not match again. Needed because the
    // recorder searches from its first update on.
    const auto after = [](const Json::Value& update, Json::Int64 version) {
        return update["ManagerStateVersion"].asInt64() > version;
    };
    // Paused at once, so that the order is still running when it is stopped below.
    const Json::Value pause = call("ann", "pauseConversion");
    EXPECT_EQ(0, pause["errorCode"].asInt());
    EXPECT_TRUE(pause.isMember("result") && pause["result"].isNull());
    const Json::Value paused = feed.waitFor([&](const Json::Value& update) {
        return current(update) == "first.mp4" && state(update)["paused"].asBool();
    });
    ASSERT_FALSE(paused.isNull()) << "the order is current and paused";
    // The order as the server stored it. The forged values must be gone: client id, user id and
    // device name come from the login, the address from the connection and the hash from the file.
    const Json::Value taken = state(paused)["currentItem"]["initRequest"];
    EXPECT_EQ("curl-ann", taken["clientId"].asString());
    EXPECT_EQ("u-ann", taken["userId"].asString());
    EXPECT_EQ("ann's curl", taken["deviceName"].asString());
    // The public server listens on both stacks: IPv4 callers come as mapped addresses.
    EXPECT_TRUE(taken["clientAddress"] == "127.0.0.1" || taken["clientAddress"] == "::ffff:127.0.0.1") << taken;
    EXPECT_EQ(Model::fileResourceHash(Ombrik::Foundation::String(movies + "/first.mp4")).str(),
              taken["resourceHash"].asString());

    // The same order again is answered with the current conversion and version 0.
    const Json::Value again = call("ann", "initConversion", order(id("Movies", "first.mp4")));
    EXPECT_EQ(firstTarget, again["result"]["targetItemId"].asString());
    EXPECT_EQ("first.mp4", again["result"]["targetFileName"].asString());
    EXPECT_EQ(0u, again["result"]["managerStateVersion"].asUInt64());

    const Json::Value second = call("ann", "initConversion", order(id("Movies", "second.mp4")));
    Json::Value withSubtitles = order(id("Private", "secret.mp4"));
    // The reference refused for first.mp4 above is accepted here, because this is the item it was
    // listed for.
    withSubtitles["subtitleReference"] = listedReference;
    const Json::Value secret = call("ann", "initConversion", withSubtitles);
    ASSERT_EQ("second.mp4", second["result"]["targetFileName"].asString()) << second.toStyledString();
    ASSERT_EQ("secret.mp4", secret["result"]["targetFileName"].asString()) << secret.toStyledString();
    // Both orders are in the queue from this version on, so a later update shows the effect of the
    // reordering.
    const Json::Int64 queuedVersion = secret["result"]["managerStateVersion"].asInt64();

    Json::Value reorder(Json::objectValue);
    // The order of the ids is the new order of the queue: secret.mp4 moves ahead of second.mp4,
    // which was ordered first.
    reorder["targetItemIds"].append(secret["result"]["targetItemId"]);
    reorder["targetItemIds"].append(second["result"]["targetItemId"]);
    // Sent by bob although the orders are ann's: steering the queue takes a login, not ownership.
    EXPECT_TRUE(call("bob", "reorderConversionQueue", reorder)["result"].isNull());
    const Json::Value reordered = feed.waitFor([&](const Json::Value& update) {
        return after(update, queuedVersion) &&
               queueOf(update) == std::vector<std::string>{"secret.mp4", "second.mp4"};
    });
    ASSERT_FALSE(reordered.isNull()) << "the queue in the new order";
    // Read back as a reference and compared by path, so the test does not depend on how the text
    // is laid out.
    Subtitles::SubtitleReference queuedReference;
    EXPECT_TRUE(queuedReference.deserialize(Ombrik::Foundation::String(
        reordered["ConversionState.queue"][0]["initRequest"]["subtitleReference"].asString())));
    EXPECT_EQ(privateFolder + "/secret.srt", queuedReference.getPath().str()) << "the item's own subtitle file";
    // Too many ids are refused before one is parsed; none, or ids of nothing queued, change nothing.
    Json::Value tooMany(Json::objectValue);
    // Counts from 0 through 10000 and so sends 10001 ids.
    for (int n = 0; n <= 10000; ++n)
        tooMany["targetItemIds"].append(firstTarget);
    const Json::Value refused = call("ann", "reorderConversionQueue", tooMany);
    EXPECT_EQ(-4, refused["errorCode"].asInt());
    EXPECT_EQ("Invalid argument: targetItemIds has too many ids", refused["errorMessage"].asString());
    // Without targetItemIds there is nothing to reorder, which is accepted and not an error.
    EXPECT_EQ(0, call("ann", "reorderConversionQueue", Json::Value(Json::objectValue))["errorCode"].asInt());
    Json::Value nothing(Json::objectValue);
    // A well-formed id of the right share that belongs to no order. The text after it is no id at
    // all; both are answered with error code 0.
    nothing["targetItemId"] = id(Model::ConversionService::getConvertedFilesShareName().c_str(), "none.mp4");
    EXPECT_EQ(0, call("ann", "stopConversion", nothing)["errorCode"].asInt());
    Json::Value unparsable(Json::objectValue);
    unparsable["targetItemId"] = "{not an id";
    EXPECT_EQ(0, call("ann", "stopConversion", unparsable)["errorCode"].asInt());

    Json::Value stopSecret(Json::objectValue);
    stopSecret["targetItemId"] = secret["result"]["targetItemId"];
    EXPECT_TRUE(call("ann", "stopConversion", stopSecret)["result"].isNull());
    // Looks beyond the reordering's version, since second.mp4 stood alone in the queue once
    // before, between the two orders.
    const Json::Value withoutSecret = feed.waitFor([&](const Json::Value& update) {
        return after(update, reordered["ManagerStateVersion"].asInt64()) && update.isMember("ConversionState.queue") &&
               queueOf(update) == std::vector<std::string>{"second.mp4"};
    });
    ASSERT_FALSE(withoutSecret.isNull()) << "the stopped order leaves the queue, the others keep their places";
    for (const Json::Value& update : feed.received())
    {
        // Both limits are left out, so this looks at what was published between the reordering and
        // the stop of secret.mp4. A queue update in that span has to show the order unchanged.
        const Json::Int64 version = update["ManagerStateVersion"].asInt64();
        if (update.isMember("ConversionState.queue") && version > reordered["ManagerStateVersion"].asInt64() &&
            version < withoutSecret["ManagerStateVersion"].asInt64())
        {
            EXPECT_EQ((std::vector<std::string>{"secret.mp4", "second.mp4"}), queueOf(update))
                << "the empty reorder and the stops of nothing keep the queue";
        }
    }

    EXPECT_TRUE(call("ann", "resumeConversion")["result"].isNull());
    // The state has to be published after the stop, unpaused and with bytes written; the byte
    // count shows that the conversion works on and is not merely marked as resumed.
    const Json::Value resumed = feed.waitFor([&](const Json::Value& update) {
        return after(update, withoutSecret["ManagerStateVersion"].asInt64()) && update.isMember("ConversionState.state") &&
               !state(update)["paused"].asBool() && current(update) == "first.mp4" &&
               state(update)["bytesWritten"].asUInt64() > 0;
    });
    ASSERT_FALSE(resumed.isNull()) << "the conversion goes on";

    // Stopped with keep, the written part is completed as a shorter file; without, the file goes.
    Json::Value keepFirst(Json::objectValue);
    keepFirst["targetItemId"] = firstTarget;
    keepFirst["keep"] = true;
    EXPECT_TRUE(call("ann", "stopConversion", keepFirst)["result"].isNull());
    // Once the next order is running, first.mp4 is finished with, so the file can be examined
    // right after.
    const Json::Value secondRuns = feed.waitFor([&](const Json::Value& update) {
        return current(update) == "second.mp4" && state(update)["bytesWritten"].asUInt64() > 0;
    });
    ASSERT_FALSE(secondRuns.isNull()) << "the next order runs";
    const std::string converted = home + "/.local/share/MyrtaskServer/ConvertedFiles/";
    // ffprobe prints the duration alone. If the file cannot be read the text has no number, atof
    // gives 0.0, and the check for more than 0 fails.
    const std::string duration = Ombrik::TestSupport::commandOutput(
        "ffprobe -v error -show_entries format=duration -of csv=p=0 '" + converted + "first.mp4'");
    EXPECT_GT(std::atof(duration.c_str()), 0.0) << "a complete file: " << duration;
    // The source lasts 120 s, so anything below 119 shows that the conversion was cut short and
    // did not run to its end.
    EXPECT_LT(std::atof(duration.c_str()), 119.0) << "shorter than the source: " << duration;

    Json::Value dropSecond(Json::objectValue);
    // No keep member is sent, and leaving it out counts as not keeping the file.
    dropSecond["targetItemId"] = second["result"]["targetItemId"];
    EXPECT_TRUE(call("bob", "stopConversion", dropSecond)["result"].isNull());
    const Json::Value idle = feed.waitFor([&](const Json::Value& update) {
        return after(update, secondRuns["ManagerStateVersion"].asInt64()) && update.isMember("ConversionState.state") &&
               state(update)["currentItem"].isNull();
    });
    ASSERT_FALSE(idle.isNull()) << "nothing runs any more";
    // The file may disappear a little after the idle state was published, so its absence is waited
    // for, up to 20 s.
    EXPECT_TRUE(Ombrik::TestSupport::waitFor([&] { return !Poco::File(converted + "second.mp4").exists(); }, 20000))
        << "the file of a conversion stopped without keep is deleted";
    EXPECT_TRUE(Poco::File(converted + "first.mp4").exists());

    manager.stop(false);
    server.join();
    EXPECT_EQ(0, result);
}

} // namespace

namespace {

// A start that has not begun (or hangs) ends the wait after its bound, without a start, and
// says so; a wait that does not wait says nothing.
TEST_F(MediaManagerTest, WaitingForTheStartEndsAfterItsBound)
{
    Ombrik::TestSupport::CapturingSink& log = Ombrik::TestSupport::CapturingSink::forCategory("mediaManager");
    // The check on the total number of lines needs an empty log to begin with.
    log.clear();
    // The server thread is not started in this test, so the wait can end by its bound alone.
    // TearDown then finds no thread to join and leaves the manager as it is.
    EXPECT_FALSE(manager.waitUntilStarted(200));
    EXPECT_EQ(1, log.count(Ombrik::Talveen::Logging::Message::Warning, "the server did not start within 200 ms"));
    EXPECT_FALSE(manager.waitUntilStarted(0));
    // Still the one warning of the 200 ms wait: a bound of 0 is a mere question and adds no line.
    EXPECT_EQ(1u, log.lines().size());
}

// The server's loop and sources run on a context of its own: the default one stays free for a
// user interface, and a source there is not dispatched by the server.
TEST_F(MediaManagerTest, TheServerRunsOnAMainContextOfItsOwn)
{
    startOnThread();
    ASSERT_TRUE(manager.waitUntilStarted(Ombrik::TestSupport::kEventWaitMilliseconds));
    GMainContext* own = Ombrik::Foundation::ServerMainContext::get();
    EXPECT_NE(g_main_context_default(), own);
    // GLib lets one thread at a time own a context. The attempt from the test thread fails because
    // the server thread owns it while running its loop.
    EXPECT_FALSE(g_main_context_acquire(own)) << "the server thread runs it";
    // Success makes this thread the owner, so the context is released again right away and stays
    // free as it was found.
    ASSERT_TRUE(g_main_context_acquire(g_main_context_default())) << "nobody runs the default context";
    g_main_context_release(g_main_context_default());

    std::atomic<bool> ranOnServer{false};
    GSource* idle = g_idle_source_new();
    // A lambda without captures converts to the plain function pointer GLib expects; the flag
    // therefore travels through the data pointer. It is a local variable and has to outlive the
    // source.
    g_source_set_callback(
        idle, [](gpointer ran) -> gboolean {
            *static_cast<std::atomic<bool>*>(ran) = true;
            // Makes the source run once: GLib drops it after this return, and ranOnServer is not
            // touched again.
            return G_SOURCE_REMOVE;
        },
        &ranOnServer, nullptr);
    // The server thread dispatches the source, since this thread runs no loop; waitFor merely
    // polls the flag.
    Ombrik::Foundation::ServerMainContext::attach(idle);
    EXPECT_TRUE(Ombrik::TestSupport::waitFor([&] { return ranOnServer.load(); }, 10000));
    manager.stop(false);
    server.join();
    EXPECT_EQ(0, result);
    // Nobody runs it once the server has ended, and it is still whole for a late user.
    EXPECT_EQ(own, Ombrik::Foundation::ServerMainContext::get());
    // Works now because the server thread gave up its ownership before it ended. The release
    // balances this attempt, as above.
    EXPECT_TRUE(g_main_context_acquire(own));
    g_main_context_release(own);
}

} // namespace
