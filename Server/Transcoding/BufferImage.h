#pragma once

#include "Server/Foundation/Buffer.h"
#include "Server/Transcoding/Image.h"

#include <cstddef>

namespace Ombrik::Talveen::Transcoding {

// An image that owns its pixels, tightly packed (bytesPerLine = width × 4), in a copy-on-write
// Buffer: copies share the pixels until one of them writes through data().
class BufferImage : public Image
{
public:
    // Sides beyond this, or more pixels than kMaxPixels, are refused before anything is
    // allocated: a JPEG header alone can claim 65535 × 65535.
    static constexpr int kMaxSide = 16384;
    static constexpr std::size_t kMaxPixels = std::size_t(8192) * 8192;

    // Whether a width × height image of four bytes per pixel may be allocated.
    static bool isAllowedSize(int width, int height);

    // An image without pixels: width, height and bytesPerLine 0, an empty Buffer.
    explicit BufferImage(int format = kImageFormatUnsupported);
    // Zero-filled. Throws Poco::InvalidArgumentException for a negative or disallowed size.
    BufferImage(int format, int width, int height);
    // A tight copy of the source, row by row when its rows are padded.
    explicit BufferImage(const Image& source);
    BufferImage(const BufferImage& other) = default;
    BufferImage& operator=(const BufferImage& other) = default;
    // The source made to square pixels: the height becomes height × parD ÷ parN (parN > 0),
    // the width is limited to maxWidth unless that is -1. Without pixels when scaling fails.
    BufferImage(const Image& source, int parN, int parD, int maxWidth);
    // Decodes JPEG bytes into the format. Without pixels (0 × 0) when the header cannot be
    // read, the format is not 1 to 4, the size is not allowed or the body fails to decode.
    BufferImage(const Foundation::Buffer& jpeg, int format);
    ~BufferImage() override = default;

    int width() const override { return _width; }
    int height() const override { return _height; }
    int bytesPerLine() const override { return _bytesPerLine; }
    int format() const override { return _format; }
    unsigned char* data() override;
    const unsigned char* constData() const override;

    // True without pixels (either side 0).
    bool isEmpty() const { return _width <= 0 || _height <= 0; }
    const Foundation::Buffer& buffer() const { return _pixels; }

private:
    void allocate(int format, int width, int height);

    int _format = kImageFormatUnsupported;
    int _width = 0;
    int _height = 0;
    int _bytesPerLine = 0;
    Foundation::Buffer _pixels;
};

} // namespace Ombrik::Talveen::Transcoding
