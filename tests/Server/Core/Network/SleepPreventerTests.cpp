// The sleep preventer against a private D-Bus daemon with a stand-in for logind, and against a
// bus that does not answer.
#include "Platform/ExecutionState/ExecutionState.h"
#include "Server/Core/Logging/Category.h"
#include "Server/Core/Logging/CategoryRegistry.h"
#include "Server/Core/Logging/Message.h"
#include "Server/Core/Logging/Sink.h"
#include "Server/Core/Network/SleepPreventerImpl.h"
#include "Server/Foundation/RunLoop.h"
#include "tests/support/RunLoopForTests.h"

#include <Poco/File.h>
#include <Poco/Process.h>
#include <Poco/TemporaryFile.h>
#include <Poco/Thread.h>

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace Ombrik;
using Ombrik::Platform::ExecutionState;
using Ombrik::Talveen::Core::SleepPreventer;
using Ombrik::Talveen::Core::SleepPreventerImpl;

namespace {

class PreventerLog : public Talveen::Logging::Sink
{
public:
    static PreventerLog& instance()
    {
        // The lambda runs on the first call only, so the sink is registered once however many
        // tests ask for it. Nothing here deletes it, so the pointer given to the registry stays
        // valid.
        static PreventerLog* sink = [] {
            auto* created = new PreventerLog;
            Talveen::Logging::CategoryRegistry::instance()->addSink(created);
            return created;
        }();
        return *sink;
    }
    void log(const Talveen::Logging::Category* category, const Talveen::Logging::Message& message) override
    {
        if (std::string(category->name().c_str()) != "core.sleepPreventer")
            return;
        // Work on the run loop may log while the test thread counts, hence the lock around lines.
        std::lock_guard<std::mutex> lock(mutex);
        lines.emplace_back(static_cast<int>(message.priority()), message.text().c_str());
    }
    int count(int priority, const std::string& text)
    {
        std::lock_guard<std::mutex> lock(mutex);
        int n = 0;
        for (const auto& [p, t] : lines)
            n += p == priority && t == text;
        return n;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex);
        lines.clear();
    }

private:
    std::mutex mutex;
    std::vector<std::pair<int, std::string>> lines;
};

// A private bus with an object that answers Inhibit of org.freedesktop.login1.Manager with
// the write end of a pipe; the inhibitor is released once that end is closed everywhere.
class FakeLogind
{
public:
    // Leaves ready false when the daemon or the service does not come up, and the test then skips.
    // The destructor copes with each stage reached, because loop, thread and daemon are each
    // tested before use.
    FakeLogind()
    {
        folder = Poco::TemporaryFile::tempName();
        Poco::File(folder).createDirectories();
        address = "unix:path=" + folder + "/bus";
        try
        {
            daemon = std::make_unique<Poco::ProcessHandle>(Poco::Process::launch(
                "dbus-daemon", {"--session", "--nofork", "--nopidfile", "--address=" + address}));
        }
        catch (const Poco::Exception&)
        {
            return;
        }
        // serve() tries to connect only once, so the daemon first gets up to 200 x 10 ms = 2 s to
        // create its socket.
        for (int i = 0; i < 200 && !Poco::File(folder + "/bus").exists(); ++i)
            Poco::Thread::sleep(10);
        thread = std::thread([this] { serve(); });
        // Allows up to 5 s; if connecting or the name request fails, ready stays false and the
        // wait simply runs out.
        for (int i = 0; i < 500 && !ready; ++i)
            Poco::Thread::sleep(10);
    }

    ~FakeLogind()
    {
        // The loop ends first and the thread is joined, so serve() closes its connection while the
        // daemon still runs. After the join no onCall can add to readEnds, which is why it is read
        // without the mutex below.
        if (loop)
            g_main_loop_quit(loop);
        if (thread.joinable())
            thread.join();
        if (daemon)
        {
            Poco::Process::kill(*daemon);
            daemon->wait();
        }
        for (int fd : readEnds)
            ::close(fd);
        Poco::File(folder).remove(true);
    }

    // Whether the inhibitor handed out last is still held by someone.
    bool lastHeld() { return !lastReleasedWithin(0); }

