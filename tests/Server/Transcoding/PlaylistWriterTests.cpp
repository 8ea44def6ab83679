/*
 * Checks the text and URLs that PlaylistWriter produces for a live session. The main test writes a
 * playlist for each row of a case table, compares it with a golden text whose placeholders are
 * filled in at run time, saves it to a temporary folder and has a python parser read all files
 * back in one run. Rows, files and parser output lines are matched purely by position, so they
 * must stay in the same order. The remaining tests build small topologies to check URL forms, null
 * model parts and a zero segment duration.
 */
#include "Server/Transcoding/AudioTranscodingProfile.h"
#include "Server/Transcoding/LiveTopology.h"
#include "Server/Transcoding/PlaylistWriter.h"
#include "Server/Transcoding/SimpleProfile.h"
#include "Server/Transcoding/SubtitlePassthroughProfile.h"
#include "Server/Transcoding/VideoIFrameProfile.h"
#include "Server/Transcoding/VideoTranscodingProfile.h"
#include "tests/Server/Transcoding/LiveSessionTopologies.h"
#include "tests/support/CommandOutput.h"

#include <Poco/File.h>
#include <Poco/Path.h>
#include <Poco/TemporaryFile.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

using namespace Ombrik::Talveen::Transcoding;
using Ombrik::Foundation::AutoPtr;
using Ombrik::Foundation::String;
using namespace LiveSessionTopologies;

namespace {

const char* const kSession = "session3-6c1f2a7e-0d7b-4f57-9a55-2b0c1d3e4f50";

// Replaces each occurrence of from. The search resumes behind the inserted text, so a replacement
// that itself contains from is not expanded again. from must not be empty: an empty text is found
// at every position and the loop would not end.
std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    for (std::string::size_type at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The user agents pick the master playlist form. With a 600 s item, the rows in cases() expect the
// old-client form for iOS 6 and the modern one for iOS 7 and 8, while the I-frame line is missing
// for both iPads and present for the iPhone.
const char* const kIPad6 = "Mozilla/5.0 (iPad; CPU OS 6_1 like Mac OS X) AppleWebKit/536.26 (KHTML, like Gecko) Mobile/10B141";
const char* const kIPad7 = "AppleCoreMedia/1.0.0.11D167 (iPad; U; CPU OS 7_1 like Mac OS X; en_us)";
const char* const kIPhone8 = "AppleCoreMedia/1.0.0.12B411 (iPhone; U; CPU OS 8_1 like Mac OS X; en_us)";
const char* const kAppleTV = "AppleCoreMedia/1.0.0.12B466 (Apple TV; U; CPU OS 8_1 like Mac OS X; en_us)";

// S stands for the segment and playlist URL prefixes of the session, {KEY} and {IV} for the
// session's random key name and vector.
const char* const kMasterHead = R"(#EXTM3U
#EXT-X-VERSION:4
)";
// Old form: the audio line has no LANGUAGE and the subtitles carry FORCED=YES. It is also expected
// when no user agent is given.
const char* const kMasterOldClient = R"(#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID="group0",NAME="stream0",AUTOSELECT=YES,URI="P/mx1-pl1-alt.m3u8"
#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID="group1",NAME="stream0",AUTOSELECT=YES,URI="P/mx2-pl0-alt.m3u8",CHARACTERISTICS="public.accessibility.transcribes-spoken-dialog",FORCED=YES
)";
// Modern form: the audio line gains LANGUAGE="ZXX" and the subtitles have DEFAULT=YES in place of
// FORCED=YES. The parser summary shows the difference as AUDIO:ZXX and forced=NO,NO.
const char* const kMasterModernClient = R"(#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID="group0",NAME="stream0",AUTOSELECT=YES,URI="P/mx1-pl1-alt.m3u8",LANGUAGE="ZXX"
#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID="group1",NAME="stream0",AUTOSELECT=YES,URI="P/mx2-pl0-alt.m3u8",CHARACTERISTICS="public.accessibility.transcribes-spoken-dialog",DEFAULT=YES
)";
// The group names must equal the GROUP-ID values of the media lines above, or the variant would
// refer to renditions that do not exist. The second variant has sound only and therefore names no
// groups.
const char* const kMasterVariants = R"(#EXT-X-STREAM-INF:BANDWIDTH=1628000,CODECS="avc1.42001f,mp4a.40.2",PROGRAM-ID=0,AUDIO="group0",SUBTITLES="group1"
P/mx0-pl0.m3u8
#EXT-X-STREAM-INF:BANDWIDTH=128000,CODECS="mp4a.40.2",PROGRAM-ID=0
P/mx1-pl0.m3u8
)";
const char* const kMasterIFrame =
    R"(#EXT-X-I-FRAME-STREAM-INF:BANDWIDTH=1000000,CODECS="avc1.4d001f",PROGRAM-ID=0,URI="P/iframe-mx0-pl0.m3u8"
)";

