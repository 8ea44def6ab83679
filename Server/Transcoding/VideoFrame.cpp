/*
 * Keeps the buffer of one sample mapped for reading and shows its first plane as an Image without
 * copying pixels. The constructor maps and the destructor unmaps, while the nested image reads
 * through a pointer to the frame member, so the image and its pixel pointers are valid only as
 * long as the object lives.
 */
#include "Server/Transcoding/VideoFrame.h"

#include <Poco/Exception.h>
#include <Poco/Format.h>

namespace Ombrik::Talveen::Transcoding {

int VideoFrame::VideoFrameImage::width() const
{
    return GST_VIDEO_FRAME_WIDTH(frame);
}

int VideoFrame::VideoFrameImage::height() const
{
    return GST_VIDEO_FRAME_HEIGHT(frame);
}

int VideoFrame::VideoFrameImage::bytesPerLine() const
{
    // Rows may be padded, so step by this and not by width times pixel size.
    return GST_VIDEO_FRAME_PLANE_STRIDE(frame, 0);
}

int VideoFrame::VideoFrameImage::format() const
{
    return toImageFormat(GST_VIDEO_FRAME_FORMAT(frame));
}

unsigned char* VideoFrame::VideoFrameImage::data()
{
    return static_cast<unsigned char*>(GST_VIDEO_FRAME_PLANE_DATA(frame, 0));
}

const unsigned char* VideoFrame::VideoFrameImage::constData() const
{
    return static_cast<const unsigned char*>(GST_VIDEO_FRAME_PLANE_DATA(frame, 0));
}

VideoFrame::VideoFrame(GstSample* sample) : sample(sample), frame(), image(&frame)
{
    GstVideoInfo info;
    GstCaps* caps = sample ? gst_sample_get_caps(sample) : nullptr;
    GstBuffer* buffer = sample ? gst_sample_get_buffer(sample) : nullptr;
    if (!caps || !buffer || !gst_video_info_from_caps(&info, caps)
        || !gst_video_frame_map(&frame, &info, buffer, GST_MAP_READ))
    {
        // A constructor that throws gets no destructor call, so the reference it took is dropped
        // here.
        if (sample)
            gst_sample_unref(sample);
        throw Poco::IllegalStateException("Can't map the video frame of the sample");
    }
}

VideoFrame::~VideoFrame()
{
    gst_video_frame_unmap(&frame);
    gst_sample_unref(sample);
}

const Image& VideoFrame::toImage() const
{
    // Tested here and not on construction, so a frame of another format can still be mapped and
    // asked for its pixel aspect ratio.
    if (image.format() == kImageFormatUnsupported)
        throw Poco::IllegalStateException(
            Poco::format("Can't create Image from %s, only RGBx, RGBA, BGRx and BGRA are supported.",
                         std::string(gst_video_format_to_string(GST_VIDEO_FRAME_FORMAT(&frame)))));
    return image;
}

} // namespace Ombrik::Talveen::Transcoding