    // The bus's own copy of the descriptor in the reply may outlive the reply by a moment, so a
    // release is waited for (bounded).
    bool lastReleasedWithin(int milliseconds)
    {
        // The descriptor is copied under the lock and polled outside it; otherwise onCall would be
        // blocked for the whole timeout.
        int last;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // With no inhibitor handed out yet there is nothing to hold, so lastHeld() gives
            // false.
            if (readEnds.empty())
                return true;
            last = readEnds.back();
        }
        // FakeLogind writes nothing into the pipe, so poll() gives 0 while a write end is open
        // anywhere and 1, for the hang-up, once the last one is closed. A timeout of 0 only looks
        // at the present state.
        pollfd p{last, POLLIN, 0};
        return ::poll(&p, 1, milliseconds) != 0;
    }

    std::string address;
    std::atomic<bool> ready{false};
    std::atomic<int> calls{0};
    // Guards lastArguments and readEnds, which the serving thread writes while a test reads.
    std::mutex mutex;
    std::string lastArguments;

private:
    void serve()
    {
        GMainContext* context = g_main_context_new();
        // GDBus delivers calls on an object in the context that was the thread default when it was
        // registered. Pushing this one first brings onCall to this thread, where the loop below
        // runs.
        g_main_context_push_thread_default(context);
        GError* error = nullptr;
        GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (connection)
        {
            static const char* xml = "<node><interface name='org.freedesktop.login1.Manager'>"
                                     "<method name='Inhibit'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
                                     "<arg type='s' direction='in'/><arg type='s' direction='in'/>"
                                     "<arg type='h' direction='out'/></method></interface></node>";
            GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
            static const GDBusInterfaceVTable vtable = {&FakeLogind::onCall, nullptr, nullptr, {}};
            g_dbus_connection_register_object(connection, "/org/freedesktop/login1", info->interfaces[0], &vtable,
                                              this, nullptr, nullptr);
            // The name is requested after the object is registered, so a client that finds the
            // name also finds Inhibit behind it.
            GVariant* reply = g_dbus_connection_call_sync(
                connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", "org.freedesktop.login1", 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                nullptr);
            if (reply)
                g_variant_unref(reply);
            // loop is stored before ready is set, so once the constructor has seen ready, the
            // destructor has a loop to quit.
            loop = g_main_loop_new(context, FALSE);
            ready = reply != nullptr;
            g_main_loop_run(loop);
            g_main_loop_unref(loop);
            g_dbus_node_info_unref(info);
            g_dbus_connection_close_sync(connection, nullptr, nullptr);
            g_object_unref(connection);
        }
        if (error)
            g_error_free(error);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }

    static void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                       GDBusMethodInvocation* invocation, gpointer data)
    {
        auto* self = static_cast<FakeLogind*>(data);
        const gchar* what = nullptr;
        const gchar* who = nullptr;
        const gchar* why = nullptr;
        const gchar* mode = nullptr;
        g_variant_get(parameters, "(&s&s&s&s)", &what, &who, &why, &mode);
        int ends[2];
        // O_CLOEXEC keeps both ends out of programs started later; a write end inherited there
        // would make the inhibitor look held.
        if (::pipe2(ends, O_CLOEXEC) != 0)
        {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "pipe");
            return;
        }
        {
            std::lock_guard<std::mutex> lock(self->mutex);
            self->lastArguments = std::string(what) + "|" + who + "|" + why + "|" + mode;
            self->readEnds.push_back(ends[0]);
        }
        ++self->calls;
        GUnixFDList* fds = g_unix_fd_list_new();
        // The list duplicates the descriptor, so the original is closed right after, and the reply
        // carries the index in the list, not the descriptor number. A write end left open in this
        // process would hide the release from lastReleasedWithin().
        const gint index = g_unix_fd_list_append(fds, ends[1], nullptr);
        ::close(ends[1]);
        g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", index), fds);
        g_object_unref(fds);
    }

    std::string folder;
    std::unique_ptr<Poco::ProcessHandle> daemon;
    std::thread thread;
    GMainLoop* loop = nullptr;
    std::vector<int> readEnds;
};

class SleepPreventerTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        Ombrik::TestSupport::ensureRunLoop();
    }

    void SetUp() override { PreventerLog::instance().clear(); }
    void TearDown() override { ExecutionState::setBusAddress(""); }

    // Waits until the run loop has run everything posted so far.
    static void drainRunLoop()
    {
        // The empty callback is a marker: waiting for it works because callbacks posted earlier
        // run before it.
        Foundation::RunLoop::instance().post(Foundation::Callback<void>(&noop)).wait();
    }
    static void noop() {}

    static SleepPreventerImpl& preventer() { return static_cast<SleepPreventerImpl&>(SleepPreventer::instance()); }
};

