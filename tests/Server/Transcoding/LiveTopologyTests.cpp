/*
 * Checks how a live topology turns branches into muxers, playlists, rendition groups and variant
 * entries, and which names, codecs and bandwidths come out. Several tests hang branches on the
 * fixture's streams, call createPlaylists, flatten the resulting model to text lines and compare
 * those with literal expectations. Others put muxers, playlists and groups together by hand to
 * reach states that the usual calls do not give. The last two release owners step by step and pass
 * null or profile-less arguments. No test shares a topology with another, so they can run in any
 * order.
 */
#include "Server/Transcoding/AudioPassthroughProfile.h"
#include "Server/Transcoding/AudioTranscodingProfile.h"
#include "Server/Transcoding/LiveTopology.h"
#include "Server/Transcoding/SimpleProfile.h"
#include "Server/Transcoding/SubtitlePassthroughProfile.h"
#include "Server/Transcoding/VideoIFrameProfile.h"
#include "Server/Transcoding/VideoTranscodingProfile.h"

#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace Ombrik::Talveen::Transcoding;
using Ombrik::Foundation::AutoPtr;
using Ombrik::Foundation::String;

namespace {

using Branch = Topology::Branch;
using Lines = std::vector<std::string>;

// Keeps the iteration order of the set, so comparing the result also checks the order. The comma
// depends on the text so far: an empty codec at the front leaves no trace, and {"", "ac-3"} gives
// "ac-3".
std::string joined(const LiveTopology::CodecSet& codecs)
{
    std::string text;
    for (const String& codec : codecs)
        text += (text.empty() ? "" : ",") + codec.str();
    return text;
}

// A null group becomes "-", which keeps the fields of a variant line in place when the entry has
// no group of that kind.
std::string groupName(const AutoPtr<LiveTopology::Group>& group)
{
    return group ? group->getName().str() : "-";
}

// The model as the playlist writer reads it: muxers with their container and playlists,
// groups with their type and playlists, then the variant entries.
Lines describe(const LiveTopology& topology)
{
    // Lines come out in stored order, muxers before groups before variants, so an expectation pins
    // indexes and order along with the names.
    Lines lines;
    for (const auto& muxer : topology.getMuxers()) {
        // The topology hands out base muxers, while the container type and the playlists are read
        // from the live type. The cast result is used at once, so describe needs a topology that
        // holds live muxers only.
        AutoPtr<LiveTopology::LiveMuxer> live = muxer.cast<LiveTopology::LiveMuxer>();
        std::string line = live->getName().str() + " " + live->getContainerType().str() + ":";
        for (const auto& playlist : live->getPlaylists())
            line += " " + playlist->getName().str();
        lines.push_back(line);
    }
    for (const auto& group : topology.getGroups()) {
        // The type is printed as its number; the expectations have 1 for audio groups and 2 for
        // subtitle groups.
        std::string line = group->getName().str() + " type " + std::to_string(group->getType()) + ":";
        for (const auto& playlist : group->getPlaylists())
            line += " " + playlist->getName().str();
        lines.push_back(line);
    }
    for (const auto& description : topology.getMainPlaylistDescriptions()) {
        // Bandwidth and codecs are asked of the description, not of its playlist, so they include
        // what the groups add.
        lines.push_back(description->getPlaylist()->getName().str() + " audio " + groupName(description->getAudioGroup()) +
                        " video " + groupName(description->getVideoGroup()) + " subtitles " +
                        groupName(description->getSubtitleGroup()) + " bandwidth " +
                        std::to_string(description->getBandwidth()) + " codecs " + joined(description->getCodecs()));
    }
    return lines;
}

// A regular topology with its streams, to which the tests hang branches.
struct Regular
{
    // Member initialisers run before this body, so the streams exist by the time they are added.
    // Branches come later through the helpers, and a stream whose helper is not called simply
    // stays without any.
    Regular()
    {
        topology->addStream(video);
        topology->addStream(audio);
        topology->addStream(subtitle);
    }

