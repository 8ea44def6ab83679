/*
 * Tests the server-control methods by posting JSON with curl to a TLS endpoint that runs inside
 * the test process. The first fixture covers settings, error codes and the rule that only local
 * callers are served. The second also runs the public HTTP server these methods control, with a
 * fake router and fixed addresses in place of the real network. Effects are then read from three
 * places: the state published in ManagerState, the captured log lines and real connections to the
 * port. A start or restart may answer before it has finished, so those tests wait for the
 * published state or the log before they check further.
 */
#include "HttpTestClient.h"
#include "NetworkNamespace.h"
#include "tests/support/RunLoopForTests.h"

#include "Networking/Bonjour/BonjourImplMdns.h"
#include "Networking/PortMapping/PortMappingController.h"
#include "Networking/TrackerService/TrackerConfigurationRetriever.h"

#include "Server/Core/Network/AuthenticationManager.h"
#include "Server/Core/Network/JsonRequestHandlerFactory.h"
#include "Server/Core/Network/NetworkChangeNotifier.h"
#include "Server/Core/Network/NetworkChangeNotifierLinux.h"
#include "Server/Core/Network/Server.h"
#include "Server/Core/ServerControl/ServerControlService.h"
#include "Server/Core/Settings/InfoUtil.h"
#include "Server/Core/Settings/SharingConfiguration.h"
#include "Server/Core/State/ManagerState.h"
#include "Server/Foundation/RunLoop.h"
#include "tests/support/ProcessHome.h"
#include "tests/support/WaitFor.h"

#include <gtest/gtest.h>

#include <Poco/File.h>

#include <fstream>
#include <json/reader.h>

#include <Poco/FileStream.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/TemporaryFile.h>
#include <Poco/Thread.h>
#include <Poco/Timestamp.h>
#include <Poco/Net/ServerSocket.h>

#include <atomic>
#include <cstdlib>
#include <optional>

using namespace Ombrik::Talveen::Network;
using namespace Ombrik::Talveen::Network::Testing;
using Ombrik::Talveen::Core::InfoUtil;
using Ombrik::Talveen::Model::ManagerState;
using Ombrik::Talveen::Model::ServerControlService;
using Ombrik::Talveen::Model::SharingConfiguration;
using Ombrik::Talveen::Networking::PortMapping::IPortMapper;
using Ombrik::Talveen::Networking::PortMapping::PortMappingController;

namespace {

void useTemporaryHome()
{
    // The static initializer runs once per process, so the preferences file is written a single
    // time however many tests call this.
    static const std::string home = [] {
        const std::string& folder = Ombrik::TestSupport::processHome();
        // An empty path is passed on and reported by the assertion below, before anything is
        // written under a wrong folder.
        if (folder.empty())
            return folder;
        // Nothing may leave this machine: the tracker configuration comes from a closed local
        // port and the reachability service is looked for on this one.
        Poco::File(folder + "/.local/share/MyrtaskServer").createDirectories();
        std::ofstream(folder + "/.local/share/MyrtaskServer/Application.prefs")
            << "\"ExternalAccess\": false, \"PortMapping\": false, \"TrackerConfigurationHost\": \"127.0.0.1:1\", "
               "\"ReachabilityServiceHost\": \"127.0.0.1\"";
        return folder;
    }();
    ASSERT_FALSE(home.empty());
}

// The JSON endpoint over TLS with the server-control methods, called as the tray application does.
class ServerControlTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // This comes first, so that the preferences are in place before InfoUtil is used below.
        useTemporaryHome();
        if (!certificate.made)
            GTEST_SKIP() << "the openssl command could not make a test certificate";
        Poco::Net::initializeSSL();
        // Held by its concrete type until the methods are registered; the member below only knows
        // the general factory interface.
        Poco::SharedPtr<JsonRequestHandlerFactory> json = new JsonRequestHandlerFactory;
        ServerControlService::registerJsonHandler(*json);
        // Kept as a member because one test builds a second server on the same handlers.
        factory = json;
        server = std::make_unique<TestServer>(factory, serverContext());
        // The token goes into the clientInfo of each call made by post(). It is read once here, so
        // a test that changed it would have to read it again.
        verification = InfoUtil::instance().verificationToken().str();
    }

    void TearDown() override
    {
        // The endpoint ends first, so that no request can still reach the Server instance released
        // next.
        server.reset();
        try
        {
            // An exception from the release is swallowed, so that the TLS clean-up below still
            // runs.
            Server::releaseInstance();
        }
        catch (const Poco::Exception&)
        {
        }
        // The counterpart of initializeSSL() in SetUp, done after the servers that use TLS are
        // gone.
        Poco::Net::uninitializeSSL();
    }

    // The whole reply document of one call.
    Json::Value call(const std::string& method, const std::string& params = "null")
    {
        // The parameters are JSON text and go into the request as they are: 50123 is sent as a
        // number, while a string must bring its own quotes.
        const std::string body = post(server->url("127.0.0.1", "/json-1.0"), method, params);
        Json::Value reply;
        Json::Reader reader;
        // A reply that does not parse is reported with its text and leaves the returned value
        // without the expected members.
        EXPECT_TRUE(reader.parse(body, reply, false)) << body;
        return reply;
    }

    // The reply text of one call to the endpoint at url.
    std::string post(const std::string& url, const std::string& method, const std::string& params = "null") const
    {
        // The file is deleted when this object goes out of scope, which is after curl has ended.
        Poco::TemporaryFile file;
        {
            // The inner block closes the stream, so curl reads a complete file.
            Poco::FileOutputStream stream(file.path());
            stream << R"({"method": ")" << method << R"(", "params": )" << params
                   << R"(, "clientInfo": {"clientId": "UI", "verification": ")" << verification << "\"}}";
        }
        // The certificate was made for the test and is signed by nobody curl knows, hence
        // --insecure.
        return runCurl("--insecure --data-binary @'" + file.path() + "' '" + url + "'");
    }

    Poco::Net::Context::Ptr serverContext() const { return certificate.serverContext(); }

    TestCertificate certificate;
    Poco::SharedPtr<HTTPRequestHandlerFactory> factory;
    std::unique_ptr<TestServer> server;
    std::string verification;
};

