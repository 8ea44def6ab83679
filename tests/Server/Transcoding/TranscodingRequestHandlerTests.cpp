/*
 * Runs the request handler in a real HTTP server and fetches from it with curl, or with a raw
 * socket where the client has to vanish. The handler asks a fake session store for playlists,
 * segments and errors. The tests fill segments while server threads wait on the same objects, then
 * compare what reached curl's files with what the store recorded. Curl's exit code tells a
 * complete body from a broken transfer. The shortened timings are static, so they are set before a
 * test's requests and restored after it.
 */
#include "Server/Transcoding/PlaylistWriter.h"
#include "Server/Transcoding/TranscodingPreferences.h"
#include "Server/Transcoding/TranscodingRequestHandler.h"
#include "tests/Server/Core/Network/HttpTestClient.h"
#include "tests/Server/Transcoding/LiveSessionTopologies.h"
#include "tests/support/CommandOutput.h"
#include "tests/support/ProcessHome.h"
#include "tests/support/RunLoopForTests.h"
#include "tests/support/WaitFor.h"

#include <Poco/File.h>
#include <Poco/TemporaryFile.h>
#include <Poco/Thread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

using namespace Ombrik::Talveen::Transcoding;
using namespace Ombrik::Talveen::Network::Testing;
using namespace LiveSessionTopologies;
using Ombrik::TestSupport::waitFor;

namespace {

// The one session id the fake knows. Lookups for another id give an empty result, zero or null.
const char* const kSession = "session1-0b5e";

// One live session whose segments the test makes and fills itself.
class FakeSessions : public TranscodingRequestHandler::Sessions
{
public:
    using TopologyVector = TranscodingRequestHandler::TopologyVector;

    // Built for a 10 s item, the same length getDuration() reports. The expected playlists below
    // are written with 10.0 too, so these values have to change together.
    FakeSessions() : topologies(sessionTopologies(10.0)) {}

    TopologyVector getTopologies(const String& id) override
    {
        return id == kSession ? topologies : TopologyVector();
    }
    AutoPtr<EncryptionState> getEncryptionState(const String& id) override
    {
        // Server threads read the state while the test thread may be replacing it in encrypt().
        std::lock_guard<std::mutex> lock(mutex);
        return id == kSession ? encryption : AutoPtr<EncryptionState>();
    }
    double getDuration(const String& id) override { return id == kSession ? 10.0 : 0.0; }
    void preventSleep(const String&) override { ++sleepHolds; }
    AutoPtr<Segment> getSegment(const String& id, const String& playlist, std::int32_t index, const String& userAgent) override
    {
        // Counted before the id or index is looked at, so a count of 0 proves that the handler
        // refused the URL without asking the session.
        ++segmentRequests;
        std::lock_guard<std::mutex> lock(mutex);
        lastUserAgent = userAgent.str();
        if (id != kSession)
            return nullptr;
        // Hands out the very object the test holds, which is how data added later by the test
        // reaches a request that is already waiting.
        auto found = segments.find({playlist.str(), index});
        return found == segments.end() ? AutoPtr<Segment>() : found->second;
    }
    bool hasError(const String&) override
    {
        // The handler asks this while it waits for a segment, so a growing count means that a
        // request is still running.
        ++errorChecks;
        return error;
    }
    bool isEncrypted(const String&, const String& playlist) override
    {
        // Stands for a session that fails while a segment is being sent. The exception has to
        // leave the handler with the transfer broken, not completed.
        if (throwOnIsEncrypted)
            throw Poco::RuntimeException("state went away");
        return playlist == "mx0-pl0";
    }
    void segmentDelivered(const String& id, const AutoPtr<Segment>& segment) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Recorded as session/playlist/index, for example "session1-0b5e/mx1-pl0/4", so one string
        // comparison covers all three.
        delivered.push_back(id.str() + "/" + segment->getPlaylist().str() + "/" + std::to_string(segment->getIndex()));
    }
    bool keepOpen(const String& id) override
    {
        ++keepCalls;
        return id == kSession;
    }

    // Set while requests may run on the server's threads.
    AutoPtr<EncryptionState> encrypt()
    {
        std::lock_guard<std::mutex> lock(mutex);
        encryption = new EncryptionState;
        return encryption;
    }

