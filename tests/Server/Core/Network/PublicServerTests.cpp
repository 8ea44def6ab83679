/*
 * Drives the process-wide Server singleton from start to stop against a fake router, fixed
 * interface and external addresses, and local ports where nothing listens. The suite set-up writes
 * a preferences file into a temporary home before the first start; each SetUp then installs the
 * hooks, and startServer starts the server and waits for its log lines. Assertions read the
 * published state item, the addresses held by the tracker and counts of captured log messages. The
 * singleton outlives single tests, so TearDown stops it before the hooks go away, and the test
 * that releases it has to run last.
 */
#include "HttpTestClient.h"
#include "tests/support/RunLoopForTests.h"
#include "tests/support/WaitFor.h"

#include "Networking/Bonjour/BonjourImplMdns.h"
#include "Networking/PortMapping/PortMappingController.h"
#include "Networking/TrackerService/TrackerConfigurationRetriever.h"
#include "Server/Core/Network/ConnectionAvailabilityChecker.h"
#include "Server/Core/Network/NetworkChangeNotifier.h"
#include "Server/Core/Network/NetworkChangeNotifierLinux.h"
#include "Server/Core/Network/Server.h"
#include "Server/Core/Settings/InfoUtil.h"
#include "Server/Foundation/RunLoop.h"

#include <gtest/gtest.h>

#include <Poco/Event.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Thread.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

using namespace Ombrik::Talveen;
using namespace Ombrik::Talveen::Network;
using namespace Ombrik::Talveen::Network::Testing;
using Networking::PortMapping::IPortMapper;
using Networking::PortMapping::PortMappingController;
using Networking::PortMapping::PortMappingState;

namespace {

// Binding to port 0 lets the system pick an unused port. The probe closes on return, so the port
// is free but not reserved, and another program may take it before the caller does.
int freePort()
{
    Poco::Net::ServerSocket probe(Poco::Net::SocketAddress("127.0.0.1", 0));
    return probe.address().port();
}

std::vector<std::string> texts(const Ombrik::Foundation::Vector<Ombrik::Foundation::String>& list)
{
    std::vector<std::string> result;
    for (const Ombrik::Foundation::String& entry : list)
        result.push_back(entry.str());
    return result;
}

// A router the test plays: a NAT-PMP gateway that maps the port, or none at all; init can be
// held until close, as a slow network would.
struct FakeRouter
{
    // The settings are atomic because a start returns while the mapper still works on another
    // thread: a test can change or read them during a run.
    std::atomic<bool> answers{true};
    std::atomic<bool> holdInit{false};
    std::atomic<int> externalPort{50001};
    // Counts a close only when it asks for unmapping and a mapping was made, so closing a mapper
    // that never mapped leaves it alone.
    std::atomic<int> unmaps{0};
    // Auto-reset by default: one successful wait uses the signal up.
    Poco::Event initEntered;

    class Mapper : public IPortMapper
    {
    public:
        explicit Mapper(FakeRouter& router) : router(router) {}
        bool init() override
        {
            // Signalled before the possible wait, so a test that has seen the event knows the run
            // has got as far as init and can interrupt it there.
            router.initEntered.set();
            // The wait has no timeout. Only close ends it, so a held router needs something that
            // closes the mapper.
            if (router.holdInit)
                closed.wait();
            return router.answers;
        }
        // An assignment, not a comparison: the result is kept for hasMapping and close. The port
        // passed in stays as it is; the external port is reported by getExternalAddress.
        bool mapPort(int&) override { return mapped = router.answers; }
        bool unmapPort() override { return false; }
        void close(bool unmap) override
        {
            if (unmap && mapped)
                ++router.unmaps;
            // Set after the count, so a test woken by the end of a held init finds unmaps up to
            // date.
            closed.set();
        }
        Poco::Net::SocketAddress getExternalAddress() override
        {
            return Poco::Net::SocketAddress("198.51.100.20", static_cast<Poco::UInt16>(router.externalPort.load()));
        }
        bool isGatewayDetected() override { return router.answers; }
        bool hasMapping() override { return mapped; }

