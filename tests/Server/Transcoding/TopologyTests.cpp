/*
 * Builds small topologies by hand and checks how streams, branches and muxers are tied together.
 * Strong references run downwards, from the topology to its streams and muxers and from those to
 * their branches; the way back up is weak and answers null once the parent is gone. The tests
 * therefore drop the AutoPtr of a parent and then ask the parts that are still held.
 */
#include "Server/Transcoding/AudioTranscodingProfile.h"
#include "Server/Transcoding/Topology.h"
#include "Server/Transcoding/VideoPassthroughProfile.h"

#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <functional>

using namespace Ombrik::Talveen::Transcoding;
using Ombrik::Foundation::AutoPtr;
using Ombrik::Foundation::String;
using Ombrik::Talveen::Subtitles::SubtitleData;

namespace {

// Each call makes a new branch that belongs to no stream until addBranch of a stream takes it.
AutoPtr<Topology::Branch> audioBranch()
{
    return new Topology::Branch(AudioTranscodingProfile::forName("128"));
}

} // namespace

TEST(TopologyTest, NullPartsAreRefusedAndChangeNothing)
{
    AutoPtr<Topology> topology(new Topology);
    AutoPtr<Topology::Stream> stream(new Topology::VideoStream("video_0"));
    AutoPtr<Topology::Muxer> muxer(new Topology::Muxer);
    topology->addStream(stream);
    topology->addMuxer(muxer);
    stream->addBranch(audioBranch());
    muxer->addBranch(stream->getBranches()[0]);

    const std::function<void()> calls[] = {
        [&] { topology->addStream(nullptr); },
        [&] { topology->addMuxer(nullptr); },
        [&] { stream->addBranch(nullptr); },
        [&] { muxer->addBranch(nullptr); },
    };
    for (const auto& call : calls)
        EXPECT_THROW(call(), Poco::NullPointerException);
    // One of each was added before the calls, so a count of 2 would mean that a null had been
    // stored before the exception was thrown.
    EXPECT_EQ(topology->getStreams().size(), 1u);
    EXPECT_EQ(topology->getMuxers().size(), 1u);
    EXPECT_EQ(stream->getBranches().size(), 1u);
    EXPECT_EQ(muxer->getBranches().size(), 1u);
}

TEST(TopologyTest, PartsKeepInsertionOrderAndPointBackWeakly)
{
    AutoPtr<Topology> topology(new Topology);
    AutoPtr<Topology::Stream> video(new Topology::VideoStream("video_0"));
    AutoPtr<Topology::Stream> audio(new Topology::AudioStream("audio_1"));
    EXPECT_EQ(video->getTopology(), nullptr);
    topology->addStream(video);
    topology->addStream(audio);
    EXPECT_EQ(video->getType(), Topology::Stream::eVideo);
    EXPECT_EQ(audio->getType(), Topology::Stream::eAudio);
    EXPECT_EQ(topology->getStreams()[0], video);
    EXPECT_EQ(topology->getStreams()[1], audio);
    EXPECT_EQ(video->getTopology(), topology);

    AutoPtr<Topology::Branch> first(new Topology::Branch(VideoPassthroughProfile::forStream(
        new Ombrik::Talveen::Model::MediaInfo::Stream(1, "video_0"))));
    AutoPtr<Topology::Branch> second = audioBranch();
    EXPECT_EQ(first->getStream(), nullptr);
    video->addBranch(first);
    video->addBranch(second);
    EXPECT_EQ(video->getBranches()[0], first);
    EXPECT_EQ(video->getBranches()[1], second);
    EXPECT_EQ(first->getStream(), video);

    // A muxer takes the branch as an input without moving it to another stream.
    AutoPtr<Topology::Muxer> muxer(new Topology::Muxer);
    topology->addMuxer(muxer);
    muxer->addBranch(second);
    EXPECT_EQ(second->getStream(), video);
    EXPECT_EQ(muxer->getTopology(), topology);

    // The stream lives while the topology or a caller holds it; the branch outlives both.
    video = nullptr;
    EXPECT_EQ(first->getStream()->getName(), "video_0");
    // This drops the last reference to the topology and, through it, to the video stream. The test
    // still holds the branch, which must now answer null instead of a dangling stream.
    topology = nullptr;
    EXPECT_EQ(first->getStream(), nullptr);
    EXPECT_EQ(audio->getTopology(), nullptr);
    EXPECT_EQ(muxer->getTopology(), nullptr);
    // The muxer holds its inputs strongly: the entry stays although the topology and the branch's
    // stream are gone.
    EXPECT_EQ(muxer->getBranches()[0], second);
    EXPECT_EQ(second->getStream(), nullptr);
}