    // May be called before or during a request. The returned pointer lets the test add data to,
    // finish, cancel or fail the stored segment; a second call with the same playlist and index
    // replaces the first segment for later requests.
    AutoPtr<Segment> addSegment(const std::string& playlist, std::int32_t index)
    {
        AutoPtr<Segment> segment(new Segment(index, playlist));
        std::lock_guard<std::mutex> lock(mutex);
        segments[{playlist, index}] = segment;
        return segment;
    }
    std::vector<std::string> deliveredSegments()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return delivered;
    }

    // Needs no lock: it is filled in the constructor and the tests only read it.
    TopologyVector topologies;
    AutoPtr<EncryptionState> encryption;
    // Switches and counters are atomic because the test thread and the server threads use them at
    // the same time without taking the mutex.
    std::atomic<bool> error{false};
    std::atomic<bool> throwOnIsEncrypted{false};
    std::atomic<int> errorChecks{0};
    std::atomic<int> keepCalls{0};
    std::atomic<int> segmentRequests{0};
    std::atomic<int> sleepHolds{0};
    // Guards encryption, lastUserAgent, segments and delivered. Tests that look at these while the
    // server runs must lock it or go through the methods that do.
    std::mutex mutex;
    std::string lastUserAgent;
    std::map<std::pair<std::string, std::int32_t>, AutoPtr<Segment>> segments;
    std::vector<std::string> delivered;
};

Segment::Bytes bytesOf(const std::string& text)
{
    Segment::Bytes bytes;
    bytes->assign(text.begin(), text.end());
    return bytes;
}

// A file that does not exist yet reads as "". That lets waitFor() poll a body file before curl has
// created it.
std::string fileText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class TranscodingRequestHandlerTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        ASSERT_FALSE(Ombrik::TestSupport::processHome().empty());
        Ombrik::TestSupport::ensureRunLoop();
    }

    void SetUp() override
    {
        // Starts from the default timing and shortens three pauses. The total wait for a segment
        // keeps its default here; tests that need it short set it themselves.
        TranscodingRequestHandler::Timing fast;
        fast.deliveredNoticeMilliseconds = 50;
        fast.zeroLengthPauseMilliseconds = 50;
        fast.disconnectPollMilliseconds = 200;
        TranscodingRequestHandler::setTimingForTesting(fast);
        // Bounds one wait for segment data, and so the length of one pass of the handler, to 300
        // ms.
        Segment::setReadWaitForTesting(300);
        folder.createDirectories();
    }
    void TearDown() override
    {
        // The server goes first, while the timings and the folder are still in place. The timings
        // are static: left as they are, they would carry over into other tests of this process.
        server.reset();
        TranscodingRequestHandler::setTimingForTesting(TranscodingRequestHandler::Timing());
        Segment::setReadWaitForTesting(Segment::defaultReadWaitMilliseconds);
        folder.remove(true);
    }

    std::string url(const std::string& path) const { return server->url("127.0.0.1", path); }
    std::string segmentUrl(const std::string& playlist, const std::string& file) const
    {
        return url(std::string("/live-transcoding/segment/") + kSession + "/" + playlist + "/" + file);
    }
    std::string path(const std::string& name) const { return folder.path() + "/" + name; }

    // curl's headers (with -D) and exit code, the body in the file.
    std::string curl(const std::string& arguments, const std::string& bodyFile, int* exitCode = nullptr)
    {
        // Headers go to one fixed file, so a test must not run two of these calls at once. They
        // are read after curl has ended; --no-buffer makes body bytes show up in the file as they
        // arrive, which the streaming tests poll for.
        const std::string headers = path("headers");
        runCurl("--no-buffer -D '" + headers + "' -o '" + bodyFile + "' " + arguments, exitCode);
        return fileText(headers);
    }

    // Declared before the server because the server's initializer passes it to the handler
    // factory. Both share it, so the test can change the session behind a running request.
    std::shared_ptr<FakeSessions> sessions = std::make_shared<FakeSessions>();
    std::unique_ptr<TestServer> server{new TestServer(new TranscodingRequestHandler::Factory(sessions))};
    // tempName() only picks a name; SetUp() creates the folder.
    Poco::File folder{Poco::TemporaryFile::tempName()};
};

} // namespace

