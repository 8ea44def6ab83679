#include "Windows/MyrtaskServerUI/CrashClient.h"
#include "Windows/MyrtaskServerUI/ExceptionNotifierImpl.h"

#include "Server/Foundation/ExceptionNotifierRegistrar.h"
#include "tests/support/CrashServiceStandIn.h"

#include <gtest/gtest.h>

#include <Poco/Exception.h>
#include <Poco/TemporaryFile.h>
#include <Poco/Thread.h>

#include <csignal>
#include <cstdlib>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

using Ombrik::TestSupport::CrashServiceStandIn;
using Ombrik::Talveen::CrashHandling::CrashClient;

namespace {

std::string entry(const std::string& report, const std::string& name)
{
    return CrashServiceStandIn::entry(report, name);
}

// A runtime folder of the test's own, with the crash service's folder and a stand-in service.
class CrashClientTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/crash-runtime-XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(pattern));
        runtime = pattern;
        Poco::TemporaryFile::registerForDeletion(runtime);
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        // The pipe name follows XDG_RUNTIME_DIR, so the variable has to be set before the name is
        // asked for and before a client is made.
        ASSERT_EQ(runtime + "/MyrtaskServer/CrashService", CrashClient::pipeName());
        ASSERT_EQ(0, ::mkdir((runtime + "/MyrtaskServer").c_str(), 0700));
        service = std::make_unique<CrashServiceStandIn>(CrashClient::pipeName());
        ASSERT_TRUE(service->listening());
    }

    // Runs the body in a child process that installs its own crash client; its wait status,
    // or -1 when it did not end within 60 s. ThreadSanitizer cannot follow a thread started in
    // the child, so only the test that sanitizer builds leave out starts one there.
    static int inChild(const std::function<void(CrashClient&)>& body)
    {
        // The client is made after the fork, so the parent's own crash handling is not changed by
        // these tests.
        return inCopy([&] {
            CrashClient client(u"MyrtaskServer_Win32", u"9.8.7");
            client.install();
            body(client);
        });
    }

    // Runs the body in a copy of this process, with the crash handling this process has.
    static int inCopy(const std::function<void()>& body)
    {
        const pid_t child = ::fork();
        if (child == 0)
        {
            // A core size limit of 0 keeps the deliberate crashes from leaving core files.
            rlimit noCore{0, 0};
            ::setrlimit(RLIMIT_CORE, &noCore);
            // A body that survives must not return into the test runner. The _exit after it skips
            // static destructors and exit handlers, so the folder registered for deletion stays in
            // place for the parent.
            body();
            ::_exit(0);
        }
        // 600 attempts with 100 ms between them make the 60 s. With WNOHANG, waitpid returns 0
        // while the child still runs.
        for (int attempt = 0; attempt < 600; ++attempt)
        {
            int status = 0;
            if (::waitpid(child, &status, WNOHANG) == child)
                return status;
            Poco::Thread::sleep(100);
        }
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        // Callers check WIFSIGNALED first, and glibc's macro is false for -1, so a child that hung
        // fails the test there.
        return -1;
    }

    // All reports once count have come, and none more for a moment.
    std::vector<std::string> reports(std::size_t count)
    {
        // The first wait is for the expected reports, the second for a surplus one: with a count
        // of 1 it allows 300 ms for a second report. The result holds everything since the service
        // was made, not just the newest reports.
        service->waitForReports(count, 60000);
        return service->waitForReports(count + 1, 300);
    }

    std::string runtime;
    std::unique_ptr<CrashServiceStandIn> service;
};

// Kept out of line so that the exception passes through a real call before it meets the noexcept
// boundary.
[[gnu::noinline]] void throwUncaught()
{
    throw std::runtime_error("nobody catches this");
}

// Ends in std::terminate with the exception as the current one.
void throwThroughNoexcept() noexcept
{
    // The exception cannot leave a noexcept function, so the runtime calls std::terminate, which
    // by default aborts with SIGABRT.
    throwUncaught();
}

void dereferenceNull()
{
    // Both the pointer and its target are volatile, so the compiler has to load the pointer and
    // carry out the store instead of dropping or replacing it.
    volatile int* volatile pointer = nullptr;
    *pointer = 1;
}

// Volatile, so the compiler cannot work out the depth. 2^30 calls with at least 1 KiB each would
// need 1 TiB of stack.
volatile int recursionLimit = 1 << 30;

// Deeper than any thread's stack.
int recurse(int depth)
{
    volatile char frame[1024];
    frame[0] = static_cast<char>(depth);
    if (depth >= recursionLimit)
        return frame[0];
    // Reading the frame after the inner call keeps this from being a tail call, which could be
    // turned into a loop that uses no stack.
    return recurse(depth + 1) + frame[0];
}