// The name is worked out at each call from the muxer's index in its topology: "mx" plus 0 for the
// first, plus 1 for the second. Without a topology just "mx" is left.
TEST(TopologyTest, MuxerNamesFollowTheirPositionUntilTheTopologyGoes)
{
    AutoPtr<Topology> topology(new Topology);
    AutoPtr<Topology::Muxer> first(new Topology::Muxer);
    AutoPtr<Topology::Muxer> second(new Topology::Muxer);
    AutoPtr<Topology::Muxer> loose(new Topology::Muxer);
    topology->addMuxer(first);
    topology->addMuxer(second);
    EXPECT_EQ(first->getName(), "mx0");
    EXPECT_EQ(second->getName(), "mx1");
    EXPECT_EQ(loose->getName(), "mx");
    topology = nullptr;
    EXPECT_EQ(first->getName(), "mx");
    EXPECT_EQ(second->getName(), "mx");
}

TEST(TopologyTest, StreamsAreFoundByTheirExactName)
{
    AutoPtr<Topology> topology(new Topology);
    AutoPtr<Topology::Stream> external(new Topology::SubtitleStream(AutoPtr<SubtitleData>(new SubtitleData("application/x-srt"))));
    AutoPtr<Topology::Stream> audio(new Topology::AudioStream("audio_1"));
    AutoPtr<Topology::Stream> duplicate(new Topology::AudioStream("audio_1"));
    topology->addStream(external);
    topology->addStream(audio);
    // A second stream of the same name is accepted; the look-up of audio_1 below must give the one
    // added first.
    topology->addStream(duplicate);

    // Some misses differ from a stored name only by case, by one letter missing or added, or by a
    // trailing space, so prefix matching or trimming would fail here.
    const struct
    {
        const char* name;
        Topology::Stream* expected;
    } cases[] = {
        {"external_subtitle", external.get()},
        {"audio_1", audio.get()},
        {"External_Subtitle", nullptr},
        {"EXTERNAL_SUBTITLE", nullptr},
        {"external_subtitl", nullptr},
        {"external_subtitles", nullptr},
        {"external_subtitle ", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases)
        EXPECT_EQ(topology->getStream(c.name).get(), c.expected) << c.name;
}

TEST(TopologyTest, SubtitleStreamsAndRenderBranches)
{
    AutoPtr<SubtitleData> data(new SubtitleData("application/x-ass"));
    AutoPtr<Topology::SubtitleStream> external(new Topology::SubtitleStream(data));
    AutoPtr<Topology::SubtitleStream> embedded(new Topology::SubtitleStream(String("subtitle_2")));
    EXPECT_EQ(external->getName(), "external_subtitle");
    EXPECT_EQ(external->getType(), Topology::Stream::eSubtitle);
    EXPECT_EQ(external->getSubtitleData(), data);
    EXPECT_EQ(data->getMimeType(), "application/x-ass");
    EXPECT_EQ(embedded->getName(), "subtitle_2");
    EXPECT_EQ(embedded->getType(), Topology::Stream::eSubtitle);
    EXPECT_EQ(embedded->getSubtitleData(), nullptr);

    // The stream holds its data: the caller's reference can go.
    Ombrik::Foundation::RefCountedObject* raw = data.get();
    data = nullptr;
    // Only the stream's reference is left, which is also what keeps raw valid for this read.
    EXPECT_EQ(raw->referenceCount(), 1);

    AutoPtr<Topology::Branch> target = audioBranch();
    // A render branch has no profile and refers to a target branch instead. Adding it to a stream
    // sets its own stream and leaves the target's unset.
    AutoPtr<Topology::SubtitleRenderBranch> render(new Topology::SubtitleRenderBranch(target));
    external->addBranch(render);
    EXPECT_EQ(render->getProfile(), nullptr);
    EXPECT_EQ(render->getTargetBranch(), target);
    EXPECT_EQ(render->getStream().get(), external.get());
    EXPECT_EQ(target->getStream(), nullptr);
}
