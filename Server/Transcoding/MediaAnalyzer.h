#pragma once

#include "Server/Core/Logging/LoggingContext.h"
#include "Server/Core/Model/MediaInfo.h"
#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/Future.h"
#include "Server/Foundation/RefCountedObjectWithDeleteEvent.h"
#include "Server/Foundation/String.h"
#include "Server/Transcoding/BufferImage.h"

namespace Ombrik::Talveen::Transcoding {

// Examines one media file: the properties of the container and of every stream and, for a
// video, one decoded frame as a preview. The same analyzer can be asked again at a later
// position, which seeks its pipeline instead of rebuilding it; every pass fills the same
// media information.
//
// Callers: create, setLoggingGroup, analyze, wait on the future with their own limit,
// finishAudioBufferCounting, cancel when a pass gave nothing usable, release.
class MediaAnalyzer : public virtual Foundation::RefCountedObjectWithDeleteEvent
{
public:
    struct Result
    {
        // Presentation time of the buffer that made the result, in seconds; 0 after an error.
        double time = 0.0;
        // The analyzer's own record, shared: properties that arrive later land in it too.
        Foundation::AutoPtr<Model::MediaInfo> mediaInfo;
        // The preview frame; 0 × 0 when there is none.
        BufferImage image;
    };

    // bitrateMode for analyze: audio buffers each audio stream must pass before the result.
    enum BitrateMode : int
    {
        eBitrateAccurate = 0, // 600 buffers
        eBitrateQuick = 1,    // 10 buffers
        eBitrateNone = 2      // none; without video decoding the pipeline only pauses
    };

    // A new analyzer; nothing is opened before analyze. imageFormat is one of the Image formats.
    static Foundation::AutoPtr<MediaAnalyzer> create(const Foundation::String& path, bool accurateSeek, bool decodeVideo,
                                                     int imageFormat);

    // Starts (or, on a later call, seeks) the analysis at offset seconds. The future completes
    // once: with the result, cancelled at the end of the stream or on cancel without one, or at
    // once without a value when the seek of a later call is refused ("Seekable" false).
    virtual Foundation::Future<Result> analyze(double offset, int bitrateMode) = 0;
    // Stops waiting for audio buffers; the result goes out as soon as the rest is there.
    virtual void finishAudioBufferCounting() = 0;
    // Completes the future for the caller (cancelled unless it has a value).
    virtual void cancel() = 0;
    virtual void setLoggingGroup(const Logging::LoggingContext& context) = 0;
    // A copy of the analyzer's record, taken under the lock its pipeline writes it with: the
    // record of a Result is still written by streaming threads while the analyzer lives, so a
    // caller reads a copy. Null when the analyzer keeps no record of its own.
    virtual Foundation::AutoPtr<Model::MediaInfo> copyMediaInfo() { return nullptr; }

protected:
    ~MediaAnalyzer() override = default;
};

} // namespace Ombrik::Talveen::Transcoding