    // Hangs the new branch on its stream and also returns it, because createPlaylists takes the
    // branches as arguments of their own. The profile name is a rate in thousands: "1500" is
    // expected to count as 1500000.
    AutoPtr<Branch> videoBranch(const char* profileName)
    {
        AutoPtr<Branch> branch(new Branch(VideoTranscodingProfile::forNameAndStream(profileName, nullptr)));
        video->addBranch(branch);
        return branch;
    }
    // Numeric names work as for video, "128" counting 128000. "ac-3" names a codec instead and is
    // expected to count 640000, the difference between 1640000 and the 1000000 of the video beside
    // it.
    AutoPtr<Branch> audioBranch(const char* profileName)
    {
        AutoPtr<Branch> branch(new Branch(AudioTranscodingProfile::forName(profileName)));
        audio->addBranch(branch);
        return branch;
    }
    // With a bandwidth of zero these subtitles could not show up in a sum anyway;
    // VariantsAndGroups uses 500000 where it has to show that they are left out.
    AutoPtr<Branch> subtitleBranch()
    {
        AutoPtr<Branch> branch(new Branch(new SubtitlePassthroughProfile("vtt", 0)));
        subtitle->addBranch(branch);
        return branch;
    }

    // The empty name gives playlist names without a prefix, such as "mx0-pl0";
    // IFrameAndSimpleTopologies covers named topologies.
    AutoPtr<LiveTopology> topology{new LiveTopology(LiveTopology::eRegular, 3.0, 600.0, "")};
    AutoPtr<Topology::Stream> video{new Topology::VideoStream("video_0")};
    AutoPtr<Topology::Stream> audio{new Topology::AudioStream("audio_1")};
    AutoPtr<Topology::Stream> subtitle{new Topology::SubtitleStream(String("subtitle_2"))};
};

// Lets a test write a branch list inline. Null entries pass through unchanged, which
// RefusedArguments relies on to hand a null branch to createPlaylists.
Topology::BranchVector branches(std::initializer_list<AutoPtr<Branch>> list)
{
    Topology::BranchVector vector;
    for (const auto& branch : list)
        vector->push_back(branch);
    return vector;
}

} // namespace

// The same audio branch is passed as main audio and as alternative rendition. One aac muxer then
// carries both playlists, mx1-pl0 and mx1-pl1-alt: the number after "pl" is the position within
// the muxer, and "-alt" marks the alternative kind.
TEST(LiveTopologyTest, TypicalRegularTopology)
{
    Regular regular;
    AutoPtr<Branch> v = regular.videoBranch("1500");
    AutoPtr<Branch> a = regular.audioBranch("128");
    AutoPtr<Branch> s = regular.subtitleBranch();
    // The arguments are the main video branches, the main audio branches, the alternative audio
    // branches and the one subtitle branch. Muxers are numbered in that order too, hence mx0, mx1
    // and mx2.
    regular.topology->createPlaylists(branches({v}), branches({a}), branches({a}), s);

    // The video variant adds its rendition: 1500000 + 128000 = 1628000. The main audio playlist
    // gets an entry of its own without groups and stays at 128000.
    EXPECT_EQ(describe(*regular.topology), (Lines{
                                               "mx0 ts: mx0-pl0",
                                               "mx1 aac: mx1-pl0 mx1-pl1-alt",
                                               "mx2 vtt: mx2-pl0-alt",
                                               "group0 type 1: mx1-pl1-alt",
                                               "group1 type 2: mx2-pl0-alt",
                                               "mx0-pl0 audio group0 video - subtitles group1 bandwidth 1628000 codecs "
                                               "avc1.42001f,mp4a.40.2",
                                               "mx1-pl0 audio - video - subtitles - bandwidth 128000 codecs mp4a.40.2",
                                           }));

    // The muxers take the branches as their inputs; the two audio playlists list one muxer.
    const LiveTopology& topology = *regular.topology;
    EXPECT_EQ(topology.getMuxers()[0]->getBranches()[0], v);
    EXPECT_EQ(topology.getMuxers()[2]->getBranches()[0], s);
    EXPECT_EQ(topology.getPlaylist("mx1-pl0")->getMuxer(), topology.getPlaylist("mx1-pl1-alt")->getMuxer());
    EXPECT_FALSE(topology.getPlaylist("mx1-pl0")->isAlternative());
    EXPECT_TRUE(topology.getPlaylist("mx2-pl0-alt")->isAlternative());
    // Lookup wants the exact full name and answers a miss with null. The entries differ from a
    // real name by a missing "-alt", letter case, a trailing space or a prefix that this unnamed
    // topology does not have.
    for (const char* missing : {"mx1-pl1", "mx2-pl0", "MX0-PL0", "mx0-pl0 ", "iframe-mx0-pl0"})
        EXPECT_EQ(topology.getPlaylist(missing), nullptr) << missing;
    // Subtitles count neither in bandwidth nor in codecs, but are a playlist of their own.
    EXPECT_EQ(topology.getPlaylist("mx2-pl0-alt")->getCodecs().size(), 1u);
}

