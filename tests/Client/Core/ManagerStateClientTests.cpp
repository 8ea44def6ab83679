/*
 * Tests how ManagerStateClient follows the state feed, reports it to its handler and connects
 * again. The fixture joins a Recorder to the client; the client's events arrive on another thread,
 * so tests wait for a condition on the recorder or on the log and compare afterwards. Most peers
 * are StandIns that send prepared frames, some malformed or endless, while one test walks refused
 * ports and the last one follows the real program through a restart. Timings and the
 * secure-connection switch are shared by the process, so the fixture sets them before each test
 * and resets them after it.
 */
#include "ClientTestSupport.h"

#include "Client/Core/ManagerStateChangedHandler.h"
#include "Client/Core/ManagerStateClient.h"
#include "Client/Core/ServerConnectionConfiguration.h"
#include "Client/Core/ServerProcedureCall.h"
#include "Networking/PortMapping/PortMappingState.h"
#include "Server/Core/ServerControl/ServerControlService.h"
#include "Server/Core/Settings/InfoUtil.h"
#include "Server/Core/State/ItemMappings.h"
#include "Server/Core/State/LiveTranscodingSessions.h"
#include "Server/Core/State/ManagerStateSessions.h"
#include "Server/Core/State/ServerStateItem.h"
#include "Server/Foundation/CompactJsonWriter.h"
#include "tests/support/WaitFor.h"

#include <Poco/Timestamp.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <regex>

using namespace Ombrik::Talveen;
using ClientTesting::Deflater;
using ClientTesting::StandIn;
using ClientTesting::StateLogSink;
using ClientTesting::feedHeader;
using ClientTesting::frame;
using Networking::ManagerStateClient;
using Ombrik::TestSupport::waitFor;

namespace {

const char kCategory[] = "client.managerState";

// Keeps every event of the client, with a copy of each state.
class Recorder : public Networking::ManagerStateChangedHandler
{
public:
    void onConnectionEstablished(ManagerStateClient&) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++established;
    }
    void onConnectionClosed(ManagerStateClient&, const bool& withError) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        closedWithError.push_back(withError);
    }
    // The hook runs before the lock is taken, so it may call back into the client without holding
    // the recorder's mutex. A state therefore counts as recorded after the hook has returned.
    void onManagerStateChanged(ManagerStateClient& client, const Json::Value& state) override
    {
        if (onChange)
            onChange(client);
        std::lock_guard<std::mutex> lock(mutex);
        states.push_back(state);
    }

    int establishedCount()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return established;
    }
    std::vector<bool> closed()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return closedWithError;
    }
    std::vector<Json::Value> changes()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return states;
    }
    Json::Value last()
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Null stands for "no state yet". Looking up members in a const null value gives null
        // again and its string is empty, so callers can poll for a state without a check.
        return states.empty() ? Json::Value() : states.back();
    }

    std::function<void(ManagerStateClient&)> onChange;

private:
    std::mutex mutex;
    int established = 0;
    std::vector<bool> closedWithError;
    std::vector<Json::Value> states;
};

std::string update(const Json::Value& members, Json::Int64 version)
{
    // The version is set on a copy and replaces one already in members, so a test can reuse the
    // same members.
    Json::Value value = members;
    value["ManagerStateVersion"] = version;
    return Ombrik::Foundation::CompactJsonWriter::write(value).str();
}

// Returns an object with ServerStateItem as its one member, ready for update(); a test adds
// further members beside it.
Json::Value serverState(const std::string& state, const std::string& pin = "")
{
    Json::Value members(Json::objectValue);
    members["ServerStateItem"]["class"] = "ServerStateItem";
    members["ServerStateItem"]["State"] = state;
    members["ServerStateItem"]["LocalPort"] = 45633;
    members["ServerStateItem"]["Pin"] = pin;
    return members;
}