TEST_F(SleepPreventerTest, FirstUsageTakesTheInhibitorAndTheLastGivesItBack)
{
    FakeLogind logind;
    if (!logind.ready)
        GTEST_SKIP() << "could not start a private dbus-daemon with a stand-in for logind";
    ExecutionState::setBusAddress(logind.address);

    preventer().increaseUsageCounter();
    preventer().increaseUsageCounter();
    // The inhibitor is taken on the run loop, so the results can be checked only after this drain.
    // The counter went 0, 1, 2, and only the step from 0 makes a call.
    drainRunLoop();
    EXPECT_EQ(1, logind.calls.load());
    EXPECT_TRUE(logind.lastHeld());
    EXPECT_TRUE(ExecutionState::isInhibiting());
    {
        std::lock_guard<std::mutex> lock(logind.mutex);
        EXPECT_EQ("sleep:idle|MyrtaskServer|Serving clients|block", logind.lastArguments);
    }

    preventer().decreaseUsageCounter();
    drainRunLoop();
    EXPECT_TRUE(logind.lastHeld()) << "a usage is still held";
    preventer().decreaseUsageCounter();
    drainRunLoop();
    EXPECT_TRUE(logind.lastReleasedWithin(5000));
    EXPECT_FALSE(ExecutionState::isInhibiting());
    EXPECT_EQ(1, logind.calls.load());
    EXPECT_EQ(1, PreventerLog::instance().count(5, "preventing sleep"));
    EXPECT_EQ(1, PreventerLog::instance().count(5, "allowing sleep"));
    EXPECT_EQ(0, PreventerLog::instance().count(1, "Failed to set system sleep state"));

    // Quick succession still runs prevent before allow.
    preventer().increaseUsageCounter();
    // No drain comes between the two calls. If allow ran first, prevent would come last and leave
    // the inhibitor held, and the release check below would fail.
    preventer().decreaseUsageCounter();
    drainRunLoop();
    EXPECT_EQ(2, logind.calls.load());
    EXPECT_TRUE(logind.lastReleasedWithin(5000));
    EXPECT_EQ(0, preventer().usageCount());
}

TEST_F(SleepPreventerTest, WithoutLogindNothingIsHeldAndTheFailureIsLogged)
{
    ExecutionState::setBusAddress("unix:path=/nonexistent/ombrik-no-bus");
    // The counter stands at 0 here, so the call is refused. Its message is checked before any
    // drain, so it has to be logged within the call itself.
    preventer().decreaseUsageCounter();
    EXPECT_EQ(1, PreventerLog::instance().count(1, "usage counter is invalid (0)!"));
    EXPECT_EQ(0, PreventerLog::instance().count(5, "allowing sleep")) << "nothing is posted";

    preventer().increaseUsageCounter();
    drainRunLoop();
    EXPECT_EQ(1, PreventerLog::instance().count(1, "Failed to set system sleep state"));
    EXPECT_FALSE(ExecutionState::isInhibiting());
    // The usage was counted although no inhibitor was obtained, so it still needs its decrease to
    // bring the counter back to 0.
    preventer().decreaseUsageCounter();
    drainRunLoop();
    EXPECT_EQ(0, preventer().usageCount());
    EXPECT_FALSE(ExecutionState::isInhibiting());
}

TEST(ExecutionStateTest, AwayModeIsRefusedAndPreviousStatesAreReturned)
{
    // set() gives back the state before the call, and 0 for a refusal. The next call returns
    // kContinuous, so the refused one has left the state alone; the last one lacks kContinuous,
    // which makes it one-off.
    EXPECT_EQ(0u, ExecutionState::set(ExecutionState::kContinuous | ExecutionState::kSystemRequired |
                                      ExecutionState::kAwayModeRequired));
    EXPECT_EQ(ExecutionState::kContinuous, ExecutionState::set(ExecutionState::kContinuous));
    EXPECT_EQ(ExecutionState::kContinuous, ExecutionState::set(ExecutionState::kSystemRequired))
        << "a one-off state changes nothing";
}

} // namespace
