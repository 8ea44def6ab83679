#include "Networking/Configuration/NetworkSettingsInitializer.h"
#include "Server/Core/Logging/Category.h"
#include "Server/Core/Logging/CategoryRegistry.h"
#include "Server/Core/Logging/Message.h"
#include "Server/Core/Logging/Sink.h"
#include "Server/Core/Network/HTTPServer.h"
#include "Server/Core/Settings/InfoUtil.h"

#include <Poco/File.h>
#include <Poco/Mutex.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Path.h>
#include <Poco/ThreadPool.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

using namespace Ombrik::Talveen;
using Ombrik::Talveen::Network::NetworkSettingsInitializer;

namespace {

// HOME in a temporary folder for the whole test program, so the data folder lies inside it.
class TemporaryHome : public ::testing::Environment
{
public:
    void SetUp() override
    {
        char pattern[] = "/tmp/tls-home-XXXXXX";
        if (::mkdtemp(pattern))
            root = pattern;
        ::setenv("HOME", root.c_str(), 1);
        ::unsetenv("XDG_DATA_HOME");
        ::unsetenv("XDG_CONFIG_HOME");
        // The settings name the files that the tests write, so only missing files are made anew.
        const std::string data = root + "/.local/share/MyrtaskServer/";
        std::filesystem::create_directories(data);
        std::ofstream(data + "Application.prefs") << "\"CertificatePath\": \"" << data
                                                  << "Data/Certificate/cert.pem\",\n\"PrivateKeyPath\": \"" << data
                                                  << "Data/Certificate/key.pem\"\n";
    }
    void TearDown() override
    {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
    std::string root;
};

TemporaryHome* const home = static_cast<TemporaryHome*>(::testing::AddGlobalTestEnvironment(new TemporaryHome));

class ErrorSink : public Logging::Sink
{
public:
    void log(const Logging::Category* category, const Logging::Message& message) override
    {
        if (std::string(category->name().c_str()) != "network.settingsInitializer" || message.priority() != 1)
            return;
        Poco::FastMutex::ScopedLock lock(mutex);
        errors.push_back(message.text().c_str());
    }
    std::vector<std::string> take()
    {
        Poco::FastMutex::ScopedLock lock(mutex);
        std::vector<std::string> taken;
        taken.swap(errors);
        return taken;
    }
    Poco::FastMutex mutex;
    std::vector<std::string> errors;
};

ErrorSink& sink()
{
    static ErrorSink* sink = [] {
        auto* created = new ErrorSink;
        Logging::CategoryRegistry::instance()->addSink(created);
        return created;
    }();
    return *sink;
}

bool run(const std::string& command)
{
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

std::string certificatePath()
{
    return NetworkSettingsInitializer::certificatePath().c_str();
}

std::string keyPath()
{
    return NetworkSettingsInitializer::privateKeyPath().c_str();
}

// Writes key.pem and cert.pem, the key encrypted with passPhrase (none when empty).
bool makeCertificate(const std::string& passPhrase)
{
    Poco::File(Poco::Path(certificatePath()).parent()).createDirectories();
    const std::string keyOption = passPhrase.empty() ? "-nodes" : "-passout pass:" + passPhrase;
    return run("openssl req -x509 -newkey rsa:2048 -days 2 -subj /CN=localhost " + keyOption + " -keyout '" + keyPath() +
               "' -out '" + certificatePath() + "'");
}

std::string curl(const std::string& arguments)
{
    std::string output;
    FILE* pipe = ::popen(("curl --silent --max-time 10 " + arguments + " 2>&1").c_str(), "r");
    if (!pipe)
        return output;
    std::array<char, 1024> buffer{};
    std::size_t n = 0;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
        output.append(buffer.data(), n);
    ::pclose(pipe);
    return output;
}

class OkHandler : public Poco::Net::HTTPRequestHandler
{
public:
    void handleRequest(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response) override
    {
        response.sendBuffer("tls", 3);
    }
};

class OkFactory : public Network::HTTPRequestHandlerFactory
{
public:
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override
    {
        return new OkHandler;
    }
};

// Serves one request over a SecureServerSocket made without a context (the process default).
std::string fetchOverDefaultContext()
{
    Poco::ThreadPool pool(1, 2, 60);
    Poco::Net::SecureServerSocket socket;
    socket.bind(Poco::Net::SocketAddress("127.0.0.1", 0), true, false);
    socket.listen(8);
    Network::HTTPServer server(new OkFactory, pool, socket, new Poco::Net::HTTPServerParams, {});
    server.start();
    const std::string body = curl("-k https://127.0.0.1:" + std::to_string(socket.address().port()) + "/");
    server.stopAll(true);
    pool.joinAll();
    return body;
}

class NetworkSettingsInitializerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        sink().take();
        std::error_code ignored;
        std::filesystem::remove(certificatePath(), ignored);
        std::filesystem::remove(keyPath(), ignored);
    }
    void TearDown() override { NetworkSettingsInitializer::instance().uninitialize(); }
};

TEST_F(NetworkSettingsInitializerTest, MissingFilesAreMadeOnFirstUse)
{
    auto& initializer = NetworkSettingsInitializer::instance();
    EXPECT_TRUE(initializer.initialize(true));
    EXPECT_TRUE(Core::InfoUtil::instance().isSecureConnectionEnabled());
    EXPECT_TRUE(sink().take().empty());
    EXPECT_TRUE(std::filesystem::exists(certificatePath()));
    EXPECT_TRUE(std::filesystem::exists(keyPath()));
    EXPECT_TRUE(initializer.initialize(true));
    EXPECT_EQ("tls", fetchOverDefaultContext());
}

TEST_F(NetworkSettingsInitializerTest, KeyEncryptedWithTheProjectPassPhraseIsRead)
{
    ASSERT_TRUE(makeCertificate(Core::InfoUtil::instance().projectName().c_str()));
    EXPECT_TRUE(NetworkSettingsInitializer::instance().initialize(true));
    EXPECT_TRUE(Core::InfoUtil::instance().isSecureConnectionEnabled());
    EXPECT_EQ("tls", fetchOverDefaultContext());
}

TEST_F(NetworkSettingsInitializerTest, KeyWithAnotherPassPhraseFails)
{
    ASSERT_TRUE(makeCertificate("SomeOtherPhrase1"));
    EXPECT_FALSE(NetworkSettingsInitializer::instance().initialize(true));
    EXPECT_FALSE(Core::InfoUtil::instance().isSecureConnectionEnabled());
    const auto errors = sink().take();
    ASSERT_EQ(1u, errors.size());
    EXPECT_NE(std::string::npos, errors[0].find(keyPath()));
    EXPECT_NE(std::string::npos, errors[0].find("Empty Key"));
}

TEST_F(NetworkSettingsInitializerTest, CertificateFileFailures)
{
    ASSERT_TRUE(makeCertificate(""));
    {
        // Large enough to count as a certificate file, so it is not made anew.
        std::ofstream(certificatePath(), std::ios::trunc) << std::string(120, '-') << "\nnot a certificate\n";
    }
    EXPECT_FALSE(NetworkSettingsInitializer::instance().initialize(true));
    auto errors = sink().take();
    ASSERT_EQ(1u, errors.size());
    EXPECT_NE(std::string::npos, errors[0].find("Error setting certificate from file " + certificatePath()));

    // A certificate of another key.
    const std::string otherFolder = home->root + "/other";
    ASSERT_TRUE(run("mkdir -p '" + otherFolder + "' && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=x -keyout '" +
                    otherFolder + "/key.pem' -out '" + certificatePath() + "'"));
    EXPECT_FALSE(NetworkSettingsInitializer::instance().initialize(true));
    EXPECT_FALSE(Core::InfoUtil::instance().isSecureConnectionEnabled());
}

TEST_F(NetworkSettingsInitializerTest, ChainCertificatesFollowingTheServerCertificateAreAccepted)
{
    ASSERT_TRUE(makeCertificate(""));
    const std::string otherFolder = home->root + "/ca";
    ASSERT_TRUE(run("mkdir -p '" + otherFolder + "'"));
    for (int i = 0; i < 2; ++i)
    {
        const std::string ca = otherFolder + "/ca" + std::to_string(i) + ".pem";
        ASSERT_TRUE(run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=ca -keyout '" + otherFolder +
                        "/cakey.pem' -out '" + ca + "' && cat '" + ca + "' >> '" + certificatePath() + "'"));
    }
    EXPECT_TRUE(NetworkSettingsInitializer::instance().initialize(true));
    EXPECT_EQ("tls", fetchOverDefaultContext());
}