TEST(TranscodingRequestHandlerUrlTest, UrlSpaceAndParsing)
{
    using Handler = TranscodingRequestHandler;
    // The bare prefix is not a request: at least one character must follow it. The last check of
    // this group shows that the prefix has to stand at the very start.
    EXPECT_FALSE(Handler::isPlaylistRequest("/live-transcoding/playlist/"));
    EXPECT_TRUE(Handler::isPlaylistRequest("/live-transcoding/playlist/x"));
    EXPECT_FALSE(Handler::isSegmentRequest("/live-transcoding/segment/"));
    EXPECT_TRUE(Handler::isSegmentRequest("/live-transcoding/segment/s/p/segment1.ts"));
    EXPECT_FALSE(Handler::isKeepRequest("/live-transcoding/keep/"));
    EXPECT_TRUE(Handler::isKeepRequest("/live-transcoding/keep/s"));
    EXPECT_FALSE(Handler::isPlaylistRequest("/x/live-transcoding/playlist/x"));

    // The last path part is the playlist and the one before it the session, whatever that is:
    // "/live-transcoding/playlist/x" has the session "playlist". The extension is everything after
    // the dot, so a query stays in it, as in "m3u8?token=1".
    const struct
    {
        const char* uri;
        const char* session;
        const char* playlist;
        const char* extension;
    } playlists[] = {
        {"/live-transcoding/playlist/session1-ab/master.m3u8", "session1-ab", "master", "m3u8"},
        {"/live-transcoding/playlist/x", "playlist", "x", ""},
        {"/live-transcoding/playlist/s/master.m3u8?token=1", "s", "master", "m3u8?token=1"},
        {"/live-transcoding/playlist/s/mx1-pl1-alt.m3u8", "s", "mx1-pl1-alt", "m3u8"},
    };
    for (const auto& c : playlists) {
        const Handler::PlaylistUrl parsed = Handler::parsePlaylistUrl(c.uri);
        EXPECT_EQ(parsed.sessionId, c.session) << c.uri;
        EXPECT_EQ(parsed.playlist, c.playlist) << c.uri;
        EXPECT_EQ(parsed.extension, c.extension) << c.uri;
    }

    // An index of -1 marks a name that must be refused. The number follows "segment" directly, may
    // have leading zeros (07 is 7) and may have text before the word (xsegment3 is 3). A minus
    // sign is no digit, and exactly a session and a playlist must come before the file name.
    const struct
    {
        const char* rest;
        int index;
        const char* extension;
    } segments[] = {
        {"s/p/segment7.ts", 7, "ts"},     {"s/p/segment07.ts", 7, "ts"}, {"s/p/xsegment3.aac", 3, "aac"},
        {"s/p/segment999999999.ts", 999999999, "ts"},
        {"s/p/segment.ts", -1, ""},       {"s/p/segmentx.ts", -1, ""},   {"s/p/segment-1.ts", -1, ""},
        {"s/p/q/segment1.ts", -1, ""},    {"s/segment1.ts", -1, ""},
    };
    for (const auto& c : segments) {
        Handler::SegmentUrl parsed;
        const bool ok = Handler::parseSegmentUrl(std::string("/live-transcoding/segment/") + c.rest, parsed);
        EXPECT_EQ(ok, c.index != -1) << c.rest;
        // After a refusal the fields are not looked at; just the returned false counts.
        if (ok) {
            EXPECT_EQ(parsed.sessionId, "s");
            EXPECT_EQ(parsed.playlist, "p");
            EXPECT_EQ(parsed.index, c.index) << c.rest;
            EXPECT_EQ(parsed.extension, c.extension) << c.rest;
        }
    }
    EXPECT_EQ(Handler::parseKeepUrl("/live-transcoding/keep/session1-ab"), "session1-ab");

    // Case is ignored, but the whole extension has to match: "m3u8?x" falls through to the general
    // type, just as an empty one does.
    const struct
    {
        const char* extension;
        const char* type;
    } types[] = {
        {"m3u8", "application/x-mpegURL"}, {"M3U8", "application/x-mpegURL"}, {"ts", "video/MP2T"},
        {"aac", "audio/x-aac"},            {"ac3", "audio/ac3"},             {"vtt", "text/vtt"},
        {"mp4", "video/mp4"},              {"mkv", "video/x-matroska"},      {"", "application/octet-stream"},
        {"m3u8?x", "application/octet-stream"},
    };
    for (const auto& c : types)
        EXPECT_EQ(Handler::contentTypeForExtension(c.extension), c.type) << c.extension;
}

TEST_F(TranscodingRequestHandlerTest, CellularTogglesStoreThePreference)
{
    const std::string body = path("body");
    // The URIs match by their beginning, so a query or further letters make no difference. The
    // expected values alternate between true, false and true, so the second and third rows pass
    // only if their request really changed what was stored.
    for (const auto& [uri, answer, disabled] : std::vector<std::tuple<std::string, std::string, bool>>{
             {"/disableCellularStream?from=app", "Disabled", true},
             {"/enableCellularStream", "Enabled", false},
             {"/disableCellularStreamNow", "Disabled", true},
         }) {
        const std::string headers = curl("'" + url(uri) + "'", body);
        EXPECT_NE(headers.find("200 OK"), std::string::npos) << uri;
        // "Disabled" needs a length of 8 and "Enabled" 7. The fixed length goes with the missing
        // content type checked next.
        EXPECT_NE(headers.find("Content-Length: " + std::to_string(answer.size())), std::string::npos) << headers;
        EXPECT_EQ(headers.find("Content-Type"), std::string::npos) << headers;
        EXPECT_EQ(fileText(body), answer) << uri;
        // The server runs in this process, so the test reads the same preferences instance the
        // handler has just changed.
        EXPECT_EQ(TranscodingPreferences::instance().value(TranscodingPreferences::kDisableCellularStream).boolValue(),
                  disabled)
            << uri;
    }
    // Other URIs are not this handler's: the server answers 501.
    EXPECT_NE(curl("'" + url("/live-transcoding/playlist/") + "'", body).find("501"), std::string::npos);
    EXPECT_NE(curl("'" + url("/live-transcoding") + "'", body).find("501"), std::string::npos);
}