TEST(LiveTopologyTest, VariantsAndGroups)
{
    {
        // No renditions: one variant per main playlist and no groups at all.
        Regular regular;
        // A braced list is evaluated left to right, so the 3000 branch is made first, stands first
        // in the list and ends up on mx0.
        regular.topology->createPlaylists(branches({regular.videoBranch("3000"), regular.videoBranch("800")}),
                                          Topology::BranchVector(), Topology::BranchVector(), nullptr);
        EXPECT_EQ(describe(*regular.topology), (Lines{
                                                   "mx0 ts: mx0-pl0",
                                                   "mx1 ts: mx1-pl0",
                                                   "mx0-pl0 audio - video - subtitles - bandwidth 3000000 codecs avc1.42001f",
                                                   "mx1-pl0 audio - video - subtitles - bandwidth 800000 codecs avc1.42001f",
                                               }));
    }
    {
        // Two renditions: a group each, and a variant of the main playlist per group.
        Regular regular;
        AutoPtr<Branch> ac3 = regular.audioBranch("ac-3");
        AutoPtr<Branch> aac = regular.audioBranch("192");
        regular.topology->createPlaylists(branches({regular.videoBranch("1000")}), Topology::BranchVector(),
                                          branches({ac3, aac}), nullptr);
        // Group by group the sums are 1000000 + 640000 and 1000000 + 192000. Codecs are sorted, so
        // ac-3 stands before avc1 in the first entry while mp4a follows it in the second.
        EXPECT_EQ(describe(*regular.topology), (Lines{
                                                   "mx0 ts: mx0-pl0",
                                                   "mx1 ac3: mx1-pl0-alt",
                                                   "mx2 aac: mx2-pl0-alt",
                                                   "group0 type 1: mx1-pl0-alt",
                                                   "group1 type 1: mx2-pl0-alt",
                                                   "mx0-pl0 audio group0 video - subtitles - bandwidth 1640000 codecs ac-3,avc1.42001f",
                                                   "mx0-pl0 audio group1 video - subtitles - bandwidth 1192000 codecs avc1.42001f,mp4a.40.2",
                                               }));
    }
    {
        // A variant counts the largest rendition of its groups, never the subtitles.
        Regular regular;
        // Two different audio branches give two muxers, mx1 and mx2, unlike the shared branch in
        // TypicalRegularTopology. That yields two audio playlists with different rates.
        regular.topology->createPlaylists(branches({regular.videoBranch("1000")}), branches({regular.audioBranch("128")}),
                                          branches({regular.audioBranch("256")}), nullptr);
        // The groups are filled by hand because createPlaylists gives each rendition a group of
        // its own, and picking the largest only shows in a group that holds several.
        AutoPtr<LiveTopology::Group> audio(new LiveTopology::Group(LiveTopology::Group::eAudio));
        audio->addPlaylist(regular.topology->getPlaylist("mx1-pl0"));
        audio->addPlaylist(regular.topology->getPlaylist("mx2-pl0-alt"));
        AutoPtr<LiveTopology::Group> video(new LiveTopology::Group(LiveTopology::Group::eVideo));
        video->addPlaylist(regular.topology->getPlaylist("mx0-pl0"));
        AutoPtr<LiveTopology::Group> subtitles(new LiveTopology::Group(LiveTopology::Group::eSubtitles));
        // This branch's muxer is not added to the topology. The local pointers keep both alive,
        // which the playlist needs to answer for its bandwidth.
        AutoPtr<Branch> heavy(new Branch(new SubtitlePassthroughProfile("vtt", 500000)));
        regular.subtitle->addBranch(heavy);
        AutoPtr<LiveTopology::LiveMuxer> muxer(new LiveTopology::LiveMuxer("vtt"));
        muxer->addBranch(heavy);
        AutoPtr<LiveTopology::Playlist> text(new LiveTopology::AlternativePlaylist);
        muxer->addPlaylist(text);
        subtitles->addPlaylist(text);
        // The group itself does report the 500000, so its absence from the sum below is decided by
        // the variant, not by the group.
        EXPECT_EQ(subtitles->getBandwidth(), 500000);

        AutoPtr<LiveTopology::MainPlaylistDescription> both(new LiveTopology::MainPlaylistDescription(
            regular.topology->getPlaylist("mx0-pl0").cast<LiveTopology::MainPlaylist>(), audio, video, subtitles));
        // The terms are the main playlist, the largest of the video group and the largest of the
        // audio group, max(128000, 256000). The main playlist is also the video group's member, so
        // its 1000000 counts twice.
        EXPECT_EQ(both->getBandwidth(), 1000000 + 1000000 + 256000);
        EXPECT_EQ(joined(both->getCodecs()), "avc1.42001f,mp4a.40.2");
        EXPECT_EQ(audio->getBandwidth(), 256000);
        // A group without playlists answers 0 instead of failing.
        EXPECT_EQ(LiveTopology::Group(LiveTopology::Group::eAudio).getBandwidth(), 0);
    }
}