// The bytes after the header's last line feed that Poco's header parser already buffered
// are part of the first frame.
class ManagerStateClientTest : public ::testing::Test
{
protected:
    // StandIn speaks plain TCP, so secure connections are off. Delays of 5 ms make the
    // reconnecting tests quick, and the cleared log lets counts start at zero.
    void SetUp() override
    {
        ClientTesting::prepareHome();
        Core::InfoUtil::instance().setSecureConnectionEnabled(false);
        ManagerStateClient::Timings timings;
        timings.firstDelayMilliseconds = 5;
        timings.wrappedDelayMilliseconds = 5;
        timings.connectedDelayMilliseconds = 5;
        ManagerStateClient::setTimings(timings);
        StateLogSink::instance().clear();
        client.addHandler(&recorder);
    }
    void TearDown() override
    {
        // The client is stopped before its handler is removed and before the process-wide settings
        // change, so no running connection sees either.
        client.disconnect();
        client.removeHandler(&recorder);
        ManagerStateClient::setTimings({});
        Core::InfoUtil::instance().setSecureConnectionEnabled(true);
    }

    int count(const std::string& text) { return StateLogSink::instance().count(kCategory, text); }

    // Declared before the client, so it is destroyed after it and outlives the callbacks.
    Recorder recorder;
    ManagerStateClient client;
};

// Sends four updates, of which three must arrive, along with framing variants: a keep-alive, a
// split update, a dropped version and a chunk extension. One Deflater serves the whole connection
// because the client inflates it as one stream.
TEST_F(ManagerStateClientTest, FollowsTheFeedChunkByChunk)
{
    StandIn standIn([](StandIn& self, Poco::Net::StreamSocket& s, const std::string&) {
        Deflater deflater;
        Json::Value first = serverState("eServerRunning");
        // Sent in this update alone. The third state is expected to have it too, which shows that
        // updates are merged into the earlier state, not put in its place.
        first["codecMissing"] = true;
        // The first update travels in the same packet as the header.
        StandIn::sendAll(s, feedHeader() + frame(deflater.compress(update(first, 1))));
        // A chunk of one blank is the keep-alive; it must be logged as such and cause no change.
        StandIn::sendAll(s, frame(" "));
        // An update split so that its first chunk is one byte, which is no keep-alive.
        const std::string second = deflater.compress(update(serverState("eServerStopping"), 2));
        // Chunk borders need not match update borders. The one-byte chunk would look like a
        // keep-alive if the size alone decided, and the count of one keep-alive below would then
        // fail.
        StandIn::sendAll(s, frame(second.substr(0, 1)) + frame(second.substr(1)));
        // Version 0: dropped, the connection goes on.
        StandIn::sendAll(s, frame(deflater.compress(update(serverState("eServerUndefined"), 0))));
        // A chunk extension.
        StandIn::sendAll(s, frame(deflater.compress(update(serverState("eServerStopped", "8642"), 4)), ";name=value"));
        // Returning here would close the connection, and the client would connect again and
        // receive the whole script a second time.
        self.holdOpen(s);
    });
    client.connect("127.0.0.1", standIn.port());
    // Versions 1, 2 and 4 make three changes. Version 4 is sent last, so once it is there the
    // dropped version 0 has been handled as well.
    ASSERT_TRUE(waitFor([&] { return recorder.changes().size() >= 3; }));
    EXPECT_EQ(1, recorder.establishedCount());
    const std::vector<Json::Value> changes = recorder.changes();
    ASSERT_EQ(3u, changes.size());
    EXPECT_EQ("eServerRunning", changes[0]["ServerStateItem"]["State"].asString());
    EXPECT_EQ("eServerStopping", changes[1]["ServerStateItem"]["State"].asString());
    EXPECT_EQ("eServerStopped", changes[2]["ServerStateItem"]["State"].asString());
    EXPECT_EQ(4, changes[2]["ManagerStateVersion"].asInt());
    EXPECT_TRUE(changes[2]["codecMissing"].asBool()) << "a member of the first update only stays";
    EXPECT_EQ(1, count("keepalive chunk received"));
    EXPECT_EQ(1, count("Can't find ManagerStateVersion in the received Json object"));
    EXPECT_TRUE(recorder.closed().empty());
    // The server pin stays out of the log.
    EXPECT_EQ(0, count("8642"));
    // The masked pin appears once, for the update that carries a pin; the others have an empty
    // one.
    EXPECT_EQ(1, count("\"Pin\":\"****\""));

    EXPECT_TRUE(client.disconnect());
    // A stop asked for by the caller is reported as closed without error, a broken feed with
    // error.
    EXPECT_EQ(std::vector<bool>{false}, recorder.closed());
    EXPECT_EQ(1, standIn.connections());
}

