/*
 * Exercises PlaybackService through its two entrances: messages sent to a KorvellinkHandlerImpl
 * and calls to a JsonHandler. Behind both stands one FakeSessions object, which gives preset
 * answers and records what reaches it, so a test can check the client's reply as well as what was
 * passed on. The fixture registers a share with one film, logIn attaches client details and a user
 * to the session, and exchange sends a message and returns its reply. Login has to come before a
 * playback request that should succeed, and a test changes the preset answer before the call meant
 * to receive it.
 */
#include "Server/Core/Korvellink/ClientInfo.h"
#include "Server/Core/KorvellinkSecurity/AuthenticationInfo.h"
#include "Server/Core/Playback/PlaybackService.h"
#include "tests/Server/Core/Library/FileSystemLoaderFixture.h"
#include "tests/Server/Core/Playback/FakeSessionServer.h"

#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/SocketAddress.h>

#include <gtest/gtest.h>

#include <map>
#include <sstream>

using namespace LoaderTest;
using Ombrik::Korvellink::Message;
using Ombrik::Talveen::Transcoding::InitRequest;
using Ombrik::Talveen::Transcoding::InitResponse;
using PlaybackTests::FakeRequest;
using PlaybackTests::FakeServer;

namespace {

// Stands in for the transcoding sessions. The records only grow during a test, so expected counts
// include the earlier calls.
class FakeSessions : public PlaybackService::Sessions
{
public:
    void initLiveTranscoding(InitResponse& response, const InitRequest& request) override
    {
        // Stored by value, so the test can still examine the request after the handler has
        // returned.
        requests.push_back(request);
        response = answer;
    }
    String closeLiveTranscoding(const String& id, const String& userName) override
    {
        closed.push_back(id.str());
        closingUsers.push_back(userName.str());
        // One fixed id reports a failure. For other ids the empty text means that playback closed
        // without an error.
        return id == "session2-failed" ? String("Decoder failed") : String();
    }
    // The item lasts 100 s.
    bool prepareSegment(const String& id, double time) override
    {
        // Recorded before the range check, so a refused time such as -30 still adds an entry. An
        // entry therefore proves that the call arrived, not that it was accepted.
        prepared.push_back({id.str(), time});
        return time >= 0 && time < 100;
    }

    // SetUp fills this with a successful answer. Setting errorMessage later leaves playbackId in
    // place, so the error tests also show that the message wins over a filled id.
    InitResponse answer;
    std::vector<InitRequest> requests;
    std::vector<std::string> closed;
    std::vector<std::string> closingUsers;
    std::vector<std::pair<std::string, double>> prepared;
};

const char* const kSession = "korvel-1";

class PlaybackServiceTest : public SharesFixture
{
protected:
    void SetUp() override
    {
        SharesFixture::SetUp();
        registeredLoader();
        write("s/film.mkv");
        // The list names the users who may see the share. This is why "alice" can play the film
        // and "mallory" is told that the file is invalid.
        addShare("s", "S", base + "/s", {"alice"});
        sessions->answer.playbackId = "session1-abc";
        sessions->answer.playbackURL = "/live-transcoding/playlist/session1-abc/master.m3u8";
        sessions->answer.segmentLength = 3.0;
    }

    // Each flag adds one session attribute and nothing is ever removed, so calls add up:
    // logIn(true, false) followed by logIn(false, true) leaves the session with both.
    void logIn(bool clientInfo = true, bool authenticated = true)
    {
        if (clientInfo)
            server.setSessionAttribute<Ombrik::Korvellink::ClientInfo>(
                kSession, String(),
                AutoPtr<Ombrik::Korvellink::ClientInfo>(new Ombrik::Korvellink::ClientInfo(
                    "client-7", "Phone", "Alice's phone", "agent", 2.5, Poco::Net::SocketAddress("127.0.0.1", 5555))));
        if (authenticated)
            server.setSessionAttribute<Ombrik::Talveen::Network::KorvellinkSecurity::AuthenticationInfo>(
                kSession, String(),
                AutoPtr<Ombrik::Talveen::Network::KorvellinkSecurity::AuthenticationInfo>(
                    new Ombrik::Talveen::Network::KorvellinkSecurity::AuthenticationInfo("alice")));
    }

