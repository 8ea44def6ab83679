#pragma once

#include <gst/video/video.h>

namespace Ombrik::Talveen::Transcoding {

// Image formats: four bytes per pixel in the order the name gives ("x" is a filler byte).
enum ImageFormat
{
    kImageFormatUnsupported = 0,
    kImageFormatRGBx = 1,
    kImageFormatRGBA = 2,
    kImageFormatBGRx = 3,
    kImageFormatBGRA = 4,
};

// A picture of four bytes per pixel. Rows start bytesPerLine apart, which may be more than
// width × 4. Implementations own their pixels (BufferImage) or show someone else's (a mapped
// video frame).
class Image
{
public:
    virtual int width() const = 0;
    virtual int height() const = 0;
    virtual int bytesPerLine() const = 0;
    virtual int format() const = 0;
    // The first byte of the first row, writable; null for an image without pixels.
    virtual unsigned char* data() = 0;
    virtual const unsigned char* constData() const = 0;
    virtual ~Image() = default;
};

// RGBx 1, RGBA 2, BGRx 3, BGRA 4; any other GStreamer format 0.
int toImageFormat(GstVideoFormat format);
// The inverse; GST_VIDEO_FORMAT_UNKNOWN for any value but 1 to 4.
GstVideoFormat toGstVideoFormat(int format);

} // namespace Ombrik::Talveen::Transcoding