// The server's own classes write the members and fromJson reads them back after the trip through
// the feed, so both sides must agree on names and values.
TEST_F(ManagerStateClientTest, PublishedItemsComeBackTyped)
{
    Networking::PortMapping::PortMappingState portMapping;
    portMapping.setStatus(Networking::PortMapping::PortMappingState::MAPPING_FAILED, "No gateway");
    Network::ManagerStateSessions sessions;
    sessions.addSession(3, {"user", "device", "127.0.0.1"});
    Json::Value members(Json::objectValue);
    members["PortMappingState"] = portMapping.toJson();
    // serverState wraps the item in an outer object, so the inner one is taken out here.
    members["ServerStateItem"] = serverState("eServerRunning")["ServerStateItem"];
    members["ManagerStateSessions"] = sessions.toJson();
    members["LiveTranscodingSessions"] = Network::LiveTranscodingSessions().toJson();
    members["ItemMappings"] = Network::ItemMappings().toJson();
    StandIn standIn([&](StandIn& self, Poco::Net::StreamSocket& s, const std::string&) {
        Deflater deflater;
        StandIn::sendAll(s, feedHeader() + frame(deflater.compress(update(members, 9))));
        self.holdOpen(s);
    });
    client.connect("127.0.0.1", standIn.port());
    ASSERT_TRUE(waitFor([&] { return !recorder.changes().empty(); }));
    const Json::Value state = recorder.last();
    using Model::ManagerStateItem;
    const auto mapping = ManagerStateItem::fromJson<Networking::PortMapping::PortMappingState>(state);
    ASSERT_TRUE(mapping);
    EXPECT_EQ(Networking::PortMapping::PortMappingState::MAPPING_FAILED, mapping->getStatus());
    EXPECT_EQ("No gateway", mapping->getDescription().str());
    const auto server = ManagerStateItem::fromJson<Network::ServerStateItem>(state);
    ASSERT_TRUE(server);
    EXPECT_EQ(Network::BaseServer::eServerRunning, server->state());
    EXPECT_EQ(45633, server->localPort());
    const auto clients = ManagerStateItem::fromJson<Network::ManagerStateSessions>(state);
    ASSERT_TRUE(clients);
    EXPECT_EQ(1u, clients->sessions()->size());
    // These two were published empty; the check is that an item is still made from them.
    EXPECT_TRUE(ManagerStateItem::fromJson<Network::LiveTranscodingSessions>(state));
    EXPECT_TRUE(ManagerStateItem::fromJson<Network::ItemMappings>(state));
}