TEST_F(ServerControlTest, InitialPortIsReadAndStored)
{
    // The defaults: port 45633, with the custom port switched off.
    EXPECT_EQ(45633, call("GetCustomInitialPort")["result"].asInt());
    EXPECT_FALSE(call("GetUseCustomInitialPort")["result"].asBool());

    // Storing the port and using it are separate steps. The getter returns 50123 at once, but
    // initialPort() keeps returning 45633 until the switch is turned on.
    Json::Value reply = call("SetCustomInitialPort", "50123");
    EXPECT_EQ(0, reply["errorCode"].asInt());
    EXPECT_TRUE(reply["result"].isNull());
    EXPECT_EQ(50123, call("GetCustomInitialPort")["result"].asInt());
    EXPECT_EQ(45633, InfoUtil::instance().initialPort()) << "the custom port is not in use yet";

    EXPECT_EQ(0, call("SetUseCustomInitialPort", "true")["errorCode"].asInt());
    EXPECT_TRUE(call("GetUseCustomInitialPort")["result"].asBool());
    EXPECT_EQ(50123, InfoUtil::instance().initialPort());
}

TEST_F(ServerControlTest, PortsOutsideTheRangeAreRefused)
{
    // Numbers just outside 1 to 65535 and values of a wrong type get the same error code.
    // 4294967296 is 2^32, which does not fit into 32 bits and must be refused as well, not cut
    // down to a smaller number.
    for (const char* port : {"0", "-1", "65536", "null", "\"abc\"", "[1]", "4294967296"})
    {
        const Json::Value reply = call("SetCustomInitialPort", port);
        EXPECT_EQ(-4, reply["errorCode"].asInt()) << port;
        EXPECT_FALSE(reply["errorMessage"].asString().empty()) << port;
    }
    // None of the refused values may have replaced the stored port.
    EXPECT_EQ(45633, call("GetCustomInitialPort")["result"].asInt());
    // Both ends of the range are valid themselves.
    EXPECT_EQ(0, call("SetCustomInitialPort", "65535")["errorCode"].asInt());
    EXPECT_EQ(65535, call("GetCustomInitialPort")["result"].asInt());
    EXPECT_EQ(0, call("SetCustomInitialPort", "1")["errorCode"].asInt());
    EXPECT_EQ(1, call("GetCustomInitialPort")["result"].asInt());
}

