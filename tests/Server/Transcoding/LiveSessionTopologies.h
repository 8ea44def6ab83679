/*
 * Builds ready-made live topologies by hand, without a media file or a manager. Streams hold
 * branches, muxers combine branches, playlists belong to muxers, and descriptions refer to
 * playlists, so each builder works from the streams outwards. The regular builder leaves the
 * muxers and playlists to createPlaylists, while the other two attach them one by one. The caller
 * chooses just the duration; segments are 3 seconds long everywhere.
 */
#pragma once

#include "Server/Transcoding/AudioTranscodingProfile.h"
#include "Server/Transcoding/LiveTopology.h"
#include "Server/Transcoding/SubtitlePassthroughProfile.h"
#include "Server/Transcoding/SimpleProfile.h"
#include "Server/Transcoding/VideoIFrameProfile.h"
#include "Server/Transcoding/VideoTranscodingProfile.h"

#include <initializer_list>

// The topologies of a typical live session, for the playlist and request-handler tests.
namespace LiveSessionTopologies {

using namespace Ombrik::Talveen::Transcoding;
using Ombrik::Foundation::AutoPtr;
using Ombrik::Foundation::String;
using Branch = Topology::Branch;

// Wraps the branches in the vector type that createPlaylists takes, keeping their order.
inline Topology::BranchVector branches(std::initializer_list<AutoPtr<Branch>> list)
{
    Topology::BranchVector vector;
    for (const auto& branch : list)
        vector->push_back(branch);
    return vector;
}

// One 1500 kbit/s video, 128 kbit/s AAC as main and alternative audio, WebVTT subtitles.
inline AutoPtr<LiveTopology> regularTopology(double duration)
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
    // The same audio branch is in both lists, so the main and the alternative audio come from one
    // encoding.
    topology->createPlaylists(branches({v}), branches({a}), branches({a}), s);
    return topology;
}

// Has a video stream and no audio. The one branch is added to the stream and also to the muxer,
// and the description refers to the playlist that the muxer was given.
inline AutoPtr<LiveTopology> iframeTopology(double duration)
{
    AutoPtr<LiveTopology> topology(new LiveTopology(LiveTopology::eIFrame, 3.0, duration, "iframe"));
    AutoPtr<Topology::Stream> video(new Topology::VideoStream("video_0"));
    topology->addStream(video);
    AutoPtr<Branch> branch(new Branch(new VideoIFrameProfile));
    video->addBranch(branch);
    AutoPtr<LiveTopology::LiveMuxer> muxer(new LiveTopology::LiveMuxer("ts"));
    muxer->addBranch(branch);
    topology->addMuxer(muxer);
    AutoPtr<LiveTopology::Playlist> playlist(new LiveTopology::MainPlaylist);
    muxer->addPlaylist(playlist);
    topology->addIFramePlaylistDescription(new LiveTopology::IFramePlaylistDescription(playlist));
    return topology;
}

// Has muxers and playlists but no streams or branches, which is enough for tests that look at the
// playlists alone.
inline AutoPtr<LiveTopology> simpleTopology(double duration)
{
    AutoPtr<LiveTopology> topology(new LiveTopology(LiveTopology::eSimple, 3.0, duration, "simple"));
    AutoPtr<LiveTopology::LiveMuxer> mkv(new LiveTopology::LiveMuxer("mkv"));
    AutoPtr<LiveTopology::LiveMuxer> vtt(new LiveTopology::LiveMuxer("vtt"));
    topology->addMuxer(mkv);
    topology->addMuxer(vtt);
    mkv->addPlaylist(new LiveTopology::MainPlaylist);
    vtt->addPlaylist(new LiveTopology::AlternativePlaylist);
    // The playlist is fetched back from its muxer, so addPlaylist must have run first; otherwise
    // index 0 would not exist.
    topology->addSimplePlaylistDescription(new LiveTopology::SimplePlaylistDescription(mkv->getPlaylists()[0]));
    topology->addSimplePlaylistDescription(new LiveTopology::SimplePlaylistDescription(vtt->getPlaylists()[0]));
    return topology;
}

// The three topologies of a session, in the manager's order.
inline Ombrik::Foundation::Vector<AutoPtr<LiveTopology>> sessionTopologies(double duration)
{
    // Tests may pick a topology by its position: 0 is regular, 1 is I-frame, 2 is simple.
    Ombrik::Foundation::Vector<AutoPtr<LiveTopology>> topologies;
    topologies->push_back(regularTopology(duration));
    topologies->push_back(iframeTopology(duration));
    topologies->push_back(simpleTopology(duration));
    return topologies;
}

} // namespace LiveSessionTopologies
