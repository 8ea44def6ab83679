/*
 * Runs the tracker calls against servers inside the test process: one hands out the configuration
 * that names the tracker, the other plays the tracker, records requests and can answer from a
 * script or hold a call. A single call turns the reply into a result code, while registering and
 * unregistering start work that goes on after the method has returned. Tests therefore wait until
 * the services are idle before they look at the requests. The pin in the shared InfoUtil decides
 * the path: without one a pin is requested and the full state sent over HTTPS, with one an
 * encrypted update goes over HTTP first.
 */
#include "Networking/TrackerService/TrackerConfigurationRetriever.h"
#include "Networking/TrackerService/TrackerMethodCall.h"
#include "Networking/TrackerService/TrackerServerMethods.h"
#include "Networking/TrackerService/TrackerServices.h"
#include "Server/Core/Settings/InfoUtil.h"
#include "Server/Core/Settings/PathManager.h"
#include "Server/Foundation/CompactJsonWriter.h"
#include "tests/Networking/TrackerService/TrackerStandIn.h"
#include "tests/support/CommandOutput.h"
#include "tests/support/ProcessHome.h"
#include "tests/support/WaitFor.h"

#include <Poco/Net/ServerSocket.h>

#include <json/reader.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <thread>

using namespace Ombrik::Talveen;
using namespace Ombrik::Talveen::Networking::TrackerService;
using Ombrik::Foundation::String;
using Ombrik::TestSupport::TrackerConfigurationStandIn;
using Ombrik::TestSupport::TrackerStandIn;

namespace {

Json::Value parse(const std::string& text)
{
    Json::Value value;
    std::istringstream in(text);
    EXPECT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &value, nullptr)) << text;
    return value;
}

// Undoes the encryption of the fast update with openssl. The key is the first 16 bytes of the
// remote server id.
std::string decrypt(const std::string& base64)
{
    const std::string key = Core::InfoUtil::instance().remoteServerId().str().substr(0, 16);
    std::ostringstream hex;
    // The bytes are taken as unsigned so that one above 127 does not turn into a negative int with
    // extra digits. The width applies to one output and is set again each time; without the fill,
    // a byte of 10 would give "a" and not "0a".
    for (unsigned char c : key)
        hex << std::hex << std::setw(2) << std::setfill('0') << int(c);
    return Ombrik::TestSupport::commandOutput("printf '%s' '" + base64 + "' | openssl enc -d -aes-128-cbc -base64 -A -K " +
                                              hex.str() + " -iv " + Core::InfoUtil::instance().trackerStateIV().str());
}

std::vector<std::string> addressesOf(const Json::Value& state)
{
    std::vector<std::string> result;
    for (const Json::Value& address : state["addresses"])
        result.push_back(address["address"].asString() + ":" + std::to_string(address["port"].asInt()) +
                         (address["remote"].asBool() ? " remote" : ""));
    return result;
}

// Every body the tracker gets is compact JSON with sorted members and a final line feed: what
// the writer makes of the parsed body again.
void expectCompact(const std::vector<TrackerStandIn::Request>& requests)
{
    for (const TrackerStandIn::Request& request : requests)
    {
        EXPECT_EQ("/method", request.path);
        // Parsing and writing again gives the same text just when the body was already in the
        // writer's form.
        EXPECT_EQ(Ombrik::Foundation::CompactJsonWriter::write(parse(request.body)).str(), request.body);
        EXPECT_EQ(100, parse(request.body)["version"].asInt());
    }
}

// Puts method and transport into one string, so a single comparison covers what was sent, in which
// order and whether over TLS.
std::vector<std::string> methodsOf(const std::vector<TrackerStandIn::Request>& requests)
{
    std::vector<std::string> result;
    for (const TrackerStandIn::Request& request : requests)
        result.push_back(request.method + (request.secure ? " https" : " http"));
    return result;
}

const Ombrik::Foundation::List<Poco::Net::SocketAddress> kAddresses = [] {
    Ombrik::Foundation::List<Poco::Net::SocketAddress> list;
    list.append(Poco::Net::SocketAddress("192.0.2.10", 45633));
    list.append(Poco::Net::SocketAddress("[2001:db8::5]:45634"));
    return list;
}();

class TrackerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Installs the TLS contexts the stand-in's HTTPS side uses.
        TrackerConfigurationRetriever::instance().setConfigurationHost(String(configuration.host()));
        tracker = std::make_unique<TrackerStandIn>();
        configuration.set({tracker->host()});
        // The pin lives in a shared object and may be left over from an earlier test. Clearing it
        // makes each test start as an unregistered server.
        Core::InfoUtil::instance().setServerPin(String(""));
    }
    void TearDown() override
    {
        // Releasing comes first, because a call that is still held would keep the services from
        // becoming idle. This also means that the tracker pointer must not be null when a test
        // ends.
        tracker->hold(false);
        EXPECT_TRUE(TrackerServices::waitUntilIdle(std::chrono::milliseconds(Ombrik::TestSupport::kEventWaitMilliseconds)));
    }
    TrackerConfigurationStandIn configuration;
    std::unique_ptr<TrackerStandIn> tracker;
};

TEST(TrackerMethodCallTest, NoTrackerAddressIs100)
{
    Poco::Net::ServerSocket closed(Poco::Net::SocketAddress("127.0.0.1", 0));
    const std::string host = "127.0.0.1:" + std::to_string(closed.address().port());
    closed.close();
    TrackerConfigurationRetriever::instance().setConfigurationHost(String(host));
    // An earlier test may have left a configuration in the shared objects, and then the case
    // without an address cannot be produced.
    if (!Core::InfoUtil::instance().trackerServerAddresses().isEmpty())
        GTEST_SKIP() << "needs a program without a tracker configuration yet (ctest runs each test alone)";
    Json::Value reply;
    const TrackerMethodCall::Result result =
        TrackerMethodCall().callMethod(true, String("generateServerPin"), Json::Value(Json::objectValue), reply);
    // With no address to try, the call ends with 100 and leaves the reply null.
    EXPECT_EQ(100, result.code);
    EXPECT_EQ("Server is not responding", result.message.str());
    EXPECT_TRUE(reply.isNull());
}

TEST_F(TrackerTest, ResultCodesOfReplies)
{
    // The wrapping adds 8 characters to the limit, so this valid JSON is refused for its size.
    const std::string large = "{\"x\":\"" + std::string(TrackerMethodCall::kMaxReplySize, 'a') + "\"}";
    // The code comes from errorCode in the body: the HTTP status 500 changes nothing, and a
    // missing or null errorCode counts as 0. The description of an error is not copied into the
    // message. The content type has to match exactly, so even a charset parameter leads to 101.
    const struct
    {
        TrackerStandIn::Reply reply;
        int code;
        const char* message;
    } cases[] = {
        {{200, "application/json", "{}"}, 0, ""},
        {{200, "application/json", "{\"errorCode\":0}"}, 0, ""},
        {{200, "application/json", "{\"errorCode\":null}"}, 0, ""},
        {{200, "application/json", "{\"errorCode\":7,\"description\":\"no such server\"}"}, 7, ""},
        {{500, "application/json", "{\"errorCode\":9}"}, 9, ""},
        {{500, "application/json", "{}"}, 0, ""},
        {{200, "application/json; charset=utf-8", "{}"}, 101, "Wrong content type"},
        {{200, "text/html", "{}"}, 101, "Wrong content type"},
        {{200, "application/json", "<html>"}, 103, "Json parsing failed!"},
        {{200, "application/json", large}, 102, nullptr},
    };
    for (bool secure : {false, true})
        for (const auto& c : cases)
        {
            tracker->script("probe", c.reply);
            Json::Value reply;
            const TrackerMethodCall::Result result =
                TrackerMethodCall().callMethod(secure, String("probe"), Json::Value(Json::objectValue), reply);
            EXPECT_EQ(c.code, result.code) << c.reply.body.substr(0, 40) << " secure " << secure;
            // A null message marks the row whose text is compared in part instead of in full.
            if (c.message)
                EXPECT_EQ(c.message, result.message.str());
            else
                EXPECT_NE(std::string::npos, result.message.str().find("larger than")) << result.message.str();
            // Must stop the test on failure, because back() on an empty vector is undefined.
            ASSERT_FALSE(tracker->requests().empty());
            EXPECT_EQ(secure, tracker->requests().back().secure);
        }
    expectCompact(tracker->requests());
}