TEST_F(ServerControlTest, InvalidatePasswordsMakesANewSalt)
{
    // The salt is part of the serverInfo that comes with the reply, so any getter will do to read
    // it before and after the change.
    const std::string before = call("GetCustomInitialPort")["serverInfo"]["serverPasswordSalt"].asString();
    const Json::Value reply = call("InvalidatePasswords");
    EXPECT_EQ(0, reply["errorCode"].asInt());
    const std::string after = call("GetCustomInitialPort")["serverInfo"]["serverPasswordSalt"].asString();
    EXPECT_FALSE(after.empty());
    EXPECT_NE(before, after);
}

TEST_F(ServerControlTest, HasPluginVLCAnswersOneOfItsThreeValues)
{
    const Json::Value result = call("HasPluginVLC")["result"];
    ASSERT_TRUE(result.isInt());
    // Which of the values comes back is left open; the test only fixes the type and the range from
    // -1 to 1.
    EXPECT_GE(result.asInt(), -1);
    EXPECT_LE(result.asInt(), 1);
}

TEST_F(ServerControlTest, ReloadSharingConfigurationAppliesTheSavedFile)
{
    EXPECT_FALSE(call("GetCustomInitialPort")["serverInfo"]["multiUserMode"].asBool());
    // A separate object that is only written to disk. The running server must go on with its
    // loaded configuration until it is told to reload.
    SharingConfiguration saved;
    saved.multiUserMode = true;
    saved.save();
    EXPECT_FALSE(call("GetCustomInitialPort")["serverInfo"]["multiUserMode"].asBool()) << "not before the reload";
    EXPECT_EQ(0, call("ReloadSharingConfiguration")["errorCode"].asInt());
    EXPECT_TRUE(call("GetCustomInitialPort")["serverInfo"]["multiUserMode"].asBool());
}

TEST_F(ServerControlTest, ClearMissingCodecReportStoresTheFlagAndWithdrawsTheReport)
{
    EXPECT_EQ(0, call("ClearMissingCodecReport", "true")["errorCode"].asInt());
    EXPECT_TRUE(InfoUtil::instance().isMissingCodecReportDisabled());
    ManagerState& state = ManagerState::instance();
    Poco::Mutex::ScopedLock lock(state.mutex);
    // Withdrawing does not remove the entry: it stays under its name with the value false. The
    // check is fatal because at() needs the entry to exist.
    ASSERT_TRUE(state.items->count("codecMissing"));
    EXPECT_EQ(Json::Value(false), state.items->at("codecMissing").value);

    // The parameter must be a real boolean; a string is refused with the code for bad parameters.
    EXPECT_EQ(-4, call("ClearMissingCodecReport", "\"yes\"")["errorCode"].asInt());
}

TEST_F(ServerControlTest, LocalCallersOnlyWithoutAuthentication)
{
    const Ombrik::Foundation::Vector<Ombrik::Foundation::String> methods = ServerControlService::methodNames();
    // Read out here for the comparison at the end, since the last call must return exactly this
    // value.
    const int port = InfoUtil::instance().customInitialPort();
    // The namespace provides an address that is not loopback, so the caller looks like one from
    // another machine. Every registered method is tried from there. The replies are only collected
    // inside and are checked after the return.
    const auto replies = inNetworkNamespace([&] {
        TestServer inside(factory, serverContext());
        std::vector<std::string> out;
        for (const Ombrik::Foundation::String& method : methods)
            out.push_back(post(inside.url(kOtherAddress, "/json-1.0"), method.str()));
        // No password is asked of a caller on this machine.
        out.push_back(post(inside.url("127.0.0.1", "/json-1.0"), "GetCustomInitialPort"));
        return out;
    });
    if (!replies)
        GTEST_SKIP() << "no network namespace here (it needs root or user namespaces, and no ThreadSanitizer), so there is no "
                        "caller outside the loopback network";
    // One reply for each method, plus the one from the local caller at the end.
    ASSERT_EQ(methods->size() + 1, replies->size());
    Json::Reader reader;
    for (std::size_t i = 0; i < replies->size(); ++i)
    {
        Json::Value reply;
        ASSERT_TRUE(reader.parse((*replies)[i], reply, false)) << (*replies)[i];
        // These requests carry the same verification token as the local ones, so the token alone
        // must not open the endpoint. The refusal has no result member at all, not even null.
        if (i < methods->size())
        {
            EXPECT_EQ(-3, reply["errorCode"].asInt()) << methods->at(i).str();
            EXPECT_EQ("Localhost only.", reply["errorMessage"].asString()) << methods->at(i).str();
            EXPECT_FALSE(reply.isMember("result")) << methods->at(i).str();
        }
        else
        {
            EXPECT_EQ(0, reply["errorCode"].asInt());
            EXPECT_EQ(port, reply["result"].asInt());
        }
    }
}