const char* const kMediaHead = R"(#EXTM3U
#EXT-X-VERSION:3
#EXT-X-TARGETDURATION:3
#EXT-X-ALLOW-CACHE:NO
)";
// Stands between the head and the first segment, because an HLS key applies to the segments that
// follow it. The 0x belongs to the template, so {IV} is replaced by bare hex digits.
const char* const kKeyLine = R"(#EXT-X-KEY:METHOD=AES-128,URI="key://{KEY}",IV=0x{IV}
)";
// There is no EXT-X-TARGETDURATION line here, which is why the I-frame rows expect target=None
// from the parser.
const char* const kIFrameHead = R"(#EXTM3U
#EXT-X-VERSION:6
#EXT-X-I-FRAMES-ONLY
#EXT-X-ALLOW-CACHE:NO
#EXT-X-MAP:URI="S/iframe-mx0-pl0/segment999999999.ts"
)";

// One golden text row: what goes into the writer, the exact text that must come out, and the
// summary the parser must print for that text.
struct Case
{
    const char* label;
    // Identifier handed to writePlaylist without the .m3u8 ending. It is matched exactly: "master"
    // is known, "Master" gives an empty text.
    const char* playlist;
    const char* userAgent;
    // Used twice, to build the topologies and as the duration argument of writePlaylist, so both
    // agree on the item's length.
    double duration;
    // Decides whether the writer gets the shared encryption state or null. A key line is expected
    // only in regular media playlists, not in master, I-frame or simple ones.
    bool encrypted;
    // Still holds the S, P, {KEY} and {IV} placeholders; the test fills them in, since the key and
    // vector differ from run to run.
    std::string expected;
    // What the independent parser reads from the text.
    const char* parsed;
};

// Joins the parts without a separator, so each part has to end with its own line break.
std::string cat(std::initializer_list<const char*> parts)
{
    std::string text;
    for (const char* part : parts)
        text += part;
    return text;
}

// 9.0 s at 3 s a segment divides evenly: three full segments and no empty fourth one.
const char* const kNineSeconds = R"(#EXTINF:3.000,
S/mx0-pl0/segment0.ts
#EXTINF:3.000,
S/mx0-pl0/segment1.ts
#EXTINF:3.000,
S/mx0-pl0/segment2.ts
#EXT-X-ENDLIST
)";
// 10.0 s leaves 10 - 3 * 3 = 1 s, which becomes a shorter last segment.
const char* const kTenSeconds = R"(#EXTINF:3.000,
S/mx0-pl0/segment0.ts
#EXTINF:3.000,
S/mx0-pl0/segment1.ts
#EXTINF:3.000,
S/mx0-pl0/segment2.ts
#EXTINF:1.000,
S/mx0-pl0/segment3.ts
#EXT-X-ENDLIST
)";
// A rest below one second still gets its own segment here: 9.5 - 9 = 0.500. The I-frame playlist
// of the same length lists three segments only.
const char* const kNineAndAHalfSeconds = R"(#EXTINF:3.000,
S/mx0-pl0/segment0.ts
#EXTINF:3.000,
S/mx0-pl0/segment1.ts
#EXTINF:3.000,
S/mx0-pl0/segment2.ts
#EXTINF:0.500,
S/mx0-pl0/segment3.ts
#EXT-X-ENDLIST
)";

