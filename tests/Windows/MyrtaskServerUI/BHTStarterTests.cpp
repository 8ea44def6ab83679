/*
 * Runs BHTStarter against a real server inside the test process and checks three things: which
 * arguments get through to it, that a process holds one MediaManager, and how stop() reports a
 * server that is held up. The fixture picks ports and writes the preferences first, then a test
 * calls start(), waits for the media manager to be up, and acts on it. TearDown stops a starter
 * that is still there and shuts the run loop down after it, so a test may leave a stopped starter
 * behind.
 */
#include "Windows/MyrtaskServerUI/BHTStarter.h"

#include "Server/Foundation/ServerMainContext.h"

#include "Server/Core/MediaManager/MediaManager.h"
#include "Server/Core/Network/LocalServer.h"
#include "Server/Foundation/RunLoop.h"
#include "tests/support/ProcessHome.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <Poco/Event.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/FileStream.h>
#include <Poco/Net/ServerSocket.h>

#include <memory>
#include <string>

using Ombrik::Talveen::MediaManager;

namespace {

// Every test runs in a process of its own (one MediaManager per process), with its own data
// folder and ports, and remote access off so that nothing leaves this machine.
class BHTStarterTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const std::string& home = Ombrik::TestSupport::processHome();
        ASSERT_FALSE(home.empty());
        {
            // Port 0 lets the system choose a free port. The probe closes at the end of its block,
            // which frees the number again before a server is started.
            Poco::Net::ServerSocket probe(0);
            Ombrik::Talveen::Network::LocalServer::setInitialPort(probe.address().port());
        }
        int publicPort = 0;
        {
            Poco::Net::ServerSocket probe(0);
            publicPort = probe.address().port();
        }
        // The folders come first, because opening the output stream creates the file but not its
        // parent folders.
        Poco::File(home + "/.local/share/MyrtaskServer").createDirectories();
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before a test can call start().
        Poco::FileOutputStream(home + "/.local/share/MyrtaskServer/Application.prefs")
            << "\"UseCustomInitialPort\": true, \"InitialPort\": " << publicPort
            << ", \"ExternalAccess\": false, \"PortMapping\": false, \"TrackerConfigurationHost\": \"127.0.0.1:1\"";
    }

    void TearDown() override
    {
        if (starter)
        {
            // A test may have stopped the server already, so a repeated stop() has to report
            // success too.
            EXPECT_TRUE(starter->stop());
            starter.reset();
        }
        Ombrik::Foundation::RunLoop::shutdown();
    }

    void start(std::vector<std::string> arguments)
    {
        // Builds an argv in the usual form: two arguments give a count of 2 and three pointers,
        // the last one null. The pointers lead into the by-value parameter and are valid until
        // start() returns.
        std::vector<char*> pointers;
        for (std::string& argument : arguments)
            pointers.push_back(argument.data());
        pointers.push_back(nullptr);
        starter = std::make_unique<BHTStarter>(static_cast<int>(arguments.size()), pointers.data());
    }

    std::unique_ptr<BHTStarter> starter;
};

GstDebugLevel thresholdOf(const char* name)
{
    // GStreamer gives a new category the threshold of the name patterns set so far, so this has to
    // run after the server has handed over its options.
    GstDebugCategory* category = _gst_debug_category_new(name, 0, "a category of the starter test");
    return gst_debug_category_get_threshold(category);
}

TEST_F(BHTStarterTest, ArgumentsAfterTheProgramNameReachTheServer)
{
    // GStreamer takes its options out of the arguments it is given; the first entry here stands
    // for the program's path and must not reach it.
    start({"--gst-debug=starterprogram:6", "--gst-debug=starterfirst:5", "--gst-debug=startersecond:4"});
    ASSERT_TRUE(starter->mediaManager().waitUntilStarted(60000));
    // In --gst-debug, 6 stands for LOG, 5 for DEBUG and 4 for INFO. A starter that passed on its
    // first entry would leave this category at LOG.
    EXPECT_NE(GST_LEVEL_LOG, thresholdOf("starterprogram"));
    EXPECT_EQ(GST_LEVEL_DEBUG, thresholdOf("starterfirst"));
    EXPECT_EQ(GST_LEVEL_INFO, thresholdOf("startersecond"));
}

TEST_F(BHTStarterTest, OnlyTheProgramNameGivesNoArgumentsAndOneManagerPerProcess)
{
    start({"MyrtaskServerUI"});
    ASSERT_TRUE(starter->mediaManager().waitUntilStarted(60000));
    int argc = 0;
    char** argv = nullptr;
    try
    {
        // The first manager is still alive here, so the constructor has to throw. An exception of
        // another type is not caught below and fails the test as well.
        MediaManager second(&argc, &argv);
        FAIL() << "a second MediaManager was made";
    }
    catch (const Poco::IllegalStateException& exc)
    {
        EXPECT_EQ("Media Manager instance already exists!", exc.message());
    }
    // Deleting the starter stops the server and joins its thread.
    EXPECT_TRUE(starter->stop());
    EXPECT_EQ(0, starter->waitForServerEnd());
    // With the pointer empty, TearDown skips its own stop().
    starter.reset();
}

TEST_F(BHTStarterTest, StopReportsAServerThatDoesNotEndInTime)
{
    start({"MyrtaskServerUI"});
    ASSERT_TRUE(starter->mediaManager().waitUntilStarted(60000));
    // The server's main loop runs this on the server thread and is held there until released.
    struct Hold
    {
        Poco::Event entered;
        Poco::Event released;
    } hold;
    GSource* idle = g_idle_source_new();
    g_source_set_callback(
        idle,
        [](gpointer data) -> gboolean {
            auto* held = static_cast<Hold*>(data);
            held->entered.set();
            // The limit of 120 s lets the server thread go on even if the test fails before it
            // sets the event.
            held->released.tryWait(120000);
            return G_SOURCE_REMOVE;
        },
        &hold, nullptr);
    Ombrik::Foundation::ServerMainContext::attach(idle);
    // Stopping before the loop is inside the callback could succeed at once, so the test waits
    // until the thread is really held.
    ASSERT_TRUE(hold.entered.tryWait(60000));

    // The timeout is static and outlasts this starter, which is why it is put back below before
    // the second stop().
    BHTStarter::setStopTimeout(200);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(starter->stop());
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("The server did not stop within 200 ms"));

    hold.released.set();
    BHTStarter::setStopTimeout(BHTStarter::kStopTimeout);
    EXPECT_TRUE(starter->stop());
    EXPECT_EQ(0, starter->waitForServerEnd());
}

} // namespace
