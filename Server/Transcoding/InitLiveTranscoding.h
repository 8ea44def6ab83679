#pragma once

#include "Server/Core/Logging/Logging.h"
#include "Server/Core/Model/MediaInfo.h"
#include "Server/Foundation/AutoPtr.h"
#include "Server/Transcoding/InitRequest.h"
#include "Server/Transcoding/LiveTopology.h"
#include "Server/Transcoding/TranscodingManagerImpl.h"

namespace Ombrik::Talveen::Transcoding {

// The set-up of one live playback: checks the media, closes the client's older sessions,
// names the session, builds its topologies and registers it. Lives on the caller's stack for
// one request; media analysis and topology building run without any lock.
class TranscodingManagerImpl::InitLiveTranscoding
{
public:
    OMBRIK_DECLARE_LOGGER_WITH_CONTEXT();
    Logging::LoggingContext loggingContext() const { return context; }

    // Takes the next number of the process-wide set-up counter (from 1) for its logging context.
    explicit InitLiveTranscoding(TranscodingManagerImpl& manager);

    // mediaInfo may be null.
    InitResponse initLiveTranscoding(const InitRequest& request, const Foundation::AutoPtr<Model::MediaInfo>& mediaInfo);

    // Never null.
    Foundation::AutoPtr<LiveTopology> createRegularTopology(const InitRequest& request,
                                                            const Foundation::AutoPtr<Model::MediaInfo>& mediaInfo);
    // Never null; without streams for media without video.
    Foundation::AutoPtr<LiveTopology> createIFrameTopology(const InitRequest& request,
                                                           const Foundation::AutoPtr<Model::MediaInfo>& mediaInfo);
    // Null when the request or the media allow no such topology.
    Foundation::AutoPtr<LiveTopology> createSimpleTopology(const InitRequest& request,
                                                           const Foundation::AutoPtr<Model::MediaInfo>& mediaInfo, bool ac3);

private:
    // The subtitle stream of the request, or null.
    Foundation::AutoPtr<Topology::SubtitleStream> createSubtitleStream(const InitRequest& request);

    TranscodingManagerImpl& manager;
    const Logging::LoggingContext context;
};

// The video profile names without those whose bitrate exceeds the source's when the source
// is passed through as well.
InitRequest::StringList filterVideoProfiles(const InitRequest::StringList& names,
                                            const Foundation::AutoPtr<Model::MediaInfo::Stream>& videoStream);

// Whether the media stream named like the subtitle stream holds DVD or PGS pictures.
bool isPictureSubtitle(const Model::MediaInfo& mediaInfo, const Foundation::AutoPtr<Topology::SubtitleStream>& subtitleStream);

// The media's duration less the first video stream's data delay; 0 when that is not positive.
double effectiveDuration(const Model::MediaInfo& mediaInfo);

} // namespace Ombrik::Talveen::Transcoding
