#include "HttpTestClient.h"

#include "tests/Server/Core/Korvellink/KorvellinkTestClient.h"

#include "Server/Core/Settings/InfoUtil.h"
#include "Server/Foundation/PasswordHash.h"
#include "tests/support/AvahiDaemon.h"
#include "tests/support/ReferenceResourceHash.h"
#include "tests/support/CommandOutput.h"
#include "tests/support/CrashServiceStandIn.h"
#include "tests/support/Encodings.h"
#include "tests/support/ItemRequests.h"
#include "tests/support/WaitFor.h"
#include "tests/support/WindowShots/VirtualDisplay.h"
#include "Platform/DnsSdDaemon/DnsSdDaemon.h"
#include "tests/Networking/TrackerService/TrackerStandIn.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <Poco/Base64Decoder.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/Context.h>
#include <Poco/FileStream.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/StreamCopier.h>
#include <Poco/String.h>
#include <Poco/TemporaryFile.h>
#include <Poco/Thread.h>
#include <Poco/Timestamp.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <chrono>
#include <thread>
#include <vector>
#include <sstream>
#include <string>

using namespace Ombrik::Talveen::Network::Testing;

namespace {

std::string readFile(const std::string& path)
{
    std::ifstream stream(path);
    std::stringstream text;
    text << stream.rdbuf();
    return text.str();
}

// Whether each part is found in text after the one before it.
::testing::AssertionResult inOrder(const std::string& text, const std::vector<std::string>& parts)
{
    std::size_t at = 0;
    for (const std::string& part : parts)
    {
        const std::size_t found = text.find(part, at);
        if (found == std::string::npos)
            return ::testing::AssertionFailure() << "\"" << part << "\" is missing after offset " << at << ":\n" << text;
        at = found + part.size();
    }
    return ::testing::AssertionSuccess();
}

// What the program reports at its very end when a thread beside its main one, or a child
// process, outlived the shut-down.
constexpr const char* kLeftAtExit = "left at exit";

// The TCP ports that process pid listens on: the sockets among its open files, looked up in the
// kernel's socket tables. Tests run in parallel, so a port next to the expected one may belong
// to another test's server.
std::set<int> listeningPortsOf(pid_t pid)
{
    std::set<std::string> inodes;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error))
    {
        const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        if (target.rfind("socket:[", 0) == 0)
            inodes.insert(target.substr(8, target.size() - 9));
    }
    std::set<int> ports;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"})
    {
        std::ifstream lines(table);
        std::string line;
        std::getline(lines, line);
        while (std::getline(lines, line))
        {
            // "sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ..."
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            const std::size_t colon = local.rfind(':');
            if (state == "0A" && colon != std::string::npos && inodes.count(inode))
                ports.insert(std::stoi(local.substr(colon + 1), nullptr, 16));
        }
    }
    return ports;
}

// MyrtaskServerUI in a process of its own, with its own HOME (so its own data folder), runtime
// folder and local port; its output goes to a file in that HOME. prepare runs before it starts.
class ServerProcess
{
public:
    explicit ServerProcess(const std::function<void(ServerProcess&)>& prepare = {})
    {
        char pattern[] = "/tmp/myrtask-process-XXXXXX";
        if (::mkdtemp(pattern))
            home = pattern;
        Poco::TemporaryFile::registerForDeletion(home);
        {
            Poco::Net::ServerSocket probe(0);
            localPort = probe.address().port();
        }
        {
            Poco::Net::ServerSocket probe(0);
            publicPort = probe.address().port();
        }
        runtime = home + "/runtime";
        ::mkdir(runtime.c_str(), 0700);
        Poco::File(dataFolder()).createDirectories();
        if (prepare)
            prepare(*this);
        // The public server's first port is a setting; remote access stays off, so that nothing
        // leaves this machine.
        Poco::File(home + "/.local/share/MyrtaskServer").createDirectories();
        Poco::FileOutputStream(home + "/.local/share/MyrtaskServer/Application.prefs")
            << "\"UseCustomInitialPort\": true, \"InitialPort\": " << publicPort
            << ", \"ExternalAccess\": " << (externalAccess ? "true" : "false")
            << ", \"PortMapping\": false, \"TrackerConfigurationHost\": \"" << trackerConfigurationHost << "\""
            << settings;
        output = home + "/output.txt";
        pid = ::fork();
        if (pid == 0)
        {
            const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            rlimit noCore{0, 0};
            ::setrlimit(RLIMIT_CORE, &noCore);
            ::setenv("HOME", home.c_str(), 1);
            ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
            ::unsetenv("XDG_DATA_HOME");
            ::unsetenv("XDG_CACHE_HOME");
            ::unsetenv("XDG_CONFIG_HOME");
            // Headless unless the test gives it the display of its own.
            if (!display)
            {
                ::unsetenv("DISPLAY");
                ::unsetenv("WAYLAND_DISPLAY");
            }
            ::setenv("MYRTASK_LOCAL_PORT", std::to_string(localPort).c_str(), 1);
            std::vector<char*> argv{const_cast<char*>(MYRTASK_SERVER_UI)};
            for (std::string& argument : arguments)
                argv.push_back(argument.data());
            argv.push_back(nullptr);
            ::execv(MYRTASK_SERVER_UI, argv.data());
            ::_exit(127);
        }
    }

    ~ServerProcess()
    {
        if (pid > 0 && !exited)
        {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    // What each of the server's threads waits in, as gdb sees it: for a test whose answer did
    // not come within its bound.
    std::string threadBacktraces() const
    {
        if (pid <= 0 || exited)
            return "no server process to look into";
        return "The server's threads:\n" +
               Ombrik::TestSupport::commandOutput("timeout 120 gdb -p " + std::to_string(pid) +
                                                  " -batch -ex 'thread apply all bt' 2>&1");
    }

    // The port of this process's server that answers "/" (it may have moved past a taken one), 0
    // when none answers within the bound.
    int waitUntilAnswering(int firstPort)
    {
        for (const Poco::Timestamp start; start.elapsed() < Ombrik::TestSupport::kEventWaitMilliseconds * 1000;)
        {
            const std::set<int> own = listeningPortsOf(pid);
            for (int port = firstPort; port < firstPort + 20; ++port)
            {
                if (!own.count(port))
                    continue;
                const std::string reply = runCurl("--insecure --include --max-time 2 https://127.0.0.1:" + std::to_string(port) + "/");
                if (statusOf(reply) == 200)
                {
                    rootReply = reply;
                    return port;
                }
            }
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid)
            {
                exited = true;
                return 0;
            }
            Poco::Thread::sleep(100);
        }
        return 0;
    }

    // The exit status after the signal; -1 when the process did not end within the bound or
    // ended by a signal.
    int stopWith(int signal)
    {
        const int status = statusAfter(signal);
        return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Whether the program runs its own main and holds SIGINT and SIGTERM back for its server
    // thread; before that a signal would end it at once, whatever the program does with it.
    bool waitUntilSignalsHeld()
    {
        const unsigned long long wanted = (1ULL << (SIGINT - 1)) | (1ULL << (SIGTERM - 1));
        const std::string proc = "/proc/" + std::to_string(pid);
        const std::string program = std::filesystem::canonical(MYRTASK_SERVER_UI).string();
        return Ombrik::TestSupport::waitFor([&] {
            char exe[4096];
            const ssize_t length = ::readlink((proc + "/exe").c_str(), exe, sizeof exe);
            if (length <= 0 || std::string(exe, static_cast<std::size_t>(length)) != program)
                return false;
            std::ifstream status(proc + "/status");
            for (std::string line; std::getline(status, line);)
                if (line.rfind("SigBlk:", 0) == 0)
                    return (std::stoull(line.substr(7), nullptr, 16) & wanted) == wanted;
            return false;
        });
    }

    // The wait status once the process has ended after the signal; -1 when it did not within
    // the bound.
    int statusAfter(int signal)
    {
        ::kill(pid, signal);
        int status = 0;
        if (!Ombrik::TestSupport::waitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }))
            return -1;
        exited = true;
        return status;
    }

    std::string dataFolder() const { return home + "/.local/share/MyrtaskServer/"; }

    std::string home;
    std::string runtime;
    // More settings, each preceded by a comma.
    std::string settings;
    // Remote access reaches only what the test names here.
    bool externalAccess = false;
    // Whether the program gets this process's DISPLAY, and its arguments.
    bool display = false;
    std::vector<std::string> arguments;
    std::string trackerConfigurationHost = "127.0.0.1:1";
    std::string output;
    std::string rootReply;
    int localPort = 0;
    int publicPort = 0;
    pid_t pid = -1;
    bool exited = false;
};

Json::Value jsonCall(int port, const std::string& verification, const std::string& method)
{
    Poco::TemporaryFile file;
    {
        Poco::FileOutputStream stream(file.path());
        stream << R"({"method": ")" << method << R"(", "clientInfo": {"verification": ")" << verification << "\"}}";
    }
    const std::string body = runCurl("--insecure --data-binary @'" + file.path() + "' https://127.0.0.1:" +
                                     std::to_string(port) + "/json-1.0");
    Json::Value reply;
    Json::Reader reader;
    reader.parse(body, reply, false);
    return reply;
}

class MyrtaskServerUIProcessTest : public ::testing::TestWithParam<int>
{
};

// The client-verification value of process: it derives from the certificate the process made in
// its data folder, which this process reads through the same HOME (dropping what it read of
// another case's process).
std::string verificationTokenOf(const ServerProcess& process)
{
    ::setenv("HOME", process.home.c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    Ombrik::Talveen::Core::InfoUtil::instance().dropPreferencesForTesting();
    return Ombrik::Talveen::Core::InfoUtil::instance().verificationToken().str();
}

TEST_P(MyrtaskServerUIProcessTest, ServesAndEndsInOrderOnSignal)
{
    ServerProcess process;
    ASSERT_FALSE(process.home.empty());
    const int publicPort = process.waitUntilAnswering(process.publicPort);
    ASSERT_GT(publicPort, 0) << readFile(process.output);
    const std::string publicRoot = process.rootReply;
    const int port = process.waitUntilAnswering(process.localPort);
    ASSERT_GT(port, 0) << readFile(process.output);
    auto bodyOf = [](const std::string& reply) { return reply.substr(reply.find("\r\n\r\n") + 4); };
    EXPECT_EQ(bodyOf(publicRoot), bodyOf(process.rootReply)) << "both servers name the same server";

    EXPECT_TRUE(std::regex_search(process.rootReply, std::regex("\r\n\r\n[^\n]+ [^\n]+\nServerId=[0-9a-f]{40}$")))
        << process.rootReply;
    const std::string verification = verificationTokenOf(process);
    EXPECT_EQ(-5, jsonCall(port, "wrong", "GetCustomInitialPort")["errorCode"].asInt());
    const Json::Value reply = jsonCall(port, verification, "GetCustomInitialPort");
    EXPECT_EQ(0, reply["errorCode"].asInt()) << reply.toStyledString();
    EXPECT_EQ(process.publicPort, reply["result"].asInt());
    const Json::Value state = jsonCall(port, verification, "GetServerState");
    EXPECT_EQ("eServerRunning", state["result"].asString()) << state.toStyledString();
    EXPECT_EQ("eServerRunning", jsonCall(publicPort, verification, "GetServerState")["result"].asString())
        << "the public server shares the JSON endpoint";

    EXPECT_EQ(0, process.stopWith(GetParam())) << readFile(process.output);
    EXPECT_TRUE(Poco::File(process.home + "/.local/share/MyrtaskServer/Logs").exists());
    // The entry's firewall step, logged before the log outputs existed, reaches the console:
    // neither configurator exists here.
    const std::string console = readFile(process.output);
    std::size_t firewallLines = 0;
    for (std::size_t at = 0; (at = console.find("Can't initialize firewall configurator object!", at)) != std::string::npos; ++at)
        ++firewallLines;
    EXPECT_EQ(2u, firewallLines) << console;
    EXPECT_EQ(std::string::npos, console.find(kLeftAtExit)) << console;
}

TEST_P(MyrtaskServerUIProcessTest, SignalDuringStartUpStillEndsInOrder)
{
    ServerProcess process;
    ASSERT_FALSE(process.home.empty());
    ASSERT_TRUE(process.waitUntilSignalsHeld()) << readFile(process.output);
    EXPECT_EQ(0, process.stopWith(GetParam())) << readFile(process.output);
}

INSTANTIATE_TEST_SUITE_P(Signals, MyrtaskServerUIProcessTest, ::testing::Values(SIGTERM, SIGINT));

} // namespace

// avahi-daemon of the test's own, reached through the bus that DBUS_SYSTEM_BUS_ADDRESS names
// for the program too.
TEST(MyrtaskServerUIProcessDnsSdTest, ThePublicServerIsAnnouncedWhileItRuns)
{
    Ombrik::TestSupport::AvahiDaemon daemon;
    if (!daemon.isRunning())
        GTEST_SKIP() << "No avahi-daemon of the test's own: " << daemon.whyNot();
    ServerProcess process;
    const int publicPort = process.waitUntilAnswering(process.publicPort);
    ASSERT_GT(publicPort, 0) << readFile(process.output);
    const std::string port = ";" + std::to_string(publicPort) + ";";
    std::string seen;
    ASSERT_TRUE(Ombrik::TestSupport::waitFor([&] {
        seen = daemon.browse("_brenholtmgr._tcp");
        return seen.find(port) != std::string::npos;
    }, 60000)) << seen << readFile(process.output);
    EXPECT_EQ(1, std::count(seen.begin(), seen.end(), '\n')) << seen;

    // "=;interface;protocol;instance;type;domain;host;address;port;TXT"
    std::vector<std::string> fields;
    std::stringstream line(seen.substr(0, seen.find('\n')));
    for (std::string field; std::getline(line, field, ';');)
        fields.push_back(field);
    ASSERT_GE(fields.size(), 10u) << seen;
    // The instance is the public server id, whose SHA-1 the verification answer carries.
    const std::string instance = fields[3];
    unsigned char digest[SHA_DIGEST_LENGTH];
    ::SHA1(reinterpret_cast<const unsigned char*>(instance.data()), instance.size(), digest);
    EXPECT_NE(std::string::npos, process.rootReply.find("ServerId=" + Poco::toLower(Ombrik::TestSupport::hexOf(digest, sizeof digest))))
        << instance << "\n" << process.rootReply;
    const std::string hash = Ombrik::TestSupport::commandOutput(
        "openssl x509 -in '" + process.dataFolder() + "Data/Certificate/cert.pem' -outform DER | { cat; printf '\\t'; } "
        "| sha1sum | cut -c1-40");
    ASSERT_EQ(41u, hash.size()) << hash;
    EXPECT_NE(std::string::npos, fields[9].find("\"CHash=" + hash.substr(0, 40) + "\"")) << seen;
    EXPECT_NE(std::string::npos, fields[9].find("\"OS=W\"")) << seen;
    EXPECT_NE(std::string::npos, fields[9].find("\"Name=")) << seen;

    EXPECT_EQ(0, process.stopWith(SIGTERM)) << readFile(process.output);
    EXPECT_TRUE(Ombrik::TestSupport::waitFor([&] { return daemon.browse("_brenholtmgr._tcp").empty(); }, 60000));
}