// Must return the same rows in the same order on each call, because the test calls it again to
// find the label for a parser line that failed.
std::vector<Case> cases()
{
    const char* master = "master";
    // Item length matters as well as the client: the same iPhone agent gets the modern form at 600
    // s and the old one at 199 s, whereas the Apple TV gets the modern form even at 30 s. Unknown
    // names yield no text at all, not even a head, and the parser script reports such a file as
    // "empty".
    return {
        {"no user agent", master, "", 600.0, false, cat({kMasterHead, kMasterOldClient, kMasterVariants, kMasterIFrame}),
         "variants=1628000,128000 iframes=1000000 media=AUDIO:None,SUBTITLES:None forced=NO,YES"},
        {"iOS 6", master, kIPad6, 600.0, false, cat({kMasterHead, kMasterOldClient, kMasterVariants}),
         "variants=1628000,128000 iframes= media=AUDIO:None,SUBTITLES:None forced=NO,YES"},
        {"iOS 7", master, kIPad7, 600.0, false, cat({kMasterHead, kMasterModernClient, kMasterVariants}),
         "variants=1628000,128000 iframes= media=AUDIO:ZXX,SUBTITLES:None forced=NO,NO"},
        {"iOS 8", master, kIPhone8, 600.0, true, cat({kMasterHead, kMasterModernClient, kMasterVariants, kMasterIFrame}),
         "variants=1628000,128000 iframes=1000000 media=AUDIO:ZXX,SUBTITLES:None forced=NO,NO"},
        {"iOS 8, short item", master, kIPhone8, 199.0, false,
         cat({kMasterHead, kMasterOldClient, kMasterVariants, kMasterIFrame}),
         "variants=1628000,128000 iframes=1000000 media=AUDIO:None,SUBTITLES:None forced=NO,YES"},
        {"Apple TV, short item", master, kAppleTV, 30.0, false,
         cat({kMasterHead, kMasterModernClient, kMasterVariants, kMasterIFrame}),
         "variants=1628000,128000 iframes=1000000 media=AUDIO:ZXX,SUBTITLES:None forced=NO,NO"},

        {"media 9.0 s", "mx0-pl0", "", 9.0, false, cat({kMediaHead, kNineSeconds}),
         "target=3.0 key=None segments=3.0,3.0,3.0 endlist=True"},
        {"media 10.0 s", "mx0-pl0", "", 10.0, false, cat({kMediaHead, kTenSeconds}),
         "target=3.0 key=None segments=3.0,3.0,3.0,1.0 endlist=True"},
        {"media 9.5 s", "mx0-pl0", "", 9.5, false, cat({kMediaHead, kNineAndAHalfSeconds}),
         "target=3.0 key=None segments=3.0,3.0,3.0,0.5 endlist=True"},
        {"media 0 s", "mx0-pl0", "", 0.0, false, cat({kMediaHead, "#EXT-X-ENDLIST\n"}),
         "target=3.0 key=None segments= endlist=True"},
        {"media 10.0 s with key", "mx0-pl0", "", 10.0, true, cat({kMediaHead, kKeyLine, kTenSeconds}),
         "target=3.0 key=AES-128:key://{KEY}:0x{IV} segments=3.0,3.0,3.0,1.0 endlist=True"},
        {"media 0 s with key", "mx0-pl0", "", 0.0, true, cat({kMediaHead, kKeyLine, "#EXT-X-ENDLIST\n"}),
         "target=3.0 key=AES-128:key://{KEY}:0x{IV} segments= endlist=True"},
        {"alternative audio with key", "mx1-pl1-alt", "", 3.0, true,
         cat({kMediaHead, kKeyLine, "#EXTINF:3.000,\nS/mx1-pl1-alt/segment0.aac\n#EXT-X-ENDLIST\n"}),
         "target=3.0 key=AES-128:key://{KEY}:0x{IV} segments=3.0 endlist=True"},

        // I-frame and simple segments are served plain: their playlists name no key.
        {"I-frame 10.0 s with key", "iframe-mx0-pl0", "", 10.0, true,
         cat({kIFrameHead, "#EXTINF:3,\nS/iframe-mx0-pl0/segment0.ts\n#EXTINF:3,\nS/iframe-mx0-pl0/segment1.ts\n"
                           "#EXTINF:3,\nS/iframe-mx0-pl0/segment2.ts\n#EXTINF:1,\nS/iframe-mx0-pl0/segment3.ts\n"
                           "#EXT-X-ENDLIST\n"}),
         "target=None key=None segments=3.0,3.0,3.0,1.0 endlist=True"},
        {"I-frame 9.5 s", "iframe-mx0-pl0", "", 9.5, false,
         cat({kIFrameHead, "#EXTINF:3,\nS/iframe-mx0-pl0/segment0.ts\n#EXTINF:3,\nS/iframe-mx0-pl0/segment1.ts\n"
                           "#EXTINF:3,\nS/iframe-mx0-pl0/segment2.ts\n#EXT-X-ENDLIST\n"}),
         "target=None key=None segments=3.0,3.0,3.0 endlist=True"},
        {"simple 5.0 s with key", "simple-mx0-pl0", "", 5.0, true,
         cat({kMediaHead, "#EXTINF:3.000,\nS/simple-mx0-pl0/segment0.mkv\n#EXTINF:2.000,\nS/simple-mx0-pl0/segment1.mkv\n"
                          "#EXT-X-ENDLIST\n"}),
         "target=3.0 key=None segments=3.0,2.0 endlist=True"},

        {"unknown playlist", "mx9-pl0", "", 9.0, true, "", "empty"},
        {"master is case-sensitive", "Master", "", 9.0, false, "", "empty"},
    };
}

