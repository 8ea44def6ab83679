#include "Server/Transcoding/AudioTranscodingProfile.h"
#include "Server/Transcoding/LiveTopology.h"
#include "Server/Transcoding/PlaylistWriter.h"
#include "Server/Transcoding/SubtitlePassthroughProfile.h"
#include "Server/Transcoding/VideoTranscodingProfile.h"

#include <Poco/Exception.h>

#include <gtest/gtest.h>

using namespace Ombrik::Talveen::Transcoding;
using Ombrik::Foundation::AutoPtr;
using Ombrik::Foundation::String;

namespace {

using Branch = Topology::Branch;

Topology::BranchVector branches(std::initializer_list<AutoPtr<Branch>> list)
{
    Topology::BranchVector vector;
    for (const auto& branch : list)
        vector->push_back(branch);
    return vector;
}

// A regular topology of one 1500 kbit/s video, 128 kbit/s AAC as main and alternative audio,
// and WebVTT subtitles.
AutoPtr<LiveTopology> regularTopology(double duration)
{
    AutoPtr<LiveTopology> topology(new LiveTopology(LiveTopology::eRegular, 3.0, duration, ""));
    AutoPtr<Topology::Stream> video(new Topology::VideoStream("video_0"));
    AutoPtr<Topology::Stream> audio(new Topology::AudioStream("audio_1"));
    AutoPtr<Topology::Stream> subtitle(new Topology::SubtitleStream(String("subtitle_2")));
    topology->addStream(video);
    topology->addStream(audio);
    topology->addStream(subtitle);
    AutoPtr<Branch> v(new Branch(VideoTranscodingProfile::forNameAndStream("1500", nullptr)));
    video->addBranch(v);
    AutoPtr<Branch> a(new Branch(AudioTranscodingProfile::forName("128")));
    audio->addBranch(a);
    AutoPtr<Branch> s(new Branch(new SubtitlePassthroughProfile("vtt", 0)));
    subtitle->addBranch(s);
    topology->createPlaylists(branches({v}), branches({a}), branches({a}), s);
    return topology;
}

} // namespace

TEST(PlaylistWriterTest, Urls)
{
    AutoPtr<LiveTopology> topology = regularTopology(9.0);
    PlaylistWriter::TopologyVector topologies;
    topologies->push_back(topology);
    PlaylistWriter writer("session7-abc", topologies, nullptr);

    EXPECT_EQ(writer.getMasterPlaylistUrl(), "/live-transcoding/playlist/session7-abc/master.m3u8");
    EXPECT_EQ(writer.getKeepUrl(), "/live-transcoding/keep/session7-abc");
    EXPECT_EQ(writer.getPlaylistUrl("mx0-pl0"), "/live-transcoding/playlist/session7-abc/mx0-pl0.m3u8");
    EXPECT_EQ(writer.getSegmentUrl(topology->getPlaylist("mx1-pl1-alt"), "12"),
              "/live-transcoding/segment/session7-abc/mx1-pl1-alt/segment12.aac");
    EXPECT_EQ(writer.getSegmentUrlForIndex(topology->getPlaylist("mx0-pl0"), 3),
              "/live-transcoding/segment/session7-abc/mx0-pl0/segment3.ts");

    // The last main playlist is the audio one, the last alternative one the subtitles.
    const PlaylistWriter::UrlPattern pattern = writer.getSegmentUrlPattern(topology);
    EXPECT_EQ(pattern.first, "/live-transcoding/segment/session7-abc/mx1-pl0/segment${TIME}.aac");
    EXPECT_EQ(pattern.second, "/live-transcoding/segment/session7-abc/mx2-pl0-alt/segment${TIME}.vtt");

    const PlaylistWriter::UrlPattern none = writer.getSegmentUrlPattern(new LiveTopology(LiveTopology::eSimple, 0.0, 9.0, "simple"));
    EXPECT_TRUE(none.first.isEmpty());
    EXPECT_TRUE(none.second.isEmpty());
    EXPECT_THROW(writer.getSegmentUrl(nullptr, "1"), Poco::NullPointerException);
}