    private:
        // Refers to the fixture's router, so a mapper must be closed and done before its test
        // object is destroyed.
        FakeRouter& router;
        // Manual reset leaves the signal set, so a close that comes before init starts to wait
        // still lets it through.
        Poco::Event closed{Poco::Event::EVENT_MANUALRESET};
        bool mapped = false;
    };
};

// Points into the current fixture and is valid only while that fixture lives. The factory reads it
// at each call, so new mappers belong to the running test's router.
FakeRouter* router = nullptr;

class PublicServerTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // mkdtemp overwrites the six X characters in place, so this has to be a writable array and
        // not a pointer to a literal.
        char pattern[] = "/tmp/public-server-home-XXXXXX";
        home = ::mkdtemp(pattern);
        ::setenv("HOME", home.c_str(), 1);
        ::unsetenv("XDG_DATA_HOME");
        const std::string folder = home + "/.local/share/MyrtaskServer/";
        std::filesystem::create_directories(folder);
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before InfoUtil is used below.
        std::ofstream(folder + "Application.prefs") << "\"UseCustomInitialPort\": true,\n\"InitialPort\": " << freePort()
                                                    << ",\n\"ServerPin\": \"1234\",\n"
                                                    // No name of an outside host is ever looked up.
                                                    << "\"ReachabilityServiceHost\": \"127.0.0.1\"\n";
        Core::InfoUtil::instance().setSecureConnectionEnabled(false);
        // The tracker configuration is looked for on a local port where nothing listens.
        Networking::TrackerService::TrackerConfigurationRetriever::instance().setConfigurationHost(
            Ombrik::Foundation::String("127.0.0.1:" + std::to_string(freePort())));
        NetworkChangeNotifierLinux::setConnectivityQuery([] { return false; });
        Networking::Bonjour::BonjourImplMdns::setAnswerTimeout(1000);
        Ombrik::TestSupport::ensureRunLoop();
    }

    static void TearDownTestSuite()
    {
        // In a full run the last test has already released the server, so this call has to work
        // with nothing left to release. When a filter leaves that test out, the server ends here,
        // before its home folder is deleted.
        Server::releaseInstance();
        std::filesystem::remove_all(home);
    }

    void SetUp() override
    {
        router = &fakeRouter;
        PortMappingController::setMapperFactory(
            [](IPortMapper::Protocol protocol, const Ombrik::Foundation::AutoPtr<PortMappingState>&) -> IPortMapper* {
                // NAT-PMP alone gets a mapper. The other protocols get null, so the fake gateway
                // is the only one a run can find.
                return protocol == IPortMapper::NatPmp ? new FakeRouter::Mapper(*router) : nullptr;
            });
        // Mixes loopback, private, link-local and public addresses of both IP versions, so that
        // one start shows which kinds are published locally and which are registered at the
        // tracker.
        Server::setInterfaceAddressSource([] {
            std::vector<Poco::Net::IPAddress> list;
            for (const char* text : {"127.0.0.1", "10.1.2.3", "169.254.7.7", "8.8.8.8", "172.20.0.5", "192.168.1.10",
                                     "fe80::1", "fc00::5", "fd00::6", "2001:db8::9"})
                list.emplace_back(text);
            return list;
        });
        // Reads externalAnswer when called, so a test can change it any time before its start. It
        // captures this, which is why TearDown has to remove it.
        Server::setExternalAddressSource([this](Poco::Net::SocketAddress& address) {
            address = Poco::Net::SocketAddress(externalAnswer);
            return true;
        });
        sink.clear();
        bonjourLog.clear();
        // Some tests switch these off in the shared settings, so both are turned on again for each
        // test.
        Core::InfoUtil::instance().setExternalAccessEnabled(true);
        Core::InfoUtil::instance().setPortMappingEnabled(true);
    }

    void TearDown() override
    {
        // instance() throws once the singleton has been released, as after the last test. The
        // exception is swallowed so that the rest of the clean-up still runs.
        try
        {
            Server::instance().stop();
        }
        catch (const Poco::NotFoundException&)
        {
        }
        NetworkChangeNotifier::releaseInstance();
        // Cleared only after the stop above: a run in progress could otherwise lose its hooks
        // halfway, and the hooks use this fixture, which is about to be destroyed.
        PortMappingController::setMapperFactory(nullptr);
        Server::setInterfaceAddressSource(nullptr);
        Server::setExternalAddressSource(nullptr);
    }

    // Starts the public server and waits (bounded) for its networking set-up to end.
    void startServer()
    {
        Server::instance().start();
        // The first start also makes the certificate, an RSA key that takes long on a busy machine.
        Ombrik::TestSupport::waitFor([this] {
            // Either message ends the set-up, so the sum accepts both. The count covers everything
            // since the last clear, so a second start in one test needs a clear first or the wait
            // ends at once.
            return sink.count(4, "Server has been successfuly registered at the tracker service") +
                       sink.count(4, "Tracker service is remotely disabled") >
                   0;
        });
        // A failed ASSERT returns from this helper only; the calling test goes on.
        ASSERT_EQ(Server::instance().getState(), BaseServer::eServerRunning);
    }

    // Static because the suite set-up fills it before any fixture object exists.
    static std::string home;
    FakeRouter fakeRouter;
    // Port 0 stands for an answer without a port; the mapped external port then takes its place in
    // the registration.
    std::string externalAnswer = "203.0.113.7:0";
    CapturingSink& sink = CapturingSink::forCategory("core.server");
    CapturingSink& bonjourLog = CapturingSink::forCategory("bonjour");
};

