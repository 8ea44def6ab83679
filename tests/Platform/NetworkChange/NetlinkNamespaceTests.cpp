/*
 * Tests the network monitor against a live kernel and the default-route check against route tables
 * written to files. The first fixture builds a separate network namespace with ip commands, runs
 * the monitor's wait on a second thread inside it, and changes the network from the test thread;
 * it needs root and is skipped otherwise. The second fixture writes text laid out like the
 * kernel's IPv4 and IPv6 route tables and passes the file paths to Connectivity. Those tables are
 * made up, but the interface names in them are checked against the machine's real interfaces.
 */
#include "Platform/NetworkChange/Connectivity.h"
#include "Platform/NetworkChange/NetlinkMonitor.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

using Ombrik::Platform::Connectivity;
using Ombrik::Platform::NetlinkMonitor;

namespace {

// Returns the exit code of the shell command, or -1 when it did not exit normally. The output is
// thrown away, so a failure shows up as a number alone.
int run(const std::string& command)
{
    const int status = std::system((command + " >/dev/null 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A network namespace of the test's own with a veth pair, and a monitor opened inside
// it on a thread of its own (a socket belongs to the namespace it was made in).
class NetlinkNamespace : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The process id keeps test programs that run at the same time from using the same
        // namespace.
        name = "ombrik-nc-" + std::to_string(::getpid());
        if (::geteuid() != 0 || run("ip -V") != 0)
            GTEST_SKIP() << "needs root and the ip command to make a network namespace";
        if (run("ip netns add " + name) != 0)
            GTEST_SKIP() << "ip netns add failed: network namespaces are not available here";
        // TearDown runs even after a skip in SetUp, so this flag keeps it from deleting a
        // namespace that was not made.
        created = true;
        // A veth pair needs no module beyond what containers have; both ends up give carrier.
        ASSERT_EQ(ip("link add ombrik0 type veth peer name ombrik1"), 0);
        ASSERT_EQ(ip("link set ombrik1 up"), 0);
        ASSERT_EQ(ip("link set ombrik0 up"), 0);
        ASSERT_EQ(ip("addr add 10.77.0.2/24 dev ombrik0"), 0);
        // With nodad the address is usable at once, so no duplicate-address check ends later
        // during a wait. The finite lifetimes give the test something to refresh.
        ASSERT_EQ(ip("-6 addr add 2001:db8:77::2/64 dev ombrik0 nodad valid_lft 600 preferred_lft 300"), 0);
        ASSERT_EQ(ip("route add default via 10.77.0.1"), 0);
    }

    void TearDown() override
    {
        if (created)
            run("ip netns del " + name);
    }

    int ip(const std::string& arguments) { return run("ip -n " + name + " " + arguments); }

    // Opens the monitor inside the namespace and waits once; the future holds the result.
    std::future<NetlinkMonitor::WaitResult> waitInNamespace(NetlinkMonitor& monitor, std::promise<bool>& opened)
    {
        // setns moves just the calling thread, so the wait needs a thread of its own and the test
        // thread stays outside. The task holds references to monitor and opened; both must be
        // declared before the returned future, whose destructor waits for the thread to finish.
        return std::async(std::launch::async, [this, &monitor, &opened] {
            const int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
            const bool entered = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
            // The thread remains in the namespace after the descriptor is closed.
            if (fd >= 0)
                ::close(fd);
            const bool ok = entered && monitor.open();
            // The promise is fulfilled on failure as well, so a test waiting on it is not left
            // hanging.
            opened.set_value(ok);
            return ok ? monitor.waitForChange() : NetlinkMonitor::Failed;
        });
    }

    std::string name;
    bool created = false;
};

} // namespace

TEST_F(NetlinkNamespace, RefreshesDoNotEndTheWaitButARealChangeDoes)
{
    NetlinkMonitor monitor;
    std::promise<bool> opened;
    auto result = waitInNamespace(monitor, opened);
    // Changes may start once the monitor is open; an earlier one could go by unnoticed.
    ASSERT_TRUE(opened.get_future().get());

    // Lifetime refreshes of the address, its deprecation, a repeated default route: nothing
    // changes. (Temporary addresses are only made by the kernel itself; the filter's table
    // covers them.)
    ASSERT_EQ(ip("-6 addr change 2001:db8:77::2/64 dev ombrik0 valid_lft 900 preferred_lft 400"), 0);
    // A preferred lifetime of zero deprecates the address but leaves it configured.
    ASSERT_EQ(ip("-6 addr change 2001:db8:77::2/64 dev ombrik0 valid_lft 900 preferred_lft 0"), 0);
    ASSERT_EQ(ip("route replace default via 10.77.0.1"), 0);
    // A timeout is the wanted result: the one wait is still running after three notifications, and
    // the real change below has to end that same wait.
    EXPECT_EQ(result.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout)
        << "a quiet network ended the wait";

    ASSERT_EQ(ip("addr add 10.77.1.2/24 dev ombrik0"), 0);
    // The bounded wait makes a missed change fail here, where get alone would block.
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(result.get(), NetlinkMonitor::Changed);
}

TEST_F(NetlinkNamespace, LosingTheDefaultRouteIsAChangeAndStopEndsAWait)
{
    NetlinkMonitor monitor;
    std::promise<bool> opened;
    auto result = waitInNamespace(monitor, opened);
    ASSERT_TRUE(opened.get_future().get());
    ASSERT_EQ(ip("route del default"), 0);
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(result.get(), NetlinkMonitor::Changed);

    // A promise can be fulfilled once, so the second wait needs a new one. The monitor is the same
    // object, which shows that it can be opened again after a finished wait.
    std::promise<bool> reopened;
    auto stopped = waitInNamespace(monitor, reopened);
    ASSERT_TRUE(reopened.get_future().get());
    // Called from the test thread while the other thread waits; the result must be Stopped and not
    // Changed.
    monitor.stop();
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(stopped.get(), NetlinkMonitor::Stopped);
}

namespace {

class RouteFiles : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The process id and the test name together give each test a folder of its own.
        folder = std::filesystem::temp_directory_path() / ("ombrik-routes-" + std::to_string(::getpid()) + "-" +
                                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(folder);
    }
    void TearDown() override { std::filesystem::remove_all(folder); }

