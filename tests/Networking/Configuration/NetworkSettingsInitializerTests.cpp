/*
 * Checks NetworkSettingsInitializer through real TLS connections: openssl makes keys and
 * certificates, curl and s_client connect to servers in this process, and client sessions connect
 * to an openssl s_server child. The files lie in a temporary home that is set up before the first
 * test, because the certificate and key paths come from the settings there. Contexts, the secure
 * flag and the registered schemes belong to the process, so each test starts without certificate
 * files and ends with uninitialize. What depends on the very first initialize runs in a child
 * process of its own.
 */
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

#include "tests/support/CommandOutput.h"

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
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/tls-home-XXXXXX";
        if (::mkdtemp(pattern))
            root = pattern;
        ::setenv("HOME", root.c_str(), 1);
        ::unsetenv("XDG_DATA_HOME");
        ::unsetenv("XDG_CONFIG_HOME");
        // The settings name the files that the tests write, so only missing files are made anew.
        const std::string data = root + "/.local/share/MyrtaskServer/";
        // An ofstream does not create folders, so the path must exist before the settings are
        // written. The certificate folder below it is left to makeCertificate or to the
        // initializer.
        std::filesystem::create_directories(data);
        std::ofstream(data + "Application.prefs") << "\"CertificatePath\": \"" << data
                                                  << "Data/Certificate/cert.pem\",\n\"PrivateKeyPath\": \"" << data
                                                  << "Data/Certificate/key.pem\"\n";
    }
    void TearDown() override
    {
        // The overload with an error code reports a failed removal there and does not throw out of
        // the tear-down.
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
    std::string root;
};

// GoogleTest takes ownership of the environment and deletes it, so this pointer is only for
// reading root. SetUp runs after static initialisation and before the first test, hence root is
// still empty while other globals are built.
TemporaryHome* const home = static_cast<TemporaryHome*>(::testing::AddGlobalTestEnvironment(new TemporaryHome));

// Collects the texts of priority 1 messages from the initializer's category, so that a test can
// check how many errors a step logged and what they say.
class ErrorSink : public Logging::Sink
{
public:
    void log(const Logging::Category* category, const Logging::Message& message) override
    {
        // Filters before locking, so messages of other categories do not contend for the mutex.
        if (std::string(category->name().c_str()) != "network.settingsInitializer" || message.priority() != 1)
            return;
        Poco::FastMutex::ScopedLock lock(mutex);
        errors.push_back(message.text().c_str());
    }
    // Hands over the errors since the last call and leaves the list empty. Two calls in a row
    // therefore give the second caller only what was logged in between.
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
    // Made and added to the registry once, on the first call, which the fixture's SetUp makes
    // before a test initializes anything. It is not deleted here, so the registry's pointer stays
    // valid until the process ends.
    static ErrorSink* sink = [] {
        auto* created = new ErrorSink;
        Logging::CategoryRegistry::instance()->addSink(created);
        return created;
    }();
    return *sink;
}

// True only for exit status 0. The command goes through the shell, so callers put quotes around
// paths.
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
    // The folder may not exist yet when a test makes its own files before the first initialize;
    // existing folders are left as they are.
    Poco::File(Poco::Path(certificatePath()).parent()).createDirectories();
    // "SomeOtherPhrase1" becomes "-passout pass:SomeOtherPhrase1". The option is not quoted, so
    // the phrase has to be a single shell word.
    const std::string keyOption = passPhrase.empty() ? "-nodes" : "-passout pass:" + passPhrase;
    return run("openssl req -x509 -newkey rsa:2048 -days 2 -subj /CN=localhost " + keyOption + " -keyout '" + keyPath() +
               "' -out '" + certificatePath() + "'");
}

// Error output is merged in and a failed request does not throw, so a failure shows up as text
// that differs from the expected body.
std::string curl(const std::string& arguments)
{
    return Ombrik::TestSupport::commandOutput("curl --silent --max-time 10 " + arguments + " 2>&1");
}