TEST(MyrtaskServerUIStartUp, FreshDataFolderGetsTheFingerprintAndTheRegistry)
{
    ServerProcess process;
    ASSERT_FALSE(process.home.empty());
    ASSERT_GT(process.waitUntilAnswering(process.localPort), 0) << readFile(process.output);
    const std::string cache = process.home + "/.local/share/MyrtaskServer/Cache/";
    const std::string expected = Ombrik::TestSupport::referenceResourceHash(MYRTASK_SERVER_UI);
    ASSERT_EQ(expected.size(), 40u);
    EXPECT_EQ(readFile(cache + "cacheVersion"), expected);
    EXPECT_TRUE(Poco::File(cache + "GStreamerCache32.bin").exists());
    EXPECT_EQ(0, process.stopWith(SIGTERM)) << readFile(process.output);
}

namespace {

TEST(MyrtaskServerUIProcessCrashTest, RunningServerSentSIGSEGVReportsOnceAndEndsBySignal)
{
    std::unique_ptr<Ombrik::TestSupport::CrashServiceStandIn> service;
    ServerProcess process([&](ServerProcess& starting) {
        ::mkdir((starting.runtime + "/MyrtaskServer").c_str(), 0700);
        service = std::make_unique<Ombrik::TestSupport::CrashServiceStandIn>(starting.runtime + "/MyrtaskServer/CrashService");
    });
    ASSERT_TRUE(service->listening());
    ASSERT_GT(process.waitUntilAnswering(process.localPort), 0) << readFile(process.output);
    const int status = process.statusAfter(SIGSEGV);
    ASSERT_TRUE(WIFSIGNALED(status)) << status << readFile(process.output);
    EXPECT_EQ(SIGSEGV, WTERMSIG(status));
    service->waitForReports(1, 60000);
    const auto reports = service->waitForReports(2, 300);
    ASSERT_EQ(1u, reports.size());
    using Ombrik::TestSupport::CrashServiceStandIn;
    EXPECT_EQ("MyrtaskServer_Win32", CrashServiceStandIn::entry(reports[0], "prod"));
    EXPECT_FALSE(CrashServiceStandIn::entry(reports[0], "ver").empty());
    EXPECT_EQ("no", CrashServiceStandIn::entry(reports[0], "forced"));
    EXPECT_EQ(std::to_string(SIGSEGV), CrashServiceStandIn::entry(reports[0], "signal"));
    EXPECT_EQ(std::to_string(process.pid), CrashServiceStandIn::entry(reports[0], "pid"));
}

TEST(MyrtaskServerUIProcessInstanceTest, ASecondInstanceOfTheUserEndsAtOnce)
{
    ServerProcess first;
    ASSERT_GT(first.waitUntilAnswering(first.localPort), 0) << readFile(first.output);
    ServerProcess second([&](ServerProcess& starting) { starting.runtime = first.runtime; });
    const int status = second.statusAfter(0);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(0, WEXITSTATUS(status));
    EXPECT_NE(std::string::npos, readFile(second.output).find("Another instance on Myrtask Server UI seems to be running."));
    EXPECT_EQ(0, first.stopWith(SIGTERM)) << readFile(first.output);
}

TEST(MyrtaskServerUIProcessTlsTest, PublicPortSendsTheWholeCertificateChain)
{
    ServerProcess process([](ServerProcess& starting) {
        // The server's certificate and key (under the key pass phrase of the settings), then two
        // CA certificates in the same file.
        const std::string folder = starting.dataFolder() + "Data/Certificate/";
        Poco::File(folder).createDirectories();
        ::setenv("MYRTASK_TEST_PASS_PHRASE", "pass phrase of the test", 1);
        std::string command = "cd '" + folder +
                              "' && openssl req -x509 -newkey rsa:2048 -days 2 -subj /CN=localhost -passout "
                              "env:MYRTASK_TEST_PASS_PHRASE -keyout key.pem -out cert.pem";
        for (int ca = 0; ca < 2; ++ca)
            command += " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=ca" + std::to_string(ca) +
                       " -keyout ca.key -out ca.pem && cat ca.pem >> cert.pem";
        ASSERT_EQ(0, std::system(("(" + command + ") >/dev/null 2>&1").c_str()));
        starting.settings = ", \"PrivateKeyPassphrase\": \"pass phrase of the test\", \"CertificatePath\": \"" + folder +
                            "cert.pem\", \"PrivateKeyPath\": \"" + folder + "key.pem\"";
    });
    const int port = process.waitUntilAnswering(process.publicPort);
    ASSERT_GT(port, 0) << readFile(process.output);
    const std::string chain = Ombrik::TestSupport::commandOutput("openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " -showcerts </dev/null 2>/dev/null");
    std::size_t count = 0;
    for (std::size_t at = chain.find("-----BEGIN CERTIFICATE-----"); at != std::string::npos;
         at = chain.find("-----BEGIN CERTIFICATE-----", at + 1))
        ++count;
    EXPECT_EQ(3u, count) << chain;
    EXPECT_EQ(0, process.stopWith(SIGTERM)) << readFile(process.output);
}

} // namespace

namespace {

// A server certificate for the tracker stand-in's HTTPS side, made for this test.
Poco::Net::Context::Ptr trackerContext(const std::string& folder)
{
    const std::string command = "cd '" + folder +
                                "' && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=tracker "
                                "-keyout tracker.key -out tracker.pem >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0)
        return nullptr;
    return new Poco::Net::Context(Poco::Net::Context::TLS_SERVER_USE, folder + "/tracker.key", folder + "/tracker.pem",
                                  "", Poco::Net::Context::VERIFY_NONE);
}

std::vector<Ombrik::TestSupport::TrackerStandIn::Request> methodCalls(Ombrik::TestSupport::TrackerStandIn& tracker)
{
    std::vector<Ombrik::TestSupport::TrackerStandIn::Request> calls;
    for (const auto& request : tracker.requests())
        if (request.path == "/method")
            calls.push_back(request);
    return calls;
}

Json::Value parsed(const std::string& text)
{
    Json::Value value;
    Json::Reader().parse(text, value, false);
    return value;
}

TEST(MyrtaskServerUIProcessTrackerTest, StartRegistersASecondStartUpdatesAndSIGTERMUnregisters)
{
    Poco::TemporaryFile folder;
    folder.createDirectories();
    const Poco::Net::Context::Ptr context = trackerContext(folder.path());
    ASSERT_TRUE(context) << "openssl could not make the tracker's certificate";
    Ombrik::TestSupport::TrackerStandIn tracker(context);
    Ombrik::TestSupport::TrackerConfigurationStandIn configuration;
    configuration.set({tracker.host()});
    // The reachability service shares the tracker's plain port: its "/resolve" gets JSON and fails.
    auto remote = [&](const std::string& more) {
        return [&, more](ServerProcess& starting) {
            starting.externalAccess = true;
            starting.trackerConfigurationHost = configuration.host();
            starting.settings = ", \"ReachabilityServiceHost\": \"" + tracker.host() + "\"" + more;
        };
    };

    std::string pin;
    {
        ServerProcess process(remote(""));
        const int port = process.waitUntilAnswering(process.publicPort);
        ASSERT_GT(port, 0) << readFile(process.output);
        ASSERT_TRUE(Ombrik::TestSupport::waitFor([&] {
            return readFile(process.dataFolder() + "Application.prefs").find("\"ServerPin\"") != std::string::npos;
        })) << readFile(process.output);
        const auto calls = methodCalls(tracker);
        ASSERT_EQ(2u, calls.size());
        EXPECT_EQ("generateServerPin", calls[0].method);
        EXPECT_EQ("resubmitServerState", calls[1].method);
        EXPECT_TRUE(calls[0].secure && calls[1].secure);
        const Json::Value state = parsed(calls[1].body)["state"];
        pin = state["serverPin"].asString();
        EXPECT_EQ("4711", pin);
        bool publicPortListed = false;
        for (const Json::Value& address : state["addresses"])
            publicPortListed = publicPortListed || address["port"].asInt() == port;
        EXPECT_TRUE(publicPortListed) << calls[1].body;
        EXPECT_EQ(0, process.stopWith(SIGTERM)) << readFile(process.output);
    }
    ASSERT_EQ(3u, methodCalls(tracker).size());
    EXPECT_EQ("updateServerState", methodCalls(tracker)[2].method);

    {
        ServerProcess process(remote(", \"ServerPin\": \"" + pin + "\""));
        ASSERT_GT(process.waitUntilAnswering(process.publicPort), 0) << readFile(process.output);
        ASSERT_TRUE(Ombrik::TestSupport::waitFor([&] { return methodCalls(tracker).size() >= 4; }));
        EXPECT_EQ(0, process.stopWith(SIGTERM)) << readFile(process.output);

        const auto calls = methodCalls(tracker);
        ASSERT_EQ(5u, calls.size()) << "a fast update at the start, the unregistration at the end";
        // The tracker state decrypts under this process's remote id, read through its HOME.
        ::setenv("HOME", process.home.c_str(), 1);
        ::unsetenv("XDG_DATA_HOME");
        const std::string remoteId = Ombrik::Talveen::Core::InfoUtil::instance().remoteServerId().str();
        std::string key;
        for (unsigned char c : remoteId.substr(0, 16))
        {
            char hex[3];
            std::snprintf(hex, sizeof hex, "%02x", c);
            key += hex;
        }
        auto decrypted = [&](const Ombrik::TestSupport::TrackerStandIn::Request& call) {
            return parsed(Ombrik::TestSupport::commandOutput(
                "printf '%s' '" + parsed(call.body)["encryptedState"].asString() +
                "' | openssl enc -d -aes-128-cbc -base64 -A -K " + key + " -iv " +
                Ombrik::Talveen::Core::InfoUtil::instance().trackerStateIV().str()));
        };
        for (std::size_t i : {3u, 4u})
        {
            EXPECT_EQ("updateServerState", calls[i].method);
            EXPECT_FALSE(calls[i].secure);
            EXPECT_EQ(pin, decrypted(calls[i])["serverPin"].asString()) << calls[i].body;
        }
        EXPECT_FALSE(decrypted(calls[3])["addresses"].empty());
        EXPECT_TRUE(decrypted(calls[4])["addresses"].empty());
    }
}

} // namespace

namespace {

// The Vorkast programs that a process started.
std::vector<pid_t> vorkastChildren(pid_t parent)
{
    std::vector<pid_t> children;
    const std::string program = std::filesystem::canonical(VORKAST).string();
    for (const auto& entry : std::filesystem::directory_iterator("/proc"))
    {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line) || line.rfind(')') == std::string::npos)
            continue;
        std::istringstream fields(line.substr(line.rfind(')') + 2));
        std::string state;
        pid_t ppid = 0;
        fields >> state >> ppid;
        std::error_code error;
        if (ppid == parent && state != "Z" && std::filesystem::read_symlink(entry.path() / "exe", error).string() == program)
            children.push_back(std::stoi(name));
    }
    return children;
}

// Whether the process takes the signal itself: blocked for a signal thread (SigBlk of its main
// thread) or caught by a handler (SigCgt).
bool catchesSignal(pid_t pid, int signal)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
    {
        if (line.rfind("SigBlk:", 0) == 0 || line.rfind("SigCgt:", 0) == 0)
        {
            if ((std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1u)
                return true;
        }
    }
    return false;
}

std::size_t occurrences(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

bool sharedMemoryLeftBy(pid_t pid)
{
    const std::string prefix = "ombrik-shm-" + std::to_string(pid) + "-";
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm"))
    {
        if (entry.path().filename().string().rfind(prefix, 0) == 0)
            return true;
    }
    return false;
}

} // namespace

// Registration starts Vorkast with its log and registry folder; kill -9 is answered with a new
// program, and SIGTERM of the server leaves neither a program nor shared memory behind.
TEST(MyrtaskServerUIVorkastTest, TheEncoderIsStartedRestartedAfterACrashAndGoneAfterTheServer)
{
    ServerProcess process;
    ASSERT_GT(process.waitUntilAnswering(process.localPort), 0) << readFile(process.output);
    pid_t first = -1;
    ASSERT_TRUE(Ombrik::TestSupport::waitFor([&] {
        const auto children = vorkastChildren(process.pid);
        first = children.size() == 1 ? children[0] : -1;
        return first > 0;
    }));
    const std::string logFile = process.dataFolder() + "Logs/encoding-client.log";
    const std::string started = "Starting " + std::filesystem::canonical(VORKAST).string() + " (" +
        process.dataFolder() + "Logs/vorkast.log, " + process.dataFolder() + "Cache/Vorkast)";
    EXPECT_EQ(occurrences(readFile(logFile), started), 1u) << readFile(logFile);

    ::kill(first, SIGKILL);
    pid_t second = -1;
    ASSERT_TRUE(Ombrik::TestSupport::waitFor([&] {
        const auto children = vorkastChildren(process.pid);
        second = children.size() == 1 ? children[0] : -1;
        return second > 0 && second != first;
    }));
    EXPECT_EQ(occurrences(readFile(logFile), started), 2u);
    EXPECT_EQ(occurrences(readFile(logFile), "return code: 265"), 1u);

    const pid_t server = process.pid;
    EXPECT_EQ(process.stopWith(SIGTERM), 0) << readFile(process.output);
    EXPECT_NE(::kill(second, 0), 0);
    for (pid_t pid : {server, first, second})
        EXPECT_FALSE(sharedMemoryLeftBy(pid)) << pid;
}

// Vorkast ends with 42 on SIGTERM, as at log-off: no new program follows.
TEST(MyrtaskServerUIVorkastTest, AnEncoderThatEndsForLogOffIsNotStartedAgain)
{
    ServerProcess process;
    ASSERT_GT(process.waitUntilAnswering(process.localPort), 0) << readFile(process.output);
    pid_t first = -1;
    ASSERT_TRUE(Ombrik::TestSupport::waitFor([&] {
        const auto children = vorkastChildren(process.pid);
        first = children.size() == 1 ? children[0] : -1;
        return first > 0;
    }));
    const std::string logFile = process.dataFolder() + "Logs/encoding-client.log";
    // A SIGTERM before Vorkast has set up its handlers ends it by the signal, not with 42.
    ASSERT_TRUE(Ombrik::TestSupport::waitFor([&] { return catchesSignal(first, SIGTERM); }));
    ::kill(first, SIGTERM);
    ASSERT_TRUE(Ombrik::TestSupport::waitFor([&] { return readFile(logFile).find("return code: 42") != std::string::npos; }))
        << readFile(logFile);
    // Well past the restart delay, no program has come.
    Poco::Thread::sleep(500);
    EXPECT_TRUE(vorkastChildren(process.pid).empty());
    EXPECT_EQ(occurrences(readFile(logFile), "Starting " + std::filesystem::canonical(VORKAST).string()), 1u);
    EXPECT_EQ(process.stopWith(SIGTERM), 0) << readFile(process.output);
}