// The first call makes mx0 to mx2 with group0 and group1. By the second call the subtitle branch
// already has an alternative playlist on mx2, so mx2-pl0-alt and group1 serve again, while the new
// muxers and the new group continue the numbering as mx3, mx4 and group2.
TEST(LiveTopologyTest, SecondCallReusesTheSubtitlePlaylist)
{
    Regular regular;
    AutoPtr<Branch> a = regular.audioBranch("128");
    AutoPtr<Branch> s = regular.subtitleBranch();
    regular.topology->createPlaylists(branches({regular.videoBranch("1500")}), branches({a}), branches({a}), s);
    // The cellular variant.
    regular.topology->createPlaylists(branches({regular.videoBranch("32")}), Topology::BranchVector(),
                                      branches({regular.audioBranch("32")}), s);

    // The second variant adds up to 32000 + 32000 = 64000. Its call passes no main audio, so mx4
    // has just the alternative playlist and no audio-only entry appears for it.
    EXPECT_EQ(describe(*regular.topology), (Lines{
                                               "mx0 ts: mx0-pl0",
                                               "mx1 aac: mx1-pl0 mx1-pl1-alt",
                                               "mx2 vtt: mx2-pl0-alt",
                                               "mx3 ts: mx3-pl0",
                                               "mx4 aac: mx4-pl0-alt",
                                               "group0 type 1: mx1-pl1-alt",
                                               "group1 type 2: mx2-pl0-alt",
                                               "group2 type 1: mx4-pl0-alt",
                                               "mx0-pl0 audio group0 video - subtitles group1 bandwidth 1628000 codecs "
                                               "avc1.42001f,mp4a.40.2",
                                               "mx1-pl0 audio - video - subtitles - bandwidth 128000 codecs mp4a.40.2",
                                               "mx3-pl0 audio group2 video - subtitles group1 bandwidth 64000 codecs "
                                               "avc1.42001f,mp4a.40.2",
                                           }));
}

TEST(LiveTopologyTest, SubtitleBranchOnAMuxerWithoutAlternativePlaylist)
{
    // A muxer that carries the subtitles with a main playlist first is no subtitle playlist:
    // a new muxer and a new alternative playlist are made.
    Regular regular;
    AutoPtr<Branch> s = regular.subtitleBranch();
    AutoPtr<LiveTopology::LiveMuxer> muxer(new LiveTopology::LiveMuxer("vtt"));
    muxer->addBranch(s);
    muxer->addPlaylist(new LiveTopology::MainPlaylist);
    regular.topology->addMuxer(muxer);
    // With three empty lists only the subtitle part has work to do. It makes a group but no
    // variant entry, and the hand-made main playlist gets none either, because entries come from
    // the branches passed in.
    regular.topology->createPlaylists(Topology::BranchVector(), Topology::BranchVector(), Topology::BranchVector(), s);
    EXPECT_EQ(describe(*regular.topology), (Lines{
                                               "mx0 vtt: mx0-pl0",
                                               "mx1 vtt: mx1-pl0-alt",
                                               "group0 type 2: mx1-pl0-alt",
                                           }));
}