std::string PublicServerTest::home;

} // namespace

TEST_F(PublicServerTest, BoundServerAnnouncesMapsResolvesAndRegistersItsAddresses)
{
    startServer();
    Server& server = Server::instance();
    // Read back instead of taken from the preferences, because the server moves on to a following
    // port when the stored one is taken.
    const int port = server.getPort();
    const std::string bound = std::to_string(port);

    EXPECT_EQ(bonjourLog.count(5, "Registering Service "), 1);
    EXPECT_EQ(bonjourLog.count(5, "DNSServiceRegister() succeeded") + bonjourLog.count(1, "DNSServiceRegister() failed"), 1)
        << "a registration that avahi-daemon accepted, or the logged failure when it doesn't run";

    const ServerStateItem& state = server.serverStateItem();
    EXPECT_EQ(state.state(), BaseServer::eServerRunning);
    EXPECT_EQ(state.localPort(), port);
    EXPECT_EQ(state.pin(), "1234");
    EXPECT_TRUE(state.portMapping());
    EXPECT_TRUE(state.externalAccess());
    EXPECT_EQ(texts(state.localInterfaces()),
              (std::vector<std::string>{"10.1.2.3", "172.20.0.5", "192.168.1.10", "fc00::5"}));
    EXPECT_EQ(state.remoteInterface(), "203.0.113.7");
    EXPECT_EQ(sink.count(4, "Resolved external address: 203.0.113.7:50001"), 1)
        << "a resolved address without a port gets the mapped external port";

    // The address seen from outside differs from the router's: double NAT, resolved host first.
    const std::vector<std::string> expected{"10.1.2.3:" + bound,     "8.8.8.8:" + bound,     "172.20.0.5:" + bound,
                                            "192.168.1.10:" + bound, "[fc00::5]:" + bound,   "[fd00::6]:" + bound, "[2001:db8::9]:" + bound,
                                            "203.0.113.7:" + bound,  "203.0.113.7:50001"};
    std::vector<std::string> registered;
    for (const Ombrik::Foundation::String& entry : server.tracker().registeredAddresses())
        registered.push_back(entry.str());
    EXPECT_EQ(registered, expected);
    EXPECT_TRUE(server.portMapping().isPortMapped());
}

TEST_F(PublicServerTest, StoredInitialPortOutsideThePortRangeBindsTheDefaultPort)
{
    const std::string path = home + "/.local/share/MyrtaskServer/Application.prefs";
    std::ostringstream original;
    // Kept whole, because the preferences file is shared by the suite and is put back at the end
    // of the test.
    original << std::ifstream(path).rdbuf();
    auto useFile = [&path](const std::string& content) {
        std::ofstream(path) << content;
        bool found = false;
        Core::InfoUtil::instance().takeX264SettingsOverride(found); // reloads the document
    };
    const int standard = Core::InfoUtil::kDefaultInitialPort;
    // Consecutive bad values differ, so each logs its warning.
    const struct
    {
        // Inserted as raw text after the key, so the quoted 45700 is a string and is refused
        // although its digits form a usable port. 65536 is one above the highest port, while 0 and
        // -1 lie below the lowest.
        const char* stored;
        int expected;
    } cases[] = {{"1e10", standard}, {"0", standard}, {"-1", standard}, {"\"45700\"", standard},
                 {"65536", standard}, {"45700", 45700}};
    for (const auto& c : cases)
    {
        // The file is replaced as a whole, so the pin and the local service host have to be
        // written again with each port.
        useFile("\"UseCustomInitialPort\": true,\n\"InitialPort\": " + std::string(c.stored) +
                ",\n\"ServerPin\": \"1234\",\n\"ReachabilityServiceHost\": \"127.0.0.1\"\n");
        // Without this, the success line of the previous case would satisfy startServer before the
        // new start is done.
        sink.clear();
        startServer();
        const int port = Server::instance().getPort();
        // Another program on this machine may hold the port; the server then takes a following one.
        EXPECT_GE(port, c.expected) << c.stored;
        // Together with the check above this allows 20 ports: for 45700, anything from 45700 to
        // 45719.
        EXPECT_LT(port, c.expected + 20) << c.stored;
        EXPECT_EQ(sink.count(2, "Stored initial port"), c.expected == standard ? 1 : 0) << c.stored;
        // The next case needs a stopped server, so that its start binds again with the reloaded
        // port.
        Server::instance().stop();
    }
    useFile(original.str());
}

