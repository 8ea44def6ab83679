#include "HttpTestClient.h"

#include "Server/Core/Network/AuthenticationManager.h"
#include "Server/Core/Network/JsonRequestHandlerFactory.h"
#include "Server/Core/Network/Server.h"
#include "Server/Core/ServerControl/ServerControlService.h"
#include "Server/Core/Settings/InfoUtil.h"
#include "Server/Core/Settings/SharingConfiguration.h"
#include "Server/Core/State/ManagerState.h"

#include <gtest/gtest.h>

#include <Poco/File.h>

#include <fstream>
#include <json/reader.h>

#include <Poco/FileStream.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/TemporaryFile.h>

#include <cstdlib>

using namespace Ombrik::Talveen::Network;
using namespace Ombrik::Talveen::Network::Testing;
using Ombrik::Talveen::Core::InfoUtil;
using Ombrik::Talveen::Model::ManagerState;
using Ombrik::Talveen::Model::ServerControlService;
using Ombrik::Talveen::Model::SharingConfiguration;

namespace {

void useTemporaryHome()
{
    static const std::string home = [] {
        char pattern[] = "/tmp/server-control-home-XXXXXX";
        const std::string folder = ::mkdtemp(pattern) ? pattern : "";
        Poco::TemporaryFile::registerForDeletion(folder);
        ::setenv("HOME", folder.c_str(), 1);
        ::unsetenv("XDG_DATA_HOME");
        // Nothing may leave this machine: the tracker configuration comes from a closed local port.
        Poco::File(folder + "/.local/share/MyrtaskServer").createDirectories();
        std::ofstream(folder + "/.local/share/MyrtaskServer/Application.prefs")
            << "\"ExternalAccess\": false, \"PortMapping\": false, \"TrackerConfigurationHost\": \"127.0.0.1:1\"";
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
        useTemporaryHome();
        if (!certificate.made)
            GTEST_SKIP() << "the openssl command could not make a test certificate";
        Poco::Net::initializeSSL();
        Poco::SharedPtr<JsonRequestHandlerFactory> json = new JsonRequestHandlerFactory;
        ServerControlService::registerJsonHandler(*json);
        Poco::Net::Context::Ptr context = new Poco::Net::Context(
            Poco::Net::Context::SERVER_USE, certificate.key, certificate.certificate, "", Poco::Net::Context::VERIFY_NONE);
        server = std::make_unique<TestServer>(Poco::SharedPtr<HTTPRequestHandlerFactory>(json), context);
        verification = InfoUtil::instance().verificationToken().str();
    }

    void TearDown() override
    {
        server.reset();
        try
        {
            Server::releaseInstance();
        }
        catch (const Poco::Exception&)
        {
        }
        Poco::Net::uninitializeSSL();
    }

    // The whole reply document of one call.
    Json::Value call(const std::string& method, const std::string& params = "null")
    {
        Poco::TemporaryFile file;
        {
            Poco::FileOutputStream stream(file.path());
            stream << R"({"method": ")" << method << R"(", "params": )" << params
                   << R"(, "clientInfo": {"clientId": "UI", "verification": ")" << verification << "\"}}";
        }
        const std::string body = runCurl("--insecure --data-binary @'" + file.path() + "' '" +
                                         server->url("127.0.0.1", "/json-1.0") + "'");
        Json::Value reply;
        Json::Reader reader;
        EXPECT_TRUE(reader.parse(body, reply, false)) << body;
        return reply;
    }

    TestCertificate certificate;
    std::unique_ptr<TestServer> server;
    std::string verification;
};

TEST_F(ServerControlTest, InitialPortIsReadAndStored)
{
    EXPECT_EQ(45633, call("GetCustomInitialPort")["result"].asInt());
    EXPECT_FALSE(call("GetUseCustomInitialPort")["result"].asBool());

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
    for (const char* port : {"0", "-1", "65536", "null", "\"abc\"", "[1]", "4294967296"})
    {
        const Json::Value reply = call("SetCustomInitialPort", port);
        EXPECT_EQ(-4, reply["errorCode"].asInt()) << port;
        EXPECT_FALSE(reply["errorMessage"].asString().empty()) << port;
    }
    EXPECT_EQ(45633, call("GetCustomInitialPort")["result"].asInt());
    EXPECT_EQ(0, call("SetCustomInitialPort", "65535")["errorCode"].asInt());
    EXPECT_EQ(65535, call("GetCustomInitialPort")["result"].asInt());
    EXPECT_EQ(0, call("SetCustomInitialPort", "1")["errorCode"].asInt());
    EXPECT_EQ(1, call("GetCustomInitialPort")["result"].asInt());
}

TEST_F(ServerControlTest, InvalidatePasswordsMakesANewSalt)
{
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
    EXPECT_GE(result.asInt(), -1);
    EXPECT_LE(result.asInt(), 1);
}

TEST_F(ServerControlTest, ReloadSharingConfigurationAppliesTheSavedFile)
{
    EXPECT_FALSE(call("GetCustomInitialPort")["serverInfo"]["multiUserMode"].asBool());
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
    ASSERT_TRUE(state.items->count("codecMissing"));
    EXPECT_EQ(Json::Value(false), state.items->at("codecMissing").value);

    EXPECT_EQ(-4, call("ClearMissingCodecReport", "\"yes\"")["errorCode"].asInt());
}

TEST(ServerControlHandlerTest, LocalCallersOnlyWithoutAuthentication)
{
    ServerControlService::JsonHandler handler;
    EXPECT_TRUE(handler.isLocalhostOnly());
    EXPECT_FALSE(handler.requiresAuthentication());
}

} // namespace