int freePort()
{
    // Port 0 lets the system choose an unused port. The probe's socket closes on return, which
    // leaves the number free for the server to bind.
    Poco::Net::ServerSocket probe(Poco::Net::SocketAddress("127.0.0.1", 0));
    return probe.address().port();
}

// What the manager-state store holds under the name; null when nothing.
Json::Value published(const std::string& name)
{
    // The items are shared with the threads of the server, so the lookup happens under the lock,
    // and a value is returned that stays usable after it is released.
    ManagerState& state = ManagerState::instance();
    Poco::Mutex::ScopedLock lock(state.mutex);
    const auto found = state.items->find(name);
    return found == state.items->end() ? Json::Value() : found->second.value;
}

template <class Condition>
bool eventually(Condition condition)
{
    return Ombrik::TestSupport::waitFor(condition);
}

// Whether an HTTP server on 127.0.0.1 answers a request on the port within a second.
bool answers(int port)
{
    // A refused connection throws and a server that stays silent gives no status. Both count as no
    // answer, so this can also be asked of a port where nothing listens.
    try
    {
        RawClient client("127.0.0.1", port);
        client.send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
        return statusOf(client.readResponse(1000)) != 0;
    }
    catch (const Poco::Exception&)
    {
        return false;
    }
}

// The router of the test: a NAT-PMP gateway that maps every port it is asked for.
struct FakeRouter
{
    // The totals belong to the router and not to a mapper, because the factory makes a new mapper
    // each time it is asked. They are atomic since the mapping code may run on another thread than
    // the test.
    std::atomic<int> maps{0};
    std::atomic<int> unmaps{0};

    class Mapper : public IPortMapper
    {
    public:
        explicit Mapper(FakeRouter& router) : router(router) {}
        bool init() override { return true; }
        bool unmapPort() override { return false; }
        // The port argument is left as it came, so the router grants exactly the port it is asked
        // for.
        bool mapPort(int&) override
        {
            ++router.maps;
            return mapped = true;
        }
        void close(bool unmap) override
        {
            // Only the removal of an existing mapping counts. A close without unmap, or a second
            // close, leaves the total alone, which lets the tests compare exact numbers.
            if (unmap && mapped)
            {
                ++router.unmaps;
                mapped = false;
            }
        }
        // An address from a range reserved for documentation, the same one the external address
        // source reports.
        Poco::Net::SocketAddress getExternalAddress() override { return Poco::Net::SocketAddress("203.0.113.7", 50001); }
        bool isGatewayDetected() override { return true; }
        bool hasMapping() override { return mapped; }

    private:
        FakeRouter& router;
        bool mapped = false;
    };
};

// The mapper factory reads this when it is called. It points to the router of the running test and
// must be set before the factory is installed.
FakeRouter* router = nullptr;

// Also the public server, plain HTTP on a port of the test, whose router, interfaces and
// external address are the test's.
class PublicServerControlTest : public ServerControlTest
{
protected:
    void SetUp() override
    {
        ServerControlTest::SetUp();
        // A skip in the base class only returns from its own SetUp, so it has to be looked at here
        // before the set-up goes on.
        if (IsSkipped())
            return;
        Ombrik::TestSupport::ensureRunLoop();
        // The tracker configuration's first use sets up TLS, which turns the secure flag on: made
        // now, so that the plain server of the test stays plain across its restarts.
        Ombrik::Talveen::Networking::TrackerService::TrackerConfigurationRetriever::instance();
        InfoUtil& info = InfoUtil::instance();
        info.setSecureConnectionEnabled(false);
        info.setUseCustomInitialPort(true);
        // A port of its own for each test, stored with the custom port switched on, so that the
        // first start already uses it.
        publicPort = freePort();
        info.setCustomInitialPort(publicPort);
        NetworkChangeNotifierLinux::setConnectivityQuery([] { return false; });
        Ombrik::Talveen::Networking::Bonjour::BonjourImplMdns::setAnswerTimeout(1000);
        router = &fakeRouter;
        // Only NAT-PMP gets a mapper and the other protocols get null, so a mapping attempt can
        // succeed in one way only.
        PortMappingController::setMapperFactory([](IPortMapper::Protocol protocol, const auto&) -> IPortMapper* {
            return protocol == IPortMapper::NatPmp ? new FakeRouter::Mapper(*router) : nullptr;
        });
        // One fixed interface address, which the tests expect to find again under LocalInterfaces
        // whatever the machine really has.
        Server::setInterfaceAddressSource([] { return std::vector<Poco::Net::IPAddress>{Poco::Net::IPAddress("192.168.1.10")}; });
        Server::setExternalAddressSource([](Poco::Net::SocketAddress& address) {
            address = Poco::Net::SocketAddress("203.0.113.7", 0);
            return true;
        });
        // The sink belongs to the log category and is shared by the tests, so it is emptied here;
        // starts() would otherwise include those of earlier tests.
        sink.clear();
    }