// The fixed body "tls" is what the tests compare with; 3 is its length without the terminating
// zero.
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
    // Takes the default server context of Poco's SSLManager, so initialize(true) must have
    // succeeded before.
    Poco::Net::SecureServerSocket socket;
    // Port 0 lets the system choose a free port, which is read back from the socket for the URL
    // below.
    socket.bind(Poco::Net::SocketAddress("127.0.0.1", 0), true, false);
    socket.listen(8);
    Network::HTTPServer server(new OkFactory, pool, socket, new Poco::Net::HTTPServerParams, {});
    server.start();
    // The certificates are self-signed, so -k turns off curl's check of the peer.
    const std::string body = curl("-k https://127.0.0.1:" + std::to_string(socket.address().port()) + "/");
    // The server stops first and the pool is joined after it, so no worker still uses the server
    // or the socket when the locals are destroyed.
    server.stopAll(true);
    pool.joinAll();
    return body;
}

class NetworkSettingsInitializerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Drops errors left by an earlier test and makes sure that the sink is registered before
        // the test body logs.
        sink().take();
        std::error_code ignored;
        // A file that does not exist is no error here. Without the removal a test could pass on
        // the certificate of the one before it.
        std::filesystem::remove(certificatePath(), ignored);
        std::filesystem::remove(keyPath(), ignored);
    }
    // Drops the contexts, so the next initialize has to read the files of its own test.
    void TearDown() override { NetworkSettingsInitializer::instance().uninitialize(); }
};

TEST_F(NetworkSettingsInitializerTest, MissingFilesAreMadeOnFirstUse)
{
    auto& initializer = NetworkSettingsInitializer::instance();
    EXPECT_TRUE(initializer.initialize(true));
    EXPECT_TRUE(Core::InfoUtil::instance().isSecureConnectionEnabled());
    // Missing files are an expected case: they are made without logging an error.
    EXPECT_TRUE(sink().take().empty());
    EXPECT_TRUE(std::filesystem::exists(certificatePath()));
    EXPECT_TRUE(std::filesystem::exists(keyPath()));
    // A second call while already initialized also succeeds, and the server context still works
    // after it.
    EXPECT_TRUE(initializer.initialize(true));
    EXPECT_EQ("tls", fetchOverDefaultContext());
}

TEST_F(NetworkSettingsInitializerTest, KeyEncryptedWithTheProjectPassPhraseIsRead)
{
    // The initializer opens an encrypted key with the project name as its pass phrase, so the key
    // is encrypted with the same string.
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
    // Exactly one error means that the failure is not reported again by a later step. ASSERT is
    // used because errors[0] is read next.
    ASSERT_EQ(1u, errors.size());
    EXPECT_NE(std::string::npos, errors[0].find(keyPath()));
    EXPECT_NE(std::string::npos, errors[0].find("Empty Key"));
}

TEST_F(NetworkSettingsInitializerTest, CertificateFileFailures)
{
    // Makes a good pair first, so the key is valid and the overwritten certificate is the only
    // cause of the failure.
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
    // The new key goes to the other folder while its certificate replaces cert.pem. key.pem still
    // holds the earlier key, so both files can be read but do not belong together.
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
    // Appends two more certificates, giving the order server, ca0, ca1; the server's own has to
    // come first in the file. They did not issue the server certificate, so this checks that such
    // a file loads and serves, not that the chain verifies.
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
    // Set to true first, so that the check below sees the flag being cleared and not merely its
    // earlier value.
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
    // Gives 20000 to 49999, for example 20000 + 12345 = 32345, which makes a clash with another
    // run on the same machine unlikely.
    const int port = 20000 + static_cast<int>(random() % 30000);
    // The port has to be set before the server starts.
    Network::LocalServer::setInitialPort(port);
    Network::LocalServer& server = Network::LocalServer::instance();
    server.addRequestHandlerFactory(new NameFactory);
    server.start();
    // start() can return before the server is running, so this polls for up to 1000 times 10 ms,
    // about ten seconds.
    for (int i = 0; i < 1000 && server.getState() != Network::BaseServer::eServerRunning; ++i)
        Poco::Thread::sleep(10);
    ASSERT_EQ(Network::BaseServer::eServerRunning, server.getState());
    const int bound = server.getPort();
    EXPECT_EQ("tls", curl("-k https://127.0.0.1:" + std::to_string(bound) + "/"));
    bool ipv6 = true;
    try
    {
        Poco::Net::ServerSocket probe;
        // Port 0 asks only whether the IPv6 loopback can be bound at all. On a machine without it
        // the bind throws and the IPv6 request is left out.
        probe.bind6(Poco::Net::SocketAddress("::1", 0), false, false, true);
    }
    catch (const Poco::Exception&)
    {
        ipv6 = false;
    }
    if (ipv6)
    {
        // A URL needs brackets around an IPv6 address to keep its colons apart from the one before
        // the port.
        EXPECT_EQ("tls", curl("-k https://[::1]:" + std::to_string(bound) + "/"));
    }
    // Plain HTTP gets no answer from a TLS port.
    EXPECT_NE("tls", curl("http://127.0.0.1:" + std::to_string(bound) + "/"));
    server.stop();
    // Releases the singleton after it has stopped, so the next test gets an instance with its own
    // port and handlers.
    Network::LocalServer::releaseInstance();
}

