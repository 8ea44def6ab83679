/*
 * Translates between GStreamer's video formats and the server's own image format numbers, with two
 * switches that mirror each other.
 */
#include "Server/Transcoding/Image.h"

namespace Ombrik::Talveen::Transcoding {

int toImageFormat(GstVideoFormat format)
{
    switch (format)
    {
    case GST_VIDEO_FORMAT_RGBx: return kImageFormatRGBx;
    case GST_VIDEO_FORMAT_BGRx: return kImageFormatBGRx;
    case GST_VIDEO_FORMAT_RGBA: return kImageFormatRGBA;
    case GST_VIDEO_FORMAT_BGRA: return kImageFormatBGRA;
    // A planar format such as I420 ends here as 0, which toGstVideoFormat turns into the unknown
    // format.
    default: return kImageFormatUnsupported;
    }
}

GstVideoFormat toGstVideoFormat(int format)
{
    switch (format)
    {
    case kImageFormatRGBx: return GST_VIDEO_FORMAT_RGBx;
    case kImageFormatRGBA: return GST_VIDEO_FORMAT_RGBA;
    case kImageFormatBGRx: return GST_VIDEO_FORMAT_BGRx;
    case kImageFormatBGRA: return GST_VIDEO_FORMAT_BGRA;
    default: return GST_VIDEO_FORMAT_UNKNOWN;
    }
}

} // namespace Ombrik::Talveen::Transcoding