    void TearDown() override
    {
        try
        {
            // Asking for the instance throws when the test never made a server, and then there is
            // nothing to stop.
            Server::instance().stop();
        }
        catch (const Poco::NotFoundException&)
        {
        }
        NetworkChangeNotifier::releaseInstance();
        ServerControlTest::TearDown();
        // The replacements are taken out only after the base class has released the server; until
        // then a stop could still use the mapper and the addresses.
        PortMappingController::setMapperFactory(nullptr);
        Server::setInterfaceAddressSource(nullptr);
        Server::setExternalAddressSource(nullptr);
        Ombrik::Foundation::RunLoop::shutdown();
    }

    // Counts the log lines of completed starts since SetUp, so a restart raises it by one and a
    // stop leaves it as it is.
    int starts() const { return sink.count(4, "Started HTTP Server on port "); }
    std::string publishedState() const { return published("ServerStateItem")["State"].asString(); }

    // Starts the public server through the endpoint and waits until its networking set-up is done.
    void startServer()
    {
        // The reply only says that the start was accepted. The tracker step comes late in the
        // set-up and ends in one of four log lines, for registering or unregistering, done or
        // failed, so waiting for any of them works whether or not the tracker can be reached.
        ASSERT_EQ(0, call("StartServer")["errorCode"].asInt());
        ASSERT_TRUE(eventually([&] {
            return sink.count(4, "unregistered from the tracker service") + sink.count(1, "unregister server from") +
                       sink.count(4, "registered at the tracker service") + sink.count(1, "register server at") >
                   0;
        }));
        ASSERT_EQ("eServerRunning", publishedState());
    }

    int publicPort = 0;
    FakeRouter fakeRouter;
    CapturingSink& sink = CapturingSink::forCategory("core.server");
};

TEST_F(PublicServerControlTest, StartStopAndRestartAreSeenOnThePortAndInThePublishedState)
{
    // The steps build on each other and their order matters: each row starts from the state the
    // row before left behind, and the number of starts is a running total.
    const struct
    {
        const char* method;
        const char* state;  // published and answered by "GetServerState" once the method has acted
        int starts;         // starts of the HTTP server so far
        bool returnsDone;   // the state holds when the reply arrives
    } steps[] = {
        {"StartServer", "eServerRunning", 1, false},
        {"StartServer", "eServerRunning", 1, false},  // running: nothing
        {"RestartServer", "eServerRunning", 2, false},
        {"StopServer", "eServerStopped", 2, true},
        {"StopServer", "eServerStopped", 2, true},
        {"RestartServer", "eServerStopped", 2, false},  // stopped: nothing to restart
        {"StartServer", "eServerRunning", 3, false},
    };
    for (const auto& step : steps)
    {
        SCOPED_TRACE(std::string(step.method) + " to " + step.state + ", start " + std::to_string(step.starts));
        // A connection that is open when the server stops is closed by the stop.
        std::optional<RawClient> open;
        // Only a stop or restart of a running server closes connections. StartServer on a running
        // server must not, and on a stopped one there is no port to connect to.
        const bool stops = publishedState() == "eServerRunning" && std::string(step.method) != "StartServer";
        if (stops)
            open.emplace("127.0.0.1", publicPort);

        const Json::Value reply = call(step.method);
        EXPECT_EQ(0, reply["errorCode"].asInt());
        EXPECT_TRUE(reply.isMember("result") && reply["result"].isNull()) << reply.toStyledString();
        // Checked without waiting: StopServer must have finished when it answers, whereas a start
        // or restart may still be under way.
        if (step.returnsDone)
        {
            EXPECT_EQ(step.state, publishedState());
        }
        // A step that does nothing meets this at once. Should it start the server after all, the
        // extra start shows in later rows: if the second StartServer did so, the restart after it
        // would lead to 3 starts instead of 2.
        EXPECT_TRUE(eventually([&] { return starts() == step.starts && publishedState() == step.state; }))
            << starts() << " " << publishedState();
        EXPECT_EQ(step.state, call("GetServerState")["result"].asString());

        const bool running = std::string(step.state) == "eServerRunning";
        // A stopped server publishes -1 as its port.
        EXPECT_EQ(running ? publicPort : -1, published("ServerStateItem")["LocalPort"].asInt());
        EXPECT_EQ(running, answers(publicPort));
        if (open)
        {
            EXPECT_TRUE(open->waitForClose(5000));
        }
    }
    EXPECT_EQ(3, starts());
}

