/*
 * Turns a playback request into a listed transcoding session and the URLs that play it.
 * initLiveTranscoding checks the request, the file's analysis and the encoder, builds two to four
 * topologies, and creates and lists the session under the manager's lock. Each topology is put
 * together in the same way: streams hold branches with profiles, and muxers tie branches to
 * playlists. The refusals it foresees come back as an error message in the response. The client's
 * older sessions are removed only after the file and encoder checks have passed.
 */
#include "Server/Transcoding/InitLiveTranscoding.h"

#include "Server/Core/Model/MediaInfoKeys.h"
#include "Server/Core/Logging/EscapedText.h"
#include "Server/Foundation/FileInfoProvider.h"
#include "Server/Subtitles/SubtitleFileFinder.h"
#include "Server/Subtitles/SubtitleLoader.h"
#include "Server/Transcoding/AudioPassthroughProfile.h"
#include "Server/Transcoding/AudioTranscodingProfile.h"
#include "Server/Transcoding/CodecUtil.h"
#include "Server/Transcoding/GstUtil.h"
#include "Server/Transcoding/PlaylistWriter.h"
#include "Server/Transcoding/Plugins/External/Client.h"
#include "Server/Transcoding/SubtitlePassthroughProfile.h"
#include "Server/Transcoding/TranscodingPreferences.h"
#include "Server/Transcoding/VideoIFramePassthroughProfile.h"
#include "Server/Transcoding/VideoIFrameProfile.h"
#include "Server/Transcoding/VideoPassthroughProfile.h"
#include "Server/Transcoding/VideoTranscodingProfile.h"

#include <Poco/UUIDGenerator.h>

#include <atomic>
#include <chrono>
#include <cstdint>

OMBRIK_DEFINE_LOGGER(Ombrik::Talveen::Transcoding::TranscodingManagerImpl::InitLiveTranscoding, "transcoding.manager")