// Reads each file with python3-m3u8 and prints one summary line per file, in order.
const char* const kParser = R"(
import sys, m3u8
for path in sys.argv[1:]:
    text = open(path).read()
    if not text:
        print('empty'); continue
    p = m3u8.loads(text)
    if p.is_variant:
        print('variants=%s iframes=%s media=%s forced=%s' % (
            ','.join(str(v.stream_info.bandwidth) for v in p.playlists),
            ','.join(str(v.iframe_stream_info.bandwidth) for v in p.iframe_playlists),
            ','.join('%s:%s' % (m.type, m.language) for m in p.media),
            ','.join(str(m.forced or 'NO') for m in p.media)))
    else:
        keys = [k for k in p.keys if k]
        key = ':'.join([keys[0].method, keys[0].uri, keys[0].iv]) if keys else 'None'
        print('target=%s key=%s segments=%s endlist=%s' % (
            p.target_duration, key, ','.join(str(s.duration) for s in p.segments), p.is_endlist))
)";

// Gives each test its own folder for the playlists and the parser script.
class PlaylistWriterTextTest : public ::testing::Test
{
protected:
    // tempName() only makes up a path, so the folder has to be created before a file can be
    // written into it.
    void SetUp() override { folder.createDirectories(); }
    // The flag makes the removal recursive, which is needed as the folder still holds the written
    // files. It also runs after a failed ASSERT in the test body.
    void TearDown() override { folder.remove(true); }

    Poco::File folder{Poco::TemporaryFile::tempName()};
};

} // namespace

