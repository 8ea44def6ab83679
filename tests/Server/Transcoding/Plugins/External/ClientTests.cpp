// The Vorkast client against a stand-in program: restart and stop rules, framing, flow
// control and what happens to streams when a program ends.
#include "External/Common/EndOfStreamAtom.h"
#include "External/Common/ForceKeyFrameAtom.h"
#include "External/Common/InputDataAtom.h"
#include "External/Common/OutputDataAtom.h"
#include "Server/Transcoding/Plugins/External/Client.h"
#include "Server/Transcoding/Plugins/External/EncoderProcess.h"
#include "tests/Server/Transcoding/Plugins/External/ExternalTestSupport.h"
#include "tests/support/WaitFor.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

using namespace ExternalTests;
using Ombrik::TestSupport::waitFor;
using Ombrik::Talveen::External::AtomPtr;
using Ombrik::Talveen::External::Atom;
using Ombrik::Talveen::External::EncoderProcess;
using Ombrik::Talveen::External::EndOfStreamAtom;
using Ombrik::Talveen::External::ForceKeyFrameAtom;
using Ombrik::Talveen::External::InputDataAtom;
using Ombrik::Talveen::External::OutputDataAtom;

namespace {

AtomPtr frame(const std::string& stream, const std::string& bytes)
{
    GstBuffer* buffer = gst_buffer_new_memdup(bytes.data(), bytes.size());
    return new InputDataAtom(stream, nullptr, gst_caps_from_string("video/x-raw, format=(string)I420"), nullptr,
                             buffer);
}

class ClientTest : public testing::Test
{
protected:
    void SetUp() override
    {
        initGStreamer();
        log = recordLog();
        ASSERT_FALSE(folder.path.empty());
    }

    void start(const std::string& mode = "serve", Client::RestartTiming timing = {})
    {
        client = std::make_unique<Client>(ENCODER_TEST_CHILD, std::vector<std::string>{records(), mode}, timing);
        client->start();
    }

    std::string records() const { return folder.file("records.txt"); }

    Folder folder;
    Poco::AutoPtr<RecordingChannel> log;
    std::unique_ptr<Client> client;
};

} // namespace

TEST(EncoderExitCodes, CleanOnlyForLogOffAndTheConsoleSignals)
{
    struct Case
    {
        int code;
        bool clean;
    };
    const Case cases[] = {{42, true},          {256 + SIGINT, true},   {256 + SIGHUP, true},
                          {256 + SIGTERM, true}, {0, false},           {1, false},
                          {72, false},          {256 + SIGKILL, false}, {256 + SIGSEGV, false},
                          {256 + SIGABRT, false}, {256 + SIGQUIT, false}};
    for (const Case& c : cases)
        EXPECT_EQ(EncoderProcess::isCleanExit(c.code), c.clean) << c.code;
}

TEST(EncoderStartMessage, QuotesArgumentsWithSpacesForDisplayOnly)
{
    EXPECT_EQ(EncoderProcess::displayArguments({"/data/Media Files/Store", "/logs/vorkast.log"}),
              "\"/data/Media Files/Store\", /logs/vorkast.log");
    EXPECT_EQ(EncoderProcess::displayArguments({"\"/a b\"", "/c", ""}), "\"/a b\", /c, ");
}

// How the program ends, and whether the client starts another.
TEST_F(ClientTest, RestartsAfterACrashButNotAfterACleanEnd)
{
    struct Case
    {
        const char* ending;
        bool restarted;
    };
    const Case cases[] = {{"exit:42", false},  {"signal:15", false}, {"signal:2", false}, {"signal:1", false},
                          {"exit:0", true},    {"exit:1", true},     {"signal:9", true},  {"signal:11", true}};
    bool running = false;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.ending);
        if (!running)
        {
            // The previous case left no program: a fresh client.
            client.reset();
            start();
        }
        const pid_t pid = waitForProgram(*client);
        ASSERT_GT(pid, 0);
        running = c.restarted;
        const std::size_t starts = log->count("Starting " ENCODER_TEST_CHILD);
        client->closeStream(c.ending);
        ASSERT_TRUE(waitFor([&] { return client->processId() != pid; }));
        if (c.restarted)
        {
            EXPECT_GT(waitForProgram(*client, pid), 0);
            EXPECT_EQ(log->count("Starting " ENCODER_TEST_CHILD), starts + 1);
        }
        else
        {
            // Well past the restart delay, no program has come.
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
            EXPECT_EQ(client->processId(), -1);
            EXPECT_EQ(log->count("Starting " ENCODER_TEST_CHILD), starts);
        }
        EXPECT_TRUE(sharedMemoryOf(pid).empty());
    }
}