namespace {

const std::string kAuthenticationUrn = "urn:korvel-link:com.ombrik.v2.authentication";
const std::string kItemLoaderUrn = "urn:korvel-link:com.ombrik.v2.item-loader";

using Ombrik::TestSupport::base64Of;
using Ombrik::TestSupport::hexOf;

// The stored form of a password: the upper-case SHA-256 of it. The login answer derives from
// that form, never from the password itself.
std::string storedPasswordForm(const std::string& password)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(password.data()), password.size(), digest);
    return hexOf(digest, sizeof digest);
}

// An INIT_PLAYBACK of a listed item: its first video and first audio stream at one video profile
// and the "128" audio profile.
Json::Value initPlaybackOf(const Json::Value& item, const std::string& videoProfile)
{
    Json::Value init(Json::objectValue);
    init["type"] = "INIT_PLAYBACK";
    init["request"]["itemId"] = item["itemId"];
    for (const Json::Value& stream : item["mediaInfo"]["streams"])
    {
        const char* key = stream["type"].asInt() == 1 ? "videoStreamName" : stream["type"].asInt() == 2 ? "audioStreamName" : nullptr;
        if (key && !init["request"].isMember(key))
            init["request"][key] = stream["name"];
    }
    init["request"]["videoProfiles"].append(videoProfile);
    init["request"]["mainAudioProfiles"].append("128");
    return init;
}

// Sharing settings with one share of folder and a single-user password in its stored form.
void writeSingleUserShare(const std::string& prefsFile, const std::string& id, const std::string& displayName,
                          const std::string& folder, const std::string& storedHash)
{
    Poco::FileOutputStream(prefsFile)
        << R"("sharedFolders": [{"id": ")" << id << R"(", "displayName": ")" << displayName << R"(", "bookmarkData": )"
        << R"({"__type__": "buffer", "mimeType": "", "value": ")" << base64Of(folder + "/;" + folder + "/")
        << R"("}}], "multiUserMode": false, "singleUserPassword": ")" << storedHash << "\"";
}

// A share "Films" of the server's ~/Videos holding film.mp4: 30 s of H.264 and AAC at size;
// false when ffmpeg fails.
bool writeFilmShare(ServerProcess& starting, const std::string& size, const std::string& id,
                    const std::string& storedHash)
{
    const std::string videos = starting.home + "/Videos";
    Poco::File(videos).createDirectories();
    const std::string command = "ffmpeg -v error -y -f lavfi -i testsrc2=duration=30:size=" + size +
                                ":rate=25 -f lavfi -i sine=duration=30 -c:v libx264 -preset ultrafast -pix_fmt yuv420p "
                                "-c:a aac -shortest '" + videos + "/film.mp4' > /dev/null 2>&1";
    if (std::system(command.c_str()) != 0)
        return false;
    writeSingleUserShare(starting.dataFolder() + "Sharing.prefs", id, "Films", videos, storedHash);
    return true;
}

// The password key of a LOGIN, and of the JSON endpoint's clientInfo: PBKDF2 of the stored form
// with the server's salt; empty when it cannot be derived.
std::string passwordKey(const std::string& storedHash, const std::string& salt)
{
    unsigned char key[32];
    if (PKCS5_PBKDF2_HMAC(storedHash.data(), static_cast<int>(storedHash.size()),
                          reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), 10, EVP_sha256(),
                          sizeof key, key) != 1)
        return {};
    return hexOf(key, sizeof key);
}

// The container's duration in seconds as ffprobe reads it.
double probedDuration(const std::string& file)
{
    const std::string text = Ombrik::TestSupport::commandOutput(
        "ffprobe -v error -show_entries format=duration -of csv=p=0 '" + file + "'");
    return std::atof(text.c_str());
}

// A session-protocol client on the public port over TLS, as a remote client connects.
class MainRoadClient
{
public:
    bool connect(int port, const std::string& clientId = "client-1")
    {
        Poco::Net::Context::Ptr context = new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, "", "", "",
                                                                 Poco::Net::Context::VERIFY_NONE);
        Poco::Net::SecureStreamSocket secure(context);
        secure.connect(Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(port)),
                       Poco::Timespan(10, 0));
        if (client.upgrade(secure, true).rfind("HTTP/1.1 101", 0) != 0)
            return false;
        client.sendHeader();
        client.sendHello(clientId);
        KorvellinkTestClient::Message hello;
        return client.receive(hello, Ombrik::TestSupport::kEventWaitMilliseconds);
    }

    void request(const std::string& urn, const std::string& id, const Json::Value& body)
    {
        KorvellinkTestClient::Message m;
        m.id = id;
        m.serviceUrn = urn;
        m.bodyText = Json::FastWriter().write(body);
        std::lock_guard<std::mutex> lock(sending);
        client.send(m);
    }

    // Sends a heartbeat every 5 s while it lives, as a player does while it plays: the server
    // ends a session that sends none for 30 s, and decoding a whole item can take longer.
    class KeepAlive
    {
    public:
        explicit KeepAlive(MainRoadClient& road) : road(road), thread([this] { run(); }) {}
        ~KeepAlive()
        {
            {
                std::lock_guard<std::mutex> lock(mutex);
                stopped = true;
            }
            wake.notify_all();
            thread.join();
        }

    private:
        void run()
        {
            std::unique_lock<std::mutex> lock(mutex);
            while (!wake.wait_for(lock, std::chrono::seconds(5), [this] { return stopped; })) {
                Json::Value ping(Json::objectValue);
                ping["type"] = "PING";
                try
                {
                    road.request("urn:korvel-link-internal:heartbeat", "", ping);
                }
                catch (const Poco::Exception&)
                {
                    return; // the connection is gone (the server is stopping); the test sees it
                }
            }
        }

        MainRoadClient& road;
        std::mutex mutex;
        std::condition_variable wake;
        bool stopped = false;
        std::thread thread;
    };

    // The messages answering id on urn, up to the first one whose body last accepts.
    std::vector<KorvellinkTestClient::Message> answers(const std::string& urn, const std::string& id,
                                                       const std::function<bool(const Json::Value&)>& last)
    {
        std::vector<KorvellinkTestClient::Message> found;
        KorvellinkTestClient::Message m;
        while (client.receive(m, Ombrik::TestSupport::kEventWaitMilliseconds))
        {
            if (m.serviceUrn != urn || m.inReplyTo != id)
                continue;
            found.push_back(m);
            if (last(bodyOf(m)))
                break;
        }
        return found;
    }

    static Json::Value bodyOf(const KorvellinkTestClient::Message& m)
    {
        Json::Value body;
        Json::Reader().parse(m.bodyText, body, false);
        return body;
    }

    // The item id of the top-level item of that name, from LOAD_ITEMS of the top level; empty
    // when none is listed.
    std::string topLevelItemId(const std::string& name)
    {
        Json::Value top(Json::objectValue);
        top["type"] = "LOAD_ITEMS";
        top["properties"]["LoadChildren"] = true;
        request(kItemLoaderUrn, "top", top);
        std::string id;
        for (const auto& m : answers(kItemLoaderUrn, "top", [](const Json::Value& body) { return body["final"].asBool(); }))
        {
            const Json::Value body = bodyOf(m);
            for (const Json::Value& child : body["children"])
                if (child["properties"]["Name"].asString() == name)
                    id = child["itemId"].asString();
        }
        return id;
    }

    // The body of the one answer to GET_SERVER_INFO; null when there is not exactly one.
    Json::Value serverInfo()
    {
        Json::Value info(Json::objectValue);
        info["type"] = "GET_SERVER_INFO";
        request(kAuthenticationUrn, "info", info);
        const auto replies = answers(kAuthenticationUrn, "info", [](const Json::Value&) { return true; });
        return replies.size() == 1 ? bodyOf(replies[0]) : Json::Value();
    }

    // Logs in as the single user with the password key: whether the one answer is LOGIN_SUCCESS.
    ::testing::AssertionResult logIn(const std::string& key)
    {
        Json::Value login(Json::objectValue);
        login["type"] = "LOGIN";
        login["userName"] = "";
        login["password"] = key;
        request(kAuthenticationUrn, "login", login);
        const auto replies = answers(kAuthenticationUrn, "login", [](const Json::Value&) { return true; });
        if (replies.size() != 1)
            return ::testing::AssertionFailure() << replies.size() << " answers to LOGIN";
        if (bodyOf(replies[0])["type"].asString() != "LOGIN_SUCCESS")
            return ::testing::AssertionFailure() << replies[0].bodyText;
        return ::testing::AssertionSuccess();
    }

    // Connects to port and logs in as the single user whose password has storedHash.
    ::testing::AssertionResult connectAndLogIn(int port, const std::string& storedHash)
    {
        if (!connect(port))
            return ::testing::AssertionFailure() << "no session on port " << port;
        const Json::Value info = serverInfo();
        if (!info.isObject())
            return ::testing::AssertionFailure() << "no single answer to GET_SERVER_INFO";
        return logIn(passwordKey(storedHash, info["passwordSalt"].asString()));
    }

    std::mutex sending;
    KorvellinkTestClient client;
};

// The first half of the main road as a user sees it: the real program with a share and a
// single-user password in its sharing settings shows a remote client, once logged in, the share
// at the top level and its videos with their duration, codecs and a preview image.
TEST(MyrtaskServerUIMainRoad, ALoggedInClientSeesTheShareAndItsAnalysedVideos)
{
    const std::string storedHash = storedPasswordForm("holiday password");

    std::string videos;
    const std::vector<std::string> clips = {"beach.mp4", "harbour.mkv"};
    ServerProcess process([&](ServerProcess& starting) {
        videos = starting.home + "/Videos";
        Poco::File(videos).createDirectories();
        for (std::size_t i = 0; i < clips.size(); ++i)
        {
            const std::string seconds = std::to_string(2 + i);
            const std::string command = "ffmpeg -v error -y -f lavfi -i testsrc=duration=" + seconds +
                                        ":size=320x240:rate=25 -f lavfi -i sine=duration=" + seconds +
                                        " -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest '" + videos + "/" +
                                        clips[i] + "' > /dev/null 2>&1";
            ASSERT_EQ(0, std::system(command.c_str())) << command;
        }
        writeSingleUserShare(starting.dataFolder() + "Sharing.prefs", "holiday-share", "Holiday Videos", videos, storedHash);
    });
    ASSERT_FALSE(process.home.empty());
    const int port = process.waitUntilAnswering(process.publicPort);
    ASSERT_GT(port, 0) << readFile(process.output);

    MainRoadClient road;
    ASSERT_TRUE(road.connect(port)) << readFile(process.output);
    const Json::Value serverInfo = road.serverInfo();
    ASSERT_TRUE(serverInfo.isObject()) << "one answer to GET_SERVER_INFO";
    EXPECT_EQ("SINGLE_USER", serverInfo["mode"].asString()) << serverInfo.toStyledString();
    EXPECT_TRUE(serverInfo["protected"].asBool());
    const std::string salt = serverInfo["passwordSalt"].asString();
    ASSERT_FALSE(salt.empty());

    const std::string key = passwordKey(storedHash, salt);
    ASSERT_FALSE(key.empty());
    ASSERT_TRUE(road.logIn(key));

    auto isFinal = [](const Json::Value& body) { return body["final"].asBool(); };
    auto nameOf = [](const Json::Value& item) { return item["properties"]["Name"].asString(); };
    const std::string shareId = road.topLevelItemId("Holiday Videos");
    ASSERT_FALSE(shareId.empty()) << "the share is not at the top level\n" << readFile(process.output);

    Json::Value folder = Ombrik::TestSupport::loadChildrenRequest(shareId);
    // Preview images come only when asked for, scaled to this width.
    folder["properties"]["MaxImageWidth"] = 160;
    road.request(kItemLoaderUrn, "share", folder);
    const auto results = road.answers(kItemLoaderUrn, "share", isFinal);
    ASSERT_FALSE(results.empty());
    ASSERT_TRUE(isFinal(MainRoadClient::bodyOf(results.back()))) << readFile(process.output);
    std::map<std::string, Json::Value> children;
    std::map<std::string, std::string> attachments;
    for (const auto& m : results)
    {
        const Json::Value body = MainRoadClient::bodyOf(m);
        for (const Json::Value& child : body["children"])
            children[nameOf(child)] = child;
        attachments.insert(m.attachments.begin(), m.attachments.end());
    }
    ASSERT_EQ(clips.size(), children.size());
    for (const std::string& clip : clips)
    {
        SCOPED_TRACE(clip);
        ASSERT_TRUE(children.count(clip));
        const Json::Value& mediaInfo = children[clip]["mediaInfo"];
        ASSERT_TRUE(mediaInfo.isObject()) << children[clip].toStyledString();
        EXPECT_NEAR(probedDuration(videos + "/" + clip), mediaInfo["properties"]["Duration"].asDouble(), 0.1);
        std::set<std::string> codecs;
        for (const Json::Value& stream : mediaInfo["streams"])
            codecs.insert(stream["properties"]["CodecDescriptionShort"].asString());
        EXPECT_EQ((std::set<std::string>{"H.264 (High Profile)", "AAC"}), codecs) << mediaInfo.toStyledString();

        // The preview travels as an attachment that the buffer names; djpeg reads it.
        const Json::Value& snapshot = mediaInfo["properties"]["Snapshot"];
        EXPECT_EQ("image/jpeg", snapshot["mimeType"].asString()) << mediaInfo.toStyledString();
        const auto attachment = attachments.find(snapshot["reference"].asString());
        ASSERT_NE(attachments.end(), attachment) << mediaInfo.toStyledString();
        Poco::TemporaryFile jpeg;
        Poco::FileOutputStream(jpeg.path()) << attachment->second;
        const std::string header = Ombrik::TestSupport::commandOutput("djpeg -pnm '" + jpeg.path() + "' 2>/dev/null | head -c 20");
        EXPECT_TRUE(std::regex_search(header, std::regex("^P6\\s+160\\s+120\\s"))) << header;
    }
    EXPECT_EQ(0, process.stopWith(SIGTERM)) << readFile(process.output);
}