TEST_F(PublicServerTest, IPv6AddressesArePublishedAndRegisteredWithoutScope)
{
    // Replaces the source installed by SetUp; it has to happen before the start, which reads the
    // addresses.
    Server::setInterfaceAddressSource([] {
        return std::vector<Poco::Net::IPAddress>{Poco::Net::IPAddress("fc00::5%lo"), Poco::Net::IPAddress("2001:db8::9%lo")};
    });
    externalAnswer = "[2001:db8::77%lo]:45999";
    // Makes init fail, so no mapped port can show up among the registered addresses.
    fakeRouter.answers = false;
    startServer();
    const std::string bound = std::to_string(Server::instance().getPort());
    EXPECT_EQ(texts(Server::instance().serverStateItem().localInterfaces()), std::vector<std::string>{"fc00::5"});
    EXPECT_EQ(Server::instance().serverStateItem().remoteInterface(), "2001:db8::77");
    std::vector<std::string> registered;
    for (const Ombrik::Foundation::String& entry : Server::instance().tracker().registeredAddresses())
        registered.push_back(entry.str());
    // The external host is registered once, with the bound port: nothing is mapped, and the 45999
    // of the answer is not used.
    EXPECT_EQ(registered, (std::vector<std::string>{"[fc00::5]:" + bound, "[2001:db8::9]:" + bound,
                                                    "[2001:db8::77]:" + bound}));
}

TEST_F(PublicServerTest, LoopbackExternalAddressIsIgnored)
{
    // The address source still reports success here, so it is the address itself that leads to its
    // being ignored.
    externalAnswer = "127.0.0.1:45633";
    startServer();
    EXPECT_EQ(sink.count(5, "External address appears to be a loopback address. We will ignore it."), 1);
    EXPECT_EQ(Server::instance().serverStateItem().remoteInterface(), "");
}

TEST_F(PublicServerTest, SwitchesTearDownWhatTheirSettingGoverns)
{
    startServer();
    Server& server = Server::instance();
    ASSERT_TRUE(server.portMapping().isGatewayDetected());

    EXPECT_FALSE(server.enablePortMapping()) << "already on: nothing done";

    // Cleared so that the registration counted below comes from the switch and not from the start.
    // The switch has finished its run when it returns, so the counts are read without waiting.
    sink.clear();
    EXPECT_TRUE(server.disablePortMapping());
    EXPECT_EQ(fakeRouter.unmaps, 1) << "the setting went off, so the router mapping is removed";
    EXPECT_FALSE(server.serverStateItem().portMapping());
    EXPECT_EQ(sink.count(4, "Server has been successfuly registered at the tracker service"), 1)
        << "external access still resolves and registers";

    sink.clear();
    EXPECT_TRUE(server.disableExternalAccess());
    EXPECT_FALSE(server.serverStateItem().externalAccess());
    EXPECT_EQ(sink.count(4, "External access not allowed or networking not starting"), 1);
    EXPECT_EQ(sink.count(4, "Server has been successfuly unregistered from the tracker service"), 1);
    // The interface addresses go as well, not just the external one, although the server keeps
    // running.
    EXPECT_TRUE(server.tracker().registeredAddresses().isEmpty());
    EXPECT_EQ(server.serverStateItem().remoteInterface(), "");
}

