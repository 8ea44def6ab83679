#pragma once

#include <gst/gst.h>
#include <gst/video/video.h>

#include <vector>

namespace VLC {

class Instance;

// A VLC codec module decoding compressed video frames to raw frames, with one frame of delay.
class VideoDecoder
{
public:
    // What the decoder asks of the element it decodes for.
    class Delegate
    {
    public:
        virtual GstBuffer* allocateOutputBuffer() = 0;
        // A new reference to the oldest pending frame, or null.
        virtual GstVideoCodecFrame* getOldestFrame() = 0;
        // New references to the pending frames, oldest first.
        virtual std::vector<GstVideoCodecFrame*> getFrames() = 0;
        // A reference to the new output state.
        virtual GstVideoCodecState* setOutputState(GstVideoFormat format, guint width, guint height) = 0;
        // A reference to the output state, or null.
        virtual GstVideoCodecState* getOutputState() = 0;
        virtual const GstSegment* getInputSegment() = 0;
        virtual ~Delegate() = default;
    };

    // A decoder for the caps through the instance's libvlccore, taking the delegate; null when
    // the version is unsupported or construction fails.
    static VideoDecoder* newForCaps(Instance* instance, const GstCaps* caps, Delegate* delegate);

    // Decodes the previous frame and remembers this one (null drains). The frames that are
    // ready, each with its output buffer, as references the caller finishes.
    virtual std::vector<GstVideoCodecFrame*> decodeFrame(GstVideoCodecFrame* frame) = 0;
    virtual bool acceptsCaps(const GstCaps* caps) = 0;
    virtual bool isInitialized() = 0;
    virtual void flush() = 0;
    virtual ~VideoDecoder() = default;
};

} // namespace VLC
