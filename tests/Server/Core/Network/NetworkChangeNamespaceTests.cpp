/*
 * Checks the Linux notifier against real address and route changes made with the ip command,
 * counting what reaches an observer. The test body runs twice: the outer process builds a network
 * namespace with a veth pair and starts its own executable inside it with an environment variable
 * set. The inner run sees that variable and does the watching, and its exit code decides the outer
 * result.
 */
#include "Platform/NetworkChange/Connectivity.h"
#include "Server/Core/Network/NetworkChangeNotifier.h"
#include "Server/Core/Network/NetworkChangeNotifierLinux.h"
#include "Server/Foundation/RunLoop.h"
#include "tests/support/RunLoopForTests.h"

#include <gtest/gtest.h>

#include <Poco/Mutex.h>
#include <Poco/Thread.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

using namespace Ombrik::Talveen::Network;

namespace {

int run(const std::string& command)
{
    // std::system returns a wait status, not an exit code, so it is unpacked here; -1 stands for a
    // command that did not exit normally.
    const int status = std::system((command + " >/dev/null 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The mutex lets the test thread poll get() while a notification comes in on another thread; get()
// returns a copy for the same reason.
class Recorder : public NetworkChangeNotifier::NetworkChangeObserver
{
public:
    void onNetworkChanged(NetworkChangeNotifier::ConnectionType type) override
    {
        Poco::FastMutex::ScopedLock lock(mutex);
        seen.push_back(type);
    }
    std::vector<NetworkChangeNotifier::ConnectionType> get()
    {
        Poco::FastMutex::ScopedLock lock(mutex);
        return seen;
    }

private:
    Poco::FastMutex mutex;
    std::vector<NetworkChangeNotifier::ConnectionType> seen;
};

// Used for all four delays; the waits of 4 * 200 = 800 ms below give a pending announcement time
// to come out.
constexpr int kSettleMs = 200;
const char kChildVariable[] = "OMBRIK_NETWORK_CHANGE_CHILD";

// Runs inside the namespace: the real watcher, the real default-route check.
void watchInsideNamespace()
{
    Ombrik::TestSupport::ensureRunLoop();
    const Poco::Timespan settle(kSettleMs * 1000);
    NetworkChangeNotifier::setDelays(settle, settle, settle, settle);
    // With this query the default route alone decides connectivity, so one ip route command can
    // switch it on.
    NetworkChangeNotifierLinux::setConnectivityQuery([] { return Ombrik::Platform::Connectivity::hasDefaultRoute(); });
    std::unique_ptr<NetworkChangeNotifier> notifier(NetworkChangeNotifier::create());
    Recorder recorder;
    NetworkChangeNotifier::addNetworkChangeObserver(&recorder);
    Poco::Thread::sleep(300);

    // A quiet network: refreshes only.
    ASSERT_EQ(run("ip -6 addr change 2001:db8:77::2/64 dev ombrik0 valid_lft 900 preferred_lft 400"), 0);
    // A preferred lifetime of 0 deprecates the address without removing it, so the kernel reports
    // an event although the set of addresses stays the same.
    ASSERT_EQ(run("ip -6 addr change 2001:db8:77::2/64 dev ombrik0 valid_lft 900 preferred_lft 0"), 0);
    Poco::Thread::sleep(4 * kSettleMs);
    EXPECT_TRUE(recorder.get().empty()) << "a quiet network was announced as a change";

    // One real change: the default route appears and connectivity comes with it.
    ASSERT_EQ(run("ip route add default via 10.77.0.1"), 0);
    Poco::Thread::sleep(4 * kSettleMs);
    // The same route again and a refreshed lifetime: neither changes connectivity, so the total
    // must still be one announcement.
    ASSERT_EQ(run("ip route replace default via 10.77.0.1"), 0);
    ASSERT_EQ(run("ip -6 addr change 2001:db8:77::2/64 dev ombrik0 valid_lft 800 preferred_lft 300"), 0);
    const Poco::Timestamp start;
    while (recorder.get().empty() && start.elapsed() < 10 * Poco::Timespan::SECONDS)
        Poco::Thread::sleep(20);
    // Leaves room for a surplus announcement to show up in the comparison.
    Poco::Thread::sleep(4 * kSettleMs);
    EXPECT_EQ(recorder.get(), std::vector<NetworkChangeNotifier::ConnectionType>{NetworkChangeNotifier::CONNECTION_UNKNOWN});

    NetworkChangeNotifier::removeNetworkChangeObserver(&recorder);
    notifier.reset();
}

} // namespace

// The watcher's socket belongs to the namespace of the thread that opens it, an executor
// thread; so the whole test process runs again inside a namespace of the test's own.
TEST(NetworkChangeNamespace, OneRealChangeIsAnnouncedOnceAndAQuietNetworkNever)
{
    // Stops the inner run from making a namespace of its own and starting itself again.
    if (std::getenv(kChildVariable)) {
        watchInsideNamespace();
        return;
    }
    const std::string name = "ombrik-ncn-" + std::to_string(::getpid());
    if (::geteuid() != 0 || run("ip -V") != 0)
        GTEST_SKIP() << "needs root and the ip command to make a network namespace";
    if (run("ip netns add " + name) != 0)
        GTEST_SKIP() << "ip netns add failed: network namespaces are not available here";
    const std::string ip = "ip -n " + name + " ";
    // A veth end has carrier only while its peer is up too, so ombrik1 is raised although it gets
    // no address.
    EXPECT_EQ(run(ip + "link add ombrik0 type veth peer name ombrik1"), 0);
    EXPECT_EQ(run(ip + "link set ombrik1 up"), 0);
    EXPECT_EQ(run(ip + "link set ombrik0 up"), 0);
    EXPECT_EQ(run(ip + "addr add 10.77.0.2/24 dev ombrik0"), 0);
    // nodad skips duplicate address detection, whose end would otherwise be a further address
    // event.
    EXPECT_EQ(run(ip + "-6 addr add 2001:db8:77::2/64 dev ombrik0 nodad valid_lft 600 preferred_lft 300"), 0);
    const std::string filter = "--gtest_filter=NetworkChangeNamespace.OneRealChangeIsAnnouncedOnceAndAQuietNetworkNever";
    // The outer process id is written out because /proc/self/exe would be resolved by env and name
    // env itself.
    const int status = std::system(("ip netns exec " + name + " env " + kChildVariable + "=1 /proc/" +
                                    std::to_string(::getpid()) + "/exe " + filter + " >&2").c_str());
    // Comes before the assertions, since a failing ASSERT_TRUE returns at once and would leave the
    // namespace behind.
    run("ip netns del " + name);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the run inside the namespace failed; its output is above";
}