// The first run blocks inside the mapper's init, and the switch then starts a second run. Closing
// the mapper frees the first one, which finds itself outdated and leaves without registering.
TEST_F(PublicServerTest, NewerRunInterruptsAPortMappingInProgress)
{
    fakeRouter.holdInit = true;
    Server& server = Server::instance();
    // Not startServer: that waits for a registration, which cannot come while init is held.
    server.start();
    ASSERT_TRUE(fakeRouter.initEntered.tryWait(Ombrik::TestSupport::kEventWaitMilliseconds));
    // The switch runs its own configureNetworking, whose stop of the controller ends the wait.
    EXPECT_TRUE(server.disablePortMapping());
    // The interrupted run ends on its own thread, perhaps after the switch has returned, so its
    // message has to be waited for.
    Ombrik::TestSupport::waitFor([this] { return sink.count(4, "EXIT_IF_INTERRUPTED at line ") > 0; });
    EXPECT_EQ(sink.count(4, "EXIT_IF_INTERRUPTED at line "), 1);
    EXPECT_EQ(sink.count(4, "Server has been successfuly registered at the tracker service"), 1)
        << "only the newer run reached the tracker";
}

TEST_F(PublicServerTest, StopPublishesEmptyInterfacesAndPinChangesRepublish)
{
    startServer();
    Server& server = Server::instance();
    // The server is running, so the new pin must reach the published state without a restart.
    Core::InfoUtil::instance().setServerPin("9876");
    EXPECT_EQ(server.serverStateItem().pin(), "9876");
    EXPECT_EQ(server.serverStateItem().state(), BaseServer::eServerRunning);

    server.stop();
    EXPECT_EQ(server.serverStateItem().state(), BaseServer::eServerStopped);
    EXPECT_EQ(server.serverStateItem().localPort(), -1);
    EXPECT_TRUE(server.serverStateItem().localInterfaces().isEmpty());
    EXPECT_EQ(server.serverStateItem().remoteInterface(), "");
    EXPECT_EQ(sink.count(6, "Stopping bonjour registration"), 1);
    EXPECT_EQ(sink.count(6, "Server stopped."), 1);
    EXPECT_FALSE(server.portMapping().isGatewayDetected()) << "the controller let go of its mapper";
    // The pin is kept in shared settings that outlast this test, and other tests expect 1234.
    Core::InfoUtil::instance().setServerPin("1234");
}

TEST_F(PublicServerTest, ConnectivityComingBackRestartsTheServerAndADownOneDoesNot)
{
    startServer();
    NetworkChangeNotifier* notifier = ConnectionAvailabilityChecker::notifier();
    ASSERT_NE(notifier, nullptr);

    NetworkChangeNotifier::notifyObserversOfNetworkChange(NetworkChangeNotifier::CONNECTION_NONE);
    EXPECT_EQ(sink.count(5, "internet connection is down"), 1);
    EXPECT_EQ(sink.count(5, "Setting server state from eServerRunning to eServerStopping"), 0);

    // Removes the registration message of the first start, which would end the wait below too
    // early.
    sink.clear();
    NetworkChangeNotifier::notifyObserversOfNetworkChange(NetworkChangeNotifier::CONNECTION_UNKNOWN);
    EXPECT_EQ(sink.count(5, "internet connection is available again, restarting the server"), 1);
    Ombrik::TestSupport::waitFor(
        [this] { return sink.count(4, "Server has been successfuly registered at the tracker service") > 0; });
    EXPECT_EQ(Server::instance().getState(), BaseServer::eServerRunning);
    EXPECT_EQ(ConnectionAvailabilityChecker::notifier(), notifier) << "the notifier survives restarts";

    // Exactly one checker observes the notifier after the restart.
    sink.clear();
    NetworkChangeNotifier::notifyObserversOfNetworkChange(NetworkChangeNotifier::CONNECTION_NONE);
    // A checker left over from before the restart would log the same line again and make this two.
    EXPECT_EQ(sink.count(5, "internet connection is down"), 1);

    // The server stops before the notifier it observes is released. TearDown repeats both steps,
    // so each has to bear being called twice.
    Server::instance().stop();
    NetworkChangeNotifier::releaseInstance();
    EXPECT_EQ(ConnectionAvailabilityChecker::notifier(), nullptr);
}

// Last: the singleton stays released for the rest of the process.
TEST_F(PublicServerTest, ReleasedSingletonThrows)
{
    // Makes sure there is an instance to release when this test runs alone.
    Server::instance();
    Server::releaseInstance();
    EXPECT_THROW(Server::instance(), Poco::NotFoundException);
}
