#pragma once

#include "Server/Core/Logging/LoggingContext.h"
#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/RefCountedObjectWithDeleteEvent.h"
#include "Server/Foundation/String.h"
#include "Server/Transcoding/Image.h"

namespace Ombrik::Talveen::Transcoding {

// The picture of a video file at a time. The pipeline is built by the first request, prerolls
// paused and answers every later request with a flushing seek, so that scrubbing gets frame
// after frame without rebuilding anything. Results go to the delegate; the caller decides how
// long to wait for them.
//
// Callers: create, setLoggingGroup, getSnapshot any number of times, cancel when done waiting,
// release.
class VideoSnapshot : public virtual Foundation::RefCountedObjectWithDeleteEvent
{
public:
    // Receives results on GStreamer's threads (frames and end of stream) and on the GLib main
    // loop (errors), with the snapshot's lock held.
    class Delegate
    {
    public:
        // One prerolled frame; the image is valid only during the call.
        virtual void onFrame(Foundation::AutoPtr<VideoSnapshot> snapshot, const Image& image, double seconds,
                             int parN, int parD) = 0;
        virtual void onError(Foundation::AutoPtr<VideoSnapshot> snapshot, const Foundation::String& text) = 0;
        virtual void onEndOfStream(Foundation::AutoPtr<VideoSnapshot> snapshot) = 0;

    protected:
        virtual ~Delegate() = default;
    };

    // Nothing is opened yet. With accurateSeek the frame at the time is decoded, else the key
    // frame at or before it; with copyFrame the delegate gets a copy made to square pixels,
    // else the mapped frame and its pixel aspect. imageFormat is one of the Image formats.
    static Foundation::AutoPtr<VideoSnapshot> create(Delegate* delegate, const Foundation::String& path,
                                                     bool accurateSeek, bool copyFrame, int imageFormat);

    // Stops delivering results until the next getSnapshot.
    virtual void cancel() = 0;
    // Asks for the frame at the time (seconds, at least 0); returns at once.
    virtual void getSnapshot(double seconds) = 0;
    virtual void setLoggingGroup(const Logging::LoggingContext& group) = 0;

protected:
    ~VideoSnapshot() override = default;
};

} // namespace Ombrik::Talveen::Transcoding