TEST_F(NetworkSettingsInitializerTest, InsecureInitialisationClearsTheFlag)
{
    Core::InfoUtil::instance().setSecureConnectionEnabled(true);
    EXPECT_TRUE(NetworkSettingsInitializer::instance().initialize(false));
    EXPECT_FALSE(Core::InfoUtil::instance().isSecureConnectionEnabled());
}

} // namespace

#include "Server/Core/Network/LocalServer.h"

#include <random>

namespace {

class NameFactory : public Network::HTTPRequestHandlerFactory
{
public:
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override
    {
        return new OkHandler;
    }
};

TEST_F(NetworkSettingsInitializerTest, LocalServerListensWithTlsOnBothFamilies)
{
    ASSERT_TRUE(makeCertificate(Core::InfoUtil::instance().projectName().c_str()));
    ASSERT_TRUE(NetworkSettingsInitializer::instance().initialize(true));

    std::mt19937 random(std::random_device{}());
    const int port = 20000 + static_cast<int>(random() % 30000);
    Network::LocalServer::setInitialPort(port);
    Network::LocalServer& server = Network::LocalServer::instance();
    server.addRequestHandlerFactory(new NameFactory);
    server.start();
    for (int i = 0; i < 1000 && server.getState() != Network::BaseServer::eServerRunning; ++i)
        Poco::Thread::sleep(10);
    ASSERT_EQ(Network::BaseServer::eServerRunning, server.getState());
    const int bound = server.getPort();
    EXPECT_EQ("tls", curl("-k https://127.0.0.1:" + std::to_string(bound) + "/"));
    bool ipv6 = true;
    try
    {
        Poco::Net::ServerSocket probe;
        probe.bind6(Poco::Net::SocketAddress("::1", 0), false, false, true);
    }
    catch (const Poco::Exception&)
    {
        ipv6 = false;
    }
    if (ipv6)
    {
        EXPECT_EQ("tls", curl("-k https://[::1]:" + std::to_string(bound) + "/"));
    }
    // Plain HTTP gets no answer from a TLS port.
    EXPECT_NE("tls", curl("http://127.0.0.1:" + std::to_string(bound) + "/"));
    server.stop();
    Network::LocalServer::releaseInstance();
}

} // namespace