TEST_F(CrashClientTest, NullDereferenceGivesOneReportAndEndsBySignal)
{
    const int status = inChild([](CrashClient&) { dereferenceNull(); });
    // The client has to let the signal end the process after reporting. A handler that simply
    // exited would fail here.
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(SIGSEGV, WTERMSIG(status));
    const auto received = reports(1);
    ASSERT_EQ(1u, received.size());
    const std::string& report = received[0];
    EXPECT_EQ("1", entry(report, "report"));
    EXPECT_EQ("MyrtaskServer_Win32", entry(report, "prod"));
    EXPECT_EQ("9.8.7", entry(report, "ver"));
    EXPECT_EQ("no", entry(report, "forced"));
    EXPECT_EQ(std::to_string(SIGSEGV), entry(report, "signal"));
    EXPECT_EQ("0x0", entry(report, "address"));
    // On Linux the main thread's id equals the process id, so the two entries agree.
    EXPECT_EQ(entry(report, "pid"), entry(report, "thread")) << "the main thread";
    // The leading line break ties the heading to the start of a line, and the 0x after it requires
    // at least one address in the backtrace.
    const std::size_t backtrace = report.find("\nbacktrace:\n0x");
    const std::size_t maps = report.find("\nmaps:\n");
    ASSERT_NE(std::string::npos, backtrace) << report;
    ASSERT_NE(std::string::npos, maps);
    EXPECT_LT(backtrace, maps);
    EXPECT_NE(std::string::npos, report.find("[stack]", maps)) << "the memory map follows";
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
TEST_F(CrashClientTest, StackOverflowOnAStartedThreadIsReported)
{
    const int status = inChild([](CrashClient&) {
        std::thread overflowing([] { recurse(0); });
        // The thread's own stack is used up when the signal comes, so the handler needs a separate
        // stack there, on a thread that was started after install().
        overflowing.join();
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(SIGSEGV, WTERMSIG(status));
    const auto received = reports(1);
    ASSERT_EQ(1u, received.size());
    EXPECT_NE(entry(received[0], "pid"), entry(received[0], "thread"));
}
#endif

TEST_F(CrashClientTest, UncaughtExceptionIsReportedWithItsText)
{
    const int status = inChild([](CrashClient&) { throwThroughNoexcept(); });
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(SIGABRT, WTERMSIG(status));
    const auto received = reports(1);
    ASSERT_EQ(1u, received.size());
    EXPECT_EQ(std::to_string(SIGABRT), entry(received[0], "signal"));
    EXPECT_EQ("uncaught exception: nobody catches this", entry(received[0], "terminate"));
}

TEST_F(CrashClientTest, RequestedReportsAreForcedAndTheProcessGoesOn)
{
    // This client lives in the test process itself, because the point is that writeDump() returns
    // and the process carries on.
    CrashClient client(u"MyrtaskServer_Win32", u"9.8.7");
    client.install();
    client.writeDump();
    // Waiting for this report before the threads start fixes its place at index 0.
    auto received = reports(1);
    ASSERT_EQ(1u, received.size());
    EXPECT_EQ("yes", entry(received[0], "forced"));
    EXPECT_EQ("0", entry(received[0], "signal"));

    // Two at once give two reports, and "forced" reads "no" again afterwards, as a crash of a
    // copy of this process shows.
    std::thread first([&] { client.writeDump(); });
    std::thread second([&] { client.writeDump(); });
    // Both threads have ended before the fork, so the copied process does not inherit a dump that
    // is half done.
    first.join();
    second.join();
    const int status = inCopy([] { dereferenceNull(); });
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    // One report from the first request, two from the threads and one from the crashed copy make
    // 4. The two from the threads may come in either order, since both read "yes".
    received = reports(4);
    ASSERT_EQ(4u, received.size());
    EXPECT_EQ("yes", entry(received[1], "forced"));
    EXPECT_EQ("yes", entry(received[2], "forced"));
    EXPECT_EQ("no", entry(received[3], "forced"));
    EXPECT_EQ(std::to_string(SIGSEGV), entry(received[3], "signal"));
}

TEST_F(CrashClientTest, NoServiceIsNoError)
{
    service.reset();
    {
        CrashClient client(u"MyrtaskServer_Win32", u"9.8.7");
        client.install();
        client.writeDump();
    }
    const int status = inChild([](CrashClient&) { dereferenceNull(); });
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(SIGSEGV, WTERMSIG(status));
}

TEST_F(CrashClientTest, ReportsGoOnlyToAFolderOfThisUserThatNobodyElseEnters)
{
    const std::string folder = runtime + "/MyrtaskServer";
    // SetUp made the folder with 0700, so it is opened up here to see install() tighten it again.
    ASSERT_EQ(0, ::chmod(folder.c_str(), 0755));
    {
        CrashClient client(u"MyrtaskServer_Win32", u"9.8.7");
        client.install();
        struct stat status{};
        ASSERT_EQ(0, ::stat(folder.c_str(), &status));
        EXPECT_EQ(0700u, status.st_mode & 0777u) << "made private";
        client.writeDump();
        EXPECT_EQ(1u, reports(1).size());
    }
    // A link in place of the folder could lead anywhere.
    ASSERT_EQ(0, ::rename(folder.c_str(), (runtime + "/elsewhere").c_str()));
    // The link leads to the same folder with the service still listening in it, so a client that
    // followed the link would deliver a second report.
    ASSERT_EQ(0, ::symlink((runtime + "/elsewhere").c_str(), folder.c_str()));
    CrashClient client(u"MyrtaskServer_Win32", u"9.8.7");
    client.install();
    client.writeDump();
    EXPECT_EQ(1u, service->waitForReports(2, 300).size());
}

// The notifier over an installed crash client.
class ExceptionNotifierImplTest : public CrashClientTest
{
protected:
    void SetUp() override
    {
        // The base goes first: it sets the runtime folder that the client's pipe name depends on.
        CrashClientTest::SetUp();
        client = std::make_unique<CrashClient>(u"MyrtaskServer_Win32", u"9.8.7");
        client->install();
        notifier = std::make_unique<ExceptionNotifierImpl>(client.get());
        Poco::ExceptionNotifierRegistrar::instance().addNotifier(notifier.get());
    }
    void TearDown() override
    {
        // The registrar and the notifier were both given plain pointers, so the order is fixed:
        // unregister, then destroy the notifier, then the client. The test below has already
        // removed the notifier, so this may be a second removal.
        Poco::ExceptionNotifierRegistrar::instance().removeNotifier(notifier.get());
        notifier.reset();
        client.reset();
    }

    std::unique_ptr<CrashClient> client;
    std::unique_ptr<ExceptionNotifierImpl> notifier;
};

// One exception to throw and the number of forced reports it has to add.
struct ThrownCase
{
    const char* description;
    std::function<void()> throwIt;
    // One request per notification, and the registrar notifies once per class level below
    // Poco::Exception.
    std::size_t reports;
};

TEST_F(ExceptionNotifierImplTest, BadAddressInputOutputExceptionsRequestForcedReports)
{
    // Poco::IOException derives from RuntimeException, which gives 2 levels below Exception.
    // FileNotFoundException adds itself and FileException, which gives 4. The whole message has to
    // match in any letter case, and an argument becomes part of the message as "Bad Address: x",
    // so that case gives none.
    const ThrownCase cases[] = {
        {"small letters", [] { throw Poco::IOException("bad address"); }, 2},
        {"thrown inside Poco", [] { Poco::IOException("BAD ADDRESS").rethrow(); }, 2},
        {"a class derived from it", [] { throw Poco::FileNotFoundException("Bad Address"); }, 4},
        {"with an argument", [] { throw Poco::IOException("Bad Address", "x"); }, 0},
        {"another class", [] { throw Poco::RuntimeException("Bad Address"); }, 0},
        {"another message", [] { throw Poco::IOException("Bad Addresses"); }, 0},
    };
    // A running total, since reports() returns all that have come: 2, 4, 8, and then 8 for the
    // three cases that add nothing.
    std::size_t expected = 0;
    for (const ThrownCase& thrown : cases)
    {
        try
        {
            thrown.throwIt();
        }
        catch (const Poco::Exception&)
        {
        }
        expected += thrown.reports;
        const auto received = reports(expected);
        ASSERT_EQ(expected, received.size()) << thrown.description;
        for (const std::string& report : received)
            EXPECT_EQ("yes", entry(report, "forced")) << thrown.description;
    }

    Poco::ExceptionNotifierRegistrar::instance().removeNotifier(notifier.get());
    try
    {
        throw Poco::IOException("bad address");
    }
    catch (const Poco::Exception&)
    {
    }
    // The total stays at 8, and the short second wait in reports() gives an unwanted report time
    // to show up.
    EXPECT_EQ(expected, reports(expected).size()) << "a removed notifier requests nothing";
}

} // namespace