TEST_F(PublicServerControlTest, ANewInitialPortRestartsTheServerOnIt)
{
    startServer();
    // Taken while the server still holds its own port, so the system cannot hand out the same one.
    const int newPort = freePort();
    ASSERT_NE(newPort, publicPort);
    EXPECT_EQ(0, call("SetCustomInitialPort", std::to_string(newPort))["errorCode"].asInt());
    // The state alone is not enough here, as it is also eServerRunning before the restart; the
    // published port tells the two apart.
    EXPECT_TRUE(eventually([&] {
        return publishedState() == "eServerRunning" && published("ServerStateItem")["LocalPort"].asInt() == newPort;
    })) << published("ServerStateItem").toStyledString();
    EXPECT_TRUE(answers(newPort));
    EXPECT_FALSE(answers(publicPort)) << "the socket of the old port was closed";
    EXPECT_EQ(newPort, call("GetCustomInitialPort")["result"].asInt());
    EXPECT_EQ("eServerRunning", call("GetServerState")["result"].asString());
    // The first start and the one caused by the move to the new port.
    EXPECT_EQ(2, starts());

    // The port in use and the switch that is already on change no initial port: no restart. A
    // restart asked for afterwards is the only one to follow.
    EXPECT_EQ(0, call("SetCustomInitialPort", std::to_string(newPort))["errorCode"].asInt());
    EXPECT_EQ(0, call("SetUseCustomInitialPort", "true")["errorCode"].asInt());
    EXPECT_EQ(0, call("RestartServer")["errorCode"].asInt());
    EXPECT_TRUE(eventually([&] { return starts() == 3 && publishedState() == "eServerRunning"; }));
    // The stop is finished when it answers, so no further start can follow and the totals below
    // are final.
    EXPECT_EQ(0, call("StopServer")["errorCode"].asInt());
    EXPECT_EQ(3, starts());
    // One start on the old port, two on the new one: the move and the restart asked for. The comma
    // ends the number, so that a search for 5012 does not match 50123.
    EXPECT_EQ(1, sink.count(6, "Starting HTTP Server with initialPort: " + std::to_string(publicPort) + ","));
    EXPECT_EQ(2, sink.count(6, "Starting HTTP Server with initialPort: " + std::to_string(newPort) + ","));
}

