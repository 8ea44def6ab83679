/*
 * Holds pictures of four bytes per pixel in tightly packed rows and converts them from other
 * images, from JPEG data and to JPEG. The constructors that make pixels test the size with
 * isAllowedSize and then call allocate, which sets sides, stride and buffer together. A size
 * refused by the plain size constructor throws, while a failed decode or scaling leaves the format
 * set and no picture, so callers have to look at the result.
 */
#include "Server/Transcoding/BufferImage.h"

#include "Server/Core/Logging/Logging.h"
#include "Server/Transcoding/ImageScaling.h"

#include <Poco/Exception.h>

#include <turbojpeg.h>

#include <cstring>

OMBRIK_DEFINE_FILE_LOGGER("transcoding.image")

namespace Ombrik::Talveen::Transcoding {

namespace {

// The formats listed all take four bytes per pixel, which the stride calculations rely on. Any
// other gives -1, and both JPEG directions then return empty-handed.
int turboJpegPixelFormat(int format)
{
    switch (format)
    {
    case kImageFormatRGBx: return TJPF_RGBX;
    case kImageFormatRGBA: return TJPF_RGBA;
    case kImageFormatBGRx: return TJPF_BGRX;
    case kImageFormatBGRA: return TJPF_BGRA;
    default: return -1;
    }
}

// Copies height rows of rowBytes each; one block when both sides are tightly packed.
void copyRows(const unsigned char* source, std::size_t sourceStride, unsigned char* destination,
              std::size_t destinationStride, std::size_t rowBytes, std::size_t height)
{
    // The single block is valid only without padding on either side. With rows of 12 bytes and a
    // source stride of 16, row 1 is read at offset 16 and written at 12.
    if (sourceStride == rowBytes && destinationStride == rowBytes)
    {
        std::memcpy(destination, source, rowBytes * height);
        return;
    }
    for (std::size_t row = 0; row < height; ++row)
        std::memcpy(destination + row * destinationStride, source + row * sourceStride, rowBytes);
}

} // namespace

bool BufferImage::isAllowedSize(int width, int height)
{
    // Negative sides are ruled out before the casts, which would turn them into huge values, and
    // the product is taken in size_t so that it can't overflow an int. Zero sides pass, so callers
    // that need pixels test for them separately.
    return width >= 0 && height >= 0 && width <= kMaxSide && height <= kMaxSide
        && std::size_t(width) * std::size_t(height) <= kMaxPixels;
}

BufferImage::BufferImage(int format) : _format(format)
{
}

BufferImage::BufferImage(int format, int width, int height)
{
    if (!isAllowedSize(width, height))
        throw Poco::InvalidArgumentException("Image size not allowed");
    allocate(format, width, height);
}

// Does no checking of its own: the sides must have passed isAllowedSize. Rows are packed, so a
// width of 100 gives a stride of 400 bytes.
void BufferImage::allocate(int format, int width, int height)
{
    _format = format;
    _width = width;
    _height = height;
    _bytesPerLine = width * 4;
    _pixels = Foundation::Buffer(std::size_t(_bytesPerLine) * std::size_t(height));
}

BufferImage::BufferImage(const Image& source)
{
    _format = source.format();
    if (source.width() <= 0 || source.height() <= 0 || !isAllowedSize(source.width(), source.height()))
    {
        // Keeps the source's sides when one of them is zero, as a copy of it would.
        if (source.width() >= 0 && source.height() >= 0 && isAllowedSize(source.width(), source.height()))
        {
            _width = source.width();
            _height = source.height();
            _bytesPerLine = _width * 4;
        }
        return;
    }
    allocate(source.format(), source.width(), source.height());
    const unsigned char* from = source.constData();
    // A source stride shorter than a packed row would make the copy read beyond the row, so
    // nothing is copied then.
    if (!from || source.bytesPerLine() < _bytesPerLine)
        return;
    // The source may pad its rows; the copy drops the padding.
    copyRows(from, std::size_t(source.bytesPerLine()), data(), std::size_t(_bytesPerLine), std::size_t(_bytesPerLine),
             std::size_t(_height));
}

// Makes the pixels square by changing the height: 720x576 with a ratio of 16:15 becomes 720x540,
// as 576 * 15 / 16 is 540. A maxWidth of -1 means no limit, and a parN of 0 or less keeps the
// height.
BufferImage::BufferImage(const Image& source, int parN, int parD, int maxWidth) : _format(source.format())
{
    int width = source.width();
    if (maxWidth != -1 && width > maxWidth)
        width = maxWidth;
    long long height = source.height();
    // Multiplies before dividing to keep precision, in 64 bits so that a large ratio term doesn't
    // overflow.
    if (parN > 0)
        height = static_cast<long long>(source.height()) * parD / parN;
    // The height is compared with kMaxSide while still 64 bits wide, since the cast to int could
    // otherwise cut an oversized value down to an allowed one. A parD of 0 gives height 0 and ends
    // here too.
    if (width <= 0 || height <= 0 || height > kMaxSide || !isAllowedSize(width, static_cast<int>(height)))
    {
        OMBRIK_SLOG(Warning, "Can't correct pixel aspect of a %dx%d image to %dx%lld", source.width(), source.height(),
                    width, height);
        return;
    }
    allocate(source.format(), width, static_cast<int>(height));
    // With equal sides and strides there is nothing to scale, and one block copy keeps the pixels
    // exact.
    if (_width == source.width() && _height == source.height() && _bytesPerLine == source.bytesPerLine())
    {
        if (const unsigned char* from = source.constData())
            std::memcpy(data(), from, std::size_t(_bytesPerLine) * std::size_t(_height));
        return;
    }
    // A failed scaling may have left the buffer partly written, so it is replaced by an image with
    // the format alone.
    if (!scaleImage(source, *this))
        *this = BufferImage(_format);
}

// Decodes into a separate image and assigns it only once the result is accepted; every earlier
// exit leaves just the format set.
BufferImage::BufferImage(const Foundation::Buffer& jpeg, int format) : _format(format)
{
    const Foundation::Buffer::Bytes& bytes = jpeg.getBytes();
    const int pixelFormat = turboJpegPixelFormat(format);
    if (bytes->empty() || pixelFormat < 0)
        return;
    // From here on, each way out has to destroy the handle.
    tjhandle decompressor = tjInitDecompress();
    if (!decompressor)
        return;
    int width = 0;
    int height = 0;
    int subsampling = 0;
    // The TurboJPEG calls take a non-const pointer for their input.
    unsigned char* input = const_cast<unsigned char*>(bytes->data());
    const unsigned long size = static_cast<unsigned long>(bytes->size());
    // Reads the sides without decoding, so an oversized picture is turned away before memory is
    // allocated for it.
    if (tjDecompressHeader2(decompressor, input, size, &width, &height, &subsampling) != 0)
    {
        tjDestroy(decompressor);
        return;
    }
    if (width <= 0 || height <= 0 || !isAllowedSize(width, height))
    {
        OMBRIK_SLOG(Warning, "JPEG image of %dx%d is too large to decode", width, height);
        tjDestroy(decompressor);
        return;
    }
    BufferImage decoded(format, width, height);
    const int result = tjDecompress2(decompressor, input, size, decoded.data(), width, width * tjPixelSize[pixelFormat],
                                     height, pixelFormat, 0);
    // Damaged scan data only warns (the decoder fills what it lost, as djpeg does); a fatal
    // error leaves the pixels unwritten, which must not pass for a black picture.
    if (result != 0 && tjGetErrorCode(decompressor) == TJERR_FATAL)
        OMBRIK_SLOG(Warning, "JPEG image of %dx%d failed to decode: %s", width, height, tjGetErrorStr2(decompressor));
    else
    {
        if (result != 0)
            OMBRIK_SLOG(Info, "JPEG image of %dx%d decoded with a warning: %s", width, height,
                        tjGetErrorStr2(decompressor));
        *this = decoded;
    }
    tjDestroy(decompressor);
}

// For writing: this goes through the buffer's detach(), whereas constData() only reads the bytes.
// An image without pixels gives null from both.
unsigned char* BufferImage::data()
{
    Foundation::Buffer::Bytes& bytes = _pixels.detach();
    return bytes->empty() ? nullptr : bytes->data();
}

const unsigned char* BufferImage::constData() const
{
    const Foundation::Buffer::Bytes& bytes = _pixels.getBytes();
    return bytes->empty() ? nullptr : bytes->data();
}

// Returns an empty buffer for an unsupported format, an empty image, a stride below four bytes per
// pixel or a failed compression.
Foundation::Buffer encodeJpeg(const Image& image, int quality)
{
    const int pixelFormat = turboJpegPixelFormat(image.format());
    const unsigned char* pixels = image.constData();
    if (pixelFormat < 0 || image.width() <= 0 || image.height() <= 0 || !pixels
        || image.bytesPerLine() < image.width() * 4)
        return Foundation::Buffer();
    tjhandle compressor = tjInitCompress();
    if (!compressor)
        return Foundation::Buffer();
    // Null makes TurboJPEG allocate the output and grow it as needed; it then has to be released
    // with tjFree.
    unsigned char* output = nullptr;
    unsigned long outputSize = 0;
    Foundation::Buffer result;
    // The image's own stride is passed, so padded rows need no repacking. TJSAMP_420 halves the
    // colour resolution in both directions, whatever the quality.
    if (tjCompress2(compressor, pixels, image.width(), image.bytesPerLine(), image.height(), pixelFormat, &output,
                    &outputSize, TJSAMP_420, quality, 0)
        == 0)
        result = Foundation::Buffer::fromRange(output, output + outputSize);
    else
        OMBRIK_SLOG(Warning, "JPEG compression of a %dx%d image failed: %s", image.width(), image.height(),
                    tjGetErrorStr2(compressor));
    // Runs after failures as well. The result must not refer to this memory any more, which is why
    // it is built from the range beforehand.
    tjFree(output);
    tjDestroy(compressor);
    return result;
}

} // namespace Ombrik::Talveen::Transcoding