// Subtitle files beside a video reach a client with the video's media information: one
// external "subrefN" stream each, with its MIME type; a ".sub" file without MicroDVD lines
// (an image subtitle) gives none.
TEST(MyrtaskServerUIMainRoad, AVideosSubtitleFilesAreListedWithIt)
{
    const std::string storedHash = storedPasswordForm("subtitle password");
    std::string videos;
    ServerProcess process([&](ServerProcess& starting) {
        videos = starting.home + "/Videos";
        Poco::File(videos).createDirectories();
        const std::string command = "ffmpeg -v error -y -f lavfi -i testsrc=duration=2:size=320x240:rate=25 -c:v libx264 "
                                    "-pix_fmt yuv420p '" + videos + "/movie.mkv' > /dev/null 2>&1";
        ASSERT_EQ(0, std::system(command.c_str())) << command;
        Poco::FileOutputStream(videos + "/movie.utf8") << "1\n00:00:00,500 --> 00:00:01,500\nПривет, как дела?\n\n";
        const std::string iconv = "iconv -f UTF-8 -t CP1251 '" + videos + "/movie.utf8' > '" + videos + "/movie.srt'";
        ASSERT_EQ(0, std::system(iconv.c_str())) << iconv;
        Poco::File(videos + "/movie.utf8").remove();
        Poco::FileOutputStream(videos + "/movie.sub") << "{12}{40}Hello|World\n{50}{75}Again\n";
        Poco::FileOutputStream(videos + "/movie.ass")
            << "[Script Info]\n\n[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
               "Dialogue: 0,0:00:00.50,0:00:01.50,Default,,0,0,0,,Hi\n";
        Poco::FileOutputStream(videos + "/movie.image.sub") << std::string("\x00\x00\x01\xba\x44\x00\x04\x00", 8) << std::string(2040, '\x01');
        writeSingleUserShare(starting.dataFolder() + "Sharing.prefs", "subtitle-share", "Subtitled", videos, storedHash);
    });
    ASSERT_FALSE(process.home.empty());
    const int port = process.waitUntilAnswering(process.publicPort);
    ASSERT_GT(port, 0) << readFile(process.output);

    MainRoadClient road;
    ASSERT_TRUE(road.connectAndLogIn(port, storedHash)) << readFile(process.output);

    auto isFinal = [](const Json::Value& body) { return body["final"].asBool(); };
    auto nameOf = [](const Json::Value& item) { return item["properties"]["Name"].asString(); };
    const std::string shareId = road.topLevelItemId("Subtitled");
    ASSERT_FALSE(shareId.empty()) << readFile(process.output);

    road.request(kItemLoaderUrn, "share", Ombrik::TestSupport::loadChildrenRequest(shareId));
    Json::Value movie;
    for (const auto& m : road.answers(kItemLoaderUrn, "share", isFinal))
    {
        const Json::Value body = MainRoadClient::bodyOf(m);
        for (const Json::Value& child : body["children"])
            if (nameOf(child) == "movie.mkv")
                movie = child;
    }
    ASSERT_TRUE(movie["mediaInfo"].isObject()) << movie.toStyledString() << readFile(process.output);
    std::multiset<std::string> types;
    for (const Json::Value& stream : movie["mediaInfo"]["streams"])
    {
        const std::string name = stream["name"].asString();
        if (name.rfind("subref", 0) != 0)
            continue;
        EXPECT_TRUE(stream["properties"]["External"].asBool()) << stream.toStyledString();
        EXPECT_FALSE(stream["properties"]["SubtitleReference"].asString().empty()) << stream.toStyledString();
        types.insert(stream["properties"]["MimeType"].asString());
    }
    EXPECT_EQ((std::multiset<std::string>{"application/x-ass", "application/x-micro-dvd-sub", "application/x-srt"}), types)
        << movie["mediaInfo"].toStyledString();
    EXPECT_EQ(0, process.stopWith(SIGTERM)) << readFile(process.output);
}

// A client sees the languages of a video's subtitle files: from the names of SubRip files
// beside it and in its "subs" folder, and from the style sheet of a SAMI file with two classes.
TEST(MyrtaskServerUIMainRoad, SubtitleLanguagesFromFileNamesAndSamiClasses)
{
    const std::string storedHash = storedPasswordForm("subtitle languages");
    ServerProcess process([&](ServerProcess& starting) {
        const std::string videos = starting.home + "/Videos";
        Poco::File(videos + "/subs").createDirectories();
        const std::string command = "ffmpeg -v error -y -f lavfi -i testsrc=duration=2:size=320x240:rate=25 -c:v libx264 "
                                    "-pix_fmt yuv420p '" + videos + "/Movie.mkv' > /dev/null 2>&1";
        ASSERT_EQ(0, std::system(command.c_str())) << command;
        Poco::FileOutputStream(videos + "/movie.en.srt") << "1\n00:00:00,500 --> 00:00:01,500\nHello\n\n";
        Poco::FileOutputStream(videos + "/subs/movie.Deutsch.srt") << "1\n00:00:00,500 --> 00:00:01,500\nHallo\n\n";
        Poco::FileOutputStream(videos + "/movie.smi")
            << "<SAMI>\n<HEAD>\n<STYLE TYPE=\"text/css\">\n<!--\nP { font-family: arial; }\n"
               ".ENCC { Name: English; lang: en-US; }\n.KRCC { Name: Korean; lang: ko-KR; }\n-->\n</STYLE>\n</HEAD>\n"
               "<BODY>\n<SYNC Start=500><P Class=ENCC>Hello\n<P Class=KRCC>Annyeong\n<SYNC Start=1500><P Class=ENCC>&nbsp;\n"
               "</BODY>\n</SAMI>\n";
        writeSingleUserShare(starting.dataFolder() + "Sharing.prefs", "language-share", "Languages", videos, storedHash);
    });
    ASSERT_FALSE(process.home.empty());
    const int port = process.waitUntilAnswering(process.publicPort);
    ASSERT_GT(port, 0) << readFile(process.output);

    MainRoadClient road;
    ASSERT_TRUE(road.connectAndLogIn(port, storedHash)) << readFile(process.output);

    auto isFinal = [](const Json::Value& body) { return body["final"].asBool(); };
    const std::string shareId = road.topLevelItemId("Languages");
    ASSERT_FALSE(shareId.empty()) << readFile(process.output);
    road.request(kItemLoaderUrn, "share", Ombrik::TestSupport::loadChildrenRequest(shareId));
    Json::Value movie;
    for (const auto& m : road.answers(kItemLoaderUrn, "share", isFinal))
    {
        const Json::Value body = MainRoadClient::bodyOf(m);
        for (const Json::Value& child : body["children"])
            if (child["properties"]["Name"].asString() == "Movie.mkv")
                movie = child;
    }
    ASSERT_TRUE(movie["mediaInfo"].isObject()) << movie.toStyledString() << readFile(process.output);
    std::multiset<std::string> codes;
    std::multiset<std::string> names;
    for (const Json::Value& stream : movie["mediaInfo"]["streams"])
    {
        if (stream["name"].asString().rfind("subref", 0) != 0)
            continue;
        const Json::Value& properties = stream["properties"];
        if (properties.isMember("LanguageCode"))
            codes.insert(properties["LanguageCode"].asString());
        else
            names.insert(properties["LanguageName"].asString());
    }
    EXPECT_EQ((std::multiset<std::string>{"en", "en", "ko"}), codes) << movie["mediaInfo"].toStyledString();
    EXPECT_EQ((std::multiset<std::string>{"Deutsch"}), names) << movie["mediaInfo"].toStyledString();
    EXPECT_EQ(0, process.stopWith(SIGTERM)) << readFile(process.output);
}

const std::string kPlaybackUrn = "urn:korvel-link:com.ombrik.v2.playback-service";

// Runs an ffmpeg command line with its messages in a file; the exit code and the messages.
std::pair<int, std::string> runFfmpeg(const std::string& arguments, const std::string& folder)
{
    const std::string messages = folder + "/ffmpeg-messages.txt";
    const int status = std::system(("ffmpeg -nostdin " + arguments + " 2> '" + messages + "'").c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, readFile(messages)};
}

// The time of the last "out_time_us=" line of ffmpeg's progress output, in seconds.
double progressSeconds(const std::string& progress)
{
    double seconds = -1;
    std::istringstream lines(progress);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("out_time_us=", 0) == 0 && line.size() > 12 && std::isdigit(static_cast<unsigned char>(line[12])))
            seconds = std::stod(line.substr(12)) / 1e6;
    return seconds;
}

// Below, with the desktop tests.
std::function<void(ServerProcess&)> onDesktop(bool firstRun = false, bool bonjourCheck = false);
unsigned long waitForWindow(const std::string& title, long milliseconds = 60000);