    // Sends the body on the URN; the one reply's body, null when none came.
    Json::Value exchange(const Json::Value& body, const String& urn = PlaybackService::serviceUrn())
    {
        Message message(urn, body);
        message.id = "request-" + std::to_string(++counter);
        // The reply is recognised by the growth of the sent list across the call, so the handler
        // must answer before messageReceived returns.
        const std::size_t before = server.capture->sent.size();
        handler.messageReceived(kSession, message);
        if (server.capture->sent.size() == before)
            return Json::Value();
        EXPECT_EQ(server.capture->sent.size(), before + 1);
        const auto& [session, reply] = server.capture->sent.back();
        EXPECT_EQ(session, kSession);
        EXPECT_EQ(reply.serviceUrn, PlaybackService::serviceUrn());
        // The counter gives each request its own id ("request-1", "request-2"), so a reply tied to
        // an earlier request would fail here.
        EXPECT_EQ(reply.inReplyTo, message.id);
        return reply.body();
    }

    Json::Value initPlayback(const std::string& relative)
    {
        Json::Value body(Json::objectValue);
        body["type"] = "INIT_PLAYBACK";
        body["request"]["itemId"] = itemAt("s", relative).serialize().str();
        body["request"]["videoProfiles"].append("2000");
        return exchange(body);
    }

    FakeServer server;
    std::shared_ptr<FakeSessions> sessions = std::make_shared<FakeSessions>();
    // Members are initialised in declaration order, so server and sessions must stay above the
    // handler that is built from them.
    PlaybackService::KorvellinkHandlerImpl handler{server, sessions};
    int counter = 0;
};

// Builds a body with nothing but its type, which also serves as a request whose other fields are
// missing.
Json::Value typed(const char* type)
{
    Json::Value body(Json::objectValue);
    body["type"] = type;
    return body;
}

} // namespace

TEST_F(PlaybackServiceTest, InitPlaybackAnswersTheSession)
{
    logIn();
    const Json::Value reply = initPlayback("film.mkv");
    EXPECT_EQ(reply["type"].asString(), "INIT_PLAYBACK_RESPONSE");
    const Json::Value& response = reply["response"];
    EXPECT_EQ(response["playbackId"].asString(), "session1-abc");
    EXPECT_EQ(response["playbackURL"].asString(), "/live-transcoding/playlist/session1-abc/master.m3u8");
    // Not encrypted: empty texts, not missing keys.
    ASSERT_TRUE(response.isMember("encryptionKeyPath"));
    EXPECT_EQ(response["encryptionKeyPath"].asString(), "");
    // A missing key also reads as "" through asString, so only isMember can tell an empty text
    // from an absent one.
    ASSERT_TRUE(response.isMember("encryptionKey"));
    EXPECT_EQ(response["segmentLength"].asDouble(), 3.0);
    EXPECT_FALSE(response.isMember("simplePlayback"));

    // An assertion that stops the test, because the next line indexes the first element.
    ASSERT_EQ(sessions->requests.size(), 1u);
    const InitRequest& request = sessions->requests[0];
    EXPECT_EQ(request.filePath.str(), base + "/s/film.mkv");
    EXPECT_EQ(request.clientId, "client-7");
    EXPECT_EQ(request.deviceName, "Alice's phone");
    // The address arrives without the port 5555 that the session's socket address carries.
    EXPECT_EQ(request.clientAddress, "127.0.0.1");
    EXPECT_EQ(request.clientVersion, 2.5);
    EXPECT_EQ(request.videoProfiles->size(), 1u);
}

TEST_F(PlaybackServiceTest, SimplePlaybackPatterns)
{
    logIn();
    sessions->answer.simplePlayback.regularURLPattern.mainContent = "/live-transcoding/segment/s/simple-mx0-pl0/segment${TIME}.mkv";
    Json::Value response = initPlayback("film.mkv")["response"];
    EXPECT_EQ(response["simplePlayback"]["regularURLPattern"]["mainContent"].asString(),
              "/live-transcoding/segment/s/simple-mx0-pl0/segment${TIME}.mkv");
    // Each pattern is written only when it is set, so a client can take a missing key as no
    // subtitles.
    EXPECT_FALSE(response["simplePlayback"]["regularURLPattern"].isMember("subtitles"));

    sessions->answer.simplePlayback.regularURLPattern.subtitles = "/live-transcoding/segment/s/simple-mx1-pl0-alt/segment${TIME}.vtt";
    response = initPlayback("film.mkv")["response"];
    EXPECT_EQ(response["simplePlayback"]["regularURLPattern"]["subtitles"].asString(),
              "/live-transcoding/segment/s/simple-mx1-pl0-alt/segment${TIME}.vtt");
}

