/*
 * Checks which streams, branches, muxers and playlists are set up for a given request and source.
 * A Media value is turned into a MediaInfo by makeMedia, a request starts from baseRequest and is
 * adjusted by the case, and InitLiveTranscoding builds a topology from the two. The result is
 * flattened into a line of text by describe, so that a whole topology can be compared with one
 * string. Nothing is transcoded here. The stream names in the request must match those that
 * makeMedia gives out, or the streams would not be found.
 */
#include "Server/Core/Model/MediaInfoKeys.h"
#include "Server/Transcoding/GstUtil.h"
#include "Server/Transcoding/InitLiveTranscoding.h"
#include "Server/Transcoding/TranscodingPreferences.h"

#include "RequestLists.h"
#include "TranscodingHome.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace Ombrik::Talveen::Transcoding {
namespace {

using Foundation::AutoPtr;
using Foundation::String;
using Model::MediaInfo;
using Model::Value;
namespace Keys = Model::MediaInfoKeys;

// The properties of a source that the cases vary. The defaults describe ten seconds of video with
// stereo audio at 128 kbit/s.
struct Media
{
    bool video = true;
    std::string audioMime = "audio/mpeg";
    int channels = 2;
    int audioBitrate = 128000;
    // Empty means that the source has no subtitle stream.
    std::string subtitleMime;
    double duration = 10.0;
    // Is set on the video stream, so it has no effect when video is false.
    double dataDelay = 0.0;
};

// Six channels at 448 kbit/s. That rate is what tells a passed-through track, shown as ac-3=448,
// from a re-encoded one.
Media surroundAc3()
{
    Media media;
    media.audioMime = "audio/x-ac3";
    media.channels = 6;
    media.audioBitrate = 448000;
    return media;
}

Media withSubtitle(const char* mimeType)
{
    Media media;
    media.subtitleMime = mimeType;
    return media;
}

Media audioOnly()
{
    Media media;
    media.video = false;
    return media;
}

// Builds the source description without a file. The streams are always called video0, audio0 and
// subtitle0, and the requests refer to them by these names.
AutoPtr<MediaInfo> makeMedia(const Media& media)
{
    AutoPtr<MediaInfo> info(new MediaInfo);
    info->setProperty(Keys::Duration, Value(media.duration));
    if (media.video) {
        AutoPtr<MediaInfo::Stream> video(new MediaInfo::Stream(MediaInfo::eVideoStream, "video0"));
        video->setProperty(Keys::MimeType, Value("video/x-h264"));
        // This rate decides which video profiles survive next to a passed-through one: 2000 is
        // kept and 3000 is dropped.
        video->setProperty(Keys::AverageBitrate, Value(2000000));
        video->setProperty(Keys::Width, Value(1280));
        video->setProperty(Keys::Height, Value(720));
        video->setProperty(Keys::Profile, Value("high"));
        // Together with the H.264 type and the high profile this lets the I-frame topology pass
        // the key frames through.
        video->setProperty(Keys::IDRFramePresent, Value(true));
        video->setProperty(Keys::DataDelay, Value(media.dataDelay));
        info->addStream(video);
    }
    AutoPtr<MediaInfo::Stream> audio(new MediaInfo::Stream(MediaInfo::eAudioStream, "audio0"));
    audio->setProperty(Keys::MimeType, Value(media.audioMime.c_str()));
    audio->setProperty(Keys::Channels, Value(media.channels));
    audio->setProperty(Keys::AverageBitrate, Value(media.audioBitrate));
    info->addStream(audio);
    if (!media.subtitleMime.empty()) {
        AutoPtr<MediaInfo::Stream> subtitle(new MediaInfo::Stream(MediaInfo::eSubtitleStream, "subtitle0"));
        subtitle->setProperty(Keys::MimeType, Value(media.subtitleMime.c_str()));
        info->addStream(subtitle);
    }
    return info;
}

using TranscodingTests::list;

// Asks for one video profile and one alternative audio profile, with no main audio, no subtitles
// and no surround. Cases replace whole lists and do not append to them.
InitRequest baseRequest()
{
    InitRequest request;
    request.videoStreamName = "video0";
    request.audioStreamName = "audio0";
    request.videoProfiles = list({"1200"});
    request.alternativeAudioProfiles = list({"128"});
    return request;
}

std::string branchText(const AutoPtr<Topology::Branch>& branch)
{
    // A rendering branch is recognised by its class and shown without codec or rate, so it has to
    // be sorted out before the profile is read.
    if (dynamic_cast<Topology::SubtitleRenderBranch*>(branch.get()))
        return "R";
    const AutoPtr<Profile> profile = branch->getProfile();
    // Rates are cut to whole kbit/s. An encoding at 1200000 bit/s ends in @1200, and a
    // passed-through stream of 2000000 in =2000.
    return profile->getCodec().str() + (profile->isPassthrough() ? "=" : "@") + std::to_string(profile->getBitrate() / 1000);
}

// Gives the container with its branches, such as ts[avc1.640016@1200] for video alone or
// mkv[avc1.640016@1200,mp4a.40.2@128] for video and audio in one file.
std::string muxerText(const AutoPtr<LiveTopology::Playlist>& playlist)
{
    std::string text;
    for (const auto& branch : playlist->getMuxer()->getBranches())
        text += (text.empty() ? "" : ",") + branchText(branch);
    return playlist->getMuxer()->getContainerType().str() + "[" + text + "]";
}

// Streams with their branches, then one entry per variant of the master playlist: its
// muxer, the audio rendition it pairs with and whether it has subtitles. Passthrough
// profiles show "=", encodings "@", both with kbit/s.
std::string describe(const LiveTopology& topology)
{
    std::string text;
    for (const auto& stream : topology.getStreams()) {
        // Indexed by the numeric stream type, so the letters must stay in the order of that
        // enumeration. The streams themselves appear in the order of the topology, which puts
        // subtitles before audio.
        static const char* const letters[] = {"v", "a", "s"};
        text += std::string(text.empty() ? "" : " ") + letters[stream->getType()] + ":";
        std::string branches;
        for (const auto& branch : stream->getBranches())
            branches += (branches.empty() ? "" : ",") + branchText(branch);
        text += branches;
    }
    text += " |";
    for (const auto& description : topology.getMainPlaylistDescriptions()) {
        text += " " + muxerText(description->getPlaylist());
        // An entry without a plus sign has no audio group, as with variants that are audio
        // themselves. Of a group, the first playlist alone is shown.
        if (const auto group = description->getAudioGroup())
            text += "+" + muxerText(group->getPlaylists()[0]);
        if (description->getSubtitleGroup())
            text += "+vtt";
    }
    return text;
}

class LiveTopologyConstructionTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { gst_init(nullptr, nullptr); }