// The container follows from the codec without regard to letter case. "mp4a.40.34" has to be told
// apart from the other mp4a codecs, or it would land in aac. Codecs that match no audio or WebVTT
// rule are expected in ts, here "utf8" and the empty one as well as avc1.
TEST(LiveTopologyTest, ContainerTypeByCodec)
{
    const struct
    {
        const char* codec;
        const char* container;
    } cases[] = {
        {"mp4a.40.34", "mp3"}, {"MP4A.40.34", "mp3"}, {"mp4a.40.2", "aac"}, {"MP4A.40.2", "aac"},
        {"mp4a.40.5", "aac"},  {"ac-3", "ac3"},       {"AC-3", "ac3"},      {"vtt", "vtt"},
        {"wvtt", "vtt"},       {"avc1.42001f", "ts"}, {"utf8", "ts"},       {"", "ts"},
    };
    for (const auto& c : cases) {
        AutoPtr<Branch> branch(new Branch(new SimpleProfile(c.codec, 0, false)));
        EXPECT_EQ(LiveTopology::containerTypeFor(branch), c.container) << c.codec;
    }
    // A null branch and a branch without a profile must throw rather than fall through to the ts
    // default.
    EXPECT_THROW(LiveTopology::containerTypeFor(nullptr), Poco::NullPointerException);
    EXPECT_THROW(LiveTopology::containerTypeFor(new Topology::SubtitleRenderBranch(nullptr)), Poco::NullPointerException);
}

TEST(LiveTopologyTest, CodecsAreAByteOrderedSetAndBandwidthSaturates)
{
    Regular regular;
    AutoPtr<LiveTopology::LiveMuxer> muxer(new LiveTopology::LiveMuxer("ts"));
    for (const char* codec : {"mp4a.40.2", "avc1.42001f", "ac-3", "mp4a.40.2", "", "Mp4a.40.2"})
        muxer->addBranch(new Branch(new SimpleProfile(codec, 2000000000, false)));
    // On a muxer, a branch without a profile adds neither codec nor bandwidth; the same kind of
    // branch makes containerTypeFor throw.
    muxer->addBranch(new Topology::SubtitleRenderBranch(nullptr));
    regular.topology->addMuxer(muxer);
    AutoPtr<LiveTopology::Playlist> playlist(new LiveTopology::MainPlaylist);
    muxer->addPlaylist(playlist);
    // The repeated "mp4a.40.2" collapses into one. "Mp4a.40.2" is a different entry and comes
    // first, since 'M' (0x4D) sorts before 'a' (0x61); "ac-3" precedes "avc1.42001f" because 'c'
    // sorts before 'v'.
    EXPECT_EQ(joined(playlist->getCodecs()), "Mp4a.40.2,ac-3,avc1.42001f,mp4a.40.2");
    // Six branches of 2000000000 make 12000000000, more than a signed 32-bit value holds. The sum
    // has to stop at the maximum, where plain wrapping would give a negative number.
    EXPECT_EQ(playlist->getBandwidth(), 2147483647);
}