TEST_F(TrackerTest, PinRequestBodyAndReplies)
{
    String pin;
    EXPECT_EQ(0, GenerateServerPin()(pin).code);
    EXPECT_EQ("4711", pin.str());
    ASSERT_EQ(1u, tracker->requests().size());
    EXPECT_EQ("{\"name\":\"generateServerPin\",\"version\":100}\n", tracker->requests()[0].body);
    EXPECT_TRUE(tracker->requests()[0].secure);

    tracker->script("generateServerPin", {200, "application/json", "{\"errorCode\":0}"});
    // The tracker reports success but sends no pin. That is treated as an unusable reply, 103, and
    // the pin from the call before is cleared.
    EXPECT_EQ(103, GenerateServerPin()(pin).code);
    EXPECT_TRUE(pin.isEmpty());
    tracker->script("generateServerPin", {200, "application/json", "{\"errorCode\":12}"});
    EXPECT_EQ(12, GenerateServerPin()(pin).code);
    // The scripted error still applies, and the static function reports it as plain false without
    // the code.
    EXPECT_FALSE(TrackerServices::generateServerPin(pin));
}

TEST_F(TrackerTest, RefusedConnectionIs102)
{
    // A loopback address of its own where nothing listens on the tracker ports.
    tracker.reset();
    configuration.set({"127.0.0.1"});
    Poco::Net::ServerSocket probe;
    bool free = true;
    // Tries to bind both ports for a moment. If one is taken, some other program might answer and
    // the refusal could not be expected.
    for (int port : {1112, 1113})
        try
        {
            Poco::Net::ServerSocket(Poco::Net::SocketAddress("127.0.0.1", port)).close();
        }
        catch (const Poco::Exception&)
        {
            free = false;
        }
    tracker = std::make_unique<TrackerStandIn>(); // for TearDown
    if (!free)
        GTEST_SKIP() << "ports 1112 and 1113 of 127.0.0.1 are taken";
    Json::Value reply;
    for (bool secure : {false, true})
    {
        const TrackerMethodCall::Result result =
            TrackerMethodCall().callMethod(secure, String("probe"), Json::Value(Json::objectValue), reply);
        EXPECT_EQ(102, result.code);
        EXPECT_NE(std::string::npos, result.message.str().find("Connection refused")) << result.message.str();
    }
}

TEST_F(TrackerTest, AbortEndsHeldCalls)
{
    for (bool secure : {false, true})
    {
        tracker->hold(true);
        TrackerMethodCall::Result result;
        // callMethod blocks while the tracker holds the request, so it runs on its own thread. The
        // result is read after the join, which makes the access safe without a lock.
        std::thread call([&] {
            Json::Value reply;
            result = TrackerMethodCall().callMethod(secure, String("probe"), Json::Value(Json::objectValue), reply);
        });
        // The abort must not come before the request has arrived, or there would be no held call
        // to end.
        ASSERT_TRUE(Ombrik::TestSupport::waitFor([&] { return tracker->waiting() == 1; }));
        TrackerMethodCall::abortAllCalls();
        call.join();
        EXPECT_EQ(102, result.code) << secure;
        EXPECT_FALSE(result.message.isEmpty());
        tracker->hold(false);
        // Waits until the old request is gone, so that in the second round the count of 1 stands
        // for the new call.
        ASSERT_TRUE(Ombrik::TestSupport::waitFor([&] { return tracker->waiting() == 0; }));
    }
}

