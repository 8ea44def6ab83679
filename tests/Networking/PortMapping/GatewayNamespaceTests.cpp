// Port mapping against a real gateway: miniupnpd with nftables in a router namespace between a
// LAN namespace, where this test runs again, and a WAN namespace. None of them is linked to the
// host. miniupnpd reports 1.2.3.4 as its external address; that address is a payload only:
// nothing routes there, and the router drops and counts every packet addressed to it.
#include "Networking/PortMapping/NatPMPPortMapper.h"
#include "Networking/PortMapping/PortMappingController.h"
#include "Networking/PortMapping/UPnPPortMapper.h"
#include "Networking/Bonjour/BonjourImplMdns.h"
#include "Networking/TrackerService/TrackerConfigurationRetriever.h"
#include "Server/Core/Network/CompoundFactory.h"
#include "Server/Core/Network/ExternalAddressResolver.h"
#include "Server/Core/Network/HTTPServer.h"
#include "Server/Core/Network/NetworkChangeNotifier.h"
#include "Server/Core/Network/NetworkChangeNotifierLinux.h"
#include "Server/Core/Network/Server.h"
#include "Server/Core/Settings/InfoUtil.h"
#include "Server/Core/Network/ServerVerificationRequestHandlerFactory.h"
#include "Server/Foundation/DoNothingOwnershipPolicy.h"
#include "tests/Networking/PortMapping/Publications.h"
#include "tests/support/CommandOutput.h"
#include "tests/support/ProcessHome.h"
#include "tests/support/RunLoopForTests.h"
#include "tests/support/WaitFor.h"

#include <gtest/gtest.h>

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/ThreadPool.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

using namespace Ombrik::Talveen;
using Networking::PortMapping::NatPMPPortMapper;
using Networking::PortMapping::PortMappingController;
using Networking::PortMapping::UPnPPortMapper;