// The second half of the main road: a logged-in client finds a 1080p video, asks for its live
// playback and a player decodes the whole item through the HLS playlists and segments; an
// encrypted session's segments decrypt with the announced key; the JSON twin starts one too.
// Where a display can be had, the program shows its preferences window meanwhile: the server's
// own main context serves beside the window's.
TEST(MyrtaskServerUIMainRoad, ALoggedInClientPlaysAVideoLive)
{
    const std::string storedHash = storedPasswordForm("film night");

    std::string videos;
    const bool desktop = Ombrik::TestSupport::ensureTray();
    ServerProcess process([&](ServerProcess& starting) {
        if (desktop)
            onDesktop(true)(starting);
        videos = starting.home + "/Videos";
        ASSERT_TRUE(writeFilmShare(starting, "1920x1080", "film-share", storedHash));
    });
    ASSERT_FALSE(process.home.empty());
    const int port = process.waitUntilAnswering(process.publicPort);
    ASSERT_GT(port, 0) << readFile(process.output);
    if (desktop)
    {
        EXPECT_NE(0u, waitForWindow("Myrtask Server Preferences")) << readFile(process.output);
        // Beside the open window the local server answers too.
        const int localPort = process.waitUntilAnswering(process.localPort);
        ASSERT_GT(localPort, 0) << readFile(process.output);
        EXPECT_EQ("eServerRunning", jsonCall(localPort, verificationTokenOf(process), "GetServerState")["result"].asString());
    }
    const std::string origin = "https://127.0.0.1:" + std::to_string(port);
    const double duration = probedDuration(videos + "/film.mp4");
    ASSERT_NEAR(30.0, duration, 0.5);

    MainRoadClient road;
    ASSERT_TRUE(road.connect(port)) << readFile(process.output);
    auto always = [](const Json::Value&) { return true; };
    const Json::Value serverInfo = road.serverInfo();
    ASSERT_TRUE(serverInfo.isObject()) << "one answer to GET_SERVER_INFO";
    const std::string key = passwordKey(storedHash, serverInfo["passwordSalt"].asString());

    // Before the login the service does not answer: the security handler holds the message.
    ASSERT_TRUE(road.logIn(key));

    auto isFinal = [](const Json::Value& body) { return body["final"].asBool(); };
    // The child of that name, with its media information.
    auto child = [&](const std::string& id, const std::string& name) {
        const Json::Value load = Ombrik::TestSupport::loadChildrenRequest(id);
        road.request(kItemLoaderUrn, "load-" + name, load);
        Json::Value found;
        for (const auto& m : road.answers(kItemLoaderUrn, "load-" + name, isFinal)) {
            const Json::Value body = MainRoadClient::bodyOf(m);
            for (const Json::Value& entry : body["children"])
                if (entry["properties"]["Name"].asString() == name)
                    found = entry;
        }
        return found;
    };
    const std::string shareId = child("", "Films")["itemId"].asString();
    ASSERT_FALSE(shareId.empty()) << readFile(process.output);
    const Json::Value film = child(shareId, "film.mp4");
    const std::string itemId = film["itemId"].asString();
    ASSERT_FALSE(itemId.empty()) << readFile(process.output);
    // A client names the streams it wants as the media information lists them.
    std::string videoStream;
    std::string audioStream;
    for (const Json::Value& stream : film["mediaInfo"]["streams"]) {
        if (stream["type"].asInt() == 1 && videoStream.empty())
            videoStream = stream["name"].asString();
        if (stream["type"].asInt() == 2 && audioStream.empty())
            audioStream = stream["name"].asString();
    }
    ASSERT_FALSE(videoStream.empty()) << film.toStyledString();
    ASSERT_FALSE(audioStream.empty()) << film.toStyledString();

    auto initPlayback = [&](const std::string& id, bool encrypted) {
        Json::Value init(Json::objectValue);
        init["type"] = "INIT_PLAYBACK";
        init["request"]["itemId"] = itemId;
        init["request"]["videoStreamName"] = videoStream;
        init["request"]["audioStreamName"] = audioStream;
        init["request"]["videoProfiles"].append("2000");
        init["request"]["mainAudioProfiles"].append("128");
        init["request"]["alternativeAudioProfiles"].append("128");
        init["request"]["encrypted"] = encrypted;
        road.request(kPlaybackUrn, id, init);
        const auto answers = road.answers(kPlaybackUrn, id, always);
        return answers.empty() ? Json::Value() : MainRoadClient::bodyOf(answers[0]);
    };
    const std::string folder = process.home;

    // A player that is the first reader of every segment decodes the whole item.
    {
        const Json::Value reply = initPlayback("plain", false);
        ASSERT_EQ("INIT_PLAYBACK_RESPONSE", reply["type"].asString()) << reply.toStyledString() << readFile(process.output);
        const Json::Value& response = reply["response"];
        EXPECT_EQ("", response["encryptionKey"].asString());
        EXPECT_EQ(3.0, response["segmentLength"].asDouble());
        const std::string url = origin + response["playbackURL"].asString();
        const MainRoadClient::KeepAlive alive(road);
        const auto [code, messages] = runFfmpeg("-v error -i '" + url + "' -map 0:v:0 -map 0:a:0 -f null -progress '" +
                                                    folder + "/progress.txt' -",
                                                folder);
        EXPECT_EQ(0, code) << messages;
        EXPECT_EQ("", messages) << readFile(process.output);
        EXPECT_NEAR(duration, progressSeconds(readFile(folder + "/progress.txt")), 1.0) << readFile(process.output);

        // Fast forward: the I-frame playlist of the master playlist lists the item's 3 s slots,
        // and its header segment followed by any of them is one key frame: the film's own, passed
        // through at its size, as its H.264 has IDR pictures.
        const std::string master = runCurl("--insecure --compressed '" + url + "'");
        std::smatch match;
        ASSERT_TRUE(std::regex_search(master, match, std::regex("#EXT-X-I-FRAME-STREAM-INF:[^\\n]*URI=\"([^\"]+)\"")))
            << master;
        const std::string iframes = runCurl("--insecure --compressed '" + origin + match[1].str() + "'");
        ASSERT_TRUE(std::regex_search(iframes, match, std::regex("#EXT-X-MAP:URI=\"([^\"]+)\""))) << iframes;
        const std::string header = match[1].str();
        std::vector<std::string> slots;
        const std::regex slot("\n(/live-transcoding/segment/[^\\n]+)");
        for (std::sregex_iterator it(iframes.begin(), iframes.end(), slot), end; it != end; ++it)
            slots.push_back((*it)[1].str());
        ASSERT_EQ(10u, slots.size()) << iframes;
        runCurl("--insecure -m 30 -o '" + folder + "/header.ts' '" + origin + header + "'");
        runCurl("--insecure -m 30 -o '" + folder + "/slot.ts' '" + origin + slots[5] + "'");
        Poco::FileOutputStream(folder + "/frame.ts") << readFile(folder + "/header.ts") << readFile(folder + "/slot.ts");
        const std::string frames = Ombrik::TestSupport::commandOutput(
            "ffprobe -v error -count_frames -show_frames -select_streams v -show_entries frame=key_frame,width,height "
            "-of csv=p=0 '" + folder + "/frame.ts'");
        std::vector<std::string> pictures;
        const std::regex picture("(^|\n)([01],[0-9]+,[0-9]+)");
        for (std::sregex_iterator it(frames.begin(), frames.end(), picture), end; it != end; ++it)
            pictures.push_back((*it)[2].str());
        EXPECT_EQ(pictures, (std::vector<std::string>{"1,1920,1080"})) << frames << readFile(process.output);
    }

    // An encrypted session: the key line of the media playlists, segments that decrypt on
    // their own, and a local copy of the playlists that names a key file.
    {
        const Json::Value reply = initPlayback("encrypted", true);
        ASSERT_EQ("INIT_PLAYBACK_RESPONSE", reply["type"].asString()) << reply.toStyledString();
        const Json::Value& response = reply["response"];
        const MainRoadClient::KeepAlive alive(road);
        const std::string keyName = response["encryptionKeyPath"].asString();
        std::string keyBytes;
        {
            std::istringstream text(response["encryptionKey"].asString());
            Poco::Base64Decoder decoder(text);
            Poco::StreamCopier::copyToString(decoder, keyBytes);
        }
        ASSERT_EQ(16u, keyBytes.size());
        const std::string keyHex = hexOf(reinterpret_cast<const unsigned char*>(keyBytes.data()), keyBytes.size());
        Poco::FileOutputStream(folder + "/key.bin") << keyBytes;

        const std::string masterUrl = response["playbackURL"].asString();
        const std::string playlistPrefix = masterUrl.substr(0, masterUrl.rfind('/') + 1);
        std::string master = runCurl("--insecure --compressed '" + origin + masterUrl + "'");
        ASSERT_NE(std::string::npos, master.find("#EXT-X-STREAM-INF")) << master;
        std::set<std::string> names;
        const std::regex playlistPath(playlistPrefix + "([^\"/\\n]+)\\.m3u8");
        for (std::sregex_iterator it(master.begin(), master.end(), playlistPath), end; it != end; ++it)
            names.insert((*it)[1].str());
        ASSERT_TRUE(names.count("mx0-pl0")) << master;
        Poco::FileOutputStream(folder + "/master.m3u8") << std::regex_replace(master, std::regex(playlistPrefix), "");

        const std::regex keyLine("#EXT-X-KEY:METHOD=AES-128,URI=\"key://" + keyName + "\",IV=0x([0-9A-F]{32})\\n");
        std::string iv;
        for (const std::string& name : names) {
            std::string media = runCurl("--insecure --compressed '" + origin + playlistPrefix + name + ".m3u8'");
            std::smatch match;
            if (name.rfind("iframe", 0) == 0) {
                // No key, and plain transport stream packets.
                EXPECT_EQ(std::string::npos, media.find("#EXT-X-KEY")) << media;
                ASSERT_TRUE(std::regex_search(media, match, std::regex("\n(/live-transcoding/segment/[^\\n]+)"))) << media;
                const std::string slot = runCurl("--insecure -m 30 '" + origin + match[1].str() + "'");
                EXPECT_FALSE(slot.empty());
                EXPECT_EQ(0u, slot.size() % 188);
                EXPECT_EQ('\x47', slot.empty() ? 0 : slot[0]);
                continue;
            }
            ASSERT_TRUE(std::regex_search(media, match, keyLine)) << name << "\n" << media;
            iv = match[1].str();
            media = std::regex_replace(media, std::regex("URI=\"key://[^\"]+\""), "URI=\"key.bin\"");
            media = std::regex_replace(media, std::regex("\\n/live-transcoding/"), "\n" + origin + "/live-transcoding/");
            Poco::FileOutputStream(folder + "/" + name + ".m3u8") << media;
        }

        // Each segment decrypts alone to a transport stream that ffmpeg decodes.
        auto segmentRequestsLogged = [&] {
            std::istringstream log(readFile(process.home + "/.local/share/MyrtaskServer/Logs/Server.log"));
            std::string lines;
            for (std::string line; std::getline(log, line);)
                if (line.find("Request for Segment") != std::string::npos)
                    lines += line + "\n";
            return lines;
        };
        const std::string segmentPrefix = std::regex_replace(playlistPrefix, std::regex("/playlist/"), "/segment/");
        for (int index : {0, 1}) {
            const std::string encrypted = folder + "/encrypted" + std::to_string(index);
            const std::string plain = folder + "/plain" + std::to_string(index) + ".ts";
            // curl's status and the HTTP code say what went wrong before openssl reads the file. A
            // segment streams out as it is made, which a loaded machine makes slower than it plays
            // (3 s of this film in 8 to 11 s at a load of 130): curl's usual 10 s cut one off.
            int curlStatus = -1;
            const std::string httpCode =
                runCurl("--insecure --max-time " + std::to_string(Ombrik::TestSupport::kEventWaitMilliseconds / 1000) +
                            " -o '" + encrypted + "' -w '%{http_code}' '" + origin + segmentPrefix + "mx0-pl0/segment" +
                            std::to_string(index) + ".ts'",
                        &curlStatus);
            ASSERT_EQ(0, curlStatus) << "segment " << index << ": " << httpCode << "\n" << segmentRequestsLogged();
            ASSERT_EQ("200", httpCode) << "segment " << index << "\n" << segmentRequestsLogged();
            ASSERT_EQ(0, std::system(("openssl enc -d -aes-128-cbc -K " + keyHex + " -iv " + iv + " -in '" + encrypted +
                                      "' -out '" + plain + "'")
                                         .c_str()));
            const std::size_t plainSize = readFile(plain).size();
            EXPECT_GT(plainSize, 0u);
            EXPECT_EQ(16 * (plainSize / 16 + 1), readFile(encrypted).size());
            // Only the first segment is sure to begin with a key frame; a later one alone decodes
            // from its first key frame on.
            const auto [code, messages] =
                runFfmpeg("-v error -i '" + plain + "' -f null -progress '" + folder + "/progress.txt' -", folder);
            EXPECT_EQ(0, code) << messages;
            EXPECT_GT(progressSeconds(readFile(folder + "/progress.txt")), 0.0) << "segment " << index;
            if (index == 0)
            {
                EXPECT_EQ("", messages);
            }
        }

        const auto [code, messages] =
            runFfmpeg("-v error -allowed_extensions ALL -protocol_whitelist file,http,https,tcp,tls,crypto -i '" + folder +
                          "/master.m3u8' -map 0:v:0 -map 0:a:0 -t 9 -f null -progress '" + folder + "/progress.txt' -",
                      folder);
        EXPECT_EQ(0, code) << messages;
        EXPECT_EQ("", messages);
        EXPECT_NEAR(9.0, progressSeconds(readFile(folder + "/progress.txt")), 1.0);
    }

    // The JSON twin: "initPlayback" on "/json-1.0" with the same login. The session-protocol
    // client stays alive meanwhile: the snapshot below still uses it.
    {
        const MainRoadClient::KeepAlive alive(road);
        const std::string verification = verificationTokenOf(process);
        Json::Value call(Json::objectValue);
        call["method"] = "initPlayback";
        call["clientInfo"]["verification"] = verification;
        call["clientInfo"]["userName"] = "";
        call["clientInfo"]["password"] = key;
        call["clientInfo"]["clientId"] = "json-client";
        call["params"]["itemId"] = itemId;
        call["params"]["videoStreamName"] = videoStream;
        call["params"]["audioStreamName"] = audioStream;
        call["params"]["videoProfiles"].append("2000");
        call["params"]["mainAudioProfiles"].append("128");
        Poco::FileOutputStream(folder + "/call.json") << Json::FastWriter().write(call);
        const std::string body = runCurl("--insecure --compressed --data-binary @'" + folder + "/call.json' " + origin + "/json-1.0");
        Json::Value reply;
        ASSERT_TRUE(Json::Reader().parse(body, reply, false)) << body;
        EXPECT_EQ(0, reply["errorCode"].asInt()) << body;
        const std::string url = reply["result"]["playbackURL"].asString();
        ASSERT_EQ(0u, url.rfind("/live-transcoding/playlist/session", 0)) << body;
        const auto [code, messages] =
            runFfmpeg("-v error -i '" + origin + url + "' -map 0:v:0 -map 0:a:0 -t 4 -f null -", folder);
        EXPECT_EQ(0, code) << messages;
        EXPECT_EQ("", messages);

        call["params"]["itemId"] = "{\"loader\": \"nobody\"}";
        Poco::FileOutputStream(folder + "/call.json") << Json::FastWriter().write(call);
        Json::Reader().parse(runCurl("--insecure --compressed --data-binary @'" + folder + "/call.json' " + origin + "/json-1.0"),
                             reply, false);
        EXPECT_EQ("Invalid file.", reply["errorMessage"].asString()) << reply.toStyledString();
    }

    // A snapshot at a frame's time through both faces: a JPEG 250 wide (1920x1080 gives
    // 250x140) of the frame ffmpeg extracts there, nearer to it than to the frames beside it
    // (the sharp test picture scaled 7.7 times down differs between scalers by some 27 dB);
    // null for an item of no share.
    {
        auto frameAt = [&](const char* seconds) {
            return Ombrik::TestSupport::commandOutput("ffmpeg -v error -ss " + std::string(seconds) + " -i '" + videos +
                                                      "/film.mp4' -frames:v 1 -vf scale=250:140:in_color_matrix=bt709 "
                                                      "-f rawvideo -pix_fmt rgb24 -");
        };
        const std::string reference = frameAt("12.2");
        const std::string before = frameAt("12.16");
        const std::string after = frameAt("12.24");
        ASSERT_EQ(250u * 140u * 3u, reference.size());
        auto pixelsOf = [&](const std::string& jpeg) {
            Poco::FileOutputStream(folder + "/snapshot.jpg") << jpeg;
            const std::string pnm = Ombrik::TestSupport::commandOutput("djpeg -pnm '" + folder + "/snapshot.jpg'");
            const std::string header = "P6\n250 140\n255\n";
            return pnm.rfind(header, 0) == 0 ? pnm.substr(header.size()) : std::string();
        };
        auto psnr = [](const std::string& pixels, const std::string& frame) {
            if (pixels.size() != frame.size())
                return 0.0;
            double sum = 0;
            for (std::size_t i = 0; i < pixels.size(); ++i) {
                const double d = static_cast<unsigned char>(pixels[i]) - static_cast<unsigned char>(frame[i]);
                sum += d * d;
            }
            return sum == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * static_cast<double>(pixels.size()) / sum);
        };
        auto isTheFrame = [&](const std::string& jpeg) -> ::testing::AssertionResult {
            const std::string pixels = pixelsOf(jpeg);
            const double at = psnr(pixels, reference);
            const double nearest = std::max(psnr(pixels, before), psnr(pixels, after));
            if (at > 25.0 && at > nearest + 3.0)
                return ::testing::AssertionSuccess();
            return ::testing::AssertionFailure() << at << " dB to the frame, " << nearest << " dB to one beside it";
        };

        Json::Value request(Json::objectValue);
        request["type"] = "GET_VIDEO_ITEM_SNAPSHOT";
        request["itemId"] = itemId;
        request["timestamp"] = 12.2;
        request["maxWidth"] = 250;
        const std::string snapshotUrn = "urn:korvel-link:com.ombrik.v2.snapshot-service";
        road.request(snapshotUrn, "snapshot", request);
        const auto answers = road.answers(snapshotUrn, "snapshot", always);
        ASSERT_EQ(1u, answers.size());
        EXPECT_EQ("VIDEO_ITEM_SNAPSHOT", MainRoadClient::bodyOf(answers[0])["type"].asString());
        ASSERT_EQ(1u, answers[0].attachments.size()) << answers[0].bodyText;
        EXPECT_TRUE(isTheFrame(answers[0].attachments.begin()->second));

        Json::Value call(Json::objectValue);
        call["method"] = "getVideoItemSnapshot";
        call["clientInfo"]["verification"] = verificationTokenOf(process);
        call["clientInfo"]["userName"] = "";
        call["clientInfo"]["password"] = key;
        call["clientInfo"]["clientId"] = "json-client";
        call["params"] = request;
        call["params"].removeMember("type");
        auto jsonValue = [&] {
            Poco::FileOutputStream(folder + "/call.json") << Json::FastWriter().write(call);
            const std::string body = runCurl("--insecure --compressed --data-binary @'" + folder + "/call.json' " + origin + "/json-1.0");
            Json::Value reply;
            EXPECT_TRUE(Json::Reader().parse(body, reply, false)) << body;
            EXPECT_EQ(0, reply["errorCode"].asInt()) << body;
            return reply["result"]["value"];
        };
        const Json::Value picture = jsonValue();
        ASSERT_EQ("image/jpeg", picture["mimeType"].asString()) << picture.toStyledString();
        std::string jpeg;
        {
            std::istringstream text(picture["value"].asString());
            Poco::Base64Decoder decoder(text);
            Poco::StreamCopier::copyToString(decoder, jpeg);
        }
        EXPECT_TRUE(isTheFrame(jpeg));

        call["params"]["itemId"] = "{\"loaderId\":\"FileSystemLoader\",\"properties\":{\"RelativePath\":\"film.mp4\",\"Share\":\"elsewhere\"}}";
        EXPECT_TRUE(jsonValue().isNull());
    }
    EXPECT_EQ(0, process.stopWith(SIGTERM)) << readFile(process.output);
    EXPECT_EQ(std::string::npos, readFile(process.output).find(kLeftAtExit)) << readFile(process.output);
}

