#pragma once

#include "Server/Core/Model/Value.h"
#include "Server/Foundation/BasicStringList.h"
#include "Server/Foundation/Map.h"
#include "Server/Foundation/String.h"
#include "Server/Subtitles/SubtitleReference.h"

#include <cstdint>

namespace Ombrik::Talveen::Transcoding {

// What a client asks for when it starts a live playback: the file and its streams, subtitles,
// audio and subtitle adjustments, the transcoding profiles, encryption, which of its sessions
// to keep, and who the client is. A plain value: the playback service fills it, the live
// session keeps its own copy and hands out further copies.
struct InitRequest
{
    using StringList = Foundation::BasicStringList<Foundation::String>;

    Foundation::String filePath;
    Foundation::String clientId;
    Foundation::String videoStreamName;
    Foundation::String audioStreamName;
    Subtitles::SubtitleReference subtitleReference;
    Foundation::String externalSubtitlesEncoding;
    // 2 when deinterlacing is forced, 1 when it is not; 0 until a request was read.
    std::int32_t deinterlaceMode = 0;
    StringList videoProfiles;
    StringList alternativeAudioProfiles;
    StringList mainAudioProfiles;
    // Sessions of the same client that a new set-up must not close.
    StringList keepPlaybackIds;
    bool allowSoftSubtitles = false;
    double audioGain = 0.0;
    // Seconds.
    double audioOffset = 0.0;
    double subtitleOffset = 0.0;
    float subtitleScaleAdjustment = 0.0f;
    Foundation::String subtitleColor;
    // 0 when not given.
    std::int32_t pixelAspectRatioOverrideNumerator = 0;
    std::int32_t pixelAspectRatioOverrideDenominator = 0;
    // 2 when surround sound is allowed, else 0.
    std::int32_t surroundMode = 0;
    bool encrypted = false;
    Foundation::Map<Foundation::String, Model::Value> options;
    // The client's identity, taken from the connection that made the request.
    Foundation::String userName;
    Foundation::String deviceName;
    Foundation::String clientAddress;
    double clientVersion = 0.0;
};

// The answer to a live playback set-up. When errorMessage is not empty the set-up failed, no
// session exists and the other fields are empty.
struct InitResponse
{
    // Segment URL patterns of one simple topology, with "${TIME}" in place of the index;
    // empty when the topology has no such playlist.
    struct URLPattern
    {
        Foundation::String mainContent;
        Foundation::String subtitles;
    };

    struct SimplePlayback
    {
        // The simple topology.
        URLPattern regularURLPattern;
        // The simple AC-3 topology.
        URLPattern ac3URLPattern;
    };

    Foundation::String playbackId;
    Foundation::String errorMessage;
    // Path of the session's master playlist.
    Foundation::String playbackURL;
    // Name of the session key and the Base64 text of its 16 bytes; empty when not encrypted.
    Foundation::String encryptionKeyPath;
    Foundation::String encryptionKey;
    // Segment duration of the regular topology, in seconds.
    double segmentLength = 0.0;
    SimplePlayback simplePlayback;
};

} // namespace Ombrik::Talveen::Transcoding