TEST_F(TranscodingRequestHandlerTest, PlaylistsAreGzipWhateverTheClientAccepts)
{
    const AutoPtr<EncryptionState> encryption = sessions->encrypt();
    const std::string body = path("body");
    const std::string agent = "AppleCoreMedia/1.0.0.12B411 (iPhone; U; CPU OS 8_1 like Mac OS X; en_us)";

    // Without --compressed curl does not ask for gzip and saves the body as it came. The header
    // and the gzip command below therefore see the compressed form the handler sends regardless.
    const std::string headers =
        curl("-A '" + agent + "' '" + url(std::string("/live-transcoding/playlist/") + kSession + "/master.m3u8") + "'", body);
    EXPECT_NE(headers.find("200 OK"), std::string::npos) << headers;
    EXPECT_NE(headers.find("Content-Encoding: gzip"), std::string::npos) << headers;
    EXPECT_NE(headers.find("Access-Control-Allow-Origin: *"), std::string::npos) << headers;
    EXPECT_NE(headers.find("Content-Type: application/x-mpegURL"), std::string::npos) << headers;

    std::ostringstream expected;
    // The expected text comes from the same writer with the same session, topologies, encryption
    // and duration. This checks what the handler passes on and how it sends the result, not the
    // playlist format itself.
    PlaylistWriter(kSession, sessions->topologies, encryption).writePlaylist("master", expected, agent, 10.0);
    EXPECT_EQ(Ombrik::TestSupport::commandOutput("gzip -dc < '" + body + "'"), expected.str());

    // A media playlist, decoded by curl itself.
    std::ostringstream media;
    PlaylistWriter(kSession, sessions->topologies, encryption).writePlaylist("mx0-pl0", media, "", 10.0);
    // Curl sends its own user agent here while the expected text was written with an empty one, so
    // the media playlist must not differ between the two.
    curl("--compressed '" + url(std::string("/live-transcoding/playlist/") + kSession + "/mx0-pl0.m3u8") + "'", body);
    EXPECT_EQ(fileText(body), media.str());
    EXPECT_NE(media.str().find("#EXT-X-KEY:METHOD=AES-128"), std::string::npos);

    // A query after the name keeps the playlist but not the content type.
    const std::string queried =
        curl("'" + url(std::string("/live-transcoding/playlist/") + kSession + "/master.m3u8?x=1") + "'", body);
    // The extension is "m3u8?x=1" here, which has no content type of its own. The playlist name is
    // still "master", so the text is unchanged.
    EXPECT_NE(queried.find("Content-Type: application/octet-stream"), std::string::npos) << queried;
    EXPECT_EQ(Ombrik::TestSupport::commandOutput("gzip -dc < '" + body + "'"), expected.str());

    // A name no topology holds: the gzip form of nothing.
    curl("--compressed '" + url(std::string("/live-transcoding/playlist/") + kSession + "/mx9-pl0.m3u8") + "'", body);
    EXPECT_EQ(fileText(body), "");

    // An unknown session.
    const std::string missing = curl("'" + url("/live-transcoding/playlist/session9-x/master.m3u8") + "'", body);
    EXPECT_NE(missing.find("404"), std::string::npos) << missing;
    EXPECT_NE(missing.find("Content-Length: 0"), std::string::npos) << missing;
}