// A hostile feed costs the client one bounded update at most; the connection ends with its
// error line and the client connects again.
TEST_F(ManagerStateClientTest, HostileFeedsEndTheConnection)
{
    // Opens a JSON string and fills it with 1024 blocks of 1 MiB, a gibibyte that compresses to a
    // small fraction. The string is left open, so no complete update can ever come out of it.
    std::string bomb;
    {
        Deflater deflater(1);
        bomb = deflater.compress("{\"ManagerStateVersion\": 1, \"a\": \"");
        const std::string zeros(1 << 20, '0');
        for (int i = 0; i < 1024; ++i)
            bomb += deflater.compress(zeros);
    }
    const struct
    {
        const char* name;
        std::string body;
        // Marks rows whose script goes on sending blanks until the client hangs up.
        bool endless;
        const char* logged;
    } rows[] = {
        {"a chunk size of 16 hex digits", "FFFFFFFFFFFFFFFF\r\n", false, "handleConnection(): failed to read chunk size"},
        {"a zlib bomb", frame(bomb), false, "An update decompresses to more than 16 MiB"},
        {"keep-alive bytes without end in one chunk", "FFFFFF\r\n", true, "Caught exception"},
        {"white space without a chunk size", "", true, "handleConnection(): failed to read chunk size"},
        {"garbage", "\x01\x02\x03\r\n", false, "handleConnection(): failed to read chunk size"},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        // Cleared for each row, so that a log line of an earlier row cannot satisfy this one.
        StateLogSink::instance().clear();
        StandIn standIn([&row](StandIn& self, Poco::Net::StreamSocket& s, const std::string&) {
            StandIn::sendAll(s, feedHeader() + row.body);
            const std::string spaces(65536, ' ');
            while (row.endless && !self.stopping() && StandIn::sendAll(s, spaces))
            {
            }
            self.holdOpen(s);
        });
        client.connect("127.0.0.1", standIn.port());
        ASSERT_TRUE(waitFor([&] { return standIn.connections() >= 2; })) << "connects again";
        EXPECT_GE(count(row.logged), 1) << row.logged;
        EXPECT_GE(count("Connection has been interrupted"), 1);
        // Not one of the rows may reach the handler as a state, not even the bomb, which begins
        // with a valid version member.
        EXPECT_TRUE(recorder.changes().empty());
        client.disconnect();
    }
    // Far less than the gigabyte of the bomb.
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
    {
        // VmHWM is the peak resident memory of the whole process in kB, so it covers all rows at
        // once. The limit is 512 * 1024 kB, or 512 MiB, half of what the bomb inflates to. stol
        // skips the blanks after the label and stops at the unit.
        if (line.rfind("VmHWM:", 0) == 0)
        {
            EXPECT_LT(std::stol(line.substr(6)), 512L * 1024) << line;
        }
    }
}

// Covers a reply without Content-Encoding and one with a value other than gzip. Both are turned
// down at the header, before any update could be read.
TEST_F(ManagerStateClientTest, AnotherContentEncodingIsAFailedAttempt)
{
    for (const std::string& encodingLine : {std::string(), std::string("Content-Encoding: deflate\r\n")})
    {
        SCOPED_TRACE(encodingLine);
        StateLogSink::instance().clear();
        StandIn standIn([&](StandIn& self, Poco::Net::StreamSocket& s, const std::string&) {
            StandIn::sendAll(s, feedHeader(encodingLine));
            // Keeps the connection for up to 100 ms, so the client decides on the header and not
            // on an immediate close.
            self.hold(100);
        });
        client.connect("127.0.0.1", standIn.port());
        // This line is logged when the next attempt is prepared, so by then the first attempt has
        // been judged.
        ASSERT_TRUE(waitFor([&] { return count("generateNextPort(): new port number is") >= 1; }));
        client.disconnect();
        // The reply came with status 200, yet the connection must not be reported as established.
        EXPECT_EQ(0, recorder.establishedCount());
        EXPECT_GE(count(encodingLine.empty() ? "Error while retrieving Manager State" : "Wrong content encoding (deflate)!"), 1);
        // Retries stay on the first port before the walk.
        EXPECT_GE(count("generateNextPort(): new port number is " + std::to_string(standIn.port())), 1);
    }
}

