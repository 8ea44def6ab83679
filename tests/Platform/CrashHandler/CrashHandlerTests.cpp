#include "Platform/CrashHandler/CrashHandler.h"
#include "tests/support/CrashServiceStandIn.h"

#include <gtest/gtest.h>

#include <Poco/Exception.h>
#include <Poco/TemporaryFile.h>

#include <csignal>
#include <cstdlib>
#include <exception>
#include <string>
#include <sys/stat.h>
#include <thread>

using Ombrik::Platform::CrashHandler;

namespace {

// Only its address matters: the test looks for it in the signal table and never raises the signal.
void previousSignalHandler(int)
{
}

void previousTerminateHandler()
{
    // A terminate handler must not return, so even this placeholder ends the process.
    std::abort();
}

class CrashHandlerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the six X's, so this must be a writable array and
        // not a string literal.
        char pattern[] = "/tmp/crash-handler-XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(pattern));
        folder = pattern;
        // Removed with its contents when the process ends, not after each test.
        Poco::TemporaryFile::registerForDeletion(folder);
    }

    std::string folder;
    CrashHandler::CustomInfoEntry entries[1] = {{u"name", u"value"}};
};

TEST_F(CrashHandlerTest, RemovalRestoresWhatWasInstalledBefore)
{
    struct sigaction previous{};
    previous.sa_handler = &previousSignalHandler;
    sigemptyset(&previous.sa_mask);
    // Keeps what the test program had installed, such as a sanitizer's handlers, to put back at
    // the end.
    struct sigaction saved[2]{};
    ::sigaction(SIGSEGV, &previous, &saved[0]);
    ::sigaction(SIGSYS, &previous, &saved[1]);
    const std::terminate_handler savedTerminate = std::set_terminate(&previousTerminateHandler);
    {
        CrashHandler handler(folder + "/service/CrashService", entries, 1);
        struct sigaction current{};
        ::sigaction(SIGSEGV, nullptr, &current);
        EXPECT_NE(&previousSignalHandler, current.sa_handler);
        // Running on the alternate stack lets the handler work even when the thread's own stack
        // has overflowed.
        EXPECT_TRUE(current.sa_flags & SA_ONSTACK);
        EXPECT_NE(&previousTerminateHandler, std::get_terminate());
        EXPECT_THROW(CrashHandler(folder + "/other/CrashService", entries, 1), Poco::IllegalStateException)
            << "one handler per process";
    }
    // The handler's scope has closed, so its destructor must have put back both signals.
    for (int signal : {SIGSEGV, SIGSYS})
    {
        struct sigaction current{};
        ::sigaction(signal, nullptr, &current);
        EXPECT_EQ(&previousSignalHandler, current.sa_handler) << signal;
    }
    EXPECT_EQ(&previousTerminateHandler, std::get_terminate());
    ::sigaction(SIGSEGV, &saved[0], nullptr);
    ::sigaction(SIGSYS, &saved[1], nullptr);
    std::set_terminate(savedTerminate);
}

TEST_F(CrashHandlerTest, ThreadsGetAnAlternateSignalStackOnce)
{
    stack_t first{};
    // A fresh thread is used because the main thread may already have an alternate stack from an
    // earlier handler.
    std::thread([&] {
        CrashHandler::prepareThread();
        ::sigaltstack(nullptr, &first);
        CrashHandler::prepareThread();
        stack_t again{};
        ::sigaltstack(nullptr, &again);
        // Compared inside the thread, while its stack is still in use. The same address shows that
        // the second call kept the first stack.
        EXPECT_EQ(first.ss_sp, again.ss_sp);
    }).join();
    EXPECT_FALSE(first.ss_flags & SS_DISABLE);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // Sanitizer runtimes give every thread a stack of their own, which it keeps.
    EXPECT_GE(first.ss_size, 64u * 1024u);
#endif
}

TEST_F(CrashHandlerTest, UnusableSocketPathsGetNoReports)
{
    // A Unix socket address holds 108 bytes on Linux. This path has 25 for the folder, 121 for the
    // slash and the x's and 13 for the last part, 159 in all.
    const std::string tooLong = folder + "/" + std::string(120, 'x') + "/CrashService";
    {
        CrashHandler handler(tooLong, entries, 1);
        EXPECT_FALSE(handler.isReporting());
        EXPECT_FALSE(handler.writeReport());
    }
    // A folder that others can enter is made private.
    ASSERT_EQ(0, ::mkdir((folder + "/open").c_str(), 0777));
    // mkdir's mode is cut by the umask, for example to 0755 under 022, so chmod sets the open mode
    // for certain.
    ASSERT_EQ(0, ::chmod((folder + "/open").c_str(), 0777));
    {
        CrashHandler handler(folder + "/open/CrashService", entries, 1);
        EXPECT_TRUE(handler.isReporting());
        struct stat status{};
        ASSERT_EQ(0, ::stat((folder + "/open").c_str(), &status));
        EXPECT_EQ(0700u, status.st_mode & 0777u);
    }
    CrashHandler handler("/CrashService", entries, 1);
    EXPECT_FALSE(handler.isReporting()) << "a socket right in the root folder has no folder of its own";
}

TEST_F(CrashHandlerTest, ReportsCarryTheNamedValuesAsUtf8)
{
    const std::string path = folder + "/service/CrashService";
    // The emoji is two UTF-16 units but must arrive as one four-byte UTF-8 sequence, F0 9F 98 80,
    // not as two separately encoded halves.
    CrashHandler::CustomInfoEntry named[2] = {{u"prod", u"Grüße \U0001F600"}, {u"line", u"one\ntwo"}};
    CrashHandler handler(path, named, 2);
    // The service starts listening only after the handler is built, and the report must still
    // reach it.
    Ombrik::TestSupport::CrashServiceStandIn service(path);
    ASSERT_TRUE(service.listening());
    EXPECT_TRUE(handler.writeReport());
    const auto reports = service.waitForReports(1, 60000);
    // Stops the test here if no report came, since the lines below index the first one.
    ASSERT_EQ(1u, reports.size());
    EXPECT_EQ("Grüße \xF0\x9F\x98\x80", Ombrik::TestSupport::CrashServiceStandIn::entry(reports[0], "prod"));
    EXPECT_EQ("one two", Ombrik::TestSupport::CrashServiceStandIn::entry(reports[0], "line"))
        << "a value cannot start an entry of its own";
}

} // namespace
