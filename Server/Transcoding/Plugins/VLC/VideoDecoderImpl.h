#pragma once

#include "Server/Transcoding/Plugins/VLC/Core.h"
#include "Server/Transcoding/Plugins/VLC/VideoDecoder.h"

#include <memory>
#include <vector>

namespace VLC {

struct CodecDescriptor;

class VideoDecoderImpl : public VideoDecoder
{
public:
    // How much of a picture's plane goes into the frame's plane.
    struct PlaneCopy
    {
        int rows = 0;
        int bytesPerRow = 0;
        // Pitch and stride are equal: the rows go in one copy.
        bool oneCopy = false;
    };

    VideoDecoderImpl(std::unique_ptr<Core> core, const GstCaps* caps, Delegate* delegate);
    ~VideoDecoderImpl() override;

    std::vector<GstVideoCodecFrame*> decodeFrame(GstVideoCodecFrame* frame) override;
    bool acceptsCaps(const GstCaps* caps) override;
    bool isInitialized() override;
    void flush() override;

    static GstVideoFormat videoFormatFromVLC(uint32_t chroma);
    // The frame rate to announce for the module's rate and base, for progressive or not.
    static void frameRate(uint32_t rate, uint32_t base, bool progressive, bool realVideo, gint& num, gint& den);
    static PlaneCopy planeCopy(int visibleLines, int pitch, int frameHeight, int verticalSubsampling, int stride);

private:
    bool initialize();
    bool setOutputState(const Picture& picture);
    GstBuffer* copyPicture(const Picture& picture);
    GstVideoCodecFrame* frameForPicture(const Picture& picture, const std::vector<GstVideoCodecFrame*>& taken);
    std::vector<GstVideoCodecFrame*> releaseHeldFrames(std::vector<GstVideoCodecFrame*> decoded);

    std::unique_ptr<Delegate> delegate;
    std::unique_ptr<Core> core;
    GstCaps* caps = nullptr;
    const CodecDescriptor* descriptor = nullptr;
    std::unique_ptr<Object> decoder;
    bool outputStateSet = false;
    GstVideoCodecFrame* pendingFrame = nullptr;
    bool isRealVideo = false;
    int64_t lastPts = -1;
    int64_t lastReleasedPts = -1;
    std::vector<GstVideoCodecFrame*> heldFrames;
};

} // namespace VLC