// Covers the address forms for one session. The segment's file ending follows the playlist asked
// for: aac for the alternative audio, ts for the main video.
TEST(PlaylistWriterTest, Urls)
{
    AutoPtr<LiveTopology> topology = regularTopology(9.0);
    PlaylistWriter::TopologyVector topologies;
    topologies->push_back(topology);
    PlaylistWriter writer("session7-abc", topologies, nullptr);

    EXPECT_EQ(writer.getMasterPlaylistUrl(), "/live-transcoding/playlist/session7-abc/master.m3u8");
    EXPECT_EQ(writer.getKeepUrl(), "/live-transcoding/keep/session7-abc");
    EXPECT_EQ(writer.getPlaylistUrl("mx0-pl0"), "/live-transcoding/playlist/session7-abc/mx0-pl0.m3u8");
    // This overload takes the segment name as text, while getSegmentUrlForIndex below takes a
    // number; both end up behind "segment" in the address.
    EXPECT_EQ(writer.getSegmentUrl(topology->getPlaylist("mx1-pl1-alt"), "12"),
              "/live-transcoding/segment/session7-abc/mx1-pl1-alt/segment12.aac");
    EXPECT_EQ(writer.getSegmentUrlForIndex(topology->getPlaylist("mx0-pl0"), 3),
              "/live-transcoding/segment/session7-abc/mx0-pl0/segment3.ts");

    // The last main playlist is the audio one, the last alternative one the subtitles.
    const PlaylistWriter::UrlPattern pattern = writer.getSegmentUrlPattern(topology);
    // ${TIME} stays literally in the pattern, in the place where a segment address has its number.
    EXPECT_EQ(pattern.first, "/live-transcoding/segment/session7-abc/mx1-pl0/segment${TIME}.aac");
    EXPECT_EQ(pattern.second, "/live-transcoding/segment/session7-abc/mx2-pl0-alt/segment${TIME}.vtt");

    // This topology is not among those the writer was built with: the pattern is made from the
    // argument, and only the session name comes from the writer.
    const PlaylistWriter::UrlPattern simple = writer.getSegmentUrlPattern(simpleTopology(9.0));
    EXPECT_EQ(simple.first, "/live-transcoding/segment/session7-abc/simple-mx0-pl0/segment${TIME}.mkv");
    EXPECT_EQ(simple.second, "/live-transcoding/segment/session7-abc/simple-mx1-pl0-alt/segment${TIME}.vtt");

    // Without a muxer there is no last playlist to take, so both halves are empty and nothing is
    // thrown.
    const PlaylistWriter::UrlPattern none = writer.getSegmentUrlPattern(new LiveTopology(LiveTopology::eSimple, 0.0, 9.0, "simple"));
    EXPECT_TRUE(none.first.isEmpty());
    EXPECT_TRUE(none.second.isEmpty());
    EXPECT_THROW(writer.getSegmentUrl(nullptr, "1"), Poco::NullPointerException);
}