TEST_F(TrackerTest, RegistrationStoresThePinThenUpdatesFast)
{
    TrackerServices services;
    // True means that the registration was taken on, not that the tracker has answered, hence the
    // wait that follows.
    ASSERT_TRUE(services.registerServer(kAddresses));
    ASSERT_TRUE(TrackerServices::waitUntilIdle(std::chrono::milliseconds(Ombrik::TestSupport::kEventWaitMilliseconds)));
    auto requests = tracker->requests();
    EXPECT_EQ((std::vector<std::string>{"generateServerPin https", "resubmitServerState https"}), methodsOf(requests));
    ASSERT_EQ(2u, requests.size());
    // On the HTTPS path the state travels as a plain JSON object inside the body.
    const Json::Value state = parse(requests[1].body)["state"];
    EXPECT_EQ("4711", state["serverPin"].asString());
    EXPECT_EQ(Core::InfoUtil::instance().publicServerId().str(), state["serverId"].asString());
    EXPECT_EQ((std::vector<std::string>{"192.0.2.10:45633 remote", "2001:db8::5:45634 remote"}), addressesOf(state));
    EXPECT_EQ("4711", Core::InfoUtil::instance().serverPin().str());
    // Another test of this program moves HOME to a folder it removes; ctest runs each alone.
    if (Ombrik::TestSupport::processHome() == std::getenv("HOME"))
    {
        std::ifstream prefs(
            PathManager::instance().getFilePath(PathManager::eDataFolder, "Application.prefs", false).str());
        std::stringstream stored;
        stored << prefs.rdbuf();
        EXPECT_NE(std::string::npos, stored.str().find("\"ServerPin\" : \"4711\"")) << stored.str();
    }

    // The pin is known now, so this registration needs a single update and no new pin.
    ASSERT_TRUE(services.registerServer(kAddresses));
    ASSERT_TRUE(services.unregisterServer());
    ASSERT_TRUE(TrackerServices::waitUntilIdle(std::chrono::milliseconds(Ombrik::TestSupport::kEventWaitMilliseconds)));
    requests = tracker->requests();
    ASSERT_EQ((std::vector<std::string>{"generateServerPin https", "resubmitServerState https",
                                        "updateServerState http", "updateServerState http"}),
              methodsOf(requests));
    for (size_t i : {2u, 3u})
    {
        // On the HTTP path the server id stands outside and the rest is encrypted. An
        // unregistration has no method of its own: it is an update whose address list is empty, as
        // the second of these two requests shows.
        const Json::Value body = parse(requests[i].body);
        EXPECT_EQ(Core::InfoUtil::instance().publicServerId().str(), body["serverId"].asString());
        const Json::Value updated = parse(decrypt(body["encryptedState"].asString()));
        EXPECT_EQ("4711", updated["serverPin"].asString());
        EXPECT_EQ(i == 2 ? addressesOf(state) : std::vector<std::string>{}, addressesOf(updated));
    }
    expectCompact(requests);
}

TEST_F(TrackerTest, FailedResubmissionStoresNoPin)
{
    tracker->script("resubmitServerState", {200, "application/json", "{\"errorCode\":5}"});
    TrackerServices services;
    ASSERT_TRUE(services.registerServer(kAddresses)); // true although it fails later
    ASSERT_TRUE(TrackerServices::waitUntilIdle(std::chrono::milliseconds(Ombrik::TestSupport::kEventWaitMilliseconds)));
    // The tracker did hand out 4711, but the pin is kept just after the full state has been
    // accepted. Storing it earlier would send the next registration down the fast path with a pin
    // the tracker has not confirmed.
    EXPECT_TRUE(Core::InfoUtil::instance().serverPin().isEmpty());

    // A stored pin whose fast update is refused: the full state follows.
    Core::InfoUtil::instance().setServerPin(String("1234"));
    tracker->script("updateServerState", {200, "application/json", "{\"errorCode\":3}"});
    tracker->script("resubmitServerState", {});
    ASSERT_TRUE(services.registerServer({}));
    ASSERT_TRUE(TrackerServices::waitUntilIdle(std::chrono::milliseconds(Ombrik::TestSupport::kEventWaitMilliseconds)));
    const auto requests = tracker->requests();
    // The first two entries belong to the failed registration above; the last two are the refused
    // update and the full state that follows it.
    EXPECT_EQ((std::vector<std::string>{"generateServerPin https", "resubmitServerState https", "updateServerState http",
                                        "resubmitServerState https"}),
              methodsOf(requests));
    EXPECT_TRUE(addressesOf(parse(requests.back().body)["state"]).empty());
}