TEST(LiveTopologyTest, IFrameAndSimpleTopologies)
{
    AutoPtr<LiveTopology> iframe(new LiveTopology(LiveTopology::eIFrame, 3.0, 42.5, "iframe"));
    AutoPtr<Topology::Stream> video(new Topology::VideoStream("video_0"));
    iframe->addStream(video);
    AutoPtr<Branch> branch(new Branch(new VideoIFrameProfile));
    video->addBranch(branch);
    AutoPtr<LiveTopology::LiveMuxer> muxer(new LiveTopology::LiveMuxer("ts"));
    // The branch is known to its stream and to the muxer, but the playlist's codecs and bandwidth
    // are read through the muxer, so leaving this out would empty both.
    muxer->addBranch(branch);
    iframe->addMuxer(muxer);
    AutoPtr<LiveTopology::Playlist> playlist(new LiveTopology::MainPlaylist);
    muxer->addPlaylist(playlist);
    iframe->addIFramePlaylistDescription(new LiveTopology::IFramePlaylistDescription(playlist));

    EXPECT_EQ(iframe->getType(), LiveTopology::eIFrame);
    EXPECT_EQ(iframe->getSegmentDuration(), 3.0);
    EXPECT_EQ(iframe->getDuration(), 42.5);
    // In a named topology the prefix is part of the name, so the bare form finds nothing.
    EXPECT_EQ(iframe->getPlaylist("mx0-pl0"), nullptr);
    EXPECT_EQ(iframe->getPlaylist("iframe-mx0-pl0"), playlist);
    const auto& description = iframe->getIFramePlaylistDescriptions()[0];
    // This kind of description has a playlist and no groups, so the figures are those of the
    // single I-frame branch.
    EXPECT_EQ(description->getBandwidth(), 1000000);
    EXPECT_EQ(joined(description->getCodecs()), "avc1.4d001f");

    // No streams or branches are needed here: a playlist name is built from the topology name, the
    // muxer's index, the position in the muxer and the playlist kind. The second muxer's playlist
    // therefore becomes "simple-ac3-mx1-pl0-alt".
    AutoPtr<LiveTopology> simple(new LiveTopology(LiveTopology::eSimple, 0.0, 42.5, "simple-ac3"));
    AutoPtr<LiveTopology::LiveMuxer> mkv(new LiveTopology::LiveMuxer("mkv"));
    AutoPtr<LiveTopology::LiveMuxer> vtt(new LiveTopology::LiveMuxer("vtt"));
    simple->addMuxer(mkv);
    simple->addMuxer(vtt);
    mkv->addPlaylist(new LiveTopology::MainPlaylist);
    vtt->addPlaylist(new LiveTopology::AlternativePlaylist);
    simple->addSimplePlaylistDescription(new LiveTopology::SimplePlaylistDescription(mkv->getPlaylists()[0]));
    simple->addSimplePlaylistDescription(new LiveTopology::SimplePlaylistDescription(vtt->getPlaylists()[0]));
    EXPECT_EQ(simple->getSimplePlaylistDescriptions()[0]->getPlaylist()->getName(), "simple-ac3-mx0-pl0");
    EXPECT_EQ(simple->getSimplePlaylistDescriptions()[1]->getPlaylist()->getName(), "simple-ac3-mx1-pl0-alt");
}

TEST(LiveTopologyTest, NamesFallBackOnceTheirOwnersAreGone)
{
    Regular regular;
    AutoPtr<Branch> a = regular.audioBranch("128");
    regular.topology->createPlaylists(branches({regular.videoBranch("1500")}), Topology::BranchVector(), branches({a}),
                                      nullptr);
    // These pointers must be taken while the topology still exists; afterwards they alone keep the
    // audio muxer, its playlist, the group and the description alive.
    AutoPtr<LiveTopology::LiveMuxer> muxer = regular.topology->getMuxers()[1].cast<LiveTopology::LiveMuxer>();
    AutoPtr<LiveTopology::Playlist> playlist = regular.topology->getPlaylist("mx1-pl0-alt");
    AutoPtr<LiveTopology::Group> group = regular.topology->getGroups()[0];
    AutoPtr<LiveTopology::MainPlaylistDescription> description = regular.topology->getMainPlaylistDescriptions()[0];
    EXPECT_EQ(group->getName(), "group0");

    // Releases the topology and with it the video muxer, which nobody else holds. Names are worked
    // out when asked for, so they change now: the muxer loses its index, "mx1" becoming "mx", and
    // the playlist name built on it follows.
    regular.topology = nullptr;
    EXPECT_EQ(muxer->getName(), "mx");
    EXPECT_EQ(playlist->getName(), "mx-pl0-alt");
    EXPECT_EQ(group->getName(), "group");
    EXPECT_EQ(playlist->getBandwidth(), 128000);
    // The description holds its playlist, but that playlist's muxer has gone with the
    // topology; the rendition's muxer is still held here.
    AutoPtr<LiveTopology::Playlist> main = description->getPlaylist();
    // The main playlist now counts 0 and the rendition, reached through the audio group, still
    // counts 128000; with the topology alive the sum was 1500000 higher.
    EXPECT_EQ(description->getBandwidth(), 128000);

    // A playlist does not keep its muxer alive, so this was the last holder. Without a muxer a
    // playlist has neither position nor inputs and falls back to a plain name, zero bandwidth and
    // no codecs instead of failing.
    muxer = nullptr;
    EXPECT_EQ(playlist->getMuxer(), nullptr);
    EXPECT_EQ(playlist->getName(), "playlist");
    EXPECT_EQ(playlist->getBandwidth(), 0);
    EXPECT_TRUE(playlist->getCodecs().isEmpty());
    EXPECT_EQ(main->getName(), "playlist");
    EXPECT_EQ(description->getBandwidth(), 0);

    // A plain topology is no live topology for a live muxer.
    AutoPtr<Topology> plain(new Topology);
    // The stray muxer does have an owner with an index for it, yet it is expected to use the same
    // fallback name as an orphan.
    AutoPtr<LiveTopology::LiveMuxer> stray(new LiveTopology::LiveMuxer("ts"));
    plain->addMuxer(stray);
    EXPECT_EQ(stray->getName(), "mx");
}