// Each kind of file a user shares plays live to its end, and the server logs nothing wrong while
// it does: no ERROR line (but the tracker's, whose stand-in host refuses connections here) and,
// with criticals fatal, no GLib critical or warning of any library.
TEST(MyrtaskServerUIMainRoad, EveryKindOfFilePlaysLiveWithoutAnErrorLogged)
{
    const std::string storedHash = storedPasswordForm("every kind");
    const std::string lavfi = "-f lavfi -i testsrc2=duration=4:size=320x240:rate=25 -f lavfi -i sine=duration=4 ";
    const std::vector<std::pair<std::string, std::string>> kinds = {
        {"h264-aac.mp4", "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac"},
        {"h264-ac3.mkv", "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a ac3"},
        {"hevc-opus.mkv", "-c:v libx265 -preset ultrafast -x265-params log-level=error -c:a libopus"},
        {"mpeg4-mp3.avi", "-c:v mpeg4 -c:a libmp3lame"},
        {"mpeg2-mp2.mpg", "-c:v mpeg2video -c:a mp2"},
        {"h264-aac.ts", "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -f mpegts"},
        {"vp8-vorbis.webm", "-c:v libvpx -deadline realtime -c:a libvorbis"},
        {"vp9-opus.webm", "-c:v libvpx-vp9 -deadline realtime -cpu-used 8 -c:a libopus"},
        {"theora-vorbis.ogm", "-c:v libtheora -c:a libvorbis -f ogg"},
        {"wmv2-wma.wmv", "-c:v wmv2 -c:a wmav2"},
        {"flv1-mp3.flv", "-c:v flv -c:a libmp3lame -ar 44100"},
        {"mjpeg-pcm.mov", "-c:v mjpeg -c:a pcm_s16le"}};

    ::setenv("G_DEBUG", "fatal-criticals", 1);
    std::string videos;
    ServerProcess process([&](ServerProcess& starting) {
        videos = starting.home + "/Videos";
        Poco::File(videos).createDirectories();
        for (const auto& [name, codecs] : kinds)
        {
            const std::string command =
                "ffmpeg -v error -y " + lavfi + codecs + " -shortest '" + videos + "/" + name + "' > /dev/null 2>&1";
            ASSERT_EQ(0, std::system(command.c_str())) << command;
        }
        writeSingleUserShare(starting.dataFolder() + "Sharing.prefs", "kinds-share", "Kinds", videos, storedHash);
    });
    ::unsetenv("G_DEBUG");
    ASSERT_FALSE(process.home.empty());
    const int port = process.waitUntilAnswering(process.publicPort);
    ASSERT_GT(port, 0) << readFile(process.output);
    const std::string origin = "https://127.0.0.1:" + std::to_string(port);

    MainRoadClient road;
    ASSERT_TRUE(road.connectAndLogIn(port, storedHash)) << readFile(process.output);
    const std::string shareId = road.topLevelItemId("Kinds");
    ASSERT_FALSE(shareId.empty()) << readFile(process.output);

    std::map<std::string, Json::Value> items;
    road.request(kItemLoaderUrn, "load", Ombrik::TestSupport::loadChildrenRequest(shareId));
    for (const auto& m : road.answers(kItemLoaderUrn, "load", [](const Json::Value& body) { return body["final"].asBool(); }))
    {
        const Json::Value body = MainRoadClient::bodyOf(m);
        for (const Json::Value& entry : body["children"])
            items[entry["properties"]["Name"].asString()] = entry;
    }

    // What the services this machine lacks (firewall, DNS-SD daemon, sleep control) and the
    // browse logged or printed before is not the playbacks' concern.
    const std::string serverLog = process.home + "/.local/share/MyrtaskServer/Logs/Server.log";
    const std::size_t loggedBeforePlayback = readFile(serverLog).size();
    const std::size_t printedBeforePlayback = readFile(process.output).size();
    const MainRoadClient::KeepAlive alive(road);
    for (const auto& [name, codecs] : kinds)
    {
        SCOPED_TRACE(name);
        ASSERT_EQ(1u, items.count(name));
        const Json::Value& item = items[name];
        const Json::Value init = initPlaybackOf(item, "1000");
        const std::size_t loggedBeforeKind = readFile(serverLog).size();
        road.request(kPlaybackUrn, "init-" + name, init);
        const auto answers = road.answers(kPlaybackUrn, "init-" + name, [](const Json::Value&) { return true; });
        if (answers.size() != 1u)
        {
            // A server that died (a fatal critical, a signal) says why at the end of its output.
            const std::string printed = readFile(process.output);
            int status = 0;
            std::string ended = "the server runs";
            if (::waitpid(process.pid, &status, WNOHANG) == process.pid)
            {
                process.exited = true;
                ended = WIFSIGNALED(status) ? "the server ended by signal " + std::to_string(WTERMSIG(status))
                                            : "the server exited with " + std::to_string(WEXITSTATUS(status));
            }
            FAIL() << answers.size() << " answers; " << ended << "\n" << process.threadBacktraces()
                   << "\nThe server's last output:\n"
                   << printed.substr(printed.size() > 8192 ? printed.size() - 8192 : 0);
        }
        const Json::Value reply = MainRoadClient::bodyOf(answers[0]);
        ASSERT_EQ("INIT_PLAYBACK_RESPONSE", reply["type"].asString()) << reply.toStyledString() << item.toStyledString();
        const std::string url = origin + reply["response"]["playbackURL"].asString();
        // A copy of what was played keeps the streams' first times, which say which one moved
        // when the length comes out wrong.
        const std::string played = process.home + "/played.ts";
        const auto [code, messages] = runFfmpeg("-y -v error -i '" + url + "' -map 0:v:0 -map 0:a:0 -f null -progress '" +
                                                    process.home + "/progress.txt' - -map 0:v:0 -map 0:a:0 -c copy -f mpegts '" +
                                                    played + "'",
                                                process.home);
        EXPECT_EQ(0, code) << messages;
        EXPECT_EQ("", messages);
        EXPECT_NEAR(4.0, progressSeconds(readFile(process.home + "/progress.txt")), 0.6)
            << "first packet of each stream played (index, PTS, DTS):\n"
            << Ombrik::TestSupport::commandOutput("ffprobe -v error -show_entries packet=stream_index,pts_time,dts_time -of csv=p=0 '" +
                                                  played + "' | awk -F, '!seen[$1]++'")
            << "the playback as the server logged it:\n" << readFile(serverLog).substr(loggedBeforeKind);

        Json::Value close(Json::objectValue);
        close["type"] = "CLOSE_PLAYBACK";
        close["playbackId"] = reply["response"]["playbackId"];
        road.request(kPlaybackUrn, "close-" + name, close);
        const auto closed = road.answers(kPlaybackUrn, "close-" + name, [](const Json::Value&) { return true; });
        ASSERT_EQ(1u, closed.size()) << process.threadBacktraces();
        EXPECT_EQ("CLOSE_PLAYBACK_RESPONSE", MainRoadClient::bodyOf(closed[0])["type"].asString()) << closed[0].bodyText;
    }
    EXPECT_EQ(0, process.stopWith(SIGTERM)) << readFile(process.output);

    const std::string console = readFile(process.output).substr(printedBeforePlayback);
    EXPECT_EQ(std::string::npos, console.find("-CRITICAL **")) << console;
    EXPECT_EQ(std::string::npos, console.find("-WARNING **")) << console;
    std::istringstream log(readFile(serverLog).substr(loggedBeforePlayback));
    std::string unexpected;
    for (std::string line; std::getline(log, line);)
    {
        // "time LEVEL thread category file:line ..."
        std::istringstream fields(line);
        std::string time, level, thread, category;
        fields >> time >> level >> thread >> category;
        if (level == "ERROR" && category.rfind("core.trackerService", 0) != 0)
            unexpected += line + "\n";
    }
    EXPECT_EQ("", unexpected);
}

// Sixteen JSON snapshots at once of a frame that decodes slowly: four decode, the others answer
// null at once, and while the four still decode another session's LOAD_ITEMS and INIT_PLAYBACK
// and another JSON call are answered: the snapshots hold no more of the executor than that.
TEST(MyrtaskServerUIMainRoad, SlowSnapshotsLeaveOtherRequestsAnswered)
{
    const std::string storedHash = storedPasswordForm("slow frames");
    std::string videos;
    ServerProcess process([&](ServerProcess& starting) {
        videos = starting.home + "/Videos";
        Poco::File(videos).createDirectories();
        // One key frame only: a frame near the end decodes every frame before it.
        for (const std::string& command :
             {"ffmpeg -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=25 -t 40 -c:v libx264 -preset ultrafast "
              "-g 100000 -sc_threshold 0 -pix_fmt yuv420p '" + videos + "/slow.mp4' > /dev/null 2>&1",
              "ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine -t 4 -c:v libx264 "
              "-preset ultrafast -pix_fmt yuv420p -c:a aac '" + videos + "/clip.mp4' > /dev/null 2>&1"})
            ASSERT_EQ(0, std::system(command.c_str())) << command;
        writeSingleUserShare(starting.dataFolder() + "Sharing.prefs", "slow-share", "Slow", videos, storedHash);
    });
    ASSERT_FALSE(process.home.empty());
    const int port = process.waitUntilAnswering(process.publicPort);
    ASSERT_GT(port, 0) << readFile(process.output);
    const std::string origin = "https://127.0.0.1:" + std::to_string(port);
    auto isFinal = [](const Json::Value& body) { return body["final"].asBool(); };
    auto always = [](const Json::Value&) { return true; };

    MainRoadClient browser;
    ASSERT_TRUE(browser.connect(port, "browser")) << readFile(process.output);
    const std::string key = passwordKey(storedHash, browser.serverInfo()["passwordSalt"].asString());
    ASSERT_TRUE(browser.logIn(key));
    const std::string shareId = browser.topLevelItemId("Slow");
    ASSERT_FALSE(shareId.empty()) << readFile(process.output);
    std::map<std::string, Json::Value> items;
    browser.request(kItemLoaderUrn, "load", Ombrik::TestSupport::loadChildrenRequest(shareId));
    for (const auto& m : browser.answers(kItemLoaderUrn, "load", isFinal))
    {
        const Json::Value body = MainRoadClient::bodyOf(m);
        for (const Json::Value& entry : body["children"])
            for (const char* name : {"slow.mp4", "clip.mp4"})
                if (parsed(entry["itemId"].asString())["properties"]["RelativePath"].asString() == name)
                    items[name] = entry;
    }
    ASSERT_EQ(1u, items.count("slow.mp4"));
    ASSERT_EQ(1u, items.count("clip.mp4"));
    const MainRoadClient::KeepAlive alive(browser);

    const std::string verification = verificationTokenOf(process);
    auto writeCall = [&](const std::string& name, const std::string& method, const Json::Value& params) {
        Json::Value call(Json::objectValue);
        call["method"] = method;
        call["clientInfo"]["verification"] = verification;
        call["clientInfo"]["userName"] = "";
        call["clientInfo"]["password"] = key;
        call["clientInfo"]["clientId"] = "json-" + name;
        call["params"] = params;
        const std::string path = process.home + "/" + name + ".json";
        Poco::FileOutputStream(path) << Json::FastWriter().write(call);
        return "--insecure --compressed --max-time 60 --data-binary @'" + path + "' " + origin + "/json-1.0";
    };
    Json::Value snapshot(Json::objectValue);
    snapshot["itemId"] = items["slow.mp4"]["itemId"];
    snapshot["timestamp"] = 39.5;
    snapshot["maxWidth"] = 250;
    const std::string snapshotCall = writeCall("snapshot", "getVideoItemSnapshot", snapshot);

    constexpr int kCalls = 16;
    std::mutex mutex;
    std::condition_variable changed;
    int nulls = 0, pictures = 0, others = 0;
    std::vector<std::thread> calls;
    for (int i = 0; i < kCalls; ++i)
        calls.emplace_back([&] {
            Json::Value reply;
            Json::Reader().parse(runCurl(snapshotCall), reply, false);
            const Json::Value& value = reply["result"]["value"];
            std::lock_guard<std::mutex> guard(mutex);
            ++(value.isNull() ? nulls : value["mimeType"].asString() == "image/jpeg" ? pictures : others);
            changed.notify_all();
        });
    auto finished = [&] { return nulls + pictures + others; };
    {
        // The refused ones answer at once; the rest are decoding now.
        std::unique_lock<std::mutex> guard(mutex);
        const bool refused = changed.wait_for(guard, std::chrono::seconds(30),
                                              [&] { return nulls >= kCalls - 4 || finished() == kCalls; });
        ASSERT_TRUE(refused) << nulls << " null answers so far";
    }

    // Another session, meanwhile.
    MainRoadClient other;
    ASSERT_TRUE(other.connect(port, "other"));
    ASSERT_TRUE(other.logIn(key));
    other.request(kItemLoaderUrn, "again", Ombrik::TestSupport::loadChildrenRequest(shareId));
    const auto loaded = other.answers(kItemLoaderUrn, "again", isFinal);
    ASSERT_FALSE(loaded.empty());
    const Json::Value init = initPlaybackOf(items["clip.mp4"], "1000");
    other.request(kPlaybackUrn, "init", init);
    const auto initialised = other.answers(kPlaybackUrn, "init", always);
    ASSERT_EQ(1u, initialised.size());
    EXPECT_EQ("INIT_PLAYBACK_RESPONSE", MainRoadClient::bodyOf(initialised[0])["type"].asString()) << initialised[0].bodyText;
    Json::Value entries;
    Json::Reader().parse(runCurl(writeCall("entries", "getSharedDataEntries", Json::Value(Json::objectValue))), entries, false);
    EXPECT_EQ("getSharedDataEntries", entries["method"].asString()) << entries.toStyledString();
    EXPECT_EQ(0, entries["errorCode"].asInt()) << entries.toStyledString();
    {
        std::lock_guard<std::mutex> guard(mutex);
        EXPECT_LT(finished(), kCalls) << "the snapshots ended before the other session was answered";
    }

    for (std::thread& call : calls)
        call.join();
    // On a loaded machine even the four may reach the snapshot's bound and answer null.
    EXPECT_EQ(0, others);
    EXPECT_LE(pictures, 4);
    EXPECT_EQ(0, process.stopWith(SIGTERM)) << readFile(process.output);
}

// The resident memory of process pid in bytes (VmRSS); 0 once it has gone.
std::size_t residentBytes(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stoull(line.substr(6)) * 1024;
    return 0;
}