    // Returns the path, so that a table can be written right inside the call that reads it.
    std::string write(const char* file, const std::string& text)
    {
        const std::string path = (folder / file).string();
        std::ofstream(path) << text;
        return path;
    }

    // Finds an interface of this machine that is up and running and not the loopback, or returns
    // an empty string. The name is copied into found before freeifaddrs releases the list.
    static std::string upInterface()
    {
        ifaddrs* list = nullptr;
        std::string found;
        if (::getifaddrs(&list) == 0) {
            for (ifaddrs* entry = list; entry && found.empty(); entry = entry->ifa_next)
                if ((entry->ifa_flags & IFF_UP) && (entry->ifa_flags & IFF_RUNNING) && !(entry->ifa_flags & IFF_LOOPBACK))
                    found = entry->ifa_name;
            ::freeifaddrs(list);
        }
        return found;
    }

    std::filesystem::path folder;
};

const char* const kIPv4Header = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

// Destination and mask of zero make this a default route. The addresses are hexadecimal in
// little-endian byte order: 0101A8C0 is 192.168.1.1. The flags 0003 are RTF_UP (1) and RTF_GATEWAY
// (2).
std::string ipv4Default(const std::string& interface, const char* flags = "0003")
{
    return interface + "\t00000000\t0101A8C0\t" + flags + "\t0\t0\t0\t00000000\t0\t0\t0\n";
}

// An all-zero destination with prefix length 00 is the IPv6 default route. The flags come second
// to last, eight digits wide, and the interface name last.
std::string ipv6Default(const std::string& interface, const char* flags = "00000003")
{
    return "00000000000000000000000000000000 00 00000000000000000000000000000000 00 fe800000000000000000000000000001 "
           "00000400 00000001 00000000 " + std::string(flags) + " " + interface + "\n";
}

} // namespace

TEST_F(RouteFiles, DefaultRouteCountsOnlyOverAnInterfaceThatIsUp)
{
    const std::string up = upInterface();
    // Each check pairs the table under test with an empty one of the other family, so that the
    // answer comes from one family.
    const std::string noIPv6 = write("ipv6-empty", "");
    const std::string noIPv4 = write("ipv4-empty", kIPv4Header);

    EXPECT_FALSE(Connectivity::hasDefaultRoute(noIPv4, noIPv6));
    EXPECT_FALSE(Connectivity::hasDefaultRoute(write("v4-lo", kIPv4Header + ipv4Default("lo")), noIPv6));
    EXPECT_FALSE(Connectivity::hasDefaultRoute(write("v4-gone", kIPv4Header + ipv4Default("ombrikgone0")), noIPv6));
    // The flags 00200200 lack the RTF_UP bit, and the route leads to the loopback.
    EXPECT_FALSE(Connectivity::hasDefaultRoute(noIPv4, write("v6-reject", ipv6Default("lo", "00200200"))));
    EXPECT_FALSE(Connectivity::hasDefaultRoute(write("v4-garbage", std::string(kIPv4Header) + "junk\n\n"),
                                               write("v6-garbage", "zz\n")));
    // The refusals above need no network, so they have already run when the test is skipped here.
    if (up.empty())
        GTEST_SKIP() << "no interface is up here to carry a default route";
    EXPECT_TRUE(Connectivity::hasDefaultRoute(write("v4-up", kIPv4Header + ipv4Default(up)), noIPv6));
    EXPECT_FALSE(Connectivity::hasDefaultRoute(write("v4-notup", kIPv4Header + ipv4Default(up, "0002")), noIPv6))
        << "a route without RTF_UP";
    EXPECT_TRUE(Connectivity::hasDefaultRoute(noIPv4, write("v6-up", ipv6Default(up))));
}
