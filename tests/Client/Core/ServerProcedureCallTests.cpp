/*
 * Tests ServerProcedureCall and the ServerControlService proxies built on it, from the posted
 * request to the handling of the reply. The fixture registers its settings object for the calls,
 * and a test aims it at a StandIn with a scripted reply, a TLS listener, this process's own local
 * server or the real program. A call returns the whole JSON reply or null; the proxies turn that
 * into a state, number or bool, with an empty result for null and for error replies. Tests compare
 * the return value with the request the peer recorded and with the log, in which secrets must be
 * masked.
 */
#include "ClientTestSupport.h"

#include "Client/Core/LocalSession.h"
#include "Client/Core/ManagerStateChangedHandler.h"
#include "Client/Core/ManagerStateClient.h"
#include "Client/Core/ServerConnectionConfiguration.h"
#include "Client/Core/ServerProcedureCall.h"
#include "Networking/Configuration/NetworkSettingsInitializer.h"
#include "Server/Core/Network/JsonRequestHandlerFactory.h"
#include "Server/Core/Network/LocalServer.h"
#include "Server/Core/ServerControl/ServerControlService.h"
#include "Server/Core/State/ManagerState.h"
#include "Server/Core/State/ManagerStateRequestHandlerFactory.h"
#include "Server/Core/Settings/InfoUtil.h"
#include "tests/support/ProcessHome.h"
#include "tests/support/WaitFor.h"

#include <Poco/Net/Context.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Thread.h>

#include <gtest/gtest.h>
#include <json/reader.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

using namespace Ombrik::Talveen;
using ClientTesting::StandIn;
using ClientTesting::StateLogSink;
using Model::ServerControlService;
using Networking::ServerConnectionConfiguration;
using Networking::ServerProcedureCall;

namespace {

const char kCategory[] = "client.serverProcedureCall";

std::string jsonReply(const std::string& body, const std::string& type = "application/json")
{
    return "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

// Gives null when the header has no end or when the body does not parse, so a comparison with an
// expected member then fails.
Json::Value requestBody(const std::string& request)
{
    Json::Value body;
    const auto at = request.find("\r\n\r\n");
    if (at != std::string::npos)
        Json::Reader().parse(request.substr(at + 4), body, false);
    return body;
}

// Registers its settings by pointer: a change to a field applies to the next call without
// registering again.
class ServerProcedureCallTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ClientTesting::prepareHome();
        settings.verification = "verification of the test";
        settings.password = "password of the test";
        ServerProcedureCall::setServerConnectionConfiguration(&settings);
        StateLogSink::instance().clear();
    }
    void TearDown() override
    {
        // The pointer is cleared before the fixture and its settings are destroyed. The deadline
        // and the secure-connection switch belong to the whole process and would otherwise carry
        // over to the next test.
        ServerProcedureCall::setServerConnectionConfiguration(nullptr);
        ServerConnectionConfiguration::setCallDeadlineForTesting(0);
        Core::InfoUtil::instance().setSecureConnectionEnabled(true);
    }

    // Plain HTTP to a stand-in.
    void plainTo(const StandIn& standIn)
    {
        // A StandIn cannot do a TLS handshake, so the switch goes off together with the change of
        // port; TearDown turns it on again.
        Core::InfoUtil::instance().setSecureConnectionEnabled(false);
        settings.port = static_cast<Poco::UInt16>(standIn.port());
    }

    ServerConnectionConfiguration settings;
};

TEST_F(ServerProcedureCallTest, WithoutSettingsEveryCallIsNull)
{
    ServerProcedureCall::setServerConnectionConfiguration(nullptr);
    EXPECT_TRUE(ServerProcedureCall::callProcedure("GetServerState").isNull());
    // Counted before the proxy call below, so the one line belongs to callProcedure alone.
    EXPECT_EQ(1, StateLogSink::instance().count(kCategory, "no valid server connection configuration found!"));
    // The proxy has no reply to read and gives the undefined state.
    EXPECT_EQ(Network::BaseServer::eServerUndefined, ServerControlService::getServerState());
}