// Live sessions give their memory back: four sessions of one client play a 720p video side by
// side, each transcoded through the encoder while ffmpeg reads its playlists and segments; a
// while after the players have stopped, the client closes them, and within 60 s the server's
// resident memory is again within 64 MiB of what it was before them, and Vorkast's (the same
// process throughout) within 32 MiB.
TEST(MyrtaskServerUIMainRoad, TheServersMemoryComesBackAfterLiveSessionsEnd)
{
    const std::string storedHash = storedPasswordForm("memory");
    ServerProcess process([&](ServerProcess& starting) {
        ASSERT_TRUE(writeFilmShare(starting, "1280x720", "memory-share", storedHash));
    });
    ASSERT_FALSE(process.home.empty());
    const int port = process.waitUntilAnswering(process.publicPort);
    ASSERT_GT(port, 0) << readFile(process.output);
    const std::string origin = "https://127.0.0.1:" + std::to_string(port);

    MainRoadClient road;
    ASSERT_TRUE(road.connectAndLogIn(port, storedHash)) << readFile(process.output);
    const std::string shareId = road.topLevelItemId("Films");
    ASSERT_FALSE(shareId.empty()) << readFile(process.output);
    Json::Value film;
    road.request(kItemLoaderUrn, "load", Ombrik::TestSupport::loadChildrenRequest(shareId));
    for (const auto& m : road.answers(kItemLoaderUrn, "load", [](const Json::Value& body) { return body["final"].asBool(); }))
    {
        const Json::Value body = MainRoadClient::bodyOf(m);
        for (const Json::Value& entry : body["children"])
            if (parsed(entry["itemId"].asString())["properties"]["RelativePath"].asString() == "film.mp4")
                film = entry;
    }
    ASSERT_TRUE(film.isObject()) << readFile(process.output);
    const MainRoadClient::KeepAlive alive(road);
    const std::vector<pid_t> encoder = vorkastChildren(process.pid);
    ASSERT_EQ(1u, encoder.size()) << readFile(process.output);
    const std::size_t before = residentBytes(process.pid);
    const std::size_t encoderBefore = residentBytes(encoder[0]);

    Json::Value init = initPlaybackOf(film, "2000");
    Json::Value& kept = init["request"]["keepPlaybackIds"] = Json::Value(Json::arrayValue);
    std::vector<std::string> urls;
    for (int i = 0; i < 4; ++i)
    {
        const std::string id = "init" + std::to_string(i);
        road.request(kPlaybackUrn, id, init);
        const auto answers = road.answers(kPlaybackUrn, id, [](const Json::Value&) { return true; });
        ASSERT_EQ(1u, answers.size());
        const Json::Value reply = MainRoadClient::bodyOf(answers[0]);
        ASSERT_EQ("INIT_PLAYBACK_RESPONSE", reply["type"].asString()) << reply.toStyledString() << readFile(process.output);
        kept.append(reply["response"]["playbackId"]);
        urls.push_back(origin + reply["response"]["playbackURL"].asString());
    }
    std::vector<std::pair<int, std::string>> played(urls.size());
    {
        std::vector<std::thread> players;
        for (std::size_t i = 0; i < urls.size(); ++i)
            players.emplace_back([&, i] {
                const std::string folder = process.home + "/player" + std::to_string(i);
                Poco::File(folder).createDirectories();
                played[i] = runFfmpeg("-v error -i '" + urls[i] + "' -map 0:v:0 -map 0:a:0 -t 9 -f null -", folder);
            });
        for (std::thread& player : players)
            player.join();
    }
    for (const auto& [code, messages] : played)
        EXPECT_EQ(0, code) << messages;
    const std::size_t playing = residentBytes(process.pid);
    const std::size_t encoderPlaying = residentBytes(encoder[0]);

    // The players' connections have ended and the server's housekeeping has seen that before
    // the sessions close: the sessions' end alone has to give their memory back.
    Poco::Thread::sleep(11000);
    for (Json::ArrayIndex i = 0; i < kept.size(); ++i)
    {
        Json::Value close(Json::objectValue);
        close["type"] = "CLOSE_PLAYBACK";
        close["playbackId"] = kept[i];
        road.request(kPlaybackUrn, "close" + std::to_string(i), close);
        road.answers(kPlaybackUrn, "close" + std::to_string(i), [](const Json::Value&) { return true; });
    }
    constexpr std::size_t kServerSlack = 64u << 20;
    constexpr std::size_t kEncoderSlack = 32u << 20;
    EXPECT_TRUE(Ombrik::TestSupport::waitFor(
        [&] { return residentBytes(process.pid) <= before + kServerSlack && residentBytes(encoder[0]) <= encoderBefore + kEncoderSlack; },
        60000))
        << "server: " << (before >> 20) << " MiB before the sessions, " << (playing >> 20) << " MiB while they played, "
        << (residentBytes(process.pid) >> 20) << " MiB 60 s after they closed; Vorkast: " << (encoderBefore >> 20) << ", "
        << (encoderPlaying >> 20) << ", " << (residentBytes(encoder[0]) >> 20) << " MiB";
    EXPECT_EQ(encoder, vorkastChildren(process.pid)) << readFile(process.output);
    EXPECT_EQ(0, process.stopWith(SIGTERM)) << readFile(process.output);
}

// New files browsed from four sessions at once while the server stops with SIGTERM: the
// analyses run three at a time, are cancelled at shut-down and their analyzers are destroyed
// on executor threads; the process ends with status 0, never by a signal. The test run makes
// 16 files and 2 rounds; OMBRIK_SERVER_STRESS_FILES=200 OMBRIK_SERVER_STRESS_ROUNDS=10 (as
// bench/analyzer-stress.sh runs it) is the long form.
TEST(MyrtaskServerUIAnalysisStress, FourSessionsLoadNewFilesAndTheServerStopsWithSigterm)
{
    const auto setting = [](const char* name, int fallback) {
        const char* value = std::getenv(name);
        return value ? std::atoi(value) : fallback;
    };
    const int files = setting("OMBRIK_SERVER_STRESS_FILES", 16);
    const int rounds = setting("OMBRIK_SERVER_STRESS_ROUNDS", 2);
    const std::string storedHash = storedPasswordForm("stress password");
    char pattern[] = "/tmp/analysis-stress-XXXXXX";
    ASSERT_TRUE(::mkdtemp(pattern));
    const std::string sources = pattern;
    const std::string lavfi = "-f lavfi -i testsrc2=size=160x120:rate=25 -f lavfi -i sine=frequency=440 ";
    const std::vector<std::pair<std::string, std::string>> kinds = {
        {"mkv", lavfi + "-t 3 -c:v libx264 -pix_fmt yuv420p -c:a aac"},
        {"mp4", lavfi + "-t 40 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 25 -c:a aac"},
        {"mp3", "-f lavfi -i sine=frequency=440 -t 3 -c:a libmp3lame"},
        {"mpg", lavfi + "-t 3 -c:v mpeg2video -c:a mp2"}};
    for (const auto& [extension, arguments] : kinds)
    {
        const std::string command = "ffmpeg -v error -y " + arguments + " '" + sources + "/source." + extension + "'";
        ASSERT_EQ(0, std::system(command.c_str())) << command;
    }
    for (int round = 0; round < rounds; ++round)
    {
        SCOPED_TRACE("round " + std::to_string(round));
        std::string videos;
        ServerProcess process([&](ServerProcess& starting) {
            videos = starting.home + "/Videos";
            Poco::File(videos).createDirectories();
            // Each file new to the server: the same media with bytes of its own at the end (a
            // fifth of them cut short, broken).
            for (int i = 0; i < files; ++i)
            {
                const std::string& extension = kinds[i % kinds.size()].first;
                const std::string name = videos + "/file" + std::to_string(i) + "." + extension;
                std::filesystem::copy_file(sources + "/source." + extension, name);
                if (i % 5 == 4)
                    std::filesystem::resize_file(name, std::filesystem::file_size(name) / 3);
                std::ofstream(name, std::ios::app | std::ios::binary) << "round " << round << " file " << i;
            }
            writeSingleUserShare(starting.dataFolder() + "Sharing.prefs", "stress-share", "Stress", videos, storedHash);
        });
        ASSERT_FALSE(process.home.empty());
        const int port = process.waitUntilAnswering(process.publicPort);
        ASSERT_GT(port, 0) << readFile(process.output);
        std::vector<std::unique_ptr<MainRoadClient>> sessions;
        for (int i = 0; i < 4; ++i)
        {
            auto road = std::make_unique<MainRoadClient>();
            ASSERT_TRUE(road->connect(port, "stress-client-" + std::to_string(i))) << readFile(process.output);
            const Json::Value info = road->serverInfo();
            ASSERT_TRUE(road->logIn(passwordKey(storedHash, info["passwordSalt"].asString())));
            Json::Value top(Json::objectValue);
            top["type"] = "LOAD_ITEMS";
            top["properties"]["LoadChildren"] = true;
            road->request(kItemLoaderUrn, "top", top);
            std::string shareId, answered;
            for (const auto& m : road->answers(kItemLoaderUrn, "top", [](const Json::Value& body) { return body["final"].asBool(); }))
            {
                answered += m.bodyText;
                const Json::Value body = MainRoadClient::bodyOf(m);
                for (const Json::Value& child : body["children"])
                    shareId = child["itemId"].asString();
            }
            ASSERT_FALSE(shareId.empty()) << "session " << i << ": " << answered;
            road->request(kItemLoaderUrn, "share", Ombrik::TestSupport::loadChildrenRequest(shareId));
            sessions.push_back(std::move(road));
        }
        // The analyses are under way; the first of them have ended.
        std::this_thread::sleep_for(std::chrono::seconds(3));
        EXPECT_EQ(0, process.stopWith(SIGTERM)) << readFile(process.output);
        const std::string log = readFile(process.output);
        for (const char* fault : {"AddressSanitizer", "malloc()", "free()", "corrupted", "double free"})
            EXPECT_EQ(std::string::npos, log.find(fault)) << log;
    }
    std::filesystem::remove_all(sources);
}

} // namespace

namespace {

// The first "sh" block of the README's section, as a user would copy it.
std::string readmeBlock(const std::string& heading)
{
    const std::string readme = readFile(README_FILE);
    const std::size_t section = readme.find("\n## " + heading + "\n");
    if (section == std::string::npos)
        return {};
    const std::size_t start = readme.find("```sh\n", section);
    const std::size_t end = readme.find("\n```", start);
    if (start == std::string::npos || end == std::string::npos)
        return {};
    return readme.substr(start + 6, end - start - 6);
}

// The body of the first answer to id on urn within seconds; null when none comes.
Json::Value firstAnswer(MainRoadClient& road, const std::string& urn, const std::string& id, int seconds,
                        std::vector<std::string>& texts)
{
    KorvellinkTestClient::Message m;
    const Poco::Timestamp start;
    while (start.elapsed() < seconds * Poco::Timestamp::resolution())
    {
        if (!road.client.receive(m, 500))
            continue;
        texts.push_back(m.bodyText);
        if (m.serviceUrn == urn && m.inReplyTo == id)
            return MainRoadClient::bodyOf(m);
    }
    return Json::Value();
}

// The item id with every string member equal to from replaced by to.
std::string withRelativePath(const std::string& itemId, const std::string& from, const std::string& to)
{
    Json::Value id = parsed(itemId);
    std::function<void(Json::Value&)> replace = [&](Json::Value& value) {
        if (value.isString() && value.asString() == from)
            value = to;
        for (Json::Value& member : value)
            replace(member);
    };
    replace(id);
    std::string text = Json::FastWriter().write(id);
    text.pop_back();
    return text;
}

} // namespace

// A user follows the README: its commands write "Sharing.prefs" with the bookmark and the
// password hash; the server shows the share, a folder reached through a link in it, and its
// videos to a client that logs in with that password. Ids whose paths fail get the Parts'
// texts from every service, no answer names a path of the server, and the data folder and its
// databases are the user's alone afterwards, also where an earlier start had left them wider.
TEST(MyrtaskServerUIReadme, AFolderSharedAsTheReadmeSaysIsBrowsedWithItsPassword)
{
    const std::string block = readmeBlock("Sharing a folder");
    ASSERT_FALSE(block.empty()) << "no sh block in the README's \"Sharing a folder\"";
    std::smatch match;
    ASSERT_TRUE(std::regex_search(block, match, std::regex("password='([^']*)'"))) << block;
    const std::string password = match[1];

    ServerProcess process([&](ServerProcess& starting) {
        const std::string videos = starting.home + "/Videos";
        const std::string elsewhere = starting.home + "/Elsewhere";
        Poco::File(videos).createDirectories();
        Poco::File(elsewhere).createDirectories();
        for (const std::string& file : {videos + "/clip.mp4", elsewhere + "/away.mkv"})
        {
            const std::string command = "ffmpeg -v error -y -f lavfi -i testsrc=duration=1:size=160x120:rate=10 "
                                        "-c:v libx264 -pix_fmt yuv420p '" + file + "' > /dev/null 2>&1";
            ASSERT_EQ(0, std::system(command.c_str())) << command;
        }
        ASSERT_EQ(0, ::symlink(elsewhere.c_str(), (videos + "/Linked").c_str()));
        // What an earlier version left: folders and a database that others could read.
        Poco::File(starting.dataFolder() + "Data").createDirectories();
        Poco::FileOutputStream(starting.dataFolder() + "Data/MediaInfo.db").close();
        for (const std::string& path : {starting.dataFolder(), starting.dataFolder() + "Data"})
            ::chmod(path.c_str(), 0755);
        ::chmod((starting.dataFolder() + "Data/MediaInfo.db").c_str(), 0644);

        Poco::FileOutputStream(starting.home + "/share.sh") << block << "\n";
        const std::string run = "env -u XDG_DATA_HOME HOME='" + starting.home + "' sh -e '" + starting.home +
                                "/share.sh' 2>&1";
        int status = -1;
        const std::string output = Ombrik::TestSupport::commandOutput(run, &status);
        ASSERT_EQ(0, status) << output;
    });
    ASSERT_FALSE(process.home.empty());
    const int port = process.waitUntilAnswering(process.publicPort);
    ASSERT_GT(port, 0) << readFile(process.output);

    MainRoadClient road;
    ASSERT_TRUE(road.connect(port)) << readFile(process.output);
    const Json::Value serverInfo = road.serverInfo();
    ASSERT_TRUE(serverInfo.isObject());
    EXPECT_TRUE(serverInfo["protected"].asBool()) << serverInfo.toStyledString();
    // The client side of the login, from the password as the server itself hashes it.
    const std::string storedHash = Ombrik::Foundation::hashPassword(Ombrik::Foundation::String(password)).str();
    ASSERT_TRUE(road.logIn(passwordKey(storedHash, serverInfo["passwordSalt"].asString())))
        << readFile(process.dataFolder() + "Sharing.prefs");

    std::vector<std::string> texts;
    auto isFinal = [](const Json::Value& body) { return body["final"].asBool(); };
    auto children = [&](const std::string& id, const std::string& request) {
        road.request(kItemLoaderUrn, request, Ombrik::TestSupport::loadChildrenRequest(id));
        std::map<std::string, std::string> found;
        for (const auto& m : road.answers(kItemLoaderUrn, request, isFinal))
        {
            texts.push_back(m.bodyText);
            const Json::Value body = MainRoadClient::bodyOf(m);
            for (const Json::Value& child : body["children"])
                found[child["properties"]["Name"].asString()] = child["itemId"].asString();
        }
        return found;
    };
    const auto top = children("", "top");
    ASSERT_EQ(1u, top.count("Videos")) << readFile(process.output);
    const auto share = children(top.at("Videos"), "share");
    ASSERT_EQ(1u, share.count("clip.mp4"));
    ASSERT_EQ(1u, share.count("Linked")) << "a link to a folder inside the share shows that folder";
    EXPECT_EQ(1u, children(share.at("Linked"), "linked").count("away.mkv"));

    // Ids whose paths the file system refuses: a name of 256 bytes, and a link loop.
    ASSERT_EQ(0, ::symlink("loop", (process.home + "/Videos/loop").c_str()));
    const std::string verification = verificationTokenOf(process);
    for (const std::string& relative : {std::string(252, 'n') + ".mkv", std::string("loop/clip.mp4")})
    {
        SCOPED_TRACE(relative.substr(0, 20));
        const std::string itemId = withRelativePath(share.at("clip.mp4"), "clip.mp4", relative);

        road.request(kItemLoaderUrn, "load-bad", Ombrik::TestSupport::loadChildrenRequest(itemId));
        const Json::Value loaded = firstAnswer(road, kItemLoaderUrn, "load-bad", 10, texts);
        EXPECT_EQ("File or folder not found.", loaded["message"].asString()) << loaded.toStyledString();
        road.answers(kItemLoaderUrn, "load-bad", isFinal);

        Json::Value init(Json::objectValue);
        init["type"] = "INIT_PLAYBACK";
        init["request"]["itemId"] = itemId;
        road.request(kPlaybackUrn, "play-bad", init);
        const Json::Value played = firstAnswer(road, kPlaybackUrn, "play-bad", 10, texts);
        EXPECT_EQ("ERROR", played["type"].asString()) << played.toStyledString();
        EXPECT_EQ("Invalid file.", played["errorMessage"].asString());

        Json::Value call(Json::objectValue);
        call["method"] = "initPlayback";
        call["clientInfo"]["verification"] = verification;
        call["clientInfo"]["password"] = passwordKey(storedHash, serverInfo["passwordSalt"].asString());
        call["params"]["itemId"] = itemId;
        Poco::FileOutputStream(process.home + "/call.json") << Json::FastWriter().write(call);
        const std::string body = runCurl("--insecure --compressed --max-time 10 --data-binary @'" + process.home +
                                         "/call.json' https://127.0.0.1:" + std::to_string(port) + "/json-1.0");
        texts.push_back(body);
        EXPECT_EQ("Invalid file.", parsed(body)["errorMessage"].asString()) << body;
    }
    for (const std::string& text : texts)
        EXPECT_EQ(std::string::npos, text.find(process.home)) << text;
    EXPECT_EQ(0, process.stopWith(SIGTERM)) << readFile(process.output);

    // The folders and every database file with its companions.
    const std::string data = process.dataFolder();
    std::string modes = Ombrik::TestSupport::commandOutput("stat -c '%a %n' '" + data + "' '" + data + "Data' '" + data +
                                                           "Data/'*.db*");
    EXPECT_NE(std::string::npos, modes.find("MediaInfo.db")) << modes;
    std::istringstream lines(modes);
    for (std::string line; std::getline(lines, line);)
    {
        const bool folder = line.back() == '/' || line.size() < 5 || line.compare(line.size() - 4, 4, "Data") == 0;
        EXPECT_EQ(folder ? "700" : "600", line.substr(0, 3)) << line;
    }
}