// Checks each text twice: byte for byte against the golden text, and by meaning through a parser
// that shares no code with the writer. The second check shows that the golden texts themselves are
// valid HLS.
TEST_F(PlaylistWriterTextTest, GoldenTextsParseAsHls)
{
    // One state serves all encrypted rows, so its key name and vector can be read once and
    // inserted into each expected text.
    AutoPtr<EncryptionState> encryption(new EncryptionState);
    const std::string key = encryption->getKeyName().str();
    const std::string iv = encryption->getIV().toHex().str();
    const std::string segments = std::string("/live-transcoding/segment/") + kSession;
    const std::string playlists = std::string("/live-transcoding/playlist/") + kSession;

    std::string files;
    std::vector<std::string> expectedParses;
    int number = 0;
    for (const Case& c : cases()) {
        PlaylistWriter writer(kSession, sessionTopologies(c.duration), c.encrypted ? encryption : nullptr);
        std::ostringstream text;
        writer.writePlaylist(c.playlist, text, c.userAgent, c.duration);

        // "S/mx0-pl0/segment0.ts" becomes
        // "/live-transcoding/segment/<session>/mx0-pl0/segment0.ts". The slash is part of the
        // searched text, so a capital S or P elsewhere, as in "SUBTITLES", is left alone.
        std::string expected = replaced(replaced(c.expected, "S/", segments + "/"), "P/", playlists + "/");
        // The random key name goes in after the URL prefixes, so its characters are never searched
        // for "S/" or "P/".
        expected = replaced(replaced(expected, "{KEY}", key), "{IV}", iv);
        // A mismatch does not stop the loop: the file is still written, so file numbers and
        // expected parses stay in step.
        EXPECT_EQ(text.str(), expected) << c.label;

        const std::string path = Poco::Path(folder.path(), std::to_string(number++) + ".m3u8").toString();
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before the parser opens it. An empty text still creates a file, which keeps one output
        // line per row.
        std::ofstream(path) << text.str();
        files += " " + path;
        expectedParses.push_back(replaced(replaced(c.parsed, "{KEY}", key), "{IV}", iv));
    }

    const std::string parser = Poco::Path(folder.path(), "parse.py").toString();
    std::ofstream(parser) << kParser;
    // A single python run reads all files in argument order, with the leading space of each path
    // separating the arguments.
    std::istringstream parsed(Ombrik::TestSupport::commandOutput("/usr/bin/python3 " + parser + files));
    std::string line;
    for (std::size_t i = 0; i < expectedParses.size(); ++i) {
        // Stops at the first missing line, since the script ends at an exception and no later line
        // would follow. The label then names the file it failed on.
        ASSERT_TRUE(std::getline(parsed, line)) << "python3-m3u8 gave no line for " << cases()[i].label;
        EXPECT_EQ(line, expectedParses[i]) << cases()[i].label;
    }
}

// A playlist description whose four parts are all null must end in an exception instead of a
// partly filled master playlist being accepted.
TEST(PlaylistWriterTest, MissingModelPartsThrow)
{
    AutoPtr<LiveTopology> topology(new LiveTopology(LiveTopology::eRegular, 3.0, 9.0, ""));
    topology->addMainPlaylistDescription(new LiveTopology::MainPlaylistDescription(nullptr, nullptr, nullptr, nullptr));
    PlaylistWriter::TopologyVector topologies;
    topologies->push_back(topology);
    std::ostringstream text;
    // Construction and writing are in one expression, so an exception from either of them
    // satisfies the check.
    EXPECT_THROW(PlaylistWriter("s", topologies, nullptr).writePlaylist("master", text, "", 9.0), Poco::NullPointerException);
}

TEST(PlaylistWriterTest, SegmentDurationZeroListsNoSegments)
{
    // Simple topologies cut by start time and may carry no segment duration: the playlist
    // must end instead of counting segments of no length for ever.
    AutoPtr<LiveTopology> unsized(new LiveTopology(LiveTopology::eSimple, 0.0, 9.0, "simple"));
    AutoPtr<LiveTopology::LiveMuxer> mkv(new LiveTopology::LiveMuxer("mkv"));
    unsized->addMuxer(mkv);
    // The playlist's identifier follows from its position: first playlist of the first muxer under
    // the "simple" prefix, hence simple-mx0-pl0 below.
    mkv->addPlaylist(new LiveTopology::MainPlaylist);
    PlaylistWriter::TopologyVector topologies;
    topologies->push_back(unsized);
    std::ostringstream text;
    PlaylistWriter("s", topologies, nullptr).writePlaylist("simple-mx0-pl0", text, "", 9.0);
    // The item is 9 s long, yet the end line directly follows the head, and the target duration is
    // written as 0.
    EXPECT_EQ(text.str(), "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:0\n#EXT-X-ALLOW-CACHE:NO\n#EXT-X-ENDLIST\n");
}