// A copy takes over the port and the texts but starts without a session, so the original and its
// copy do not share one.
TEST_F(ServerProcedureCallTest, CopiesKeepThePortAndLeaveTheSession)
{
    settings.port = 40001;
    settings.clientId = "tray";
    settings.session = std::make_shared<Networking::LocalSession>();
    const ServerConnectionConfiguration copy(settings);
    EXPECT_EQ(40001, copy.port);
    EXPECT_EQ("tray", copy.clientId.str());
    EXPECT_EQ("verification of the test", copy.verification.str());
    EXPECT_EQ(nullptr, copy.session);
}

TEST_F(ServerProcedureCallTest, PostsTheRequestAndReturnsTheWholeReply)
{
    StandIn standIn([](StandIn&, Poco::Net::StreamSocket& socket, const std::string&) {
        // The reply has a result and an error at once, which shows that callProcedure passes both
        // on and leaves the judgement to its caller.
        StandIn::sendAll(socket, jsonReply(R"({"result": 7, "errorCode": -2, "errorMessage": "Unknown method.",)"
                                           R"( "serverInfo": {"id": "server-id", "serverPasswordSalt": "salt-of-the-server"}})"));
    });
    plainTo(standIn);
    // 2.5 has an exact binary form, so it survives the trip through JSON text and can be compared
    // for equality below.
    settings.version = 2.5;
    Json::Value params(Json::arrayValue);
    params.append(1);
    const Json::Value reply = ServerProcedureCall::callProcedure("SomeMethod", params);
    ASSERT_TRUE(reply.isObject());
    EXPECT_EQ(7, reply["result"].asInt());
    EXPECT_EQ(-2, reply["errorCode"].asInt()) << "an error reply comes back whole";

    const std::string request = standIn.lastRequest();
    // rfind with position 0 can match at the start alone, so this tests a prefix.
    EXPECT_EQ(0u, request.rfind("POST /json-1.0 HTTP/1.1\r\n", 0)) << request;
    // The request must not offer to take a compressed reply.
    EXPECT_EQ(std::string::npos, request.find("Accept-Encoding")) << request;
    const Json::Value body = requestBody(request);
    EXPECT_EQ("SomeMethod", body["method"].asString());
    EXPECT_EQ(params, body["params"]);
    EXPECT_EQ("verification of the test", body["clientInfo"]["verification"].asString());
    EXPECT_EQ("password of the test", body["clientInfo"]["password"].asString());
    // The test sets no clientId, so this is the default of the settings.
    EXPECT_EQ("UI", body["clientInfo"]["clientId"].asString());
    EXPECT_EQ(2.5, body["clientInfo"]["version"].asDouble());

    EXPECT_EQ(1, StateLogSink::instance().count(kCategory, "errorMessage: Unknown method."));
    EXPECT_EQ(1, StateLogSink::instance().count(kCategory, "errorCode: -2"));
    // version and name are missing from the reply and are logged as empty; the salt is there and
    // shows as asterisks. The next check makes sure that its text appears nowhere in this
    // category.
    EXPECT_EQ(1, StateLogSink::instance().count(kCategory, "serverInfo: version = , id = server-id, name = , pw salt = ********"));
    EXPECT_EQ(0, StateLogSink::instance().count(kCategory, "salt-of-the-server"));

    // A member missing from the JSON leaves its argument as it was: version stays "kept" while id
    // is replaced.
    Ombrik::Foundation::String version = "kept", id, name, salt;
    Json::Value partial(Json::objectValue);
    partial["id"] = "only-id";
    EXPECT_TRUE(ServerProcedureCall::parseServerInfo(partial, version, id, name, salt));
    EXPECT_EQ("kept", version.str());
    EXPECT_EQ("only-id", id.str());
}

