/*
 * Tests the capture of standard error, where complete lines go through callbacks before being
 * echoed to the original descriptor. The fixture points descriptor 2 at a temporary file, so that
 * file plays the original standard error and shows what was echoed. Lines are handled
 * asynchronously: a test writes, waits until the callbacks have recorded enough lines, and calls
 * stop before it reads the file. Callbacks are plain functions, so their records live in globals
 * guarded by seenMutex.
 */
#include "Server/Core/Logging/StdErrPostProcessor.h"

#include <gtest/gtest.h>

#include <Poco/Event.h>
#include <Poco/Mutex.h>
#include <Poco/TemporaryFile.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <future>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using Ombrik::Foundation::String;
using Ombrik::Talveen::Core::StdErrPostProcessor;

namespace {

Poco::FastMutex seenMutex;
std::vector<std::string> seen;
// Size of the echo file when each line reached a callback: shows the line was not yet echoed.
std::vector<off_t> echoSizeAtCallback;
std::string echoPath;
// Auto-reset, so two quick signals can merge into one. Waiters therefore check the number of lines
// again instead of counting signals.
Poco::Event lineArrived(Poco::Event::EVENT_AUTORESET);

// Returns -1 when the file cannot be examined, which keeps that apart from an empty file's 0.
off_t fileSize(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

void recordLine(String& line)
{
    Poco::FastMutex::ScopedLock lock(seenMutex);
    seen.push_back(line.str());
    echoSizeAtCallback.push_back(fileSize(echoPath));
    lineArrived.set();
}

// Does the same as recordLine but is a different function, so removal can be tested with a
// callback that was not registered.
void recordLineAgain(String& line)
{
    recordLine(line);
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Points descriptor 2 at a file for the test, so the saved standard error can be read back.
class StdErrCapture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        echoPath = m_echoFile.path();
        // Keeps the real standard error reachable, so TearDown can put it back after descriptor 2
        // is redirected.
        m_original = ::dup(STDERR_FILENO);
        int fd = ::open(echoPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
        Poco::FastMutex::ScopedLock lock(seenMutex);
        seen.clear();
        echoSizeAtCallback.clear();
    }

    void TearDown() override
    {
        // Capture ends before descriptor 2 is restored, since stop itself puts back the descriptor
        // that start found. It is also reached when the test has already stopped or did not start
        // at all.
        StdErrPostProcessor::stop();
        StdErrPostProcessor::removeLineCallback(recordLine);
        // Each call takes away one registration, and some tests register recordLine twice.
        StdErrPostProcessor::removeLineCallback(recordLine);
        StdErrPostProcessor::removeLineCallback(recordLineAgain);
        ::dup2(m_original, STDERR_FILENO);
        ::close(m_original);
    }

    static void writeStderr(const std::string& text)
    {
        ASSERT_EQ(::write(STDERR_FILENO, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }

    static std::vector<std::string> seenLines()
    {
        Poco::FastMutex::ScopedLock lock(seenMutex);
        return seen;
    }

    // Gives up after 1200 waits of 25 ms, about 30 seconds, so a lost line fails the test's next
    // check instead of hanging it.
    static void waitForLines(std::size_t count)
    {
        for (int i = 0; i < 1200 && seenLines().size() < count; ++i) {
            lineArrived.tryWait(25);
        }
    }

    Poco::TemporaryFile m_echoFile;
    int m_original = -1;
};

} // namespace

TEST_F(StdErrCapture, PartialLineIsHeldBackUntilItsLineFeed)
{
    StdErrPostProcessor::addLineCallback(recordLine);
    StdErrPostProcessor::start();
    writeStderr("abc");
    // Two writes make one line: "abc" alone must not reach the callback.
    writeStderr("def\n");
    waitForLines(1);
    StdErrPostProcessor::stop();

    EXPECT_EQ(seenLines(), std::vector<std::string>{"abcdef\n"});
    EXPECT_EQ(echoSizeAtCallback.at(0), 0) << "nothing is echoed before the callbacks saw the line";
    EXPECT_EQ(readFile(echoPath), "abcdef\n");
}

TEST_F(StdErrCapture, EachLineIsOfferedThenEchoedInTurn)
{
    StdErrPostProcessor::addLineCallback(recordLine);
    StdErrPostProcessor::start();
    writeStderr("first\nsecond\n");
    waitForLines(2);
    StdErrPostProcessor::stop();

    EXPECT_EQ(seenLines(), (std::vector<std::string>{"first\n", "second\n"}));
    ASSERT_EQ(echoSizeAtCallback.size(), 2u);
    EXPECT_EQ(echoSizeAtCallback[0], 0);
    // "first\n" is 6 bytes long, so a size of 6 means exactly that line had been written out.
    EXPECT_EQ(echoSizeAtCallback[1], 6) << "the first line is echoed before the second reaches the callbacks";
    EXPECT_EQ(readFile(echoPath), "first\nsecond\n");
}

// A callback receives the line by reference and may change it; leaving it empty suppresses the
// echo.
void dropMarkedLines(String& line)
{
    if (line.str().rfind("drop", 0) == 0)
        line = String();
}

TEST_F(StdErrCapture, LinesThatACallbackEmptiesAreNotEchoed)
{
    StdErrPostProcessor::addLineCallback(dropMarkedLines);
    StdErrPostProcessor::addLineCallback(recordLine);
    StdErrPostProcessor::start();
    writeStderr("keep\ndrop this\nkeep too\n");
    // The emptied line still reaches recordLine and counts as one of the three.
    waitForLines(3);
    StdErrPostProcessor::stop();
    StdErrPostProcessor::removeLineCallback(dropMarkedLines);

    EXPECT_EQ(seenLines(), (std::vector<std::string>{"keep\n", "", "keep too\n"})) << "later callbacks see the emptied line";
    EXPECT_EQ(readFile(echoPath), "keep\nkeep too\n");
}

TEST_F(StdErrCapture, DuplicateRegistrationsAndRemoval)
{
    StdErrPostProcessor::addLineCallback(recordLine);
    StdErrPostProcessor::addLineCallback(recordLine);
    StdErrPostProcessor::removeLineCallback(recordLineAgain); // never registered: no change
    StdErrPostProcessor::start();
    writeStderr("x\n");
    waitForLines(2);
    // Registering twice means being called twice per line. After one removal "y" is recorded once,
    // giving three entries in total.
    EXPECT_EQ(seenLines(), (std::vector<std::string>{"x\n", "x\n"}));

    StdErrPostProcessor::removeLineCallback(recordLine);
    writeStderr("y\n");
    waitForLines(3);
    StdErrPostProcessor::stop();
    EXPECT_EQ(seenLines(), (std::vector<std::string>{"x\n", "x\n", "y\n"}));
}

TEST_F(StdErrCapture, WithoutStartNothingIsCalledAndOutputGoesStraightThrough)
{
    StdErrPostProcessor::addLineCallback(recordLine);
    writeStderr("direct\n");
    EXPECT_EQ(readFile(echoPath), "direct\n");
    EXPECT_TRUE(seenLines().empty());
}

TEST_F(StdErrCapture, StopRestoresDescriptorAndEchoesPendingText)
{
    StdErrPostProcessor::start();
    writeStderr("no line feed");
    // The unfinished text has no line feed to release it, so stop has to write it out before later
    // output goes directly to the file.
    StdErrPostProcessor::stop();
    writeStderr(" after\n");
    EXPECT_EQ(readFile(echoPath), "no line feed after\n");
    // The first start succeeds after the earlier stop, and the second throws because capture is
    // already running. TearDown ends it.
    EXPECT_THROW({ StdErrPostProcessor::start(); StdErrPostProcessor::start(); }, Poco::IllegalStateException);
}

namespace {

// Lowers the soft limit of open descriptors for its lifetime: descriptor calls that need a
// number at or above it fail, as they do in a process that ran out of descriptors.
class DescriptorLimit
{
public:
    explicit DescriptorLimit(rlim_t limit)
    {
        ::getrlimit(RLIMIT_NOFILE, &m_saved);
        // Only the soft limit changes. The hard limit stays as it was, so the destructor may raise
        // the soft one again.
        struct rlimit lowered = m_saved;
        lowered.rlim_cur = limit;
        m_set = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &m_saved); }
    bool isSet() const { return m_set; }

private:
    struct rlimit m_saved {};
    bool m_set = false;
};

} // namespace

TEST_F(StdErrCapture, FailedDescriptorCallsLeaveStandardErrorAsItWas)
{
    StdErrPostProcessor::addLineCallback(recordLine);
    {
        // Leaves numbers 0 to 2, so start cannot obtain a new descriptor and must fail without
        // redirecting anything.
        DescriptorLimit limit(3);
        ASSERT_TRUE(limit.isSet());
        EXPECT_THROW(StdErrPostProcessor::start(), Poco::SystemException);
    }
    // Only this test's own lines are looked for: with few descriptors left a sanitizer that
    // checks types writes reports of its own to standard error.
    auto contains = [](const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; };
    auto seen = [](const std::string& line) {
        const std::vector<std::string> lines = seenLines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    writeStderr("straight\n");
    EXPECT_TRUE(contains(readFile(echoPath), "straight\n"));
    EXPECT_TRUE(seenLines().empty());

    StdErrPostProcessor::start();
    {
        // Descriptor 2 itself is then beyond the limit, so it cannot be restored.
        DescriptorLimit limit(2);
        ASSERT_TRUE(limit.isSet());
        // Runs on another thread so that a stop that hangs can be noticed here.
        auto stopping = std::async(std::launch::async, [] {
            try {
                StdErrPostProcessor::stop();
                return false;
            } catch (const Poco::SystemException&) {
                return true;
            }
        });
        if (stopping.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << "stop waits for a reader that cannot end";
            // Leaves at once: the destructor of a future from std::async waits for its task, which
            // would hang the test after all.
            std::_Exit(1);
        }
        EXPECT_TRUE(stopping.get()) << "the failure is reported";
    }
    // The failed stop must leave capture running, so this line still has to reach the callback.
    writeStderr("still captured\n");
    for (int i = 0; i < 1200 && !seen("still captured\n"); ++i)
        lineArrived.tryWait(25);
    EXPECT_TRUE(seen("still captured\n"));
    // With the limit lifted, the same call now succeeds.
    StdErrPostProcessor::stop();
    writeStderr("restored\n");
    const std::string echoed = readFile(echoPath);
    EXPECT_TRUE(contains(echoed, "straight\n") && contains(echoed, "still captured\n")) << echoed;
    // Compares just the end of the file, as other reports may stand before it. The leading line
    // feed shows that "restored" begins a line of its own.
    EXPECT_EQ(echoed.substr(echoed.size() - std::string("\nrestored\n").size()), "\nrestored\n") << echoed;
}
