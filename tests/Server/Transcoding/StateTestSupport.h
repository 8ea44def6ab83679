#pragma once

#include "Server/Core/Logging/LoggingContext.h"
#include "Server/Foundation/AutoPtr.h"
#include "Server/Transcoding/AudioTranscodingProfile.h"
#include "Server/Transcoding/LiveTopology.h"
#include "Server/Transcoding/Segment.h"
#include "Server/Transcoding/SubtitlePassthroughProfile.h"
#include "Server/Transcoding/VideoTranscodingProfile.h"

#include "ScriptedTranscoder.h"

#include "tests/support/WaitFor.h"

#include <atomic>
#include <string>

namespace TranscodingTests {

// A regular topology of two video variants, AAC audio as a main (audio-only) and an
// alternative playlist of one muxer, and WebVTT subtitles.
struct SampleTopology
{
    explicit SampleTopology(double segmentDuration = 5.0)
        : topology(new Ombrik::Talveen::Transcoding::LiveTopology(
              Ombrik::Talveen::Transcoding::LiveTopology::eRegular, segmentDuration, 600.0, ""))
    {
        using namespace Ombrik::Talveen::Transcoding;
        using Ombrik::Foundation::AutoPtr;
        AutoPtr<Topology::Stream> video(new Topology::VideoStream("video_0"));
        AutoPtr<Topology::Stream> audio(new Topology::AudioStream("audio_1"));
        AutoPtr<Topology::Stream> subtitle(new Topology::SubtitleStream(Ombrik::Foundation::String("subtitle_2")));
        topology->addStream(video);
        topology->addStream(audio);
        topology->addStream(subtitle);
        AutoPtr<Topology::Branch> high(new Topology::Branch(VideoTranscodingProfile::forNameAndStream("1500", nullptr)));
        AutoPtr<Topology::Branch> low(new Topology::Branch(VideoTranscodingProfile::forNameAndStream("800", nullptr)));
        AutoPtr<Topology::Branch> aac(new Topology::Branch(AudioTranscodingProfile::forName("128")));
        AutoPtr<Topology::Branch> vtt(new Topology::Branch(new SubtitlePassthroughProfile("vtt", 0)));
        video->addBranch(high);
        video->addBranch(low);
        audio->addBranch(aac);
        subtitle->addBranch(vtt);
        Topology::BranchVector videos, audios;
        videos->push_back(high);
        videos->push_back(low);
        audios->push_back(aac);
        topology->createPlaylists(videos, audios, audios, vtt);
    }

    Ombrik::Foundation::AutoPtr<Ombrik::Talveen::Transcoding::LiveTopology> topology;
    // Main playlists: the two variants and the audio-only one; alternatives: audio (the
    // pacing group) and subtitles.
    const std::string main = "mx0-pl0";
    const std::string variant = "mx1-pl0";
    const std::string audioMain = "mx2-pl0";
    const std::string audio = "mx2-pl1-alt";
    const std::string subtitles = "mx3-pl0-alt";
};

// A state over a scripted transcoder. The end releases both and waits until the state,
// destroyed on an executor thread, has taken the transcoder with it.
template <class State>
struct StateHolder
{
    ~StateHolder()
    {
        if (!state)
            return;
        std::atomic<bool> destroyed{false};
        transcoder->setOnDestroy([&destroyed] { destroyed = true; });
        transcoder = nullptr;
        state = nullptr;
        Ombrik::TestSupport::waitFor([&destroyed] { return destroyed.load(); });
    }

    Ombrik::Foundation::AutoPtr<ScriptedTranscoder> transcoder{new ScriptedTranscoder};
    Ombrik::Foundation::AutoPtr<State> state;
};

// The bytes of a segment read as the HTTP handler reads them, until it is finished; gives up
// after the given number of passes that brought nothing.
inline std::string readAll(const Ombrik::Foundation::AutoPtr<Ombrik::Talveen::Transcoding::Segment>& segment,
                           int emptyPasses = 30, int* finalStatus = nullptr)
{
    std::string bytes;
    std::int32_t status = 0;
    for (int empty = 0; empty < emptyPasses;) {
        Ombrik::Foundation::Buffer chunk = segment->getDataFromOffset(bytes.size(), status);
        bytes.append(chunk.getBytes().begin(), chunk.getBytes().end());
        if (status == 1)
            break;
        if (chunk.getSize() == 0)
            ++empty;
    }
    if (finalStatus)
        *finalStatus = status;
    return bytes;
}

// The bytes a segment holds now.
inline std::string bytesOf(const Ombrik::Foundation::AutoPtr<Ombrik::Talveen::Transcoding::Segment>& segment)
{
    Ombrik::Foundation::Buffer copy = segment->waitUntilFinished(false);
    return std::string(copy.getBytes().begin(), copy.getBytes().end());
}

} // namespace TranscodingTests