TEST_F(ClientTest, StopAfterACleanEndReturnsAtOnce)
{
    start();
    const pid_t pid = waitForProgram(*client);
    client->closeStream("exit:42");
    ASSERT_TRUE(waitFor([&] { return client->processId() == -1 && !processRuns(pid); }));
    client->stop();
    client->stop();
}

TEST_F(ClientTest, StopEndsTheProgramWithoutARestart)
{
    start();
    const pid_t pid = waitForProgram(*client);
    ASSERT_GT(pid, 0);
    // Some shared memory of the program's own, so that its removal shows.
    ASSERT_TRUE(client->sendAtom(frame("s", "payload"), true, true));
    ASSERT_TRUE(client->takeAtom("s"));
    client->stop();
    EXPECT_FALSE(processRuns(pid));
    EXPECT_EQ(client->processId(), -1);
    EXPECT_TRUE(sharedMemoryOf(pid).empty());
    EXPECT_EQ(log->count("Starting " ENCODER_TEST_CHILD), 1u);
    EXPECT_EQ(log->count("return code: 265"), 1u);  // SIGKILL: a crash, yet stopping
}

TEST_F(ClientTest, StopWhileTheProgramIsStartingEndsIt)
{
    for (int round = 0; round < 5; ++round)
    {
        start();
        client->stop();
        EXPECT_EQ(client->processId(), -1);
    }
}

TEST_F(ClientTest, CloseStreamOfAnUnknownNameStillReachesTheProgram)
{
    start();
    waitForProgram(*client);
    client->closeStream("nobody");
    EXPECT_TRUE(waitFor([&] { return recorded(records(), " 40 nobody"); }));
}

TEST_F(ClientTest, FramesGoBothWaysWithFlowControlAndTheEndOfStream)
{
    start();
    waitForProgram(*client);
    // More than the window: only acknowledgements let the sender on.
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(client->sendAtom(frame("s", "frame " + std::to_string(i)), true, true));
    for (int i = 0; i < 20; ++i)
    {
        AtomPtr atom = client->takeAtom("s");
        ASSERT_TRUE(atom);
        ASSERT_EQ(atom->type(), Atom::OutputData);
        GstBuffer* buffer = static_cast<OutputDataAtom&>(*atom).buffer();
        const std::string expected = "frame " + std::to_string(i);
        ASSERT_EQ(gst_buffer_get_size(buffer), expected.size());
        EXPECT_EQ(gst_buffer_memcmp(buffer, 0, expected.data(), expected.size()), 0);
    }
    ASSERT_TRUE(client->sendAtom(new ForceKeyFrameAtom("s", 40000000), false, false));
    EXPECT_FALSE(client->sendAtom(new ForceKeyFrameAtom("elsewhere", 1), false, false));
    ASSERT_TRUE(client->sendAtom(new EndOfStreamAtom("s"), true, true));
    AtomPtr end = client->takeAtom("s");
    ASSERT_TRUE(end);
    EXPECT_EQ(end->type(), Atom::EndOfStream);
    EXPECT_TRUE(recorded(records(), " 12 s 40000000"));
    EXPECT_FALSE(client->takeStreamFailure("s"));
}

// After a crash the six outstanding atoms are forgotten: the waiting sender goes on and its
// atom reaches the next program.
TEST_F(ClientTest, ACrashReleasesASenderThatWaitsForAcknowledgements)
{
    start();
    const pid_t first = waitForProgram(*client);
    for (int i = 0; i < 6; ++i)
        ASSERT_TRUE(client->sendAtom(frame("noack-s", "x"), true, true));
    std::atomic<bool> sent{false};
    std::thread sender([&] {
        sent = client->sendAtom(frame("noack-s", "seventh"), true, true);
    });
    ASSERT_TRUE(waitFor([&] { return recordedLines(records()).size() >= 6; }));
    EXPECT_FALSE(sent);
    ::kill(first, SIGKILL);
    const pid_t second = waitForProgram(*client, first);
    sender.join();
    EXPECT_TRUE(sent);
    EXPECT_TRUE(waitFor([&] { return recorded(records(), std::to_string(second) + " 10 noack-s"); }));
    EXPECT_FALSE(client->takeStreamFailure("noack-s"));
    EXPECT_TRUE(sharedMemoryOf(first).empty());
}

