/*
 * Turns a conversion request into the two inputs of an offline transcode: the graph of streams,
 * branches and muxer, and the numeric options. createOfflineTopology hangs a branch on each chosen
 * stream and gathers the branches in a local list, which goes to the single muxer at the end, so
 * the order of gathering becomes the track order of the file. Subtitles are drawn into the video
 * branch, carried as a text branch of their own, or left out. Missing streams and refused
 * subtitles merely leave parts out of the topology, while offsets out of range make
 * offlineTranscoderOptions throw.
 */
#include "Server/Transcoding/OfflineTopology.h"

#include "Server/Transcoding/AudioPassthroughProfile.h"
#include "Server/Transcoding/AudioTranscodingProfile.h"
#include "Server/Core/Logging/EscapedText.h"
#include "Server/Core/Logging/Logging.h"
#include "Server/Subtitles/SubtitleFileFinder.h"
#include "Server/Subtitles/SubtitleLoader.h"
#include "Server/Transcoding/InitLiveTranscoding.h"
#include "Server/Transcoding/SubtitlePassthroughProfile.h"
#include "Server/Transcoding/VideoPassthroughProfile.h"
#include "Server/Transcoding/VideoTranscodingProfile.h"

#include <Poco/Exception.h>

#include <cmath>

OMBRIK_DEFINE_FILE_LOGGER("transcoding.offline")