TEST_F(PlaybackServiceTest, InitPlaybackErrors)
{
    const auto errorOf = [](const Json::Value& reply) {
        EXPECT_EQ(reply["type"].asString(), "ERROR");
        return reply["errorMessage"].asString();
    };
    // With both attributes missing, the client info error is the one reported, which fixes the
    // order of the two checks.
    logIn(false, false);
    EXPECT_EQ(errorOf(initPlayback("film.mkv")), "Missing client info");
    logIn(true, false);
    EXPECT_EQ(errorOf(initPlayback("film.mkv")), "Not authenticated");
    // Adds the user to the client info kept from the call before, so from here on only the file
    // can be at fault.
    logIn(false, true);

    EXPECT_EQ(errorOf(exchange(typed("INIT_PLAYBACK"))), "Invalid file.");
    EXPECT_EQ(errorOf(initPlayback("missing.mkv")), "Invalid file.");
    // A share that the user may not see is no file for it.
    write("t/other.mkv");
    addShare("t", "T", base + "/t", {"bob"});
    Json::Value body = typed("INIT_PLAYBACK");
    body["request"]["itemId"] = itemAt("t", "other.mkv").serialize().str();
    EXPECT_EQ(errorOf(exchange(body)), "Invalid file.");
    // None of the five refusals above reached the sessions: the file and the user's access are
    // checked before any transcoding is requested.
    EXPECT_TRUE(sessions->requests.empty());

    sessions->answer.errorMessage = "File has zero duration";
    EXPECT_EQ(errorOf(initPlayback("film.mkv")), "File has zero duration");
}

TEST_F(PlaybackServiceTest, CloseAndPrepare)
{
    logIn();
    Json::Value close = typed("CLOSE_PLAYBACK");
    close["playbackId"] = "session9-unknown";
    Json::Value reply = exchange(close);
    EXPECT_EQ(reply["type"].asString(), "CLOSE_PLAYBACK_RESPONSE");
    // The fake returned an empty text for this id, and the reply then leaves the key out instead
    // of sending "".
    EXPECT_FALSE(reply.isMember("playbackErrorMessage"));
    close["playbackId"] = "session2-failed";
    EXPECT_EQ(exchange(close)["playbackErrorMessage"].asString(), "Decoder failed");
    EXPECT_EQ(sessions->closed, (std::vector<std::string>{"session9-unknown", "session2-failed"}));

    Json::Value prepare = typed("PREPARE_SEGMENT");
    prepare["playbackId"] = "session1-abc";
    prepare["time"] = 42.5;
    reply = exchange(prepare);
    EXPECT_EQ(reply["type"].asString(), "PREPARE_SEGMENT_RESPONSE");
    // The single member is the type, so success carries no further data.
    EXPECT_EQ(reply.getMemberNames().size(), 1u);
    ASSERT_EQ(sessions->prepared.size(), 1u);
    EXPECT_EQ(sessions->prepared[0], (std::pair<std::string, double>{"session1-abc", 42.5}));

    // A time that is no number is not passed on; one the sessions refuse is answered at once.
    prepare["time"] = "abc";
    reply = exchange(prepare);
    EXPECT_EQ(reply["type"].asString(), "ERROR");
    EXPECT_EQ(reply["errorMessage"].asString(), "Invalid time.");
    EXPECT_EQ(sessions->prepared.size(), 1u);
    // Both are valid numbers outside the fake's range of 0 up to but not including 100. They reach
    // the sessions, are refused there, and give the same message as a time that is no number.
    for (double time : {-30.0, 1e12}) {
        prepare["time"] = time;
        reply = exchange(prepare);
        EXPECT_EQ(reply["type"].asString(), "ERROR") << time;
        EXPECT_EQ(reply["errorMessage"].asString(), "Invalid time.") << time;
    }

    // Other types, other letter cases and other services get no answer.
    EXPECT_TRUE(exchange(typed("init_playback")).isNull());
    EXPECT_TRUE(exchange(typed("SOMETHING")).isNull());
    EXPECT_TRUE(exchange(close, "urn:korvel-link:com.ombrik.v2.snapshot-service").isNull());
    // The body sent to the other service was a valid close request. The count staying at 2 shows
    // that it was not carried out silently.
    EXPECT_EQ(sessions->closed.size(), 2u);
}