// Peers that do not answer as the endpoint does: every call gives null, in bounded time and
// memory.
TEST_F(ServerProcedureCallTest, BadPeersGiveNull)
{
    // One second for a call instead of the normal deadline, so that the silent peer and the
    // dripping peer end soon.
    ServerConnectionConfiguration::setCallDeadlineForTesting(1000);
    const std::string hundredMiB = std::to_string(100 * 1024 * 1024);
    const struct
    {
        const char* name;
        StandIn::Script script;
        // A null pointer means that the row checks the null result but no log line.
        const char* logged;
    } rows[] = {
        {"content type with a character set",
         [](StandIn&, Poco::Net::StreamSocket& s, const std::string&) {
             // The type must match as a whole: a parameter after application/json is enough to
             // turn the reply down, although the body is valid JSON.
             StandIn::sendAll(s, jsonReply("{}", "application/json; charset=utf-8"));
         },
         "wrong content type, expected 'application/json'"},
        {"another content type",
         [](StandIn&, Poco::Net::StreamSocket& s, const std::string&) { StandIn::sendAll(s, jsonReply("{}", "text/html")); },
         "wrong content type, expected 'application/json'"},
        {"garbage", [](StandIn&, Poco::Net::StreamSocket& s, const std::string&) { StandIn::sendAll(s, "\x01\x02garbage\r\n\r\n"); },
         "Error while connection to the server"},
        {"closes at once", [](StandIn&, Poco::Net::StreamSocket&, const std::string&) {}, "Error while connection to the server"},
        {"closes inside the body",
         [](StandIn&, Poco::Net::StreamSocket& s, const std::string&) {
             StandIn::sendAll(s, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"result\"");
         },
         nullptr},
        {"a reply that is not JSON",
         [](StandIn&, Poco::Net::StreamSocket& s, const std::string&) { StandIn::sendAll(s, jsonReply("not json")); }, nullptr},
        {"JSON that is no object",
         [](StandIn&, Poco::Net::StreamSocket& s, const std::string&) { StandIn::sendAll(s, jsonReply("[1, 2]")); }, nullptr},
        {"100 MiB announced",
         [hundredMiB](StandIn&, Poco::Net::StreamSocket& s, const std::string&) {
             // The size stands in the header, so the reply can be known to be too large before its
             // body is read.
             StandIn::sendAll(s, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + hundredMiB + "\r\n\r\n");
             const std::string block(1 << 20, ' ');
             // Offers 100 blocks of 1 MiB and stops at the first failed send, which is how the
             // client's hanging up shows here.
             for (int i = 0; i < 100 && StandIn::sendAll(s, block); ++i)
             {
             }
         },
         "The reply is too large"},
        {"100 MiB chunked",
         [](StandIn&, Poco::Net::StreamSocket& s, const std::string&) {
             StandIn::sendAll(s, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n");
             // The same 100 MiB without a total in the header: the size shows as the chunks come
             // in, so a check of Content-Length would not catch it.
             const std::string block = ClientTesting::frame(std::string(1 << 20, ' '));
             for (int i = 0; i < 100 && StandIn::sendAll(s, block); ++i)
             {
             }
         },
         "The reply is too large"},
        {"never answers", [](StandIn& standIn, Poco::Net::StreamSocket&, const std::string&) { standIn.hold(); },
         "Error while connection to the server"},
        {"drips its header",
         [](StandIn& standIn, Poco::Net::StreamSocket& s, const std::string&) {
             // More than 4000 bytes at 20 ms each take over 80 s. Data keeps arriving, so a
             // timeout for a single read would not fire; a deadline for the whole call is needed.
             const std::string header = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nX-Drip: " + std::string(4000, 'a');
             for (char byte : header)
             {
                 if (standIn.stopping() || !StandIn::sendAll(s, std::string(1, byte)))
                     break;
                 Poco::Thread::sleep(20);
             }
         },
         "Error while connection to the server"},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        StateLogSink::instance().clear();
        StandIn standIn(row.script);
        plainTo(standIn);
        EXPECT_TRUE(ServerProcedureCall::callProcedure("GetServerState").isNull());
        // One connection means that a failed call is not tried again.
        EXPECT_EQ(1, standIn.connections());
        if (row.logged)
        {
            EXPECT_EQ(1, StateLogSink::instance().count(kCategory, row.logged)) << row.logged;
        }
    }
}

// Each proxy sends its method with its params and reads its result; without a reply, or with
// an error reply, it gives the empty result.
TEST_F(ServerProcedureCallTest, ServerControlProxiesSendTheirMethods)
{
    // The script reads this by reference when a request comes in, so reply() has to set it before
    // the call it is meant for.
    Json::Value answer;
    StandIn standIn([&answer](StandIn&, Poco::Net::StreamSocket& s, const std::string&) {
        StandIn::sendAll(s, jsonReply(answer.toStyledString()));
    });
    plainTo(standIn);
    auto sent = [&] { return requestBody(standIn.lastRequest()); };
    // Builds a reply with an error code of 0 unless told otherwise; the same result can then be
    // sent once as a success and once as an error.
    auto reply = [&](const Json::Value& result, int errorCode = 0) {
        answer = Json::Value(Json::objectValue);
        answer["result"] = result;
        answer["errorCode"] = errorCode;
    };

    // Calls without a return value: what can be checked is the method and the params that reached
    // the peer.
    const struct
    {
        const char* method;
        std::function<void()> call;
        Json::Value params;
    } voidCalls[] = {
        {"ClearMissingCodecReport", [] { ServerControlService::clearMissingCodecReport(true); }, Json::Value(true)},
        {"InvalidatePasswords", [] { ServerControlService::invalidatePasswords(); }, Json::Value()},
        {"StartExternalAccess", [] { ServerControlService::startExternalAccess(); }, Json::Value()},
        {"StopExternalAccess", [] { ServerControlService::stopExternalAccess(); }, Json::Value()},
        {"StartPortMapping", [] { ServerControlService::startPortMapping(); }, Json::Value()},
        {"StopPortMapping", [] { ServerControlService::stopPortMapping(); }, Json::Value()},
        {"SetUseCustomInitialPort", [] { ServerControlService::setUseCustomInitialPort(true); }, Json::Value(true)},
        {"SetCustomInitialPort", [] { ServerControlService::setCustomInitialPort(45700); }, Json::Value(45700)},
    };
    // A null result with error code 0 is a full success, and these calls need nothing more.
    reply(Json::Value());
    for (const auto& row : voidCalls)
    {
        SCOPED_TRACE(row.method);
        row.call();
        EXPECT_EQ(row.method, sent()["method"].asString());
        // A single argument is sent as the bare value, not inside an array: params is true or
        // 45700. Methods without an argument send null.
        EXPECT_EQ(row.params, sent()["params"]);
    }

    reply(Json::Value());
    // The result is null here, so success comes from the error code and not from the result.
    EXPECT_TRUE(ServerControlService::startServer());
    EXPECT_EQ("StartServer", sent()["method"].asString());
    EXPECT_TRUE(ServerControlService::stopServer());
    EXPECT_EQ("StopServer", sent()["method"].asString());
    EXPECT_TRUE(ServerControlService::reloadSharingConfiguration());
    EXPECT_EQ("ReloadSharingConfiguration", sent()["method"].asString());
    reply("eServerStopping");
    EXPECT_EQ(Network::BaseServer::eServerStopping, ServerControlService::getServerState());
    // A state name that is not known gives eServerUndefined, the same as having no reply.
    reply("no such state");
    EXPECT_EQ(Network::BaseServer::eServerUndefined, ServerControlService::getServerState());
    reply(1);
    EXPECT_EQ(1, ServerControlService::hasPluginVLC());
    reply(true);
    EXPECT_TRUE(ServerControlService::getUseCustomInitialPort());
    reply(45633);
    EXPECT_EQ(45633, ServerControlService::getCustomInitialPort());
    EXPECT_EQ("GetCustomInitialPort", sent()["method"].asString());

    // An error reply counts as none.
    reply(45633, -5);
    // The number 45633 is in the reply, but error code -5 makes the proxy drop it and give 0.
    EXPECT_EQ(0, ServerControlService::getCustomInitialPort());
    EXPECT_FALSE(ServerControlService::startServer());
    // The result is true, so the false below can come from the error code alone.
    reply(true, -5);
    EXPECT_FALSE(ServerControlService::getUseCustomInitialPort());
}

// A TLS peer must show this process's own certificate: another one completes no handshake and
// receives no request.
TEST_F(ServerProcedureCallTest, TlsPeerWithAnotherCertificateReceivesNothing)
{
    const std::string folder = Ombrik::TestSupport::processHome() + "/foreign";
    ASSERT_EQ(0, std::system(("mkdir -p '" + folder + "' && cd '" + folder +
                              "' && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
                              "-keyout key.pem -out cert.pem >/dev/null 2>&1")
                                 .c_str()));
    // VERIFY_NONE means that this side does not ask for a client certificate, so the handshake is
    // not refused for want of one.
    Poco::Net::Context::Ptr context = new Poco::Net::Context(Poco::Net::Context::TLS_SERVER_USE, folder + "/key.pem",
                                                             folder + "/cert.pem", "", Poco::Net::Context::VERIFY_NONE);
    Poco::Net::SecureServerSocket listener(Poco::Net::SocketAddress("127.0.0.1", 0), 16, context);
    std::atomic<bool> requestArrived{false};
    // Receiving one decrypted byte would mean that the handshake was completed and a request sent.
    // A failed handshake ends in an exception or without a byte, and the flag stays false. The
    // receive timeout of 5 s keeps the join from hanging on a silent client.
    std::thread server([&] {
        try
        {
            Poco::Net::StreamSocket connection = listener.acceptConnection();
            connection.setReceiveTimeout(Poco::Timespan(5, 0));
            char byte;
            if (connection.receiveBytes(&byte, 1) > 0)
                requestArrived = true;
        }
        catch (const Poco::Exception&)
        {
        }
    });
    settings.port = listener.address().port();
    EXPECT_TRUE(ServerProcedureCall::callProcedure("GetServerState").isNull());
    // Joined before the flag is read, so that the peer has seen all it is going to see.
    server.join();
    EXPECT_FALSE(requestArrived);
    EXPECT_EQ(1, StateLogSink::instance().count(kCategory, "Error while connection to the server"));
}

// With this process's local server running, calls go to the port it bound, not to the one
// configured: a program holding that port receives nothing.
TEST_F(ServerProcedureCallTest, CallsGoToThePortTheLocalServerBound)
{
    ASSERT_TRUE(Network::NetworkSettingsInitializer::instance().initialize(true));
    std::atomic<int> intercepted{0};
    // Takes a port and keeps it. The local server is told to begin there and has to move on to
    // another one.
    StandIn holder([&](StandIn&, Poco::Net::StreamSocket&, const std::string&) { ++intercepted; });
    Network::LocalServer::setInitialPort(holder.port());
    Network::LocalServer& server = Network::LocalServer::instance();
    // Both endpoints are added before the start: one answers the procedure calls, the other feeds
    // the state client.
    server.addRequestHandlerFactory(new Network::JsonRequestHandlerFactory);
    server.addRequestHandlerFactory(new Model::ManagerState::RequestHandlerFactory);
    server.start();
    ASSERT_TRUE(Ombrik::TestSupport::waitFor([&] { return server.getState() == Network::BaseServer::eServerRunning; }));
    EXPECT_NE(holder.port(), server.getPort());
    // runningPort() gives the bound port through the class alone, without the instance.
    EXPECT_EQ(server.getPort(), Network::LocalServer::runningPort());

    // Points at the holder on purpose: a call that followed the configured port would be counted
    // there.
    settings.port = static_cast<Poco::UInt16>(holder.port());
    settings.verification = Core::InfoUtil::instance().verificationToken();
    const Json::Value reply = ServerProcedureCall::callProcedure("NoSuchMethod");
    ASSERT_TRUE(reply.isObject()) << "the endpoint answers over TLS with the process's own certificate\n"
                                 << ClientTesting::logOf(kCategory);
    // -2 is the reply to an unknown method, so the call got past the verification and reached the
    // dispatch of methods.
    EXPECT_EQ(-2, reply["errorCode"].asInt()) << reply.toStyledString();
    EXPECT_EQ(0, holder.connections());

    // The state client too.
    {
        // Counts established connections and ignores the rest. The count is atomic because it is
        // raised on the client's thread and polled here.
        struct Established : Networking::ManagerStateChangedHandler
        {
            void onConnectionEstablished(Networking::ManagerStateClient&) override { ++count; }
            void onConnectionClosed(Networking::ManagerStateClient&, const bool&) override {}
            void onManagerStateChanged(Networking::ManagerStateClient&, const Json::Value&) override {}
            std::atomic<int> count{0};
        } established;
        Networking::ManagerStateClient client;
        client.addHandler(&established);
        // Given the holder's port as well; to be established, the client must go to the bound port
        // instead.
        client.connect("127.0.0.1", holder.port());
        EXPECT_TRUE(Ombrik::TestSupport::waitFor([&] { return established.count > 0; }))
            << ClientTesting::logOf("client.managerState");
        // Stopped before the handler is removed. The handler is also declared before the client
        // and so outlives it.
        client.disconnect();
        client.removeHandler(&established);
    }
    // Checked again, because the first check came before the state client made its attempts.
    EXPECT_EQ(0, holder.connections());

    server.stop();
    // -1 stands for no running local server. It has to be back before the next test, whose calls
    // would otherwise be led to this port.
    EXPECT_EQ(-1, Network::LocalServer::runningPort());
    Network::LocalServer::releaseInstance();
}

// The real program as a child process: the server-control calls over TLS.
TEST_F(ServerProcedureCallTest, DrivesTheRealProgram)
{
    // The child first tries the first port of a free range of 20, and the calls are aimed at that
    // port.
    ClientTesting::ChildServer child(ClientTesting::freePortRange(20));
    settings.port = static_cast<Poco::UInt16>(child.localPort);
    // The verification value derives from the certificate that the child makes in the shared
    // data folder; ask for it once the child answers.
    ASSERT_TRUE(Ombrik::TestSupport::waitFor([&] {
        // An error reply counts as well: the fixture's verification text is not the real one, and
        // the wait is for an answer of whatever kind.
        return ServerProcedureCall::callProcedure("GetServerState").isObject();
    })) << child.output() << ClientTesting::logOf(kCategory);
    settings.verification = Core::InfoUtil::instance().verificationToken();

    // The first call with the right verification: error code 0 shows that it is accepted, and the
    // proxy below must read the same state from it.
    const Json::Value state = ServerProcedureCall::callProcedure("GetServerState");
    EXPECT_EQ(0, state["errorCode"].asInt()) << state.toStyledString();
    EXPECT_EQ("eServerRunning", state["result"].asString()) << state.toStyledString();
    EXPECT_EQ(Network::BaseServer::eServerRunning, ServerControlService::getServerState());
    // prepareHome() wrote this setting and an initial port into the preferences that the child
    // loads, so both can be read back here.
    EXPECT_TRUE(ServerControlService::getUseCustomInitialPort());
    EXPECT_GT(ServerControlService::getCustomInitialPort(), 0);
    EXPECT_EQ(0, ServerControlService::hasPluginVLC());
    EXPECT_TRUE(ServerControlService::reloadSharingConfiguration());
    // These two return nothing, so the check is that the later calls still succeed and the server
    // is still running.
    ServerControlService::clearMissingCodecReport(false);
    ServerControlService::invalidatePasswords();
    // Only the switches that keep remote access off: nothing may leave this machine.
    ServerControlService::stopPortMapping();
    ServerControlService::stopExternalAccess();
    // The same values again: stored as they are, no restart.
    const int initialPort = ServerControlService::getCustomInitialPort();
    // Writes back the values just read. The port must be unchanged afterwards and the state still
    // eServerRunning.
    ServerControlService::setUseCustomInitialPort(true);
    ServerControlService::setCustomInitialPort(initialPort);
    EXPECT_EQ(initialPort, ServerControlService::getCustomInitialPort());
    EXPECT_EQ(Network::BaseServer::eServerRunning, ServerControlService::getServerState());

    EXPECT_TRUE(ServerControlService::stopServer());
    // The state is polled, because the stop need not be complete when the call returns.
    EXPECT_TRUE(Ombrik::TestSupport::waitFor(
        [] { return ServerControlService::getServerState() == Network::BaseServer::eServerStopped; }));
    // With its server stopped the program still answers calls, which is what makes the StartServer
    // call below possible.
    const Json::Value stopped = ServerProcedureCall::callProcedure("GetServerState");
    EXPECT_EQ("eServerStopped", stopped["result"].asString()) << stopped.toStyledString();
    EXPECT_TRUE(ServerControlService::startServer());
    EXPECT_TRUE(Ombrik::TestSupport::waitFor(
        [] { return ServerControlService::getServerState() == Network::BaseServer::eServerRunning; }));

    // Takes effect at once, since the calls read the registered object.
    settings.verification = "wrong";
    const Json::Value refused = ServerProcedureCall::callProcedure("GetServerState");
    // The refusal is a JSON reply with code -5, not null. The proxy treats it like a missing reply
    // and gives the undefined state.
    EXPECT_EQ(-5, refused["errorCode"].asInt()) << refused.toStyledString();
    EXPECT_EQ(Network::BaseServer::eServerUndefined, ServerControlService::getServerState());

    // stop() has reaped the process before it returns true, so nothing is left to answer the last
    // call, which must give null.
    EXPECT_TRUE(child.stop()) << child.output();
    EXPECT_TRUE(ServerProcedureCall::callProcedure("GetServerState").isNull()) << "refused once the program has ended";
}

} // namespace