    // The preferences are a single object for the whole process, so a value set by one case stays
    // until another is set.
    void setCellularDisabled(bool disabled)
    {
        TranscodingPreferences::instance().setValue(TranscodingPreferences::kDisableCellularStream, PreferenceValue(disabled));
    }

    // The order of these members matters. The home is created before the manager and destroyed
    // after it, and setUp holds on to the manager and so must follow it.
    TranscodingTests::TranscodingHome home;
    TranscodingManagerImpl manager;
    TranscodingManagerImpl::InitLiveTranscoding setUp{manager};
};

// Each row adjusts the base request and states the whole expected topology. Segments last 3
// seconds with one video or audio profile for the main variants and 5 seconds with several, even
// if one of them is not offered in the end. Audio renditions that merely accompany a video do not
// count.
TEST_F(LiveTopologyConstructionTest, RegularTopologyCases)
{
    // Whether an AC-3 encoder exists depends on the installed GStreamer plugins, so one expected
    // text is chosen at run time.
    const bool ac3 = isAc3EncoderAvailable();
    struct Case
    {
        const char* name;
        Media media;
        std::function<void(InitRequest&)> adjust;
        bool cellularDisabled;
        double segmentDuration;
        std::string expected;
    };
    const Media surround = surroundAc3();
    const Case cases[] = {
        {"one video and one audio profile", {}, [](InitRequest&) {}, true, 3,
         "v:avc1.640016@1200 a:mp4a.40.2@128 | ts[avc1.640016@1200]+aac[mp4a.40.2@128]"},
        {"profiles above the passed-through source are dropped, an equal one stays", {},
         [](InitRequest& r) { r.videoProfiles = list({"passthrough", "3000", "2000"}); }, true, 5,
         "v:avc1.4d001f=2000,avc1.64001f@2000 a:mp4a.40.2@128 | ts[avc1.4d001f=2000]+aac[mp4a.40.2@128] "
         "ts[avc1.64001f@2000]+aac[mp4a.40.2@128]"},
        {"two main audio profiles give long segments", {},
         [](InitRequest& r) {
             // Main audio profiles become variants of their own, next to the video. The
             // alternative list is emptied, so no variant is paired with an audio rendition.
             r.mainAudioProfiles = list({"128", "64"});
             r.alternativeAudioProfiles = list({});
         },
         true, 5, "v:avc1.640016@1200 a:mp4a.40.2@128,mp4a.40.2@64 | ts[avc1.640016@1200] aac[mp4a.40.2@128] aac[mp4a.40.2@64]"},
        {"the cellular variant alone is made whatever the preference, with its own audio", {},
         [](InitRequest& r) { r.videoProfiles = list({"32"}); }, true, 3,
         "v:avc1.64000c@32 a:mp4a.40.2@128,mp4a.40.2@32 | ts[avc1.64000c@32]+aac[mp4a.40.2@32]"},
        {"beside another variant the cellular one is left out when disabled; the lowest others are capped", {},
         [](InitRequest& r) {
             // With the 32 profile present, video 1200 is lowered to 448 and audio 128 to 64. The
             // branches for 32 exist on both streams even when the preference keeps their variant
             // out of the playlist.
             r.videoProfiles = list({"1200", "32"});
             r.alternativeAudioProfiles = list({"128", "32"});
         },
         true, 5, "v:avc1.640016@448,avc1.64000c@32 a:mp4a.40.2@64,mp4a.40.2@32 | ts[avc1.640016@448]+aac[mp4a.40.2@64]"},
        {"and made when enabled", {},
         [](InitRequest& r) {
             // The same request as above with the preference the other way round. The streams are
             // the same and one more variant is listed.
             r.videoProfiles = list({"1200", "32"});
             r.alternativeAudioProfiles = list({"128", "32"});
         },
         false, 5,
         "v:avc1.640016@448,avc1.64000c@32 a:mp4a.40.2@64,mp4a.40.2@32 | ts[avc1.640016@448]+aac[mp4a.40.2@64] "
         "ts[avc1.64000c@32]+aac[mp4a.40.2@32]"},
        {"surround AC-3 without an audio offset is passed through as the dd rendition", surround,
         [](InitRequest& r) { r.surroundMode = 2; }, true, 3,
         "v:avc1.640016@1200 a:mp4a.40.2@128,ac-3=448 | ts[avc1.640016@1200]+aac[mp4a.40.2@128] "
         "ts[avc1.640016@1200]+ac3[ac-3=448]"},
        {"with an audio offset it is re-encoded when an AC-3 encoder exists", surround,
         [](InitRequest& r) {
             // The offset of half a second rules out passing the audio through, so the rate
             // becomes 640 instead of the 448 of the source. Without an encoder the rendition is
             // left out and the AAC one remains.
             r.surroundMode = 2;
             r.audioOffset = 0.5;
         },
         true, 3,
         ac3 ? "v:avc1.640016@1200 a:mp4a.40.2@128,ac-3@640 | ts[avc1.640016@1200]+aac[mp4a.40.2@128] "
               "ts[avc1.640016@1200]+ac3[ac-3@640]"
             : "v:avc1.640016@1200 a:mp4a.40.2@128 | ts[avc1.640016@1200]+aac[mp4a.40.2@128]"},
        {"without surround there is no dd rendition", surround, [](InitRequest&) {}, true, 3,
         "v:avc1.640016@1200 a:mp4a.40.2@128 | ts[avc1.640016@1200]+aac[mp4a.40.2@128]"},
        {"a picture subtitle is burnt into every variant even with soft subtitles allowed",
         withSubtitle("subpicture/x-pgs"),
         [](InitRequest& r) {
             // Two video profiles are asked for to show that each gets a rendering branch of its
             // own, hence R,R.
             r.videoProfiles = list({"1200", "600"});
             r.subtitleReference.setType(Subtitles::SubtitleReference::EmbeddedStream);
             r.subtitleReference.setStreamName("subtitle0");
             r.allowSoftSubtitles = true;
         },
         true, 5,
         "v:avc1.640016@1200,avc1.640016@600 s:R,R a:mp4a.40.2@128 | ts[avc1.640016@1200]+aac[mp4a.40.2@128] "
         "ts[avc1.640016@600]+aac[mp4a.40.2@128]"},
        {"a text subtitle becomes a WebVTT playlist", withSubtitle("text/x-raw"),
         [](InitRequest& r) {
             // The subtitle stays a stream of its own, shown as vtt=0, and the variant is marked
             // with +vtt.
             r.subtitleReference.setType(Subtitles::SubtitleReference::EmbeddedStream);
             r.subtitleReference.setStreamName("subtitle0");
             r.allowSoftSubtitles = true;
         },
         true, 3, "v:avc1.640016@1200 s:vtt=0 a:mp4a.40.2@128 | ts[avc1.640016@1200]+aac[mp4a.40.2@128]+vtt"},
        {"and is burnt in when soft subtitles are not allowed", withSubtitle("text/x-raw"),
         [](InitRequest& r) {
             // allowSoftSubtitles keeps its default of false, and that alone turns the playlist of
             // the previous case into a rendering branch.
             r.subtitleReference.setType(Subtitles::SubtitleReference::EmbeddedStream);
             r.subtitleReference.setStreamName("subtitle0");
         },
         true, 3, "v:avc1.640016@1200 s:R a:mp4a.40.2@128 | ts[avc1.640016@1200]+aac[mp4a.40.2@128]"},
        {"audio-only media have only audio", audioOnly(),
         [](InitRequest& r) {
             // The empty name means that no video stream is chosen. The main audio profile is then
             // needed, as there would be no variant otherwise.
             r.videoStreamName = "";
             r.mainAudioProfiles = list({"128"});
             r.alternativeAudioProfiles = list({});
         },
         true, 3, "a:mp4a.40.2@128 | aac[mp4a.40.2@128]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set for every case before the topology is made, so that no case depends on the one
        // before it.
        setCellularDisabled(c.cellularDisabled);
        InitRequest request = baseRequest();
        c.adjust(request);
        const AutoPtr<LiveTopology> topology = setUp.createRegularTopology(request, makeMedia(c.media));
        // The topology is dereferenced below, so a null result has to end the test here.
        ASSERT_TRUE(topology);
        EXPECT_EQ(LiveTopology::eRegular, topology->getType());
        EXPECT_EQ(c.segmentDuration, topology->getSegmentDuration());
        EXPECT_EQ(c.expected, describe(*topology));
    }
}

// The I-frame topology has video only and is described apart from the main variants, so nothing
// follows the bar in its text. The simple one puts video and audio into a single Matroska
// playlist. The last argument of createSimpleTopology asks for its AC-3 form.
TEST_F(LiveTopologyConstructionTest, IFrameAndSimpleTopologies)
{
    const AutoPtr<MediaInfo> stereo = makeMedia({});
    const AutoPtr<LiveTopology> iframe = setUp.createIFrameTopology(baseRequest(), stereo);
    EXPECT_EQ(LiveTopology::eIFrame, iframe->getType());
    EXPECT_EQ(3.0, iframe->getSegmentDuration());
    EXPECT_EQ(1u, iframe->getIFramePlaylistDescriptions().size());
    // H.264 high profile with IDR frames: the key frames are passed through.
    EXPECT_EQ("v:avc1.4d001f=1000 |", describe(*iframe));
    // Without video the result is a topology with no streams, not a null pointer.
    EXPECT_TRUE(setUp.createIFrameTopology(baseRequest(), makeMedia(audioOnly()))->getStreams().isEmpty());

    const AutoPtr<LiveTopology> simple = setUp.createSimpleTopology(baseRequest(), stereo, false);
    ASSERT_TRUE(simple);
    EXPECT_EQ("simple", simple->getName());
    // A simple topology is not divided into segments of fixed length, so its duration here is
    // zero.
    EXPECT_EQ(0.0, simple->getSegmentDuration());
    ASSERT_EQ(1u, simple->getSimplePlaylistDescriptions().size());
    EXPECT_EQ("mkv[avc1.640016@1200,mp4a.40.2@128]", muxerText(simple->getSimplePlaylistDescriptions()[0]->getPlaylist()));
    // Stereo gives no AC-3 variant.
    EXPECT_FALSE(setUp.createSimpleTopology(baseRequest(), stereo, true));

    // Multichannel AC-3 with surround: a richer AAC rendition, and the AC-3 passed through.
    InitRequest surround = baseRequest();
    // Set once and used for both forms below: the AAC one is encoded at 640 kbit/s, and the AC-3
    // one keeps the 448 of the source.
    surround.surroundMode = 2;
    const AutoPtr<MediaInfo> ac3 = makeMedia(surroundAc3());
    EXPECT_EQ("mkv[avc1.640016@1200,mp4a.40.2@640]",
              muxerText(setUp.createSimpleTopology(surround, ac3, false)->getSimplePlaylistDescriptions()[0]->getPlaylist()));
    const AutoPtr<LiveTopology> simpleAc3 = setUp.createSimpleTopology(surround, ac3, true);
    ASSERT_TRUE(simpleAc3);
    EXPECT_EQ("simple-ac3", simpleAc3->getName());
    EXPECT_EQ("mkv[avc1.640016@1200,ac-3=448]", muxerText(simpleAc3->getSimplePlaylistDescriptions()[0]->getPlaylist()));

    // Main audio profiles allow no simple topology.
    InitRequest mainAudio = baseRequest();
    mainAudio.mainAudioProfiles = list({"128"});
    // The refusal is a null pointer, so callers have to test for it.
    EXPECT_FALSE(setUp.createSimpleTopology(mainAudio, stereo, false));

    // A text subtitle gets its own WebVTT playlist beside the Matroska one.
    InitRequest subtitled = baseRequest();
    subtitled.subtitleReference.setType(Subtitles::SubtitleReference::EmbeddedStream);
    subtitled.subtitleReference.setStreamName("subtitle0");
    subtitled.allowSoftSubtitles = true;
    const AutoPtr<LiveTopology> withText =
        setUp.createSimpleTopology(subtitled, makeMedia(withSubtitle("text/x-raw")), false);
    // Index 1 is read next, so the number of descriptions must be certain first. The Matroska
    // playlist comes first and the subtitles second.
    ASSERT_EQ(2u, withText->getSimplePlaylistDescriptions().size());
    EXPECT_EQ("vtt[vtt=0]", muxerText(withText->getSimplePlaylistDescriptions()[1]->getPlaylist()));
}

// The delay of the video is taken off the duration, but the result does not go below zero: 10 -
// 2.5 gives 7.5, while 10 - 12 gives 0.
TEST_F(LiveTopologyConstructionTest, EffectiveDurationSubtractsTheVideoDataDelay)
{
    struct Case
    {
        double duration;
        double delay;
        double expected;
    };
    for (const Case c : {Case{10.0, 0.0, 10.0}, Case{10.0, 2.5, 7.5}, Case{10.0, 10.0, 0.0}, Case{10.0, 12.0, 0.0}}) {
        Media media;
        media.duration = c.duration;
        media.dataDelay = c.delay;
        const AutoPtr<MediaInfo> info = makeMedia(media);
        EXPECT_EQ(c.expected, effectiveDuration(*info)) << c.delay;
        // Both kinds of topology have to carry the shortened duration and not the one stored in
        // the media. The numbers are exact in binary, so plain equality works.
        EXPECT_EQ(c.expected, setUp.createRegularTopology(baseRequest(), info)->getDuration());
        EXPECT_EQ(c.expected, setUp.createIFrameTopology(baseRequest(), info)->getDuration());
    }
}

} // namespace
} // namespace Ombrik::Talveen::Transcoding