TEST_F(TranscodingRequestHandlerTest, SegmentsStreamWhileTheyAreProduced)
{
    AutoPtr<Segment> segment = sessions->addSegment("mx1-pl0", 4);
    const std::string body = path("body");
    int exitCode = -1;
    std::string headers;
    // Curl returns only when the transfer ends, so it needs its own thread while the test produces
    // the segment. It also writes headers and exitCode, which may be read only after join().
    std::thread client([&] { headers = curl("'" + segmentUrl("mx1-pl0", "segment4.aac") + "'", body, &exitCode); });

    // The header and the first bytes reach the client before the segment is finished.
    segment->addData(bytesOf("first-part;"), false);
    // Holds while the segment is still open (the second argument was false), so these bytes cannot
    // have waited for the end.
    ASSERT_TRUE(waitFor([&] { return fileText(body) == "first-part;"; }));
    segment->addData(bytesOf("second-part"), true);
    client.join();

    EXPECT_EQ(exitCode, 0);
    EXPECT_EQ(fileText(body), "first-part;second-part");
    // The final length is unknown when the header goes out, so the body is sent in chunks.
    EXPECT_NE(headers.find("Transfer-Encoding: chunked"), std::string::npos) << headers;
    EXPECT_NE(headers.find("Content-Type: audio/x-aac"), std::string::npos) << headers;
    EXPECT_NE(headers.find("Access-Control-Allow-Origin: *"), std::string::npos) << headers;
    // The notice is given on a server thread and may come after curl has finished, so it is waited
    // for. The comparison that follows also rules out a second notice.
    ASSERT_TRUE(waitFor([&] { return !sessions->deliveredSegments().empty(); }));
    EXPECT_EQ(sessions->deliveredSegments(), (std::vector<std::string>{std::string(kSession) + "/mx1-pl0/4"}));
    std::lock_guard<std::mutex> lock(sessions->mutex);
    EXPECT_EQ(sessions->lastUserAgent.substr(0, 5), "curl/");
}

TEST_F(TranscodingRequestHandlerTest, ZeroLengthSegmentsEndTheirBody)
{
    const std::string body = path("body");
    AutoPtr<Segment> empty = sessions->addSegment("mx1-pl0", 0);
    // Finished without a byte: this must count as a complete, empty segment and not as one still
    // to wait for.
    empty->finish();
    int exitCode = -1;
    const std::string headers = curl("'" + segmentUrl("mx1-pl0", "segment0.aac") + "'", body, &exitCode);
    // An exit code of 0 shows that the empty body was properly ended. The segment is then reported
    // as delivered like one with data.
    EXPECT_EQ(exitCode, 0);
    EXPECT_NE(headers.find("200 OK"), std::string::npos) << headers;
    EXPECT_EQ(fileText(body), "");
    ASSERT_TRUE(waitFor([&] { return sessions->deliveredSegments().size() == 1; }));
}

TEST_F(TranscodingRequestHandlerTest, ASegmentThatWillNotBeWholeIsNeverAnsweredAsComplete)
{
    struct Case
    {
        const char* name;
        std::int32_t index;
        // Bytes that reach the client before the segment goes: the header is out then.
        const char* sentFirst;
        bool cancel;
        // Whether the header went out (it does at the end of the first pass).
        bool headerSent;
    };
    // Copies the timing set by SetUp(), so the other short pauses stay. With passes of 300 ms, a
    // limit of 1500 ms leaves room for several passes before the handler gives up.
    TranscodingRequestHandler::Timing timing = TranscodingRequestHandler::timing();
    timing.segmentWaitMilliseconds = 1500;
    TranscodingRequestHandler::setTimingForTesting(timing);
    // What the client can be told depends on whether the header is out. Cancelled before that, it
    // gets a 503 and may try again. In the third case no byte was sent, yet the first pass of 300
    // ms has already sent a 200, so the end of the 1500 ms can only be shown by breaking the
    // transfer.
    for (const Case& c : {Case{"cancelled before the header", 1, "", true, false},
                          Case{"cancelled while sent", 2, "kept", true, true},
                          Case{"not finished in time", 3, "", false, true},
                          Case{"not finished in time while sent", 4, "part", false, true}}) {
        SCOPED_TRACE(c.name);
        AutoPtr<Segment> segment = sessions->addSegment("mx1-pl0", c.index);
        const std::string file = path("segment" + std::to_string(c.index));
        int exitCode = -1;
        std::string headers;
        const std::string name = "segment" + std::to_string(c.index) + ".aac";
        // Cancelled before the client starts, so the first pass already finds it that way.
        // Cancelling later would race with the header.
        if (c.cancel && !*c.sentFirst)
            segment->cancel();
        std::thread client([&] { headers = curl("'" + segmentUrl("mx1-pl0", name) + "'", file, &exitCode); });
        if (*c.sentFirst) {
            segment->addData(bytesOf(c.sentFirst), false);
            // Once these bytes have arrived the header is certainly out, which makes the cancel
            // below the one "while sent".
            ASSERT_TRUE(waitFor([&] { return fileText(file) == c.sentFirst; }));
            if (c.cancel)
                segment->cancel();
        }
        client.join();
        if (c.headerSent) {
            EXPECT_NE(headers.find("200 OK"), std::string::npos) << headers;
            // curl: "transfer closed with outstanding read data remaining".
            EXPECT_NE(exitCode, 0);
            EXPECT_EQ(fileText(file), c.sentFirst);
        } else {
            // Nothing had been sent, so a proper status is still possible: the client is told to
            // come back after a second.
            EXPECT_NE(headers.find("503"), std::string::npos) << headers;
            EXPECT_NE(headers.find("Retry-After: 1"), std::string::npos) << headers;
            EXPECT_NE(headers.find("Content-Length: 0"), std::string::npos) << headers;
        }
    }
    // A wrong notice would come from a server thread after some delay (50 ms is set for it here),
    // so it gets time to appear before the list is checked.
    Poco::Thread::sleep(200);
    EXPECT_TRUE(sessions->deliveredSegments().empty());
}