namespace {

// Serves two ends: its presence tells the process that it is the run inside the LAN namespace, and
// its value is the suffix from which that run rebuilds the namespace names.
const char kChildVariable[] = "OMBRIK_PORTMAPPING_GATEWAY";
// Must match the address that runInsideGateway() gives to lan0, as the expected mapping
// descriptions are built from it.
const char kLanAddress[] = "10.231.0.2";
const char kRouterLan[] = "10.231.0.1";
// Tests reach forwarded ports here and not at 1.2.3.4. It is also the source address that WAN
// hosts see after the router's masquerading.
const char kRouterWan[] = "10.232.0.1";
// No interface has this address. It serves as the internal client of a mapping that belongs to
// somebody else.
const char kOtherLanHost[] = "10.231.0.9";

// Returns the shell's exit status, or -1 when the shell was ended by a signal. For a pipeline that
// is the status of its last command, so the rule loading below reports nft's result and not
// printf's.
int run(const std::string& command)
{
    const int status = std::system((command + " >/dev/null 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string output(const std::string& command)
{
    return Ombrik::TestSupport::commandOutput(command + " 2>/dev/null");
}

// Namespace names of this run: lan, router, wan.
struct Names
{
    std::string lan, router, wan;
    // The suffix is the outer process's id. Both runs derive the same three names from it, and
    // test processes that run at the same time do not meet in one namespace.
    explicit Names(const std::string& suffix)
        : lan("ombrik-pm-lan-" + suffix), router("ombrik-pm-rtr-" + suffix), wan("ombrik-pm-wan-" + suffix)
    {
    }
};

// Call this where inside() is true: without the variable getenv() returns null, from which no
// std::string may be built.
Names childNames()
{
    return Names(std::getenv(kChildVariable));
}

// The packets counted by the guard rules that drop everything addressed to 1.2.3.4.
long guardCount(const Names& names)
{
    // Adds up two rules in each of two namespaces. A packet sent by the LAN host is dropped in
    // that host's own output chain and so counts once; the router's rules catch what arrives there
    // or is sent from there. With counters 0, 2, 0 and 1 the result is 3.
    long total = 0;
    for (const std::string& ns : {names.lan, names.router}) {
        const std::string rules = output("ip netns exec " + ns + " nft list table inet ombrik_guard");
        const std::regex counter("packets ([0-9]+)");
        for (auto it = std::sregex_iterator(rules.begin(), rules.end(), counter); it != std::sregex_iterator(); ++it)
            total += std::stol((*it)[1]);
    }
    return total;
}

// Makes the three namespaces, runs this test again inside the LAN one and removes them; fails
// when any packet was addressed to the payload address.
void runInsideGateway(const std::string& test)
{
    // A missing tool or missing rights skip the test instead of failing it. The skip returns from
    // this function, and the test body returns along with it.
    if (::geteuid() != 0 || run("ip -V") != 0 || run("nft --version") != 0 || run("miniupnpd --version") != 0 ||
        run("command -v upnpc") != 0)
        GTEST_SKIP() << "needs root, ip, nft, miniupnpd and upnpc to build a gateway in network namespaces";
    const std::string suffix = std::to_string(::getpid());
    const Names names(suffix);
    // The first namespace doubles as the check whether the system allows them at all. Nothing has
    // been made yet if it fails, so leaving here needs no cleanup. Later failures go through made,
    // which leads past the cleanup to the assertion at the end.
    if (run("ip netns add " + names.lan) != 0)
        GTEST_SKIP() << "ip netns add failed: network namespaces are not available here";
    bool made = run("ip netns add " + names.router) == 0 && run("ip netns add " + names.wan) == 0;
    const std::string lan = "ip -n " + names.lan + " ", router = "ip -n " + names.router + " ", wan = "ip -n " + names.wan + " ";
    for (const std::string& command :
         {lan + "link set lo up", router + "link set lo up", wan + "link set lo up",
          lan + "link add lan0 type veth peer name rl0 netns " + names.router,
          router + "link add rw0 type veth peer name wan0 netns " + names.wan, lan + "addr add 10.231.0.2/24 dev lan0",
          lan + "link set lan0 up", router + "addr add 10.231.0.1/24 dev rl0", router + "link set rl0 up",
          router + "addr add 10.232.0.1/24 dev rw0", router + "link set rw0 up", wan + "addr add 10.232.0.2/24 dev wan0",
          wan + "link set wan0 up", lan + "route add default via 10.231.0.1",
          "ip netns exec " + names.router + " sysctl -qw net.ipv4.ip_forward=1"})
        made = made && run(command) == 0;
    // Priority -300 puts the guard ahead of the destination NAT at -100, so a packet is judged by
    // the address its sender wrote. The prerouting chain sees arriving packets, the output chain
    // those made in the namespace itself. The SSDP chain has its own table, so guardCount() does
    // not pick up its counter, and it has no verdict, so searches pass.
    const std::string guard = "table inet ombrik_guard {\n"
                              " chain pre { type filter hook prerouting priority -300; ip daddr 1.2.3.4 counter drop; }\n"
                              " chain out { type filter hook output priority -300; ip daddr 1.2.3.4 counter drop; }\n"
                              "}\n"
                              "table inet ombrik_ssdp {\n"
                              " chain ssdp { type filter hook prerouting priority -299; ip saddr 10.231.0.2 udp dport 1900 counter; }\n"
                              "}\n";
    // The rules contain no single quote, so the shell hands them to nft unchanged.
    for (const std::string& ns : {names.lan, names.router})
        made = made && run("printf '%s' '" + guard + "' | ip netns exec " + ns + " nft -f -") == 0;
    if (made) {
        // The binary is named by this process's id because /proc/self would mean env by the time
        // it is looked up. ip netns exec leaves the process ids as they are, so the path is valid
        // inside too. The filter limits the inner run to the one test that called this function.
        const int status = std::system(("ip netns exec " + names.lan + " env " + kChildVariable + "=" + suffix + " /proc/" +
                                        std::to_string(::getpid()) + "/exe --gtest_filter=" + test + " >&2")
                                           .c_str());
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the run inside the LAN namespace failed; its "
                                                                      "output is above";
        // The counters vanish with the namespaces, so they are read before the deletion. These
        // checks are expectations and not assertions, because an assertion would return and leave
        // the namespaces behind.
        EXPECT_EQ(guardCount(names), 0) << "packets were addressed to the payload address 1.2.3.4";
    }
    // Runs after a failed setup as well, where some of the names may not exist; the results are
    // ignored for that reason. The veth ends inside go away with their namespaces.
    for (const std::string& ns : {names.lan, names.router, names.wan})
        run("ip netns del " + ns);
    ASSERT_TRUE(made) << "the namespaces could not be set up";
}

bool inside()
{
    return std::getenv(kChildVariable) != nullptr;
}

// miniupnpd in the router namespace, started and stopped by the test.
class Daemon
{
public:
    // natPmp turns the NAT-PMP service on and adds its log line to what is waited for; UPnP is on
    // in both cases. With natChain false, the rules lack the prerouting chain that the
    // configuration still names, so the daemon runs but cannot add a redirection. If a step fails,
    // ready stays false.
    Daemon(bool natPmp, bool natChain)
    {
        const Names names = childNames();
        char pattern[] = "/tmp/ombrik-miniupnpd-XXXXXX";
        folder = ::mkdtemp(pattern) ? pattern : "";
        std::ofstream(folder + "/rules.nft")
            << "table inet filter {\n chain miniupnpd { }\n chain postrouting_miniupnpd { }\n"
            << (natChain ? " chain prerouting_miniupnpd { }\n" : "")
            << " chain forward { type filter hook forward priority 0; policy accept; jump miniupnpd; }\n"
            << (natChain ? " chain prerouting { type nat hook prerouting priority -100; policy accept; jump "
                           "prerouting_miniupnpd; }\n"
                         : "")
            << " chain postrouting { type nat hook postrouting priority 100; policy accept; jump postrouting_miniupnpd; "
               "oifname \"rw0\" masquerade; }\n"
            << "}\n";
        std::ofstream(folder + "/miniupnpd.conf")
            << "ext_ifname=rw0\nlistening_ip=rl0\next_ip=1.2.3.4\nhttp_port=0\nenable_natpmp=" << (natPmp ? "yes" : "no")
            << "\nenable_upnp=yes\nsecure_mode=no\nsystem_uptime=no\nuuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b\n"
            << "upnp_table_name=filter\nupnp_nat_table_name=filter\nupnp_forward_chain=miniupnpd\n"
            << "upnp_nat_chain=prerouting_miniupnpd\nupnp_nat_postrouting_chain=postrouting_miniupnpd\n"
            << "allow 1024-65535 0.0.0.0/0 1024-65535\n";
        const std::string nft = "ip netns exec " + names.router + " nft ";
        // nft -f adds to a table that already exists, so an earlier one is removed first. Usually
        // there is none, and the failure of this command is ignored.
        run(nft + "delete table inet filter");
        if (run(nft + "-f " + folder + "/rules.nft") != 0)
            return;
        pid = ::fork();
        if (pid == 0) {
            // Both output streams go to the log, which is where the wait below and log() look for
            // the daemon's messages. -d keeps miniupnpd in the foreground, and ip replaces itself
            // with it, so pid is the daemon's own and can be signalled directly.
            const int log = ::open((folder + "/log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(log, 1);
            ::dup2(log, 2);
            ::execlp("ip", "ip", "netns", "exec", names.router.c_str(), "miniupnpd", "-d", "-f",
                     (folder + "/miniupnpd.conf").c_str(), "-P", (folder + "/pid").c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ready = pid > 0 && Ombrik::TestSupport::waitFor([&] {
                    std::ifstream in(folder + "/log");
                    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                    return text.find("HTTP listening on port") != std::string::npos &&
                           (!natPmp || text.find("Listening for NAT-PMP") != std::string::npos);
                }, 30000);
        // Its SSDP answers may start a moment after the log line: UPnP tests begin once a search
        // of upnpc's finds the gateway.
        if (ready && !natPmp)
            ready = Ombrik::TestSupport::waitFor(
                [] { return output("timeout 10 upnpc -s 2>&1").find("Local LAN ip address") != std::string::npos; }, 60000);
    }
    ~Daemon()
    {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            // The poll reaps the daemon as soon as it has ended. One that ignores SIGTERM is
            // killed when the wait runs out, so the blocking waitpid() after it cannot hang the
            // test.
            int status = 0;
            if (!Ombrik::TestSupport::waitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 10000)) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
            }
        }
        if (!folder.empty())
            run("rm -rf " + folder);
    }
    // Gives an empty text when the log does not exist, so it can be used in failure messages at
    // any time.
    std::string log() const
    {
        std::ifstream in(folder + "/log");
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    bool ready = false;

private:
    pid_t pid = -1;
    std::string folder;
};

// The public server's "/verify" on every address of the LAN host.
class VerifyServer
{
public:
    // The pool keeps one thread, grows to four and lets idle ones go after 60 seconds. Pool and
    // socket are declared before the server, which uses both, so they are still there when the
    // server is destroyed.
    VerifyServer() : pool(1, 4, 60)
    {
        Ombrik::TestSupport::processHome();
        // Port 0 lets the system pick a free port, which is read back from the socket once it is
        // bound.
        listening.bind(Poco::Net::SocketAddress("0.0.0.0", 0), true, false);
        listening.listen(16);
        port = listening.address().port();
        Network::CompoundFactory::FactoryList factories;
        factories.append(new Network::ServerVerificationRequestHandlerFactory);
        Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
        params->setTimeout(Poco::Timespan(3, 0));
        server = std::make_unique<Network::HTTPServer>(
            new Network::CompoundFactory(factories, nullptr), pool, listening, params,
            Network::TCPServer::ErrorCallback(this, &VerifyServer::onError, Ombrik::Foundation::DoNothingOwnershipPolicy<VerifyServer>(),
                                              Ombrik::Foundation::DoNothingOwnershipPolicy<VerifyServer>()));
        server->start();
    }
    // The server is stopped and destroyed first; joining the pool then waits for threads that have
    // no new work to expect.
    ~VerifyServer()
    {
        server->stopAll(true);
        server.reset();
        pool.joinAll();
    }
    // The error callback needs a target. A server that fails shows up in the tests as a missing
    // answer to "/verify".
    void onError() {}

    int port = 0;

private:
    Poco::ThreadPool pool;
    Poco::Net::ServerSocket listening;
    std::unique_ptr<Network::HTTPServer> server;
};

// Asks from the WAN side, so an answer proves that the router forwards the port. The result is
// empty when nothing answers, which the tests use as proof that a mapping is gone.
std::string fromWan(int port)
{
    return output("ip netns exec " + childNames().wan + " curl -s --max-time 10 http://" + kRouterWan + ":" +
                  std::to_string(port) + "/verify");
}

std::string routerNatRules()
{
    return output("ip netns exec " + childNames().router + " nft list table inet filter");
}

// Runs in the LAN namespace, where the test process itself lives, and so finds the gateway the way
// the mapper under test does.
std::string upnpList()
{
    return output("timeout 30 upnpc -l");
}

// The search moves on by one character after a hit, so overlapping hits count too: "aa" is found
// twice in "aaa".
int count(const std::string& text, const std::string& what)
{
    int found = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++found;
    return found;
}

// Counts packets and not searches, and earlier searches stay in the number, so compare a value
// from before with one from after. The result is -1 when the listing has no counter.
long ssdpCount()
{
    const std::string rules = output("ip netns exec " + childNames().router + " nft list chain inet ombrik_ssdp ssdp");
    std::smatch match;
    return std::regex_search(rules, match, std::regex("packets ([0-9]+)")) ? std::stol(match[1]) : -1;
}

// The reachability service in the WAN namespace: answers "/resolve" with the address it sees
// the request come from, or with the router's reported address 1.2.3.4 (text only).
class ReachabilityStandIn
{
public:
    // The port lies between 20000 and 39999 and follows from the process id: 45633 gives 25633.
    // All objects in one process share it, so one must be gone before the next is made.
    ReachabilityStandIn(bool answerSeen) : port(20000 + static_cast<int>(::getpid() % 20000))
    {
        const std::string script =
            "import http.server, sys\n"
            "class H(http.server.BaseHTTPRequestHandler):\n"
            "    def do_GET(self):\n"
            "        body = ((self.client_address[0] if sys.argv[2] == 'seen' else '1.2.3.4') + ':0').encode()\n"
            "        self.send_response(200)\n"
            "        self.send_header('Content-Type', 'text/plain')\n"
            "        self.send_header('Content-Length', str(len(body)))\n"
            "        self.end_headers()\n"
            "        self.wfile.write(body)\n"
            "    def log_message(self, *args):\n"
            "        pass\n"
            "http.server.HTTPServer(('10.232.0.2', int(sys.argv[1])), H).serve_forever()\n";
        const std::string wan = childNames().wan;
        pid = ::fork();
        if (pid == 0) {
            ::execlp("ip", "ip", "netns", "exec", wan.c_str(), "python3", "-c", script.c_str(),
                     std::to_string(port).c_str(), answerSeen ? "seen" : "payload", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // A refused connection throws, which counts as not ready yet and leads to another try. The
        // probe closes without sending a request.
        ready = pid > 0 && Ombrik::TestSupport::waitFor([&] {
                    try {
                        Poco::Net::StreamSocket probe;
                        probe.connect(Poco::Net::SocketAddress("10.232.0.2", static_cast<Poco::UInt16>(port)),
                                      Poco::Timespan(1, 0));
                        return true;
                    } catch (const Poco::Exception&) {
                        return false;
                    }
                }, 30000);
    }
    // Waiting for the process to end frees the port for the next object.
    ~ReachabilityStandIn()
    {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }

    int port;
    bool ready = false;

private:
    pid_t pid = -1;
};

class GatewayTest : public ::testing::Test
{
protected:
    // These settings are static and outlive a single test, so they are set again before each one.
    // A test that wants shorter limits changes them in its own body.
    void SetUp() override
    {
        PortMappingController::setMapperFactory(nullptr);
        NatPMPPortMapper::setTimeLimits(Poco::Timespan(5, 0), Poco::Timespan(30, 0));
        UPnPPortMapper::setDiscoveryDelay(5000);
    }
    // Belongs to the fixture so that it exists before a test makes its controller and also records
    // what the controller publishes while it is constructed.
    Publications publications;
};

// An empty list gives an empty string, so a comparison fails normally where back() would be
// undefined.
std::string last(const std::vector<std::string>& list)
{
    return list.empty() ? std::string() : list.back();
}

} // namespace

TEST_F(GatewayTest, NatPmpOnMiniupnpdMapsForwardsAndUnmaps)
{
    // The outer process builds the gateway, runs this same test inside it and leaves here; the
    // inner process skips this branch and goes on to the checks.
    if (!inside())
        return runInsideGateway("GatewayTest.NatPmpOnMiniupnpdMapsForwardsAndUnmaps");
    Daemon daemon(true, true);
    ASSERT_TRUE(daemon.ready) << daemon.log();
    VerifyServer verify;
    PortMappingController controller;
    int port = verify.port;
    ASSERT_TRUE(controller.configure(port)) << daemon.log();
    const std::string success = "MAPPING_SUCCEEDED/NAT-PMP port mapping succeeded. Server should be accessible from the internet.";
    // An entry reads status/message/port/addresses, so "UNINITIALIZED//0/" has no message, port 0
    // and no address. Success is published twice, first without a port and then with the external
    // port and the router's reported address.
    EXPECT_EQ(publications.all(),
              (std::vector<std::string>{"UNINITIALIZED//0/", "UNINITIALIZED//0/",
                                        "SETTING_UP/Configuring NAT-PMP port forwarding/0/",
                                        "LOOKING_FOR_GATEWAY/Looking for NAT-PMP gateway/0/",
                                        "MAPPING_CONFIGURATION/Configuring NAT-PMP port mapping/0/", success + "/0/",
                                        success + "/" + std::to_string(port) + "/1.2.3.4"}));
    EXPECT_EQ(controller.getExternalAddress().toString(), "1.2.3.4:" + std::to_string(port));
    // rfind() with position 0 can match at the very start alone, which makes it a test for a
    // prefix.
    EXPECT_EQ(fromWan(port).rfind("ServerId=", 0), 0u) << "the router forwards its external port to our /verify";

    publications.clear();
    controller.stop(true);
    // stop(true) removes the mapping. The first entry still carries the port and address, and the
    // second shows them cleared before the final status.
    EXPECT_EQ(publications.all(),
              (std::vector<std::string>{"MAPPING_DEREGISTRATION/Unmapping port/" + std::to_string(port) + "/1.2.3.4",
                                        "MAPPING_DEREGISTRATION/Unmapping port/0/", "MAPPING_STOPPED/Port mapping disabled/0/"}));
    // Checked from both sides: the router has no redirection left, and a request from the WAN gets
    // no answer.
    EXPECT_EQ(count(routerNatRules(), "dnat"), 0) << routerNatRules();
    EXPECT_EQ(fromWan(port), "");
}

// The blocks share one daemon and one local port, and each starts from the mappings the one before
// left behind. Except for the first, which hands its mapping on to the second, a block must
// therefore clear away what it made.
TEST_F(GatewayTest, UPnPOnMiniupnpdReusesAndMovesMappings)
{
    if (!inside())
        return runInsideGateway("GatewayTest.UPnPOnMiniupnpdReusesAndMovesMappings");
    // This daemon has NAT-PMP off, so a controller first waits in vain for an answer to it before
    // it turns to UPnP. The shorter limits keep those repeated waits small.
    NatPMPPortMapper::setTimeLimits(Poco::Timespan(1, 0), Poco::Timespan(30, 0));
    UPnPPortMapper::setDiscoveryDelay(2000);
    Daemon daemon(false, true);
    ASSERT_TRUE(daemon.ready) << daemon.log();
    VerifyServer verify;
    const int port = verify.port;
    const std::string ours = std::string("KELDO at ") + kLanAddress + ":" + std::to_string(port);
    {
        PortMappingController controller;
        int local = port;
        ASSERT_TRUE(controller.configure(local)) << daemon.log();
        const std::string success = "MAPPING_SUCCEEDED/UPnP port mapping succeeded. Server should be accessible from the internet.";
        // The failed NAT-PMP attempt is published as MAPPING_FAILED and still does not end the
        // run: UPnP follows with its own SETTING_UP.
        EXPECT_EQ(publications.all(),
                  (std::vector<std::string>{
                      "UNINITIALIZED//0/", "UNINITIALIZED//0/", "SETTING_UP/Configuring NAT-PMP port forwarding/0/",
                      "LOOKING_FOR_GATEWAY/Looking for NAT-PMP gateway/0/", "MAPPING_FAILED/NAT-PMP port mapping not possible/0/",
                      "SETTING_UP/Configuring UPnP port forwarding/0/", "LOOKING_FOR_GATEWAY/Looking for UPnP gateway/0/",
                      "GATEWAY_LOCATED/Internet Gateway Device found./0/",
                      "MAPPING_VERIFICATION/Verification of current port mapping configuration./0/",
                      "MAPPING_CONFIGURATION/Setting up port mapping on UPnP gateway./0/", success + "/0/",
                      success + "/" + std::to_string(port) + "/1.2.3.4"}));
        EXPECT_EQ(count(upnpList(), ours), 1) << upnpList();
        EXPECT_EQ(fromWan(port).rfind("ServerId=", 0), 0u);
        // Passing false leaves the mapping on the router, which the next block needs.
        controller.stop(false);
    }
    {
        // A restarted server finds its mapping and adds none.
        publications.clear();
        PortMappingController controller;
        int local = port;
        ASSERT_TRUE(controller.configure(local));
        const auto statuses = publications.statuses();
        // A mapping that is added passes through MAPPING_CONFIGURATION, so its absence shows that
        // the existing entry was taken over. The count of 1 below shows that no second entry
        // appeared.
        EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "MAPPING_CONFIGURATION"), 0);
        EXPECT_EQ(controller.getExternalAddress().port(), port);
        EXPECT_EQ(count(upnpList(), ours), 1) << upnpList();
        publications.clear();
        controller.stop(true);
        EXPECT_EQ(publications.statuses(), (std::vector<std::string>{"MAPPING_DEREGISTRATION", "MAPPING_DEREGISTRATION",
                                                                     "MAPPING_STOPPED"}));
        EXPECT_EQ(count(upnpList(), "KELDO"), 0) << upnpList();
        EXPECT_EQ(count(routerNatRules(), "dnat"), 0) << routerNatRules();
    }
    const std::string p = std::to_string(port);
    {
        // Another host maps our port, even under our description: ours takes the next one.
        ASSERT_EQ(run("timeout 30 upnpc -e '" + ours + "' -a " + std::string(kOtherLanHost) + " " + p + " " + p + " TCP"), 0);
        PortMappingController controller;
        int local = port;
        ASSERT_TRUE(controller.configure(local));
        EXPECT_EQ(controller.getExternalAddress().port(), port + 1);
        EXPECT_EQ(fromWan(port + 1).rfind("ServerId=", 0), 0u);
        controller.stop(true);
        // stop(true) removed the controller's own mapping alone. The other host's entry is deleted
        // here to free the port for the blocks below.
        ASSERT_EQ(run("timeout 30 upnpc -d " + p + " TCP"), 0);
    }
    {
        // An older mapping of this server for another local port is deleted and its external port reused.
        const int oldPort = port == 65535 ? port - 1 : port + 1;
        // Differs from the local port, so getting 40999 back shows that the old external port was
        // reused and not simply that the usual first choice was free.
        const int oldExternal = 40999;
        ASSERT_EQ(run("timeout 30 upnpc -e 'MyrtaskServer at " + std::string(kLanAddress) + ":" + std::to_string(oldPort) +
                      "' -a " + kLanAddress + " " + std::to_string(oldPort) + " " + std::to_string(oldExternal) + " TCP"),
                  0);
        PortMappingController controller;
        int local = port;
        ASSERT_TRUE(controller.configure(local));
        EXPECT_EQ(controller.getExternalAddress().port(), oldExternal);
        // One listing serves both checks, so they describe the same moment: the old entry is gone
        // and a single new one under the present description has taken its place.
        const std::string list = upnpList();
        EXPECT_EQ(count(list, "MyrtaskServer at"), 0) << list;
        EXPECT_EQ(count(list, ours), 1) << list;
        // The old entry pointed to a neighbouring local port. An answer here proves that 40999 now
        // leads to the server's real one.
        EXPECT_EQ(fromWan(oldExternal).rfind("ServerId=", 0), 0u);
        controller.stop(true);
    }
    {
        // Letter case does not matter in an own entry's description; the entry is reused.
        ASSERT_EQ(run("timeout 30 upnpc -e 'keldo AT " + std::string(kLanAddress) + ":" + p + "' -a " + kLanAddress + " " +
                      p + " 41999 TCP"),
                  0);
        publications.clear();
        PortMappingController controller;
        int local = port;
        ASSERT_TRUE(controller.configure(local));
        const auto statuses = publications.statuses();
        // No configuration step and the external port 41999 together show that the entry made by
        // upnpc was recognized despite its "keldo AT".
        EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "MAPPING_CONFIGURATION"), 0);
        EXPECT_EQ(controller.getExternalAddress().port(), 41999);
        controller.stop(true);
        // A reused entry is removed on stop like one the controller made itself.
        EXPECT_EQ(count(upnpList(), "41999"), 0) << upnpList();
    }
    {
        // A UDP entry under this server's description is not its own; its port is taken all the same.
        ASSERT_EQ(run("timeout 30 upnpc -e '" + ours + "' -a " + std::string(kLanAddress) + " " + p + " " + p + " UDP"), 0);
        publications.clear();
        PortMappingController controller;
        int local = port;
        ASSERT_TRUE(controller.configure(local));
        const auto statuses = publications.statuses();
        // One configuration step means that the UDP entry was not reused. The new TCP mapping
        // still moves to the next number, so local port 45000 gives 45001.
        EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "MAPPING_CONFIGURATION"), 1);
        EXPECT_EQ(controller.getExternalAddress().port(), port + 1);
        controller.stop(true);
        // The UDP entry outlived the controller's stop, so it is deleted by hand.
        ASSERT_EQ(run("timeout 30 upnpc -d " + p + " UDP"), 0);
    }
}

// A router whose NAT chain is missing answers NAT-PMP with result 3: the controller reports
// the refusal and never searches for UPnP.
TEST_F(GatewayTest, NatPmpRefusalWithoutNatChainSendsNoSearch)
{
    if (!inside())
        return runInsideGateway("GatewayTest.NatPmpRefusalWithoutNatChainSendsNoSearch");
    Daemon daemon(true, false);
    ASSERT_TRUE(daemon.ready) << daemon.log();
    // Read after the daemon is ready and before the controller exists, so a difference at the end
    // can come from the controller alone.
    const long searchesBefore = ssdpCount();
    PortMappingController controller;
    // No server is needed on this port, as the mapping is refused before anything could be
    // forwarded.
    int port = 45633;
    EXPECT_FALSE(controller.configure(port));
    EXPECT_EQ(last(publications.all()), "MAPPING_FAILED/NAT-PMP not authorized. Please enable NAT-PMP in Airport Utility./0/");
    const auto statuses = publications.statuses();
    // The status appears once for NAT-PMP; a UPnP search would publish it a second time. The
    // packet count on the router then confirms the same from the network side.
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "LOOKING_FOR_GATEWAY"), 1);
    EXPECT_EQ(ssdpCount(), searchesBefore) << "an SSDP search was sent";
}