TEST(LiveTopologyTest, RefusedArguments)
{
    Regular regular;
    AutoPtr<Branch> a = regular.audioBranch("128");
    // This branch exists but has no profile, which createPlaylists must refuse just as it refuses
    // a null branch.
    AutoPtr<Branch> bare(new Topology::SubtitleRenderBranch(nullptr));
    const Topology::BranchVector none;
    AutoPtr<LiveTopology> live = regular.topology;
    AutoPtr<LiveTopology::LiveMuxer> muxer(new LiveTopology::LiveMuxer("ts"));
    AutoPtr<LiveTopology::Group> group(new LiveTopology::Group(LiveTopology::Group::eAudio));
    // Building a description around a null playlist is allowed; the exception is due only when its
    // bandwidth or codecs are asked for, so construction stays outside the table.
    AutoPtr<LiveTopology::MainPlaylistDescription> empty(new LiveTopology::MainPlaylistDescription(nullptr, nullptr, nullptr, nullptr));
    AutoPtr<LiveTopology::IFramePlaylistDescription> emptyIFrame(new LiveTopology::IFramePlaylistDescription(nullptr));

    // The lambdas capture by reference and run in the loop below, which prints the index of a call
    // that fails to throw: 6, for example, is empty->getBandwidth().
    const std::function<void()> calls[] = {
        [&] { live->addGroup(nullptr); },
        [&] { live->addMainPlaylistDescription(nullptr); },
        [&] { live->addIFramePlaylistDescription(nullptr); },
        [&] { live->addSimplePlaylistDescription(nullptr); },
        [&] { muxer->addPlaylist(nullptr); },
        [&] { group->addPlaylist(nullptr); },
        [&] { empty->getBandwidth(); },
        [&] { empty->getCodecs(); },
        [&] { emptyIFrame->getBandwidth(); },
        [&] { emptyIFrame->getCodecs(); },
        [&] { live->createPlaylists(branches({nullptr}), none, none, nullptr); },
        [&] { live->createPlaylists(none, branches({nullptr}), none, nullptr); },
        [&] { live->createPlaylists(none, none, branches({nullptr}), nullptr); },
        [&] { live->createPlaylists(none, branches({bare}), none, nullptr); },
        [&] { live->createPlaylists(none, none, branches({bare}), nullptr); },
        [&] { live->createPlaylists(none, none, none, bare); },
    };
    for (std::size_t i = 0; i < std::size(calls); ++i)
        EXPECT_THROW(calls[i](), Poco::NullPointerException) << i;
    // A refused call must not leave a group or a variant entry behind.
    EXPECT_TRUE(live->getGroups().isEmpty());
    EXPECT_TRUE(live->getMainPlaylistDescriptions().isEmpty());

    // Searching the muxers meets one that is not a live muxer.
    AutoPtr<LiveTopology> mixed(new LiveTopology(LiveTopology::eRegular, 3.0, 10.0, ""));
    // addMuxer takes a plain muxer without complaint; the exception comes from the first search
    // that needs live muxers.
    mixed->addMuxer(new Topology::Muxer);
    EXPECT_THROW(mixed->getPlaylist("mx0-pl0"), Poco::NullPointerException);
    EXPECT_THROW(mixed->createPlaylists(none, none, branches({a}), nullptr), Poco::NullPointerException);
    // Without renditions or subtitles nothing is searched.
    EXPECT_NO_THROW(mixed->createPlaylists(branches({a}), none, none, nullptr));
}