TEST_F(TranscodingRequestHandlerTest, NegativeIndexesTouchNoSession)
{
    const std::string body = path("body");
    // A segment really exists under -2. If the handler read "segment-2.aac" as a negative number,
    // it would find this one and answer 200 instead of 404.
    sessions->addSegment("mx1-pl0", -2);
    for (const char* file : {"segment-2.aac", "segment-2147483648.ts", "segment-300.ts"}) {
        const std::string headers = curl("'" + segmentUrl("mx1-pl0", file) + "'", body);
        EXPECT_NE(headers.find("404"), std::string::npos) << file << headers;
        EXPECT_NE(headers.find("Content-Length: 0"), std::string::npos) << headers;
    }
    // The URLs were refused while being parsed, before a segment was looked up.
    EXPECT_EQ(sessions->segmentRequests, 0);
}

// The I-frame playlist of the 10 s item lists segments 0 to 3 and its header; other indexes
// would only make its transcoder seek.
TEST_F(TranscodingRequestHandlerTest, IFrameIndexesPastTheItemTouchNoSession)
{
    const std::string body = path("body");
    // Both allowed indexes have a finished segment, so these requests can end at once.
    for (std::int32_t index : {3, 999999999})
        sessions->addSegment("iframe-mx0-pl0", index)->addData(bytesOf("frame"), true);
    struct Case
    {
        const char* file;
        const char* status;
        int requests;
    };
    // The refused indexes lie right next to the allowed ones: 4 follows the last listed 3, and
    // 999999998 precedes the header's 999999999. The request counts add up over the loop, hence 0,
    // 0, 0, 1, 2.
    for (const Case& c : {Case{"segment4.ts", "404", 0}, Case{"segment2147483647.ts", "404", 0},
                          Case{"segment999999998.ts", "404", 0}, Case{"segment3.ts", "200 OK", 1},
                          Case{"segment999999999.ts", "200 OK", 2}}) {
        SCOPED_TRACE(c.file);
        const std::string headers = curl("'" + segmentUrl("iframe-mx0-pl0", c.file) + "'", body);
        EXPECT_NE(headers.find(c.status), std::string::npos) << headers;
        EXPECT_EQ(sessions->segmentRequests, c.requests);
    }
}

// A simple playlist's segment is the stream from its start to the end of the item: it may take
// longer than the bound of a segment, as long as bytes keep coming.
TEST_F(TranscodingRequestHandlerTest, AContinuousStreamIsBoundedByItsSilenceNotItsLength)
{
    TranscodingRequestHandler::Timing timing = TranscodingRequestHandler::timing();
    timing.segmentWaitMilliseconds = 600;
    TranscodingRequestHandler::setTimingForTesting(timing);
    struct Case
    {
        const char* playlist;
        const char* file;
        // Pieces every 150 ms, then a pause of that long before the end.
        int pieces;
        long pauseMilliseconds;
        bool whole;
    };
    // With the limit at 600 ms, eight pieces take 1200 ms, but the gaps of 150 ms keep the simple
    // playlist's stream alive and it arrives whole. In the second row the pause of 1000 ms exceeds
    // the limit and cuts it. The third row has the same 1200 ms as the first, but an ordinary
    // segment is bounded by its total time and is cut as well.
    for (const Case& c : {Case{"simple-mx0-pl0", "segment125.mkv", 8, 0, true},
                          Case{"simple-mx0-pl0", "segment126.mkv", 2, 1000, false},
                          Case{"mx0-pl0", "segment1.ts", 8, 0, false}}) {
        SCOPED_TRACE(c.file);
        std::int32_t index = -1;
        String extension;
        // Uses the handler's own parser, so the segment is stored under the index the request will
        // ask for.
        TranscodingRequestHandler::parseSegmentFileName(c.file, index, extension);
        AutoPtr<Segment> segment = sessions->addSegment(c.playlist, index);
        const std::string file = path(c.file);
        int exitCode = -1;
        std::thread client([&] { curl("'" + segmentUrl(c.playlist, c.file) + "'", file, &exitCode); });
        std::string sent;
        for (int i = 0; i < c.pieces; ++i) {
            Poco::Thread::sleep(150);
            sent += "piece" + std::to_string(i) + ";";
            segment->addData(bytesOf("piece" + std::to_string(i) + ";"), false);
        }
        Poco::Thread::sleep(c.pauseMilliseconds);
        // The segment is finished in the cut-off rows too, so those transfers fail because of the
        // time limit and not for want of an end.
        segment->finish();
        client.join();
        if (c.whole) {
            EXPECT_EQ(exitCode, 0);
            EXPECT_EQ(fileText(file), sent);
        } else {
            // Cut off without the last chunk: the client sees a failed fetch.
            EXPECT_NE(exitCode, 0);
            // rfind() with position 0 tests for a prefix. How many pieces arrive before the cut
            // depends on timing, but what did arrive must be the unchanged beginning of what was
            // produced.
            EXPECT_EQ(sent.rfind(fileText(file), 0), 0u);
        }
    }
}

