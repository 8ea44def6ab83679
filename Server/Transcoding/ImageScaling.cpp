/*
 * Works out a proportional, even-sized target for a width limit and scales into it, using a fresh
 * ImageScaler for each call.
 */
#include "Server/Transcoding/ImageScaling.h"

#include "Server/Core/Logging/Logging.h"
#include "Server/Transcoding/ImageScaler.h"

#include <Poco/Exception.h>

OMBRIK_DEFINE_FILE_LOGGER("transcoding.image")

namespace Ombrik::Talveen::Transcoding {

BufferImage scaleImageToWidth(const Image& source, int maxWidth)
{
    if (source.width() == 0 || source.height() == 0)
        return BufferImage(source);
    const int newWidth = source.width() < maxWidth ? source.width() : maxWidth;
    const float products = static_cast<float>(source.height()) * static_cast<float>(newWidth);
    // 1920x1080 at width 640 gives 691200 / 1920 = 360. 1000x667 at width 500 gives 333.5, cut to
    // 333 and then raised to 334.
    int newHeight = static_cast<int>(products / static_cast<float>(source.width()));
    if (newHeight % 2 != 0)
        ++newHeight;
    // Reached with a zero or negative limit, with a very flat picture whose height rounds to 0, or
    // with a size BufferImage doesn't allow.
    if (newWidth <= 0 || newHeight <= 0 || !BufferImage::isAllowedSize(newWidth, newHeight))
    {
        OMBRIK_SLOG(Warning, "Can't scale a %dx%d image to a width of %d", source.width(), source.height(), maxWidth);
        return BufferImage(source.format());
    }
    BufferImage scaled(source.format(), newWidth, newHeight);
    if (!scaleImage(source, scaled))
        return BufferImage(source.format());
    return scaled;
}

bool scaleImage(const Image& source, Image& destination)
{
    if (destination.format() != source.format())
        throw Poco::IllegalStateException("Source and destination image formats must be same");
    ImageScaler holder;
    return holder.scale(source, destination);
}

} // namespace Ombrik::Talveen::Transcoding