// Five attempts on the first port, one on each of the ten after it, then round again with
// the longer delay.
TEST_F(ManagerStateClientTest, WalksThePortsWithTheirDelays)
{
    // Two different delays make the log show which phase of the walk a wait belongs to.
    ManagerStateClient::Timings timings;
    timings.firstDelayMilliseconds = 3;
    timings.wrappedDelayMilliseconds = 7;
    ManagerStateClient::setTimings(timings);
    // The first port and the ten after it must refuse, so that no attempt connects and breaks the
    // sequence.
    const int first = ClientTesting::freePortRange(11);
    ASSERT_GT(first, 0);
    client.connect("127.0.0.1", first);
    // 28 attempts cover the first round of 5 + 10, a whole second round of 11 and the first two
    // ports of a third.
    ASSERT_TRUE(waitFor([&] { return count("Repeating connection attempt in") >= 28; }));
    client.disconnect();

    std::vector<int> ports;
    std::vector<int> delays;
    // The address stands on the line after the text, and logged lines keep that line break.
    const std::regex attempt("Attempting connection to:\n127\\.0\\.0\\.1:([0-9]+)");
    const std::regex repeat("Repeating connection attempt in ([0-9]+) ms");
    for (const auto& line : StateLogSink::instance().lines())
    {
        std::smatch match;
        if (line.category != kCategory)
            continue;
        if (std::regex_search(line.text, match, attempt))
            ports.push_back(std::stoi(match[1]) - first);
        if (std::regex_search(line.text, match, repeat))
            delays.push_back(std::stoi(match[1]));
    }
    ASSERT_GE(ports.size(), 28u);
    // Offsets from the first port. The five attempts at the start are not repeated in later
    // rounds: after 10 comes a single 0.
    const std::vector<int> expectedPorts = {0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0, 1};
    EXPECT_EQ(expectedPorts, std::vector<int>(ports.begin(), ports.begin() + 28));
    std::vector<int> expectedDelays(14, 3);
    // 14 short waits lie between the first 15 attempts. The 15th wait leads from port 10 back to
    // port 0 and is the first long one. resize keeps the 3s and fills up with 7s.
    expectedDelays.resize(28, 7);
    EXPECT_EQ(expectedDelays, std::vector<int>(delays.begin(), delays.begin() + 28));
    // The first port is tried seven times in the 28 attempts; the five at the start are the least
    // to expect.
    EXPECT_GE(count("Connection refused on port " + std::to_string(first)), 5);
}

TEST_F(ManagerStateClientTest, DisconnectCutsTheLongWaitShort)
{
    // Back to the default timings, because the long wait is what is being tested.
    ManagerStateClient::setTimings({});
    StandIn standIn([](StandIn&, Poco::Net::StreamSocket& s, const std::string&) {
        Deflater deflater;
        StandIn::sendAll(s, feedHeader() + frame(deflater.compress(update(serverState("eServerRunning"), 1))));
    });
    client.connect("127.0.0.1", standIn.port());
    ASSERT_TRUE(waitFor([&] { return count("Repeating connection attempt") + count("Connection has been interrupted") >= 1; }));
    EXPECT_EQ(std::vector<bool>{true}, recorder.closed()) << "the server closing the feed breaks it";
    ASSERT_EQ(1, recorder.establishedCount());
    const Poco::Timestamp start;
    client.disconnect();
    // Elapsed time is in microseconds, so the limit is 2.5 s, half of the wait.
    EXPECT_LT(start.elapsed(), 2500 * 1000) << "the 5000 ms wait is cut short";
    EXPECT_EQ(1, count("Connection stopped by external event. Stopping thread"));
}

TEST_F(ManagerStateClientTest, SilentServerTimesOutAndIsConnectedAgain)
{
    ManagerStateClient::Timings timings = ManagerStateClient::timings();
    // 300000 microseconds, so the silent feed times out after 0.3 s.
    timings.receiveTimeout = Poco::Timespan(0, 300000);
    ManagerStateClient::setTimings(timings);
    StandIn standIn([](StandIn& self, Poco::Net::StreamSocket& s, const std::string&) {
        StandIn::sendAll(s, feedHeader());
        self.holdOpen(s);
    });
    client.connect("127.0.0.1", standIn.port());
    ASSERT_TRUE(waitFor([&] { return standIn.connections() >= 2; }));
    EXPECT_GE(recorder.closed().size(), 1u);
    EXPECT_TRUE(recorder.closed()[0]);
}