TEST_F(TranscodingRequestHandlerTest, MissingSegmentsAndSessionErrors)
{
    const std::string body = path("body");
    // Neither a segment nor an error: that is a plain 404. The same lookup with the error set,
    // further down, gives 500.
    std::string headers = curl("'" + segmentUrl("mx1-pl0", "segment5.aac") + "'", body);
    EXPECT_NE(headers.find("404"), std::string::npos) << headers;
    EXPECT_NE(headers.find("Content-Length: 0"), std::string::npos) << headers;

    // An error before the first byte: 500.
    AutoPtr<Segment> failing = sessions->addSegment("mx1-pl0", 6);
    // The flag holds for the whole session, so it is cleared again before the next group;
    // otherwise later requests would fail for the wrong reason.
    sessions->error = true;
    headers = curl("'" + segmentUrl("mx1-pl0", "segment6.aac") + "'", body);
    EXPECT_NE(headers.find("500 Internal Server Error"), std::string::npos) << headers;
    // No segment and an error: 500 as well.
    headers = curl("'" + segmentUrl("mx1-pl0", "segment7.aac") + "'", body);
    EXPECT_NE(headers.find("500"), std::string::npos) << headers;
    sessions->error = false;
    // A segment of a playlist that cannot be made: 500, while the session has no error.
    sessions->addSegment("mx1-pl0", 10)->fail();
    headers = curl("'" + segmentUrl("mx1-pl0", "segment10.aac") + "'", body);
    EXPECT_NE(headers.find("500 Internal Server Error"), std::string::npos) << headers;

    // An error after the header: the connection closes without the last chunk, so the client
    // sees a truncated transfer, not a complete segment.
    AutoPtr<Segment> broken = sessions->addSegment("mx1-pl0", 8);
    // Starts at 0, the value that would fail the check below, so a pass means that curl really
    // reported a failure.
    int exitCode = 0;
    std::thread client([&] { curl("'" + segmentUrl("mx1-pl0", "segment8.aac") + "'", body, &exitCode); });
    broken->addData(bytesOf("partial"), false);
    // The error may be set only after the first bytes have arrived. Set earlier, the request could
    // still be answered with a 500 and the case after the header would go untested.
    ASSERT_TRUE(waitFor([&] { return fileText(body) == "partial"; }));
    sessions->error = true;
    broken->addData(bytesOf("more"), false);
    client.join();
    EXPECT_NE(exitCode, 0);
    // Whether "more" still got through is left open, so only the 7 characters of "partial" are
    // compared.
    EXPECT_EQ(fileText(body).substr(0, 7), "partial");
    sessions->error = false;

    // The same after an exception once the header went out.
    sessions->throwOnIsEncrypted = true;
    AutoPtr<Segment> throwing = sessions->addSegment("mx1-pl0", 9);
    // The segment is complete before the request starts, so nothing but the exception can keep the
    // transfer from ending well.
    throwing->addData(bytesOf("never whole"), true);
    // Reset because the previous transfer left a non-zero code here.
    exitCode = 0;
    curl("'" + segmentUrl("mx1-pl0", "segment9.aac") + "'", body, &exitCode);
    EXPECT_NE(exitCode, 0);
    sessions->throwOnIsEncrypted = false;

    Poco::Thread::sleep(200);
    EXPECT_TRUE(sessions->deliveredSegments().empty());
}