TEST_F(PublicServerControlTest, PortMappingAndExternalAccessSwitchWhatTheirSettingGoverns)
{
    startServer();
    Server& server = Server::instance();
    // The totals of maps and unmaps run through the whole table. A mapping exists only while both
    // settings are on: row 1 turns on port mapping alone and maps nothing, and row 2 adds external
    // access and makes the first one. Registration at the tracker and the remote address follow
    // external access alone.
    const struct
    {
        const char* method;
        bool portMapping;
        bool externalAccess;
        const char* remoteInterface;
        const char* mappingStatus;
        int maps;
        int unmaps;
        bool registered;  // at the tracker
    } steps[] = {
        {"StartPortMapping", true, false, "", "UNINITIALIZED", 0, 0, false},  // no mapping without external access
        {"StartExternalAccess", true, true, "203.0.113.7", "MAPPING_SUCCEEDED", 1, 0, true},
        {"StartPortMapping", true, true, "203.0.113.7", "MAPPING_SUCCEEDED", 1, 0, true},  // on already: nothing
        {"StopPortMapping", false, true, "203.0.113.7", "MAPPING_STOPPED", 1, 1, true},
        {"StopPortMapping", false, true, "203.0.113.7", "MAPPING_STOPPED", 1, 1, true},
        {"StopExternalAccess", false, false, "", "MAPPING_STOPPED", 1, 1, false},
        {"StartPortMapping", true, false, "", "MAPPING_STOPPED", 1, 1, false},
        {"StartExternalAccess", true, true, "203.0.113.7", "MAPPING_SUCCEEDED", 2, 1, true},
        {"StopExternalAccess", true, false, "", "MAPPING_STOPPED", 2, 2, false},  // the setting off removes the mapping
    };
    for (const auto& step : steps)
    {
        SCOPED_TRACE(std::string(step.method) + " to mapping " + step.mappingStatus + ", maps " +
                     std::to_string(step.maps));
        const Json::Value reply = call(step.method);
        EXPECT_EQ(0, reply["errorCode"].asInt());
        EXPECT_TRUE(reply.isMember("result") && reply["result"].isNull()) << reply.toStyledString();

        // Read straight after the reply without waiting, so each switch must have taken full
        // effect, mapping and tracker included, before it answers.
        const Json::Value state = published("ServerStateItem");
        EXPECT_EQ("eServerRunning", state["State"].asString());
        EXPECT_EQ(step.portMapping, state["PortMapping"].asBool());
        EXPECT_EQ(step.externalAccess, state["ExternalAccess"].asBool());
        EXPECT_EQ(step.remoteInterface, state["RemoteInterface"].asString());
        EXPECT_EQ(Json::Value("192.168.1.10"), state["LocalInterfaces"][0]);
        EXPECT_EQ(step.mappingStatus, published("PortMappingState")["Status"].asString());
        // Exact totals also catch needless work: StartPortMapping while it is already on must
        // neither map again nor remove and renew the mapping.
        EXPECT_EQ(step.maps, fakeRouter.maps);
        EXPECT_EQ(step.unmaps, fakeRouter.unmaps);
        EXPECT_EQ(step.registered, !server.tracker().registeredAddresses().isEmpty());
        // The settings themselves are compared too, since a switch has to store its choice and not
        // only act on the running server.
        EXPECT_EQ(step.portMapping, InfoUtil::instance().isPortMappingEnabled());
        EXPECT_EQ(step.externalAccess, InfoUtil::instance().isExternalAccessEnabled());
    }
    EXPECT_TRUE(answers(publicPort)) << "the switches leave the server running";
    EXPECT_EQ(1, starts());
}

} // namespace

// Switching the custom port off moves the server to the first of the default ports (45633 or
// one of the next 19 when that is taken), and switching it on again moves it back.
TEST_F(PublicServerControlTest, TheCustomPortSwitchMovesTheServerToTheDefaultPortAndBack)
{
    // SetUp has turned the custom port on, so this first start is on publicPort.
    startServer();
    EXPECT_EQ(0, call("SetUseCustomInitialPort", "false")["errorCode"].asInt());
    EXPECT_FALSE(call("GetUseCustomInitialPort")["result"].asBool());
    // The second start shows that the switch alone caused a restart, without a call to
    // RestartServer.
    EXPECT_TRUE(eventually([&] {
        return starts() == 2 && publishedState() == "eServerRunning";
    })) << published("ServerStateItem").toStyledString();
    // The log names the port the search begins with, which is 45633 even when the server ends up
    // on a later one.
    EXPECT_EQ(1, sink.count(6, "Starting HTTP Server with initialPort: 45633,"));
    const int defaultPort = published("ServerStateItem")["LocalPort"].asInt();
    // The port itself may be any from 45633 to 45652, because another program may hold the first
    // ones.
    EXPECT_GE(defaultPort, 45633);
    EXPECT_LT(defaultPort, 45633 + 20);
    EXPECT_FALSE(answers(publicPort)) << "the custom port was given up";

    // The custom port number stayed stored while the switch was off, so turning it on is enough to
    // return to it.
    EXPECT_EQ(0, call("SetUseCustomInitialPort", "true")["errorCode"].asInt());
    // The port is part of the condition, because the server must come back on publicPort and not
    // merely run again.
    EXPECT_TRUE(eventually([&] {
        return starts() == 3 && publishedState() == "eServerRunning" &&
               published("ServerStateItem")["LocalPort"].asInt() == publicPort;
    })) << published("ServerStateItem").toStyledString();
    EXPECT_TRUE(answers(publicPort));
}