TEST_F(TrackerTest, ExcludedVersionSendsNothing)
{
    // "0-" is a range open at the top, so it covers the version of this program whatever it is.
    configuration.set({tracker->host()}, "0-");
    // With a pin set, a missing one cannot be the reason why nothing is sent.
    Core::InfoUtil::instance().setServerPin(String("1234"));
    TrackerServices services;
    EXPECT_FALSE(services.registerServer(kAddresses));
    EXPECT_FALSE(services.unregisterServer());
    // A call wrongly started in the background would have reached the tracker by the end of this
    // wait.
    EXPECT_TRUE(TrackerServices::waitUntilIdle(std::chrono::milliseconds(Ombrik::TestSupport::kEventWaitMilliseconds)));
    EXPECT_TRUE(tracker->requests().empty());
}

TEST_F(TrackerTest, ANewRequestAbortsTheOlderCallAndRunsAfterIt)
{
    // The pin makes the first registration begin with the fast update, the call that is to be
    // aborted.
    Core::InfoUtil::instance().setServerPin(String("1234"));
    TrackerServices services;
    tracker->hold(true);
    ASSERT_TRUE(services.registerServer(kAddresses));
    ASSERT_TRUE(Ombrik::TestSupport::waitFor([&] { return tracker->waiting() == 1; }));
    // The second registration aborts the held fast update; the first one then resubmits, and
    // only after it the second sends its update.
    ASSERT_TRUE(services.registerServer({}));
    tracker->hold(false);
    ASSERT_TRUE(TrackerServices::waitUntilIdle(std::chrono::milliseconds(Ombrik::TestSupport::kEventWaitMilliseconds)));
    const auto requests = tracker->requests();
    ASSERT_EQ((std::vector<std::string>{"updateServerState http", "resubmitServerState https", "updateServerState http"}),
              methodsOf(requests));
    // The full state carries the two addresses of the first registration and the last update
    // carries none, so the older request was finished with its own data before the newer one
    // began.
    EXPECT_EQ(2u, addressesOf(parse(requests[1].body)["state"]).size());
    EXPECT_TRUE(addressesOf(parse(decrypt(parse(requests[2].body)["encryptedState"].asString()))).empty());
}

TEST_F(TrackerTest, DestructionWaitsForThePendingUnregistration)
{
    Core::InfoUtil::instance().setServerPin(String("1234"));
    // Declared outside the block because the thread has to outlast the services and is joined
    // after their destruction.
    std::thread release;
    {
        TrackerServices services;
        tracker->hold(true);
        ASSERT_TRUE(services.unregisterServer());
        ASSERT_TRUE(Ombrik::TestSupport::waitFor([&] { return tracker->waiting() == 1; }));
        // The destructor blocks this thread, so another one must free the held call, 200 ms later.
        release = std::thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            tracker->hold(false);
        });
        // Set well above those 200 ms, so that the destructor sees the call finish and does not
        // run into its limit.
        TrackerServices::setUnregistrationWait(std::chrono::milliseconds(Ombrik::TestSupport::kEventWaitMilliseconds));
        // The destruction neither aborts the held unregistration nor sends another.
    }
    release.join();
    // The limit is static and has to be put back for the tests that follow.
    TrackerServices::setUnregistrationWait(TrackerServices::kUnregistrationWait);
    // A wait of 0 ms succeeds just if nothing was left running when the destructor returned.
    EXPECT_TRUE(TrackerServices::waitUntilIdle(std::chrono::milliseconds(0)));
    EXPECT_EQ((std::vector<std::string>{"updateServerState http"}), methodsOf(tracker->requests()));
}

} // namespace