namespace Ombrik::Talveen::Transcoding {

using Foundation::AutoPtr;
using Foundation::String;
using Request = Model::ConversionService::ConversionRequest;

namespace {

// Bounds the nanosecond products: 1e6 s times 1e9 is 1e15, well inside a signed 64-bit integer, so
// the casts below cannot overflow.
constexpr double kMaxOffsetSeconds = 1e6;

// The subtitle stream of the reference: an embedded stream by its name, or the loaded data of
// one of the source's own subtitle files; none for anything else.
AutoPtr<Topology::SubtitleStream> subtitleStreamOf(const Request& request, const String& sourcePath)
{
    const Subtitles::SubtitleReference& reference = request.subtitleReference;
    if (reference.getType() == Subtitles::SubtitleReference::ExternalFile)
    {
        // A request names a file of its own choosing: only the source's subtitle files are read.
        if (sourcePath.isEmpty() || !Subtitles::isSubtitleFileOf(sourcePath, reference))
        {
            // The path is text from the request, so control characters are escaped before they can
            // break up the log. The conversion then goes on without subtitles.
            OMBRIK_SLOG(Warning, "Not a subtitle file of the source: %s",
                        Logging::escapeControlCharacters(reference.getPath().str()).c_str());
            return nullptr;
        }
        const AutoPtr<Subtitles::SubtitleData> data = Subtitles::loadSubtitleData(reference, request.externalSubtitlesEncoding);
        if (!data)
            return nullptr;
        return new Topology::SubtitleStream(data);
    }
    if (reference.getType() != Subtitles::SubtitleReference::EmbeddedStream)
        return nullptr;
    return new Topology::SubtitleStream(reference.getStreamName());
}

} // namespace

AutoPtr<Topology> createOfflineTopology(const Request& request, const AutoPtr<Model::MediaInfo>& mediaInfo, const String& sourcePath)
{
    AutoPtr<Topology> topology(new Topology);
    Topology::BranchVector collected;
    // The requested name only decides whether there is video at all; the stream itself comes from
    // getVideoStream.
    if (mediaInfo && mediaInfo->getStreamByName(request.videoStreamName))
    {
        const AutoPtr<Model::MediaInfo::Stream> video = mediaInfo->getVideoStream();
        if (video)
        {
            AutoPtr<Topology::Stream> videoStream(new Topology::VideoStream(video->getName()));
            AutoPtr<Topology::SubtitleStream> subtitleStream = subtitleStreamOf(request, sourcePath);
            const bool pictureSubtitles = isPictureSubtitle(*mediaInfo, subtitleStream);
            AutoPtr<Topology::Branch> videoBranch;
            if (request.keepVideo)
                videoBranch = new Topology::Branch(VideoPassthroughProfile::forStream(video));
            else
            {
                videoBranch = new Topology::Branch(VideoTranscodingProfile::forNameAndStream(request.videoProfile, video));
                // Drawing needs decoded frames, so it exists only on the transcoding path. Picture
                // subtitles are drawn even when soft subtitles are allowed, because the text
                // branch below does not take pictures.
                if (subtitleStream && (pictureSubtitles || !request.allowSoftSubtitles))
                    subtitleStream->addBranch(new Topology::SubtitleRenderBranch(videoBranch));
            }
            // Applies to copied video as well. The text branch is gathered before the video
            // branch, so with all three kinds present the tracks come out as text, video, audio.
            if (subtitleStream && request.allowSoftSubtitles && !pictureSubtitles)
            {
                AutoPtr<Topology::Branch> text(new Topology::Branch(new SubtitlePassthroughProfile("utf8", 0)));
                subtitleStream->addBranch(text);
                collected->push_back(text);
            }
            // A subtitle stream without a branch stays out of the topology. This happens with
            // keepVideo when the subtitles are pictures or soft subtitles are not allowed: nothing
            // draws them and nothing carries them.
            if (subtitleStream && !subtitleStream->getBranches()->empty())
                topology->addStream(subtitleStream);
            videoStream->addBranch(videoBranch);
            topology->addStream(videoStream);
            collected->push_back(videoBranch);
        }
    }
    if (mediaInfo)
    {
        // Does not depend on the video part: a request whose video name matches nothing still gets
        // its audio branch.
        if (const AutoPtr<Model::MediaInfo::Stream> audio = mediaInfo->getStreamByName(request.audioStreamName))
        {
            AutoPtr<Topology::Stream> audioStream(new Topology::AudioStream(request.audioStreamName));
            AutoPtr<Topology::Branch> audioBranch(new Topology::Branch(
                request.keepAudio ? AudioPassthroughProfile::forStream(audio) : AudioTranscodingProfile::forName(request.audioProfile)));
            audioStream->addBranch(audioBranch);
            topology->addStream(audioStream);
            collected->push_back(audioBranch);
        }
    }
    AutoPtr<Topology::Muxer> muxer(new Topology::Muxer);
    for (const AutoPtr<Topology::Branch>& branch : collected)
        muxer->addBranch(branch);
    // Added even when it has no branches, as with a null mediaInfo, so the caller gets a topology
    // with a muxer either way.
    topology->addMuxer(muxer);
    return topology;
}

std::int64_t offsetNanoseconds(double seconds, const char* what)
{
    // NaN compares false with everything and would pass the range test, hence the separate test
    // for finite values. The limits themselves are accepted; 1.5 gives 1500000000.
    if (!std::isfinite(seconds) || std::fabs(seconds) > kMaxOffsetSeconds)
        throw Poco::InvalidArgumentException((String(what) + " is not a number of seconds within ±1000000").str());
    return static_cast<std::int64_t>(seconds * 1e9);
}

BaseGstTranscoder::Options offlineTranscoderOptions(const Request& request, const AutoPtr<Model::MediaInfo>& mediaInfo)
{
    BaseGstTranscoder::Options options;
    const double delay = mediaInfo ? mediaInfo->getVideoDataDelay() : 0.0;
    // Only a delay above 0.1 s counts, and 0.1 s of it is kept: 0.6 s gives an offset of about
    // -500000000 ns, while 0.05 s leaves the default. A delay that is not finite or too large is
    // ignored, not refused like the client's offsets below.
    if (std::isfinite(delay) && delay > 0.1 && delay < kMaxOffsetSeconds)
        options.timeOffset = static_cast<std::int64_t>((delay - 0.1) * -1e9);
    options.audioOffset = offsetNanoseconds(request.audioOffset, "audioOffset");
    options.subtitleOffset = offsetNanoseconds(request.subtitleOffset, "subtitleOffset");
    options.audioGain = request.audioGain;
    options.subtitleScaleAdjustment = request.subtitleScaleAdjustment;
    options.subtitleColor = request.subtitleColor;
    options.pixelAspectRatioOverrideNumerator = request.pixelAspectRatioOverrideNumerator;
    options.pixelAspectRatioOverrideDenominator = request.pixelAspectRatioOverrideDenominator;
    options.deinterlaceMode = request.forceDeinterlacing ? 2 : 1;
    return options;
}

} // namespace Ombrik::Talveen::Transcoding
