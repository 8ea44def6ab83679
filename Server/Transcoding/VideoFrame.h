#pragma once

#include "Server/Transcoding/Image.h"

#include <gst/gst.h>
#include <gst/video/video.h>

namespace Ombrik::Talveen::Transcoding {

// A pulled sample mapped for reading for as long as the object lives.
class VideoFrame
{
public:
    // The Image over the mapped pixels of plane 0; owns nothing.
    class VideoFrameImage : public Image
    {
    public:
        explicit VideoFrameImage(GstVideoFrame* frame) : frame(frame) {}
        int width() const override;
        int height() const override;
        int bytesPerLine() const override;
        int format() const override;
        unsigned char* data() override;
        const unsigned char* constData() const override;

    private:
        GstVideoFrame* frame;
    };

    // Takes the sample's reference. Poco::IllegalStateException when it cannot be mapped.
    explicit VideoFrame(GstSample* sample);
    VideoFrame(const VideoFrame&) = delete;
    VideoFrame& operator=(const VideoFrame&) = delete;
    ~VideoFrame();

    // The mapped image; Poco::IllegalStateException "Can't create Image from %s, only RGBx,
    // RGBA, BGRx and BGRA are supported." for any other format.
    const Image& toImage() const;
    int parN() const { return GST_VIDEO_INFO_PAR_N(&frame.info); }
    int parD() const { return GST_VIDEO_INFO_PAR_D(&frame.info); }

private:
    GstSample* sample;
    GstVideoFrame frame;
    VideoFrameImage image;
};

} // namespace Ombrik::Talveen::Transcoding