// ---- The program on a desktop: its own Xvfb (and trayer as tray host) ----

namespace {

using Ombrik::TestSupport::commandOutput;

// A start under this process's display, without the DNS-SD check unless asked, with the
// updater's run flag written first unless firstRun; links the program opens lead nowhere.
std::function<void(ServerProcess&)> onDesktop(bool firstRun, bool bonjourCheck)
{
    return [=](ServerProcess& starting) {
        starting.display = true;
        if (!bonjourCheck)
            starting.arguments = {"/disablebonjourcheck"};
        starting.settings += ", \"HomePage\": \"http://127.0.0.1:9/\"";
        if (!firstRun)
        {
            Poco::File(starting.home + "/.config/MyrtaskServer").createDirectories();
            Poco::FileOutputStream(starting.home + "/.config/MyrtaskServer/DidRunOnce") << "1";
        }
    };
}

// The first visible window with exactly this title, 0 for none.
unsigned long visibleWindow(const std::string& title)
{
    const std::string ids = commandOutput("xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null");
    return ids.empty() ? 0 : std::stoul(ids);
}

unsigned long waitForWindow(const std::string& title, long milliseconds)
{
    unsigned long id = 0;
    Ombrik::TestSupport::waitFor([&] { return (id = visibleWindow(title)) != 0; }, milliseconds);
    return id;
}

// The centre of the program's icon in trayer's panel, from the X server's window tree.
bool trayIconCentre(int& x, int& y)
{
    const std::string tree = commandOutput("xwininfo -root -tree");
    const std::size_t panel = tree.find("(\"panel\" \"trayer\")");
    if (panel == std::string::npos)
        return false;
    std::smatch match;
    const std::string below = tree.substr(panel);
    if (!std::regex_search(below, match,
                           std::regex(R"("MyrtaskServerUI": \("MyrtaskServerUI" "MyrtaskServerUI"\)\s+(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+))")))
        return false;
    x = std::stoi(match[3]) + std::stoi(match[1]) / 2;
    y = std::stoi(match[4]) + std::stoi(match[2]) / 2;
    return x >= 0 && y >= 0;
}

bool trayRuns()
{
    return commandOutput("xwininfo -root -tree").find("(\"panel\" \"trayer\")") != std::string::npos;
}

std::string shotPath(const std::string& name, const Poco::TemporaryFile& folder)
{
    const char* shots = std::getenv("OMBRIK_SCREENSHOT_DIR");
    if (shots && *shots)
        return std::string(shots) + "/" + name + ".png";
    Poco::File(folder.path()).createDirectories();
    return folder.path() + "/" + name + ".png";
}

struct Picture
{
    int width = 0;
    int height = 0;
    long colours = 0;
};

// Captures the window with import and reads the picture back with identify.
Picture capture(unsigned long window, const std::string& path)
{
    commandOutput("import -window " + std::to_string(window) + " '" + path + "'");
    Picture picture;
    std::istringstream(commandOutput("identify -format '%w %h %k' '" + path + "'")) >> picture.width >> picture.height >>
        picture.colours;
    return picture;
}

// Sends the key to the window as the user would with it focused.
void pressKeyIn(unsigned long window, const std::string& key)
{
    commandOutput("xdotool windowfocus --sync " + std::to_string(window) + " key --clearmodifiers " + key + " 2>&1");
}

Json::Value stateOf(const ServerProcess& process, int localPort)
{
    return jsonCall(localPort, verificationTokenOf(process), "GetServerState");
}

} // namespace

// Hidden at start (not the first run); a click on the tray icon brings up the preferences,
// pictured; the menu opens with a right click; the server answers meanwhile; SIGTERM, the end of
// the desktop session, ends the program through the window's loop with status 0.
TEST(MyrtaskServerUIDesktopTest, TrayIconBringsUpTheWindowWhileTheServerServes)
{
    std::string why;
    if (!Ombrik::TestSupport::ensureTray(&why))
        GTEST_SKIP() << "no display with a tray host: " << why;
    ServerProcess process(onDesktop());
    const int localPort = process.waitUntilAnswering(process.localPort);
    ASSERT_GT(localPort, 0) << readFile(process.output);
    ASSERT_GT(process.waitUntilAnswering(process.publicPort), 0) << readFile(process.output);
    EXPECT_EQ("eServerRunning", stateOf(process, localPort)["result"].asString());
    EXPECT_EQ(0u, visibleWindow("Myrtask Server Preferences"));

    int x = 0;
    int y = 0;
    ASSERT_TRUE(Ombrik::TestSupport::waitFor([&] { return trayIconCentre(x, y); }, 20000))
        << commandOutput("xwininfo -root -tree");
    const std::string at = std::to_string(x) + " " + std::to_string(y);
    commandOutput("xdotool mousemove " + at + " click 1");
    const unsigned long window = waitForWindow("Myrtask Server Preferences");
    ASSERT_NE(0u, window) << readFile(process.output);
    Poco::Thread::sleep(500);
    Poco::TemporaryFile shots;
    const Picture picture = capture(window, shotPath("MainWindow", shots));
    EXPECT_GT(picture.width, 400);
    EXPECT_GT(picture.height, 400);
    EXPECT_GT(picture.colours, 16);

    // The menu: a new window of the program, taller than the icon.
    commandOutput("xdotool mousemove " + at + " click 3");
    unsigned long menu = 0;
    Ombrik::TestSupport::waitFor(
        [&] {
            std::istringstream ids(commandOutput("xdotool search --onlyvisible --class MyrtaskServerUI 2>/dev/null"));
            for (unsigned long id = 0; ids >> id;)
            {
                const std::string geometry = commandOutput("xdotool getwindowgeometry " + std::to_string(id));
                std::smatch match;
                if (id != window && std::regex_search(geometry, match, std::regex(R"(Geometry: (\d+)x(\d+))")) &&
                    std::stoi(match[2]) > 100)
                    menu = id;
            }
            return menu != 0;
        },
        10000);
    ASSERT_NE(0u, menu);
    Poco::Thread::sleep(300);
    const Picture menuPicture = capture(menu, shotPath("TrayMenu", shots));
    EXPECT_GT(menuPicture.height, 100);
    EXPECT_GT(menuPicture.colours, 2);
    commandOutput("xdotool key Escape");

    // The server's own loop goes on while the window's runs.
    EXPECT_GT(process.waitUntilAnswering(process.localPort), 0);
    EXPECT_EQ("eServerRunning", stateOf(process, localPort)["result"].asString());
    // The window follows the state feed of its own server.
    const std::string log = process.dataFolder() + "Logs/Server.log";
    EXPECT_TRUE(Ombrik::TestSupport::waitFor(
        [&] { return readFile(log).find("Manager state connection established") != std::string::npos; }))
        << readFile(log);
    const std::vector<pid_t> encoders = vorkastChildren(process.pid);
    EXPECT_EQ(1u, encoders.size());
    EXPECT_EQ(0, process.stopWith(SIGTERM)) << readFile(process.output);
    const std::string console = readFile(process.output);
    EXPECT_EQ(std::string::npos, console.find("did not")) << console;
    EXPECT_EQ(std::string::npos, console.find("No display")) << console;
    EXPECT_EQ(std::string::npos, console.find(kLeftAtExit)) << console;
    for (const pid_t encoder : encoders)
        EXPECT_NE(0, ::kill(encoder, 0)) << "the encoder program is gone";
    // The window's loop takes the signal; the window (and its state client) goes before the
    // servers stop.
    EXPECT_TRUE(inOrder(readFile(log), {"End of the session", "Manager state connection closed",
                         "Stopping HTTP Server on port " + std::to_string(localPort) + "\n"}));
}

// The first start shows the preferences at once and leaves the run flag behind.
TEST(MyrtaskServerUIDesktopTest, TheFirstStartShowsThePreferencesAndWritesTheFlag)
{
    std::string why;
    if (!Ombrik::TestSupport::ensureTray(&why))
        GTEST_SKIP() << "no display with a tray host: " << why;
    ServerProcess process(onDesktop(true));
    EXPECT_NE(0u, waitForWindow("Myrtask Server Preferences")) << readFile(process.output);
    EXPECT_EQ("1", readFile(process.home + "/.config/MyrtaskServer/DidRunOnce"));
    EXPECT_EQ(std::string::npos, readFile(process.output).find("No system tray"));

    // "&Quit" from the tray menu ends the program with 0.
    const int localPort = process.waitUntilAnswering(process.localPort);
    ASSERT_GT(localPort, 0) << readFile(process.output);
    const int publicPort = process.waitUntilAnswering(process.publicPort);
    ASSERT_GT(publicPort, 0) << readFile(process.output);
    int x = 0;
    int y = 0;
    ASSERT_TRUE(Ombrik::TestSupport::waitFor([&] { return trayIconCentre(x, y); }, 20000));
    commandOutput("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 3");
    Poco::Thread::sleep(500);
    commandOutput("xdotool key q");
    const int status = process.statusAfter(0);
    ASSERT_TRUE(WIFEXITED(status)) << status << readFile(process.output);
    EXPECT_EQ(0, WEXITSTATUS(status)) << readFile(process.output);
    EXPECT_EQ(std::string::npos, readFile(process.output).find(kLeftAtExit)) << readFile(process.output);
    // "&Quit" stops the local server at once, the public one after the window has gone.
    EXPECT_TRUE(inOrder(readFile(process.dataFolder() + "Logs/Server.log"),
                        {"- Quit\n", "Stopping HTTP Server on port " + std::to_string(localPort) + "\n",
                         "Stopping HTTP Server on port " + std::to_string(publicPort) + "\n"}));
}

// Without a tray host the window is the way in: it shows after a few seconds.
TEST(MyrtaskServerUIDesktopTest, WithoutATrayHostThePreferencesShow)
{
    std::string why;
    if (!Ombrik::TestSupport::ensureDisplay(&why))
        GTEST_SKIP() << "no display: " << why;
    if (trayRuns())
        GTEST_SKIP() << "a tray host runs on this display already";
    ServerProcess process(onDesktop());
    // The tray wait starts once the window's loop runs, after the whole start-up: a loaded
    // machine takes long for that.
    EXPECT_TRUE(Ombrik::TestSupport::waitFor(
        [&] { return readFile(process.output).find("No system tray took the icon") != std::string::npos; }, 90000))
        << readFile(process.output);
    EXPECT_NE(0u, waitForWindow("Myrtask Server Preferences")) << readFile(process.output);
    EXPECT_EQ(0, process.stopWith(SIGINT)) << readFile(process.output);
    EXPECT_EQ(std::string::npos, readFile(process.output).find(kLeftAtExit)) << readFile(process.output);
}

// A second start with a display asks; No (the default) ends it with 0 and the first goes on.
TEST(MyrtaskServerUIDesktopTest, ASecondStartAsksAndNoLeavesTheFirstAlone)
{
    std::string why;
    if (!Ombrik::TestSupport::ensureTray(&why))
        GTEST_SKIP() << "no display with a tray host: " << why;
    ServerProcess first(onDesktop());
    const int localPort = first.waitUntilAnswering(first.localPort);
    ASSERT_GT(localPort, 0) << readFile(first.output);
    ServerProcess second([&](ServerProcess& starting) {
        onDesktop()(starting);
        starting.runtime = first.runtime;
    });
    const unsigned long warning = waitForWindow("Warning");
    ASSERT_NE(0u, warning) << readFile(second.output);
    Poco::TemporaryFile shots;
    EXPECT_GT(capture(warning, shotPath("SecondInstanceWarning", shots)).width, 100);
    pressKeyIn(warning, "Return");
    const int status = second.statusAfter(0);
    ASSERT_TRUE(WIFEXITED(status)) << status << readFile(second.output);
    EXPECT_EQ(0, WEXITSTATUS(status));
    EXPECT_EQ(std::string::npos, readFile(second.output).find("firewall")) << "it ends before the firewall step";
    EXPECT_EQ("eServerRunning", stateOf(first, localPort)["result"].asString());
    EXPECT_EQ(0, first.stopWith(SIGTERM)) << readFile(first.output);
}

// Without a DNS-SD daemon: No goes on without it; Yes waits for it, and Retry asks again while it
// is still missing; Cancel ends the program with 0.
TEST(MyrtaskServerUIDesktopTest, AMissingDnsSdDaemonIsAskedAbout)
{
    std::string why;
    if (!Ombrik::TestSupport::ensureTray(&why))
        GTEST_SKIP() << "no display with a tray host: " << why;
    if (Ombrik::Platform::DnsSdDaemon::isRunning())
        GTEST_SKIP() << "a DNS-SD daemon runs on this machine";
    {
        ServerProcess process(onDesktop(false, true));
        unsigned long box = waitForWindow("Warning");
        ASSERT_NE(0u, box) << readFile(process.output);
        pressKeyIn(box, "alt+y");
        box = waitForWindow("Bonjour Installation");
        ASSERT_NE(0u, box) << readFile(process.output);
        pressKeyIn(box, "alt+r");
        box = waitForWindow("Warning");
        ASSERT_NE(0u, box) << "Retry asks again";
        pressKeyIn(box, "Return");
        EXPECT_GT(process.waitUntilAnswering(process.localPort), 0) << readFile(process.output);
        EXPECT_EQ(0, process.stopWith(SIGTERM)) << readFile(process.output);
    }
    {
        ServerProcess process(onDesktop(false, true));
        unsigned long box = waitForWindow("Warning");
        ASSERT_NE(0u, box) << readFile(process.output);
        pressKeyIn(box, "alt+y");
        box = waitForWindow("Bonjour Installation");
        ASSERT_NE(0u, box) << readFile(process.output);
        pressKeyIn(box, "Return");
        const int status = process.statusAfter(0);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(0, WEXITSTATUS(status));
    }
}