// The same operations as plain JSON calls. No session attributes are needed, since the caller's
// details come with each call.
TEST_F(PlaybackServiceTest, JsonTwins)
{
    PlaybackService::JsonHandler json(sessions);
    FakeRequest request;
    const Ombrik::Talveen::Network::JsonHandler::ClientInfo client{request, "client-9", 3.0, true, "alice", "alice", "Tablet"};
    EXPECT_TRUE(json.requiresAuthentication());
    EXPECT_FALSE(json.isLocalhostOnly());

    Json::Value params(Json::objectValue);
    params["itemId"] = itemAt("s", "film.mkv").serialize().str();
    String error;
    const Json::Value result = json.handleMethod("initPlayback", params, error, client);
    EXPECT_TRUE(error.isEmpty());
    EXPECT_EQ(result["playbackId"].asString(), "session1-abc");
    ASSERT_EQ(sessions->requests.size(), 1u);
    EXPECT_EQ(sessions->requests[0].clientId, "client-9");
    EXPECT_EQ(sessions->requests[0].userName, "alice");
    EXPECT_EQ(sessions->requests[0].deviceName, "Tablet");
    // The address is not among the values listed for the client above; it comes from the request
    // object.
    EXPECT_EQ(sessions->requests[0].clientAddress, "192.0.2.7");
    EXPECT_EQ(sessions->requests[0].clientVersion, 3.0);

    // The reader's text, without "Unknown error"; the checked door uses the caller's user.
    const Ombrik::Talveen::Network::JsonHandler::ClientInfo stranger{request, "client-9", 3.0, true, "mallory", "", ""};
    EXPECT_TRUE(json.handleMethod("initPlayback", params, error, stranger).isNull());
    EXPECT_EQ(error, "Invalid file.");

    // The handler reports through this variable and the text stays until it is cleared, so it is
    // reset before a call whose outcome is checked.
    error = String();
    sessions->answer.errorMessage = "Couldn't load file metadata";
    EXPECT_TRUE(json.handleMethod("initPlayback", params, error, client).isNull());
    EXPECT_EQ(error, "Couldn't load file metadata");

    Json::Value close(Json::objectValue);
    close["playbackId"] = "session1-abc";
    error = String();
    const Json::Value closed = json.handleMethod("closePlayback", close, error, client);
    // A clean close returns an empty string and not null, whereas the message reply omits its
    // error key.
    EXPECT_TRUE(closed.isString());
    EXPECT_EQ(closed.asString(), "");
    close["playbackId"] = "session2-failed";
    // The decoder's failure is the result of the call and does not go into error, which is still
    // empty when checked further down.
    EXPECT_EQ(json.handleMethod("closePlayback", close, error, client).asString(), "Decoder failed");

    Json::Value prepare(Json::objectValue);
    prepare["playbackId"] = "session1-abc";
    // An integer is accepted as a time and arrives as 9.0.
    prepare["time"] = 9;
    // Success also returns null, so only the empty error tells it from a refusal.
    EXPECT_TRUE(json.handleMethod("prepareSegment", prepare, error, client).isNull());
    ASSERT_EQ(sessions->prepared.size(), 1u);
    EXPECT_EQ(sessions->prepared[0].second, 9.0);
    EXPECT_TRUE(error.isEmpty());
    // Closing names the caller's user.
    EXPECT_EQ(sessions->closingUsers.back(), "alice");
    for (const Json::Value& time : {Json::Value("abc"), Json::Value(-30.0), Json::Value(1e12), Json::Value()}) {
        prepare["time"] = time;
        error = String();
        EXPECT_TRUE(json.handleMethod("prepareSegment", prepare, error, client).isNull());
        EXPECT_EQ(error, "Invalid time.") << time.toStyledString();
    }
    // The three are 9, -30 and 1e12. "abc" and the null value were turned away before the sessions
    // were asked.
    EXPECT_EQ(sessions->prepared.size(), 3u);
    error = String();
    // An unknown method gives null with no error, the same outcome as a successful prepareSegment.
    EXPECT_TRUE(json.handleMethod("somethingElse", prepare, error, client).isNull());
    EXPECT_TRUE(error.isEmpty());
}