// No daemon is started, so both protocols go unanswered and the message published last must be
// that of UPnP, the one tried second.
TEST_F(GatewayTest, NoDaemonFailsWithTheUPnPText)
{
    if (!inside())
        return runInsideGateway("GatewayTest.NoDaemonFailsWithTheUPnPText");
    PortMappingController controller;
    int port = 45633;
    EXPECT_FALSE(controller.configure(port));
    const auto all = publications.all();
    // Guards the index below: with fewer than two entries, size() - 2 would wrap around to a huge
    // number.
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(all[all.size() - 2], "LOOKING_FOR_GATEWAY/Looking for UPnP gateway/0/");
    EXPECT_EQ(all.back(),
              "MAPPING_FAILED/UPnP port mapping not possible. The server is not reachable directly from the internet./0/");
    EXPECT_FALSE(controller.isGatewayDetected());
}

// The public server resolves its address from outside after mapping its port: an address that
// differs from the router's reported one is a double NAT, listed first; the router's own
// address changes no status.
TEST_F(GatewayTest, DoubleNatIsSeenThroughThePublicServer)
{
    if (!inside())
        return runInsideGateway("GatewayTest.DoubleNatIsSeenThroughThePublicServer");
    const std::string home = Ombrik::TestSupport::processHome();
    ASSERT_FALSE(home.empty());
    int serverPort = 0;
    {
        // Borrows a free port from the system. The socket closes at the end of this block, which
        // is needed because the server binds the same number later, and the number is needed now
        // for the preferences.
        Poco::Net::ServerSocket probe(Poco::Net::SocketAddress("0.0.0.0", 0));
        serverPort = probe.address().port();
    }
    std::filesystem::create_directories(home + "/.local/share/MyrtaskServer");
    // Written before the first use of InfoUtil below, so that the settings are on disk when they
    // are first looked up. The service host is the WAN address on which ReachabilityStandIn
    // listens.
    std::ofstream(home + "/.local/share/MyrtaskServer/Application.prefs")
        << "\"UseCustomInitialPort\": true,\n\"InitialPort\": " << serverPort
        << ",\n\"ReachabilityServiceHost\": \"10.232.0.2\"\n";
    Core::InfoUtil::instance().setSecureConnectionEnabled(false);
    Core::InfoUtil::instance().setExternalAccessEnabled(true);
    Core::InfoUtil::instance().setPortMappingEnabled(true);
    Networking::TrackerService::TrackerConfigurationRetriever::instance().setConfigurationHost(
        Ombrik::Foundation::String("127.0.0.1:1"));
    Network::NetworkChangeNotifierLinux::setConnectivityQuery([] { return false; });
    Networking::Bonjour::BonjourImplMdns::setAnswerTimeout(1000);
    Ombrik::TestSupport::ensureRunLoop();

    Daemon daemon(true, true);
    ASSERT_TRUE(daemon.ready) << daemon.log();
    // status holds the status and message, interfaces the comma-separated addresses. Together with
    // the server's port they form the full text of one publication.
    struct Case
    {
        bool answerSeen;
        std::string status;
        std::string interfaces;
    };
    const Case cases[] = {
        {true, "MAPPING_SUCCEEDED_DOUBLE_NAT/Double NAT detected! Actual external address and router address are different.",
         std::string(kRouterWan) + ",1.2.3.4"},
        {false, "MAPPING_SUCCEEDED/NAT-PMP port mapping succeeded. Server should be accessible from the internet.", "1.2.3.4"},
    };
    for (const Case& entry : cases) {
        ReachabilityStandIn service(entry.answerSeen);
        ASSERT_TRUE(service.ready);
        // The service's port depends on the process id, so it is passed on here, before the server
        // starts and resolves its address.
        Network::ExternalAddressResolver::setServicePort(service.port);
        publications.clear();
        Network::Server::instance().start();
        const std::string resolved = entry.status + "/" + std::to_string(serverPort) + "/" + entry.interfaces;
        // The mapping publishes its addresses once; the resolution publishes them again.
        EXPECT_TRUE(Ombrik::TestSupport::waitFor([&] {
            const auto all = publications.all();
            // The text with two addresses needs the service's answer, so seeing it once is enough.
            // In the other case the mapping alone already publishes the same text, and a second
            // copy is what shows that the resolution has finished.
            return std::count(all.begin(), all.end(), resolved) >= (entry.answerSeen ? 1 : 2);
        })) << resolved;
        const auto statuses = publications.statuses();
        // Works in both directions: the double NAT status must appear when the addresses differ
        // and must be absent when they agree.
        EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "MAPPING_SUCCEEDED_DOUBLE_NAT") > 0, entry.answerSeen);
        // The same server object starts again in the next round, so it is stopped before the
        // service it asks goes away at the end of this one.
        Network::Server::instance().stop();
    }
    // Both objects outlive the loop and are released by hand, while the daemon is still running.
    Network::Server::releaseInstance();
    Network::NetworkChangeNotifier::releaseInstance();
}