// An end of stream the ended program had not answered will not come: the stream fails, and so
// does one that the program closed itself.
TEST_F(ClientTest, StreamsFailWhenTheirEndOfStreamIsLostOrTheProgramClosesThem)
{
    start();
    const pid_t first = waitForProgram(*client);
    ASSERT_TRUE(client->sendAtom(frame("noack-e", "x"), true, true));
    ASSERT_TRUE(client->sendAtom(new EndOfStreamAtom("noack-e"), true, true));
    ASSERT_TRUE(client->sendAtom(frame("noack-go-on", "x"), true, true));
    ASSERT_TRUE(waitFor([&] { return recorded(records(), " 30 noack-e"); }));
    ::kill(first, SIGKILL);
    EXPECT_FALSE(client->takeAtom("noack-e"));
    EXPECT_TRUE(client->takeStreamFailure("noack-e"));
    EXPECT_FALSE(client->takeStreamFailure("noack-e"));
    waitForProgram(*client, first);
    EXPECT_FALSE(client->takeStreamFailure("noack-go-on"));

    ASSERT_TRUE(client->sendAtom(frame("refuse-r", "x"), true, true));
    EXPECT_FALSE(client->takeAtom("refuse-r"));
    EXPECT_TRUE(client->takeStreamFailure("refuse-r"));
}

// With no program to come, a stream cannot go on: it fails instead of waiting for ever.
TEST_F(ClientTest, StreamsFailAfterACleanEnd)
{
    start();
    waitForProgram(*client);
    ASSERT_TRUE(client->sendAtom(frame("noack-a", "x"), true, true));
    client->closeStream("exit:42");
    EXPECT_FALSE(client->takeAtom("noack-a"));
    EXPECT_TRUE(client->takeStreamFailure("noack-a"));
}

// A program that ended cleanly (Vorkast killed with SIGTERM, a log-off) is started again by the
// next stream that needs it, and that stream goes through; a stopping client starts none.
TEST_F(ClientTest, TheNextStreamStartsACleanlyEndedProgramAgain)
{
    start();
    const pid_t first = waitForProgram(*client);
    client->closeStream("signal:15");
    ASSERT_TRUE(waitFor([&] { return client->processId() == -1; }));

    ASSERT_TRUE(client->sendAtom(frame("later", "x"), true, true));
    AtomPtr answer = client->takeAtom("later");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->type(), Atom::OutputData);
    EXPECT_FALSE(client->takeStreamFailure("later"));
    const pid_t second = client->processId();
    EXPECT_GT(second, 0);
    EXPECT_NE(second, first);

    client->closeStream("exit:42");
    ASSERT_TRUE(waitFor([&] { return client->processId() == -1; }));
    client->setStopping();
    client->start();
    ASSERT_TRUE(client->sendAtom(frame("after-stop", "x"), true, true));
    EXPECT_FALSE(client->takeAtom("after-stop"));
    EXPECT_TRUE(client->takeStreamFailure("after-stop"));
    EXPECT_EQ(client->processId(), -1);
}

// A program that ends at once is not restarted in a busy loop: after a few quick ends the
// restarts are spaced out, with one message for the series.
TEST_F(ClientTest, QuickEndsInARowSpaceTheRestartsOut)
{
    Client::RestartTiming timing;
    timing.delay = std::chrono::milliseconds(10);
    timing.quickRun = std::chrono::milliseconds(60000);
    timing.quickEndsBeforeSpacing = 3;
    timing.longestDelay = std::chrono::milliseconds(320);
    start("exit:1", timing);
    ASSERT_TRUE(waitFor([&] { return log->count("Starting " ENCODER_TEST_CHILD) >= 9; }));
    const auto before = std::chrono::steady_clock::now();
    const std::size_t starts = log->count("Starting " ENCODER_TEST_CHILD);
    ASSERT_TRUE(waitFor([&] { return log->count("Starting " ENCODER_TEST_CHILD) > starts; }));
    // By now each restart waits the longest delay.
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(300));
    EXPECT_EQ(log->count("restarts are spaced out"), 1u);
    client->stop();
}

TEST_F(ClientTest, StartFailureNamesWhyNoStreamCanBeEncoded)
{
    // A program that serves can encode, once launched.
    start();
    EXPECT_EQ(client->startFailure(std::chrono::milliseconds(5000)), "");
    client->stop();
    EXPECT_EQ(client->startFailure(std::chrono::milliseconds(10)), "the server is stopping");

    // A program that is not there.
    client = std::make_unique<Client>(folder.file("no-such-program"), std::vector<std::string>{});
    EXPECT_EQ(client->startFailure(std::chrono::milliseconds(10)), "its program " + folder.file("no-such-program") + " cannot be run");
    client.reset();

    // One that keeps ending soon after its start: from the third quick end on.
    Client::RestartTiming timing;
    timing.delay = std::chrono::milliseconds(10);
    timing.quickRun = std::chrono::milliseconds(60000);
    timing.quickEndsBeforeSpacing = 3;
    timing.longestDelay = std::chrono::milliseconds(200);
    start("exit:1", timing);
    ASSERT_TRUE(waitFor([&] { return log->count("restarts are spaced out") == 1; }));
    EXPECT_EQ(client->startFailure(std::chrono::milliseconds(10)), "it keeps ending right after its start");
    client->stop();
}