// A handler's disconnect cannot join the thread it runs on: the stop waits until the handler
// returns, and the connection then closes as a requested stop.
TEST_F(ManagerStateClientTest, DisconnectFromAHandlerIsDeferred)
{
    // -1 means the handler was not called, 0 that disconnect reported false, 1 that it reported
    // true. It is atomic because the client's thread writes it.
    std::atomic<int> result{-1};
    recorder.onChange = [&](ManagerStateClient& from) { result = from.disconnect() ? 1 : 0; };
    StandIn standIn([](StandIn& self, Poco::Net::StreamSocket& s, const std::string&) {
        Deflater deflater;
        StandIn::sendAll(s, feedHeader() + frame(deflater.compress(update(serverState("eServerRunning"), 1))));
        self.holdOpen(s);
    });
    client.connect("127.0.0.1", standIn.port());
    // The test thread has not called disconnect yet, so this close can come from the handler's
    // request alone.
    ASSERT_TRUE(waitFor([&] { return !recorder.closed().empty(); }));
    EXPECT_EQ(0, result);
    EXPECT_EQ(std::vector<bool>{false}, recorder.closed());
    // The hook refers to a local of this test and is taken away once the connection has closed.
    // The disconnect from the test's own thread then gives true.
    recorder.onChange = nullptr;
    EXPECT_TRUE(client.disconnect());
    EXPECT_EQ(1, standIn.connections());
}

// The real program: the state client sees the change a "StopServer" call causes, and
// connects again after the program has ended and started anew.
TEST_F(ManagerStateClientTest, FollowsTheRealProgramAcrossARestart)
{
    // The real program is reached over a secure connection, so the fixture's plain setting is
    // undone here.
    Core::InfoUtil::instance().setSecureConnectionEnabled(true);
    const int localPort = ClientTesting::freePortRange(20);
    auto child = std::make_unique<ClientTesting::ChildServer>(localPort);
    Networking::ServerConnectionConfiguration settings;
    settings.port = static_cast<Poco::UInt16>(localPort);
    // The calls keep using this object, so the verification set later takes effect, and the
    // pointer must be cleared before the local goes away.
    Networking::ServerProcedureCall::setServerConnectionConfiguration(&settings);
    // An error reply is an object too, so this waits for the program to answer at all; the
    // verification is not set yet.
    ASSERT_TRUE(waitFor([&] { return Networking::ServerProcedureCall::callProcedure("GetServerState").isObject(); }))
        << child->output();
    settings.verification = Core::InfoUtil::instance().verificationToken();

    auto stateOf = [&] {
        const Json::Value last = recorder.last();
        return last["ServerStateItem"]["State"].asString();
    };
    client.connect("127.0.0.1", localPort);
    ASSERT_TRUE(waitFor([&] { return stateOf() == "eServerRunning"; })) << child->output();
    EXPECT_TRUE(Model::ServerControlService::stopServer());
    // StopServer ends the server but not the program: the feed stays up and carries the new state.
    ASSERT_TRUE(waitFor([&] { return stateOf() == "eServerStopped"; })) << recorder.last().toStyledString();
    const auto item = Model::ManagerStateItem::fromJson<Network::ServerStateItem>(recorder.last());
    ASSERT_TRUE(item);
    EXPECT_EQ(Network::BaseServer::eServerStopped, item->state());

    // True needs exit status 0, so a crash or a kill fails here.
    EXPECT_TRUE(child->stop()) << child->output();
    ASSERT_TRUE(waitFor([&] { return !recorder.closed().empty(); }));
    // The client did not ask for this close, so it counts as an error and leads to new attempts.
    EXPECT_TRUE(recorder.closed()[0]);
    // The same port again, since the client goes on trying from there. The old object is destroyed
    // after the new one is made, but its pid is -1 since stop(), so it signals nothing.
    child = std::make_unique<ClientTesting::ChildServer>(localPort);
    // The last recorded state before the restart is eServerStopped, so eServerRunning must come
    // from the new connection.
    ASSERT_TRUE(waitFor([&] { return recorder.establishedCount() >= 2 && stateOf() == "eServerRunning"; }))
        << child->output();
    client.disconnect();
    EXPECT_TRUE(child->stop()) << child->output();
    Networking::ServerProcedureCall::setServerConnectionConfiguration(nullptr);
}

} // namespace