namespace Ombrik::Talveen::Transcoding {

using Foundation::AutoPtr;
using Foundation::String;
using Model::MediaInfo;
using Model::Value;
namespace Keys = Model::MediaInfoKeys;
using StringList = InitRequest::StringList;

namespace {

const char* const kPassthrough = "passthrough";
// The same name is looked for in the video list and in the audio lists.
const char* const kCellular = "32";
const char* const kZeroDuration = "File has zero duration";
// How long a playback waits for a starting encoder to be launched.
constexpr std::chrono::milliseconds kEncoderStartWait{2000};
// Segment durations of the regular topology, seconds.
const double kShortSegments = 3.0;
const double kLongSegments = 5.0;
const double kIFrameSegments = 3.0;
// What the cellular cap gives the lowest other variant, bit/s.
const std::int32_t kCappedVideoBitrate = 448000;
const std::int32_t kCappedAudioBitrate = 64000;

std::atomic<std::uintptr_t> setUpCounter{0};

bool contains(const StringList& list, const String& name)
{
    for (const String& entry : list) {
        if (entry == name)
            return true;
    }
    return false;
}

std::string joined(const StringList& list)
{
    if (list.isEmpty())
        return "none";
    std::string text;
    for (const String& entry : list) {
        if (!text.empty())
            text += ", ";
        text += entry.str();
    }
    return text;
}

String mimeTypeOf(const AutoPtr<MediaInfo::Stream>& stream)
{
    // A missing stream gives an empty string, so callers can compare the type without a null
    // check.
    return stream ? stream->getProperty(Keys::MimeType, Value::empty()).stringValue() : String();
}

int channelsOf(const AutoPtr<MediaInfo::Stream>& stream)
{
    // A missing stream counts as 0 channels and so fails the tests for more than two.
    return stream ? stream->getProperty(Keys::Channels, Value::empty()).toInt() : 0;
}

// A new profile of the same kind with another bitrate; profiles are immutable.
AutoPtr<Profile> withBitrate(const AutoPtr<Profile>& profile, std::int32_t bitrate)
{
    // Codec and requested rate are carried over; only the bitrate differs.
    if (auto* video = dynamic_cast<VideoTranscodingProfile*>(profile.get()))
        return new VideoTranscodingProfile(video->getCodec(), bitrate, video->getRequestedRate());
    if (dynamic_cast<VideoPassthroughProfile*>(profile.get()))
        return new VideoPassthroughProfile(bitrate);
    if (dynamic_cast<AudioTranscodingProfile*>(profile.get()))
        return new AudioTranscodingProfile(profile->getCodec(), bitrate);
    if (dynamic_cast<AudioPassthroughProfile*>(profile.get()))
        return new AudioPassthroughProfile(profile->getCodec(), bitrate);
    // Kinds not handled above, such as subtitle profiles, come back as the same object with their
    // bitrate unchanged.
    return profile;
}

// Gives the lowest-bitrate branch of every video and audio stream, among those that are not
// at the cellular rate, the capped rate, so that the cellular variant stays the lowest.
void capLowestBranches(const LiveTopology& topology, const AutoPtr<MediaInfo::Stream>& mediaVideo)
{
    const std::int32_t cellularVideo = VideoTranscodingProfile::forNameAndStream(kCellular, mediaVideo)->getBitrate();
    const std::int32_t cellularAudio = AudioTranscodingProfile::forName(kCellular)->getBitrate();
    for (const AutoPtr<Topology::Stream>& stream : topology.getStreams()) {
        const int type = stream->getType();
        if (type != Topology::Stream::eVideo && type != Topology::Stream::eAudio)
            continue;
        const std::int32_t cellular = type == Topology::Stream::eVideo ? cellularVideo : cellularAudio;
        // With video branches at 2000000, 800000 and the cellular rate, the 800000 one is chosen
        // and set to 448000. On a tie the first branch is kept, and branches without a profile are
        // passed over.
        AutoPtr<Topology::Branch> lowest;
        for (const AutoPtr<Topology::Branch>& branch : stream->getBranches()) {
            const AutoPtr<Profile> profile = branch->getProfile();
            if (!profile || profile->getBitrate() == cellular)
                continue;
            if (!lowest || profile->getBitrate() < lowest->getProfile()->getBitrate())
                lowest = branch;
        }
        // Stays null when a stream has nothing but cellular branches, which are then left as they
        // are.
        if (lowest)
            lowest->setProfile(withBitrate(lowest->getProfile(),
                                           type == Topology::Stream::eVideo ? kCappedVideoBitrate : kCappedAudioBitrate));
    }
}

bool isCellularStreamDisabled()
{
    return TranscodingPreferences::instance().value(TranscodingPreferences::kDisableCellularStream).boolValue();
}

// Present, a number and not 0: what a usable analysis has.
bool isUsable(const MediaInfo& mediaInfo)
{
    const Value& duration = mediaInfo.getProperty(Keys::Duration, Value::empty());
    // An analysis that recorded parsing errors is unusable even when its duration is good.
    return mediaInfo.getParsingErrors().isEmpty() && duration.type() == Value::eNumber && duration.numberValue() != 0;
}

// Why the video encoder cannot take the topology's streams now, or "" when it can or none
// is needed: only transcoded video goes to Vorkast, unless the hardware encoder takes it.
String encoderFailure(const LiveTopology& topology)
{
    // Without a client there is nothing to ask, and the request goes ahead.
    External::Client* client = External::Client::instance();
    if (!client)
        return String();
    if (TranscodingPreferences::instance().value(TranscodingPreferences::kEnableHardwareAcceleratedDecoding).boolValue() &&
        CodecUtil::instance().hardwareAcceleratedTranscodingAvailable())
        return String();
    // One transcoded video branch in any muxer is enough to need the encoder; passed-through
    // video, audio and subtitles are not.
    bool encodes = false;
    for (const auto& muxer : *topology.getMuxers())
        for (const auto& branch : muxer->getBranches())
            encodes = encodes || (branch->getProfile() && branch->getProfile().cast<VideoTranscodingProfile>());
    if (!encodes)
        return String();
    // May take up to the two seconds of kEncoderStartWait, so it should not be called with the
    // manager's lock held.
    const std::string reason = client->startFailure(kEncoderStartWait);
    return reason.empty() ? String() : String("The video encoder (Vorkast) cannot start: " + reason);
}

} // namespace

// Drops the transcoding profiles that would need more bitrate than the source itself and keeps the
// order of the rest. With a passthrough rate of 3000000, a profile at 4000000 goes and one at
// exactly 3000000 stays. Lists that don't contain passthrough come back unchanged.
InitRequest::StringList filterVideoProfiles(const StringList& names, const AutoPtr<MediaInfo::Stream>& videoStream)
{
    // Without a source video nothing is passed through, so there is nothing to compare with.
    if (!contains(names, kPassthrough) || !videoStream)
        return names;
    const std::int32_t passthroughBitrate = VideoPassthroughProfile::forStream(videoStream)->getBitrate();
    StringList result;
    for (const String& name : names) {
        if (name == kPassthrough) {
            result->push_back(name);
            continue;
        }
        // A name that yields no profile stops the whole request with an exception, unlike a
        // profile that is merely too large.
        const AutoPtr<Profile> profile = VideoTranscodingProfile::forNameAndStream(name, videoStream);
        if (!profile)
            throw Poco::NullPointerException("No video profile " + name.str());
        if (profile->getBitrate() <= passthroughBitrate)
            result->push_back(name);
    }
    return result;
}

// These two types are bitmaps and can't be written out as WebVTT text, so the topology builders
// draw them into the video even when soft subtitles are allowed. An unknown stream has an empty
// type and counts as text.
bool isPictureSubtitle(const MediaInfo& mediaInfo, const AutoPtr<Topology::SubtitleStream>& subtitleStream)
{
    if (!subtitleStream)
        return false;
    const String mimeType = mimeTypeOf(mediaInfo.getStreamByName(subtitleStream->getName()));
    return mimeType == "subpicture/x-dvd" || mimeType == "subpicture/x-pgs";
}

// The playable length once the video delay is taken off: 5400 with a delay of 2.5 gives 5397.5. A
// delay as long as the file or longer gives 0, which initLiveTranscoding refuses as zero duration.
double effectiveDuration(const MediaInfo& mediaInfo)
{
    const double duration = mediaInfo.getDuration();
    const double delay = mediaInfo.getVideoDataDelay();
    return duration > delay ? duration - delay : 0.0;
}

TranscodingManagerImpl::InitLiveTranscoding::InitLiveTranscoding(TranscodingManagerImpl& manager)
    : manager(manager),
      context(manager.loggingContext().tag(), reinterpret_cast<const void*>(setUpCounter.fetch_add(1) + 1))
{
}

InitResponse TranscodingManagerImpl::InitLiveTranscoding::initLiveTranscoding(const InitRequest& request,
                                                                              const AutoPtr<MediaInfo>& givenMediaInfo)
{
    OMBRIK_LOG(Info, "Initializing live transcoding for '%s'", request.filePath.c_str());
    InitResponse response;
    // Refused before the file is looked at, so an oversized request costs no analysis.
    if (request.keepPlaybackIds.size() > kMaxKeptPlaybackIds) {
        response.errorMessage = "Too many playback ids to keep";
        OMBRIK_LOG(Warning, "Error creating transcoding session: %s", response.errorMessage.c_str());
        return response;
    }
    const Foundation::FileInfo file = Foundation::FileInfoProvider::instance().getFileInfo(request.filePath, 3);

    AutoPtr<MediaInfo> mediaInfo = givenMediaInfo;
    // A caller that already has the analysis passes it in and saves the look-up.
    if (!mediaInfo)
        mediaInfo = manager.lookUpMediaInfo(file, false);
    if (!mediaInfo) {
        response.errorMessage = "Couldn't load file metadata";
        return response;
    }
    // An unusable analysis is looked up once more with the other flag. If the second one is
    // usable, the client is told to refresh; if there is none, loading has failed. If it is
    // unusable too, the set-up goes on with it, so that the checks below can name a missing codec
    // or a zero duration.
    if (!isUsable(*mediaInfo)) {
        AutoPtr<MediaInfo> again = manager.lookUpMediaInfo(file, true);
        if (again && isUsable(*again)) {
            // The client's view of the folder came from an outdated analysis.
            response.errorMessage = "Please try to refresh the folder.";
            return response;
        }
        if (!again) {
            response.errorMessage = "Couldn't load file metadata";
            return response;
        }
        mediaInfo = again;
    }

    Foundation::Set<String> streamNames;
    streamNames->insert(request.videoStreamName);
    streamNames->insert(request.audioStreamName);
    // Only the two requested streams matter here. A codec message takes precedence over the zero
    // duration, which is tested only when there is none.
    String failure = mediaInfo->getMissingCodecMessage(streamNames);
    // A positive duration that the video data delay uses up is no playable file either.
    if (failure.isEmpty() && effectiveDuration(*mediaInfo) <= 0)
        failure = kZeroDuration;
    if (!failure.isEmpty()) {
        OMBRIK_LOG(Error, "Error creating transcoding session: %s", failure.c_str());
        response.errorMessage = failure;
        return response;
    }

    TranscodingSession::TopologyVector topologies;
    // Built ahead of the other topologies because encoderFailure has to look at its muxers and
    // branches.
    const AutoPtr<LiveTopology> regular = createRegularTopology(request, mediaInfo);
    // Told now, rather than as a failing first segment.
    failure = encoderFailure(*regular);
    if (!failure.isEmpty()) {
        OMBRIK_LOG(Error, "Error creating transcoding session: %s", failure.c_str());
        response.errorMessage = failure;
        return response;
    }

    // Placed after the checks above, so a request they refuse leaves the client's running sessions
    // alone. It comes before the session bound is tested, so the sessions removed here no longer
    // take up room. Those named in keepPlaybackIds are passed along to be kept.
    manager.removeByClientId(request.clientId, request.userName, request.keepPlaybackIds);

    String id;
    {
        // Held just for the counter and the id, and given up again while the remaining topologies
        // are built. The counter tells ids of this manager apart, and the random part tells them
        // apart from those of another run.
        Poco::Mutex::ScopedLock guard(manager.lock);
        id = "session" + std::to_string(manager.counter++) + "-" +
             Poco::UUIDGenerator().createRandom().toString();
    }

    // The session and the playlist writer both get this one list. The regular and I-frame
    // topologies are in it for every session; the two simple ones are added only when they could
    // be built.
    topologies->push_back(regular);
    topologies->push_back(createIFrameTopology(request, mediaInfo));
    const AutoPtr<LiveTopology> simple = createSimpleTopology(request, mediaInfo, false);
    if (simple)
        topologies->push_back(simple);
    const AutoPtr<LiveTopology> simpleAc3 = createSimpleTopology(request, mediaInfo, true);
    if (simpleAc3)
        topologies->push_back(simpleAc3);

    // Stays held until the method returns, so testing the bound, creating the session and listing
    // it form one step for other requests that take this lock.
    Poco::Mutex::ScopedLock guard(manager.lock);
    // Counted where the session is listed, so that parallel requests cannot pass the bound
    // together.
    const String bound = manager.sessionBoundReached(request);
    if (!bound.isEmpty()) {
        OMBRIK_LOG(Warning, "Error creating transcoding session: %s", bound.c_str());
        response.errorMessage = bound;
        return response;
    }
    AutoPtr<TranscodingSession> session(
        new TranscodingSession(context, id, request, topologies, mediaInfo, request.encrypted));
    // Made after the session because it needs the session's encryption state to write the URLs.
    const PlaylistWriter writer(id, topologies, session->getEncryptionState());
    InitResponse result;
    result.playbackId = id;
    result.segmentLength = regular->getSegmentDuration();
    result.playbackURL = writer.getMasterPlaylistUrl();
    // Without a simple topology the patterns keep their initial values in the answer. In a
    // pattern, the first part is for the main content and the second for subtitles.
    if (simple) {
        const PlaylistWriter::UrlPattern pattern = writer.getSegmentUrlPattern(simple);
        result.simplePlayback.regularURLPattern.mainContent = pattern.first;
        result.simplePlayback.regularURLPattern.subtitles = pattern.second;
    }
    if (simpleAc3) {
        const PlaylistWriter::UrlPattern pattern = writer.getSegmentUrlPattern(simpleAc3);
        result.simplePlayback.ac3URLPattern.mainContent = pattern.first;
        result.simplePlayback.ac3URLPattern.subtitles = pattern.second;
    }
    // The key fields are filled only when the session has an encryption state. The key itself
    // travels as Base64 text.
    if (const AutoPtr<EncryptionState> encryption = session->getEncryptionState()) {
        result.encryptionKey = encryption->getKey().toBase64();
        result.encryptionKeyPath = encryption->getKeyName();
    }
    // Registered only once the answer is complete, so no request sees a half-made session.
    (*manager.sessions)[id] = session;
    manager.scheduleIdleSweep();
    OMBRIK_LOG(Debug, "Created transcoding session: %s", id.c_str());
    OMBRIK_LOG(Log, "Keep session URL: %s", writer.getKeepUrl().c_str());
    // Published under the same id as the listed session, and only once that session is in the
    // manager's map.
    Network::LiveTranscodingSessions::Session record;
    record.path = request.filePath;
    record.userName = request.userName;
    record.deviceName = request.deviceName;
    record.address = request.clientAddress;
    manager.published.updateSession(id, record);
    return result;
}

// Makes the stream the request refers to, without any branch yet; the topology builders add those.
// Null means that playback goes on without subtitles, whether none were asked for or they couldn't
// be used. It is called separately for each topology, so every topology has a stream of its own.
AutoPtr<Topology::SubtitleStream> TranscodingManagerImpl::InitLiveTranscoding::createSubtitleStream(const InitRequest& request)
{
    const Subtitles::SubtitleReference& reference = request.subtitleReference;
    if (reference.getType() == Subtitles::SubtitleReference::ExternalFile) {
        // A request names a file of its own choosing: only the video's own subtitle files are read.
        if (!Subtitles::isSubtitleFileOf(request.filePath, reference)) {
            // The path comes from the request, so its control characters are escaped before it
            // goes into the log.
            OMBRIK_LOG(Warning, "Not a subtitle file of the video: %s",
                       Logging::escapeControlCharacters(reference.getPath().str()).c_str());
            return nullptr;
        }
        OMBRIK_LOG(Debug, "Topology - loading external subtitles %s", Logging::escapeControlCharacters(reference.getPath().str()).c_str());
        const AutoPtr<Subtitles::SubtitleData> data =
            Subtitles::loadSubtitleData(reference, request.externalSubtitlesEncoding);
        if (!data) {
            OMBRIK_LOG(Warning, "No subtitle loader reads %s", Logging::escapeControlCharacters(reference.getMimeType().str()).c_str());
            return nullptr;
        }
        // The element that plays the data out comes with subtitle rendering; without it the
        // video plays without these subtitles.
        GstElementFactory* factory = gst_element_factory_find("subtitlesource");
        // Only the existence of the element matters here, so the factory's reference is given back
        // at once.
        if (factory)
            gst_object_unref(factory);
        else {
            static std::atomic<bool> logged{false};
            // exchange returns the former value, so only the first request to get here logs, even
            // when several run in parallel.
            if (!logged.exchange(true))
                OMBRIK_LOG(Warning, "No \"subtitlesource\" element: external subtitles are not shown");
            return nullptr;
        }
        return new Topology::SubtitleStream(data);
    }
    // Any type other than an external file or an embedded stream means that there are no subtitles
    // to show.
    if (reference.getType() != Subtitles::SubtitleReference::EmbeddedStream)
        return nullptr;
    const String name = reference.getStreamName();
    OMBRIK_LOG(Debug, "Topology - creating subtitle stream %s", name.c_str());
    return new Topology::SubtitleStream(name);
}

AutoPtr<LiveTopology> TranscodingManagerImpl::InitLiveTranscoding::createRegularTopology(const InitRequest& request,
                                                                                        const AutoPtr<MediaInfo>& mediaInfo)
{
    OMBRIK_LOG(Info, "Creating topology for video: %s, audio: %s, audio alt: %s", joined(request.videoProfiles).c_str(),
               joined(request.mainAudioProfiles).c_str(), joined(request.alternativeAudioProfiles).c_str());
    // Judged by the requested lists, before any profile is filtered out. One transcoded video
    // profile with one main audio profile gives 3 s segments; a second profile in either list, or
    // video passthrough, gives 5 s.
    const bool longSegments = request.videoProfiles.size() > 1 || request.mainAudioProfiles.size() > 1 ||
                              contains(request.videoProfiles, kPassthrough);
    AutoPtr<LiveTopology> topology(new LiveTopology(LiveTopology::eRegular, longSegments ? kLongSegments : kShortSegments,
                                                    effectiveDuration(*mediaInfo), String()));

    // A copy, because the cellular name may be added to it below while the request stays
    // unchanged.
    StringList alternative = request.alternativeAudioProfiles;
    const AutoPtr<MediaInfo::Stream> mediaVideo = mediaInfo->getVideoStream();
    const StringList videoNames = filterVideoProfiles(request.videoProfiles, mediaVideo);
    if (contains(request.videoProfiles, kCellular) && !contains(alternative, kCellular)) {
        OMBRIK_LOG(Warning, "Init request contains profile for cellular video but not cellular audio! We can work around "
                            "that but it shoudn't happen");
        // Gives the cellular playlists further down an audio branch to go with their video.
        alternative->push_back(kCellular);
    }

    AutoPtr<Topology::VideoStream> videoStream;
    AutoPtr<Topology::SubtitleStream> subtitleStream;
    AutoPtr<Topology::Branch> cellularVideo;
    bool pictureSubtitle = false;
    // The requested name only has to exist in the file; the stream that is built is the one
    // getVideoStream returns. Without video profiles the topology carries audio alone.
    if (mediaInfo->getStreamByName(request.videoStreamName) && !request.videoProfiles.isEmpty() && mediaVideo) {
        OMBRIK_LOG(Debug, "Topology - creating video stream %s", mediaVideo->getName().c_str());
        videoStream = new Topology::VideoStream(mediaVideo->getName());
        topology->addStream(videoStream);
        for (const String& name : videoNames) {
            // Created with the first variant, so a topology without video gets no subtitles. A
            // null result is tried again at the next variant.
            if (!subtitleStream) {
                subtitleStream = createSubtitleStream(request);
                pictureSubtitle = isPictureSubtitle(*mediaInfo, subtitleStream);
            }
            // Passed-through video is never decoded, so nothing can be drawn into it. The loop
            // therefore moves on before the subtitle step.
            if (name == kPassthrough) {
                OMBRIK_LOG(Debug, "Topology - creating video passthrough branch");
                videoStream->addBranch(new Topology::Branch(VideoPassthroughProfile::forStream(mediaVideo)));
                continue;
            }
            OMBRIK_LOG(Debug, "Topology - creating video transcoding branch (%s)", name.c_str());
            AutoPtr<Topology::Branch> branch(new Topology::Branch(VideoTranscodingProfile::forNameAndStream(name, mediaVideo)));
            videoStream->addBranch(branch);
            // Remembered so that this variant can be kept out of the main playlists and given its
            // own.
            if (name == kCellular)
                cellularVideo = branch;
            // Text subtitles are drawn in only when the client can't take them separately; picture
            // subtitles are drawn in either way. Each transcoded variant needs its own render
            // branch.
            if (subtitleStream && (pictureSubtitle || !request.allowSoftSubtitles)) {
                // The subtitles are burnt into this variant.
                OMBRIK_LOG(Debug, "Topology - creating subtitle rendering branch");
                subtitleStream->addBranch(new Topology::SubtitleRenderBranch(branch));
            }
        }
    }

    AutoPtr<Topology::Branch> subtitleBranch;
    // Text subtitles need just one branch, which the variants share. For a given request this
    // excludes the render branches above.
    if (subtitleStream && request.allowSoftSubtitles && !pictureSubtitle) {
        OMBRIK_LOG(Debug, "Topology - creating subtitle passthrough branch");
        subtitleBranch = new Topology::Branch(new SubtitlePassthroughProfile("vtt", 0));
        subtitleStream->addBranch(subtitleBranch);
    }
    // The stream can end up without a branch, for example when picture subtitles meet a request
    // for nothing but video passthrough. It is then left out of the topology.
    if (subtitleStream && !subtitleStream->getBranches().isEmpty())
        topology->addStream(subtitleStream);

    // Joins both lists without encoding the same profile twice. Main "128" with alternatives "128"
    // and "32" gives "128", "32", and the one "128" branch then serves both groups.
    StringList audioNames = request.mainAudioProfiles;
    for (const String& name : alternative) {
        if (!contains(audioNames, name))
            audioNames->push_back(name);
    }
    const AutoPtr<MediaInfo::Stream> mediaAudio = mediaInfo->getStreamByName(request.audioStreamName);
    AutoPtr<Topology::AudioStream> audioStream;
    Topology::BranchVector mainAudio;
    Topology::BranchVector alternativeAudio;
    AutoPtr<Topology::Branch> cellularAudio;
    if (mediaAudio && !audioNames.isEmpty()) {
        OMBRIK_LOG(Debug, "Topology - creating audio stream %s", request.audioStreamName.c_str());
        audioStream = new Topology::AudioStream(request.audioStreamName);
        topology->addStream(audioStream);
        for (const String& name : audioNames) {
            AutoPtr<Topology::Branch> branch;
            if (name == kPassthrough) {
                OMBRIK_LOG(Debug, "Topology - creating audio passthrough branch");
                branch = new Topology::Branch(AudioPassthroughProfile::forStream(mediaAudio));
            } else {
                OMBRIK_LOG(Debug, "Topology - creating audio transcoding branch (%s)", name.c_str());
                branch = new Topology::Branch(AudioTranscodingProfile::forName(name));
            }
            audioStream->addBranch(branch);
            // Kept out of both groups even when the main list names it, since it belongs to the
            // cellular playlists alone.
            if (name == kCellular) {
                cellularAudio = branch;
                continue;
            }
            if (contains(request.mainAudioProfiles, name))
                mainAudio->push_back(branch);
            if (contains(alternative, name))
                alternativeAudio->push_back(branch);
        }
    }

    // The "dd" rendition of multichannel sources.
    if (audioStream && channelsOf(mediaAudio) > 2) {
        // AC-3 sources are passed through unless surround is off or an audio offset is set.
        // Otherwise mode 2 encodes to AC-3 if an encoder is present. A six-channel AAC source in
        // mode 1 therefore gets no such rendition.
        AutoPtr<Topology::Branch> surround;
        if (mimeTypeOf(mediaAudio) == "audio/x-ac3" && request.surroundMode != 0 && request.audioOffset == 0.0) {
            OMBRIK_LOG(Trace, "Topology - creating audio passthrough branch (dd)");
            surround = new Topology::Branch(AudioPassthroughProfile::forStream(mediaAudio));
        } else if (request.surroundMode == 2 && isAc3EncoderAvailable()) {
            OMBRIK_LOG(Debug, "Topology - creating audio transcoding branch (dd)");
            surround = new Topology::Branch(AudioTranscodingProfile::forName(AudioTranscodingProfile::kAc3Name));
        }
        if (surround) {
            audioStream->addBranch(surround);
            // Offered only as an alternative, and never as part of the main audio.
            alternativeAudio->push_back(surround);
        }
    }

    // The branches are compared by identity. Without a cellular variant, cellularVideo is null and
    // all the video branches are taken.
    Topology::BranchVector mainVideo;
    if (videoStream) {
        for (const AutoPtr<Topology::Branch>& branch : videoStream->getBranches()) {
            if (branch != cellularVideo)
                mainVideo->push_back(branch);
        }
    }
    // Alternatives and separate subtitles accompany a main video, so they are dropped for
    // audio-only and cellular-only requests; the main audio stays. The cleared subtitle branch
    // also reaches the cellular playlists below.
    if (mainVideo.isEmpty()) {
        alternativeAudio->clear();
        subtitleBranch = nullptr;
    }

    // Needed only when there is another variant to keep above the cellular one. It runs before
    // createPlaylists, so the playlists are made from branches that already have the capped rate.
    if (contains(videoNames, kCellular) && videoNames.size() > 1)
        capLowestBranches(*topology, mediaVideo);

    topology->createPlaylists(mainVideo, mainAudio, alternativeAudio, subtitleBranch);

    // The cellular variant gets separate playlists holding only its own audio, and no main audio.
    // The preference can switch these off, but not when cellular is the only video profile asked
    // for, because that video would then have no playlist.
    if (cellularVideo && (request.videoProfiles.size() == 1 || !isCellularStreamDisabled())) {
        Topology::BranchVector cellularVideoBranches;
        cellularVideoBranches->push_back(cellularVideo);
        Topology::BranchVector cellularAudioBranches;
        if (cellularAudio)
            cellularAudioBranches->push_back(cellularAudio);
        topology->createPlaylists(cellularVideoBranches, Topology::BranchVector(), cellularAudioBranches, subtitleBranch);
    }
    return topology;
}

// Builds one video branch in a transport stream muxer. The request is not used, so the result
// depends on the file alone.
AutoPtr<LiveTopology> TranscodingManagerImpl::InitLiveTranscoding::createIFrameTopology(const InitRequest&,
                                                                                       const AutoPtr<MediaInfo>& mediaInfo)
{
    AutoPtr<LiveTopology> topology(
        new LiveTopology(LiveTopology::eIFrame, kIFrameSegments, effectiveDuration(*mediaInfo), "iframe"));
    const AutoPtr<MediaInfo::Stream> mediaVideo = mediaInfo->getVideoStream();
    // A file without video still gets this empty topology, which takes its place in the session's
    // list.
    if (!mediaVideo)
        return topology;

    AutoPtr<Topology::VideoStream> videoStream(new Topology::VideoStream(mediaVideo->getName()));
    topology->addStream(videoStream);

    const String profile = mediaVideo->getProperty(Keys::Profile, Value::empty()).stringValue();
    const Value& idrPresent = mediaVideo->getProperty(Keys::IDRFramePresent, Value::empty());
    // The source's own I-frames are used only for H.264 with a profile listed here and an analysis
    // that clearly says IDR frames are present. The type is tested first, so a missing property
    // counts as no. Anything else, such as a "high-10" source, is transcoded.
    const bool passthrough = mimeTypeOf(mediaVideo) == "video/x-h264" && idrPresent.type() == Value::eBoolean &&
                             idrPresent.boolValue() &&
                             (profile == "constrained-baseline" || profile == "baseline" || profile == "main" ||
                              profile == "extended" || profile == "high");
    AutoPtr<Profile> iframeProfile;
    if (passthrough)
        iframeProfile = new VideoIFramePassthroughProfile;
    else
        iframeProfile = new VideoIFrameProfile;
    AutoPtr<Topology::Branch> branch(new Topology::Branch(iframeProfile));
    videoStream->addBranch(branch);

    // The muxer and the description below share this one playlist object, and that is what
    // connects the output to its entry in the topology.
    AutoPtr<LiveTopology::MainPlaylist> playlist(new LiveTopology::MainPlaylist);
    AutoPtr<LiveTopology::LiveMuxer> muxer(new LiveTopology::LiveMuxer("ts"));
    muxer->addPlaylist(playlist);
    muxer->addBranch(branch);
    topology->addMuxer(muxer);
    topology->addIFramePlaylistDescription(new LiveTopology::IFramePlaylistDescription(playlist));
    return topology;
}

// Builds a single-variant topology in a Matroska muxer, with one video branch and at most one
// audio branch. The ac3 flag asks for the version with surround sound. Null means that this
// version isn't offered, and the session is created without it.
AutoPtr<LiveTopology> TranscodingManagerImpl::InitLiveTranscoding::createSimpleTopology(const InitRequest& request,
                                                                                       const AutoPtr<MediaInfo>& mediaInfo,
                                                                                       bool ac3)
{
    const AutoPtr<MediaInfo::Stream> namedVideo = mediaInfo->getStreamByName(request.videoStreamName);
    const AutoPtr<MediaInfo::Stream> mediaAudio = mediaInfo->getStreamByName(request.audioStreamName);
    const AutoPtr<MediaInfo::Stream> mediaVideo = mediaInfo->getVideoStream();
    // Audio is taken from the alternative list alone, so any main audio profile rules this form
    // out. A missing video profile or video stream does so too.
    if (!request.mainAudioProfiles.isEmpty() || request.videoProfiles.isEmpty() || !namedVideo || !mediaVideo) {
        OMBRIK_LOG(Warning, "Simple topology is currently unsupported for audio only transcoding");
        return nullptr;
    }

    String audioName;
    if (ac3) {
        // There is no point in a second version for stereo sources or when surround is off, so the
        // caller gets null. Other multichannel audio is passed through if it is AC-3 already, or
        // encoded to AC-3 in mode 2.
        if (!mediaAudio || request.surroundMode == 0 || channelsOf(mediaAudio) <= 2)
            return nullptr;
        if (mimeTypeOf(mediaAudio) == "audio/x-ac3")
            audioName = kPassthrough;
        else if (request.surroundMode == 2 && isAc3EncoderAvailable())
            audioName = AudioTranscodingProfile::kAc3Name;
        else
            return nullptr;
    } else {
        // Only the first alternative is used. With an empty list the name stays empty, and the
        // topology gets no audio stream.
        if (!request.alternativeAudioProfiles.isEmpty())
            audioName = request.alternativeAudioProfiles[0];
        // In mode 2, multichannel audio needs more room: a profile of 320000 or less is replaced
        // by "640", while a larger one stays. A name without a profile is also left alone.
        if (request.surroundMode == 2 && mediaAudio && channelsOf(mediaAudio) > 2 && !audioName.isEmpty()) {
            const AutoPtr<Profile> profile = AudioTranscodingProfile::forName(audioName);
            if (profile && profile->getBitrate() <= 320000)
                audioName = "640";
        }
    }

    // The different names keep the two simple topologies of one session apart.
    AutoPtr<LiveTopology> topology(new LiveTopology(LiveTopology::eSimple, 0, effectiveDuration(*mediaInfo),
                                                    ac3 ? "simple-ac3" : "simple"));
    AutoPtr<Topology::VideoStream> videoStream(new Topology::VideoStream(mediaVideo->getName()));
    topology->addStream(videoStream);
    const AutoPtr<Topology::SubtitleStream> subtitleStream = createSubtitleStream(request);
    const bool pictureSubtitle = isPictureSubtitle(*mediaInfo, subtitleStream);

    // The first entry is the only one used, whatever else the request lists. The check at the top
    // ensures that there is one.
    const String& videoName = request.videoProfiles[0];
    AutoPtr<Topology::Branch> videoBranch;
    if (videoName == kPassthrough) {
        videoBranch = new Topology::Branch(VideoPassthroughProfile::forStream(mediaVideo));
    } else {
        videoBranch = new Topology::Branch(VideoTranscodingProfile::forNameAndStream(videoName, mediaVideo));
        // The same choice as in the regular topology: drawn into the transcoded video, or kept as
        // a separate text branch below.
        if (subtitleStream && (pictureSubtitle || !request.allowSoftSubtitles))
            subtitleStream->addBranch(new Topology::SubtitleRenderBranch(videoBranch));
    }
    videoStream->addBranch(videoBranch);

    AutoPtr<Topology::Branch> subtitleBranch;
    if (subtitleStream && request.allowSoftSubtitles && !pictureSubtitle) {
        subtitleBranch = new Topology::Branch(new SubtitlePassthroughProfile("vtt", 0));
        subtitleStream->addBranch(subtitleBranch);
    }
    if (subtitleStream && !subtitleStream->getBranches().isEmpty())
        topology->addStream(subtitleStream);

    AutoPtr<Topology::Branch> audioBranch;
    // When this is skipped, audioBranch stays null and the muxer below carries video alone.
    if (mediaAudio && !audioName.isEmpty()) {
        AutoPtr<Topology::AudioStream> audioStream(new Topology::AudioStream(request.audioStreamName));
        topology->addStream(audioStream);
        if (audioName == kPassthrough)
            audioBranch = new Topology::Branch(AudioPassthroughProfile::forStream(mediaAudio));
        else
            audioBranch = new Topology::Branch(AudioTranscodingProfile::forName(audioName));
        audioStream->addBranch(audioBranch);
    }

    AutoPtr<LiveTopology::MainPlaylist> playlist(new LiveTopology::MainPlaylist);
    AutoPtr<LiveTopology::LiveMuxer> muxer(new LiveTopology::LiveMuxer("mkv"));
    muxer->addPlaylist(playlist);
    muxer->addBranch(videoBranch);
    if (audioBranch)
        muxer->addBranch(audioBranch);
    topology->addMuxer(muxer);
    topology->addSimplePlaylistDescription(new LiveTopology::SimplePlaylistDescription(playlist));
    // Text subtitles don't go into the Matroska output. They get their own muxer and playlist, and
    // a second description in the topology.
    if (subtitleBranch) {
        AutoPtr<LiveTopology::AlternativePlaylist> subtitles(new LiveTopology::AlternativePlaylist);
        AutoPtr<LiveTopology::LiveMuxer> subtitleMuxer(new LiveTopology::LiveMuxer("vtt"));
        subtitleMuxer->addPlaylist(subtitles);
        subtitleMuxer->addBranch(subtitleBranch);
        topology->addMuxer(subtitleMuxer);
        topology->addSimplePlaylistDescription(new LiveTopology::SimplePlaylistDescription(subtitles));
    }
    return topology;
}

} // namespace Ombrik::Talveen::Transcoding