TEST_F(TranscodingRequestHandlerTest, EncryptedSegmentsDecryptOnTheirOwn)
{
    const AutoPtr<EncryptionState> encryption = sessions->encrypt();
    // The openssl command takes key and IV as hex digits.
    const std::string key = encryption->getKey().toHex().str();
    const std::string iv = encryption->getIV().toHex().str();
    // The sizes cover a partly filled last block, an exact multiple of 16, and less than one
    // block.
    for (std::size_t plainSize : {1000u, 1024u, 1u}) {
        std::string plain(plainSize, '\0');
        // The factor is odd, so 256 neighbouring positions hold 256 different byte values, zeros
        // and values above 127 included. A lost or text-converted byte would show in the
        // comparison.
        for (std::size_t i = 0; i < plainSize; ++i)
            plain[i] = static_cast<char>((i * 7919 + plainSize) & 0xff);
        // The size doubles as the index, which gives each round a segment of its own.
        const auto index = static_cast<std::int32_t>(plainSize);
        sessions->addSegment("mx0-pl0", index)->addData(bytesOf(plain), true);

        const std::string body = path("encrypted");
        const std::string headers = curl("'" + segmentUrl("mx0-pl0", "segment" + std::to_string(index) + ".ts") + "'", body);
        EXPECT_NE(headers.find("Content-Type: video/MP2T"), std::string::npos) << headers;
        // The padding adds 1 to 16 bytes, a full block when the size is already a multiple: 1000
        // becomes 16 * 63 = 1008, 1024 becomes 16 * 65 = 1040, and 1 becomes 16.
        EXPECT_EQ(fileText(body).size(), 16 * (plainSize / 16 + 1)) << plainSize;
        // Each body is decrypted alone with the same key and IV, so the cipher has to start afresh
        // for each segment. A chain carried over from the segment before would garble the first
        // block.
        Ombrik::TestSupport::commandOutput("openssl enc -d -aes-128-cbc -K " + key + " -iv " + iv + " -in '" + body +
                                           "' -out '" + path("decrypted") + "'");
        EXPECT_EQ(fileText(path("decrypted")), plain) << plainSize;
    }
    // Playlists whose state does not encrypt are served plain.
    sessions->addSegment("mx1-pl0", 3)->addData(bytesOf("plain audio"), true);
    // The session still has its encryption state; the answer of isEncrypted() for this playlist is
    // what keeps the bytes plain.
    curl("'" + segmentUrl("mx1-pl0", "segment3.aac") + "'", path("plain"));
    EXPECT_EQ(fileText(path("plain")), "plain audio");
}

TEST_F(TranscodingRequestHandlerTest, AClientThatGoesAwayEndsItsRequest)
{
    AutoPtr<Segment> waiting = sessions->addSegment("mx1-pl0", 2);
    {
        // A raw socket lets the test drop the connection at a chosen moment in the middle of the
        // request.
        RawClient client("127.0.0.1", server->port);
        client.send(std::string("GET /live-transcoding/segment/") + kSession +
                    "/mx1-pl0/segment2.aac HTTP/1.1\r\nHost: x\r\nUser-Agent: AppleCoreMedia (Apple TV; U; CPU OS 8_1)\r\n\r\n");
        // The first error check shows that the request has reached the handler and is waiting for
        // data. Closing before that might test nothing.
        ASSERT_TRUE(waitFor([&] { return sessions->errorChecks > 0; }));
        client.socket.close();
    }
    // A running request checks the session once per pass (300 ms here); once it has seen the
    // client gone, within a pass and a disconnect poll, it checks no more.
    ASSERT_TRUE(waitFor([&] {
        // A live request would make about three checks in this second, so an unchanged count means
        // that it has ended. If the count did change, waitFor() tries again.
        const int before = sessions->errorChecks;
        Poco::Thread::sleep(1000);
        return sessions->errorChecks == before;
    }));
    // Completes the segment after the client has gone. A request still waiting would now send it
    // and report it as delivered.
    waiting->addData(bytesOf("late"), true);
    Poco::Thread::sleep(200);
    EXPECT_TRUE(sessions->deliveredSegments().empty());
    // Sleep is held off once for the request, not again in each of its passes.
    EXPECT_EQ(sessions->sleepHolds, 1);
}

TEST_F(TranscodingRequestHandlerTest, KeepRequestsAnswerEmpty)
{
    const std::string body = path("body");
    // keepOpen() returns false for the second id, yet the answer is the same: the client cannot
    // tell from it whether the session exists.
    for (const std::string& id : {std::string(kSession), std::string("session9-unknown")}) {
        const std::string headers = curl("'" + url("/live-transcoding/keep/" + id) + "'", body);
        EXPECT_NE(headers.find("200 OK"), std::string::npos) << headers;
        EXPECT_NE(headers.find("Content-Length: 0"), std::string::npos) << headers;
        EXPECT_EQ(fileText(body), "");
    }
    // Both ids were passed on to the sessions, the unknown one included.
    EXPECT_EQ(sessions->keepCalls, 2);
}