TEST_F(NetworkSettingsInitializerTest, ServerChoosesForwardSecretAeadSuitesFromTheWholeList)
{
    ASSERT_TRUE(makeCertificate(Core::InfoUtil::instance().projectName().c_str()));
    ASSERT_TRUE(NetworkSettingsInitializer::instance().initialize(true));
    std::mt19937 random(std::random_device{}());
    Network::LocalServer::setInitialPort(20000 + static_cast<int>(random() % 30000));
    Network::LocalServer& server = Network::LocalServer::instance();
    server.addRequestHandlerFactory(new NameFactory);
    server.start();
    for (int i = 0; i < 1000 && server.getState() != Network::BaseServer::eServerRunning; ++i)
        Poco::Thread::sleep(10);
    ASSERT_EQ(Network::BaseServer::eServerRunning, server.getState());

    // The suite openssl's client agrees on over TLS 1.2 when it offers the given ones in order.
    auto negotiated = [&](const std::string& offered) {
        // Security level 0 lets the client offer the old suites too, so the choice is left to the
        // server. The empty standard input makes s_client end after the handshake.
        const std::string output = Ombrik::TestSupport::commandOutput(
            "timeout 10 openssl s_client -connect 127.0.0.1:" + std::to_string(server.getPort()) +
            " -tls1_2 -cipher '" + offered + "@SECLEVEL=0' </dev/null 2>/dev/null");
        // "Cipher is " has 10 characters. In "New, TLSv1.2, Cipher is AES256-SHA" it starts at 14
        // and the line ends at 34, so 34 - 14 - 10 = 10 characters are taken from position 24.
        const auto at = output.find("Cipher is ");
        return at == std::string::npos ? std::string() : output.substr(at + 10, output.find('\n', at) - at - 10);
    };
    // In the first two rows the client puts lesser suites first and the server still picks the one
    // with both ECDHE and AEAD. In the second row AES128-GCM-SHA256 lacks ECDHE and
    // ECDHE-RSA-AES128-SHA lacks AEAD. The last two rows offer a single older suite, which has to
    // stay accepted.
    const struct
    {
        const char* offered;
        const char* chosen;
    } rows[] = {
        {"AES256-SHA:ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-AES128-GCM-SHA256"},
        {"AES128-GCM-SHA256:ECDHE-RSA-AES128-SHA:ECDHE-RSA-CHACHA20-POLY1305", "ECDHE-RSA-CHACHA20-POLY1305"},
        {"AES256-SHA", "AES256-SHA"},
        {"ECDHE-RSA-AES256-SHA", "ECDHE-RSA-AES256-SHA"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(row.chosen, negotiated(row.offered)) << row.offered;
    server.stop();
    Network::LocalServer::releaseInstance();
}

} // namespace

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSessionFactory.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Pipe.h>
#include <Poco/Process.h>
#include <Poco/StreamCopier.h>
#include <Poco/URI.h>

namespace {

// The probe closes on return, so the port is free only at that moment and callers should bind it
// soon.
int freePort()
{
    Poco::Net::ServerSocket probe(Poco::Net::SocketAddress("127.0.0.1", 0));
    return probe.address().port();
}

// "openssl s_server -www" on a port of its own with a self-signed certificate of its own: it
// answers every GET with a page that says the protocol and whether the session was resumed.
class OpensslServer
{
public:
    // Does not throw when openssl fails or never listens: listening stays false, and tests assert
    // on it before they use the server.
    OpensslServer()
    {
        const std::string folder = home->root + "/s_server";
        if (!run("mkdir -p '" + folder + "' && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=stand-in -keyout '" +
                 folder + "/key.pem' -out '" + folder + "/cert.pem'"))
            return;
        port = freePort();
        Poco::Process::Args args{"s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert", folder + "/cert.pem",
                                 "-key", folder + "/key.pem", "-www", "-quiet"};
        // The child's standard input is a pipe whose write end stays open as long as this object,
        // so the child does not see an end of input or read from the test's terminal.
        handle = std::make_unique<Poco::ProcessHandle>(Poco::Process::launch("openssl", args, &input, nullptr, nullptr));
        // Tries to connect up to 300 times with 100 ms between attempts, about thirty seconds. The
        // probe connection closes without a handshake.
        for (int attempt = 0; attempt < 300; ++attempt)
        {
            try
            {
                Poco::Net::StreamSocket probe(Poco::Net::SocketAddress("127.0.0.1", port));
                listening = true;
                return;
            }
            catch (const Poco::Exception&)
            {
                Poco::Thread::sleep(100);
            }
        }
    }
    ~OpensslServer()
    {
        if (!handle)
            return;
        // Waiting after the kill reaps the child and lets its port go. Without a handle nothing
        // was launched and there is nothing to end.
        Poco::Process::kill(*handle);
        handle->wait();
    }
    std::string uri() const { return "https://127.0.0.1:" + std::to_string(port) + "/"; }

    int port = 0;
    bool listening = false;

private:
    Poco::Pipe input;
    std::unique_ptr<Poco::ProcessHandle> handle;
};

// The body of a GET through a session that the default factory made; it stays open for the next.
std::string get(Poco::Net::HTTPClientSession& session)
{
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, "/", Poco::Net::HTTPMessage::HTTP_1_1);
    session.sendRequest(request);
    Poco::Net::HTTPResponse response;
    std::string body;
    // The body has to be read to its end before the reset below, which closes the connection it
    // comes from.
    Poco::StreamCopier::copyToString(session.receiveResponse(response), body);
    // The stand-in closes every connection after its page; the next request connects again.
    session.reset();
    return body;
}

// The factory returns a session that the caller owns. It throws for a scheme nobody registered, so
// "https" needs an initialize before it.
std::unique_ptr<Poco::Net::HTTPClientSession> sessionFor(const std::string& uri)
{
    return std::unique_ptr<Poco::Net::HTTPClientSession>(
        Poco::Net::HTTPSessionFactory::defaultFactory().createClientSession(Poco::URI(uri)));
}

// The client context speaks TLS 1.2 without checking the peer and resumes its session on the
// next connection of the same session object.
void expectClientContextResumes(const OpensslServer& server)
{
    // Both requests use one session object, because the TLS session to resume is kept there; a
    // second object would start a new one. "New" and "Reused" are the server's own words on its
    // page, so the result is seen from the far side.
    auto session = sessionFor(server.uri());
    const std::string first = get(*session);
    EXPECT_NE(std::string::npos, first.find("New, TLSv1.2")) << first;
    const std::string second = get(*session);
    EXPECT_NE(std::string::npos, second.find("Reused, TLSv1.2")) << second;
}

TEST_F(NetworkSettingsInitializerTest, ClientContextConnectsToASelfSignedPeerAndResumes)
{
    OpensslServer server;
    ASSERT_TRUE(server.listening) << "openssl s_server did not start";
    ASSERT_TRUE(NetworkSettingsInitializer::instance().initialize(true));
    expectClientContextResumes(server);

    // Plain HTTP sessions come from the same factory.
    ASSERT_TRUE(Poco::Net::HTTPSessionFactory::defaultFactory().supportsProtocol("http"));
    // Only creates the session. No request is sent, so nothing has to listen on port 1.
    auto plain = sessionFor("http://127.0.0.1:1/");
    EXPECT_EQ("127.0.0.1", plain->getHost());

    // After uninitialize both contexts are built again.
    NetworkSettingsInitializer::instance().uninitialize();
    ASSERT_TRUE(NetworkSettingsInitializer::instance().initialize(true));
    expectClientContextResumes(server);
    // The client check above does not touch the server context, so that one gets its own request.
    EXPECT_EQ("tls", fetchOverDefaultContext());
}

TEST_F(NetworkSettingsInitializerTest, InsecureInitialisationStillServesHttpsClients)
{
    OpensslServer server;
    ASSERT_TRUE(server.listening) << "openssl s_server did not start";
    Core::InfoUtil::instance().setSecureConnectionEnabled(true);
    // Passing false leaves out TLS for the servers, but the client context and the "https" scheme
    // are still set up.
    ASSERT_TRUE(NetworkSettingsInitializer::instance().initialize(false));
    EXPECT_FALSE(Core::InfoUtil::instance().isSecureConnectionEnabled());
    expectClientContextResumes(server);
}

// What one process sees from its first initialize on; in a process of its own, since the
// instantiators are never unregistered.
void failedServerStepThenGoodFiles()
{
    // Leaves at once with status 1, without unwinding or static destructors; the caller's expected
    // status of 0 then fails and the text on stderr says why.
    auto fail = [](const std::string& text) {
        std::fprintf(stderr, "%s\n", text.c_str());
        std::_Exit(1);
    };
    auto& factory = Poco::Net::HTTPSessionFactory::defaultFactory();
    // Guards the premise of the whole function: had an earlier initialize run in this process, the
    // later checks on "https" would prove nothing.
    if (factory.supportsProtocol("https"))
        fail("https was registered before the first initialize");
    if (!makeCertificate("SomeOtherPhrase1"))
        fail("openssl could not make the certificate");
    if (NetworkSettingsInitializer::instance().initialize(true))
        fail("a key under another pass phrase was accepted");
    if (Core::InfoUtil::instance().isSecureConnectionEnabled())
        fail("the secure flag stayed set");
    // Registration of the scheme comes after the server step, so a failure there must leave the
    // factory without it.
    if (factory.supportsProtocol("https"))
        fail("https registered although the server step failed");

    // The servers fall back to plain HTTP.
    Network::LocalServer::setInitialPort(freePort());
    Network::LocalServer& server = Network::LocalServer::instance();
    // The same server class as in the TLS tests, but with the secure flag cleared by the failed
    // step, so it listens without TLS.
    server.addRequestHandlerFactory(new NameFactory);
    server.start();
    for (int i = 0; i < 1000 && server.getState() != Network::BaseServer::eServerRunning; ++i)
        Poco::Thread::sleep(10);
    const std::string port = std::to_string(server.getPort());
    if (curl("http://127.0.0.1:" + port + "/") != "tls")
        fail("plain HTTP got no answer");
    // A TLS server answers the hello at once; a plain one waits for a request header.
    if (run("timeout 5 openssl s_client -connect 127.0.0.1:" + port + " </dev/null"))
        fail("openssl s_client made a TLS connection to a plain server");
    server.stop();
    Network::LocalServer::releaseInstance();

    // Good files: both contexts and "https" are built.
    std::filesystem::remove(certificatePath());
    std::filesystem::remove(keyPath());
    if (!makeCertificate(Core::InfoUtil::instance().projectName().c_str()))
        fail("openssl could not make the certificate");
    if (!NetworkSettingsInitializer::instance().initialize(true))
        fail("good files failed");
    if (!Core::InfoUtil::instance().isSecureConnectionEnabled() || !factory.supportsProtocol("https"))
        fail("no secure flag or no https after good files");
    // The request goes through a new default server context, which the failed attempt above did
    // not leave behind.
    if (fetchOverDefaultContext() != "tls")
        fail("no server context after good files");
    {
        // The block ends the s_server child through its destructor, which the final _Exit would
        // skip.
        OpensslServer standIn;
        auto session = sessionFor(standIn.uri());
        if (get(*session).find("New, TLSv1.2") == std::string::npos)
            fail("no client context after good files");
    }

    // Repeated initialisations register each scheme once: one unregistration removes it.
    NetworkSettingsInitializer::instance().initialize(true);
    NetworkSettingsInitializer::instance().uninitialize();
    NetworkSettingsInitializer::instance().initialize(true);
    // Poco's factory counts registrations per scheme. After two, the first unregistration would
    // only lower the count to 1 and the scheme would still be supported.
    for (const char* scheme : {"http", "https"})
    {
        factory.unregisterProtocol(scheme);
        if (factory.supportsProtocol(scheme))
            fail(std::string(scheme) + " was registered more than once");
    }
    NetworkSettingsInitializer::instance().uninitialize();
    std::_Exit(0);
}

TEST_F(NetworkSettingsInitializerTest, FailedServerStepLeavesPlainHttpAndALaterStepBuildsBoth)
{
    // This style runs the test binary anew for the child, so it starts without the contexts,
    // schemes and threads of earlier tests. A plain fork would inherit a registered "https" and
    // fail the first check.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Status 0 is reached only at the end of the function, after its checks have passed. The empty
    // pattern accepts any output on stderr.
    EXPECT_EXIT(failedServerStepThenGoodFiles(), ::testing::ExitedWithCode(0), "");
}

} // namespace
