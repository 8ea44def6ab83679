#pragma once

#include "Server/Transcoding/BufferImage.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace TranscodingTests {

// Pixels as B, G, R of one BGRx pixel.
struct Bgr
{
    int b, g, r;
};

// The eight bars of a test card, left to right.
inline const std::vector<Bgr>& barColours()
{
    static const std::vector<Bgr> colours = {{255, 255, 255}, {0, 255, 255}, {255, 255, 0}, {0, 255, 0},
                                             {255, 0, 255},   {0, 0, 255},   {255, 0, 0},   {0, 0, 0}};
    return colours;
}

// A BGRx frame of eight vertical bars; rows stride bytes apart (0: tightly packed), the padding
// filled with 0x5a so that a reader that takes it for pixels shows.
inline std::vector<unsigned char> colourBars(int width, int height, int stride = 0)
{
    if (stride == 0)
        stride = width * 4;
    std::vector<unsigned char> pixels(std::size_t(stride) * height, 0x5a);
    for (int y = 0; y < height; ++y)
    {
        for (int x = 0; x < width; ++x)
        {
            const Bgr& c = barColours()[std::size_t(x) * 8 / std::size_t(width)];
            unsigned char* p = &pixels[std::size_t(y) * stride + std::size_t(x) * 4];
            p[0] = static_cast<unsigned char>(c.b);
            p[1] = static_cast<unsigned char>(c.g);
            p[2] = static_cast<unsigned char>(c.r);
            p[3] = 0xff;
        }
    }
    return pixels;
}

// A smooth BGRx picture (gradients and a soft circle), which JPEG keeps close to the source.
inline std::vector<unsigned char> smoothPicture(int width, int height)
{
    std::vector<unsigned char> pixels(std::size_t(width) * height * 4);
    for (int y = 0; y < height; ++y)
    {
        for (int x = 0; x < width; ++x)
        {
            unsigned char* p = &pixels[(std::size_t(y) * width + x) * 4];
            const double dx = x - width / 2.0, dy = y - height / 2.0;
            const double d = std::sqrt(dx * dx + dy * dy) / (width / 2.0);
            p[0] = static_cast<unsigned char>(255.0 * x / width);
            p[1] = static_cast<unsigned char>(255.0 * y / height);
            p[2] = static_cast<unsigned char>(d < 1.0 ? 255.0 * (1.0 - d) : 0.0);
            p[3] = 0xff;
        }
    }
    return pixels;
}

// An Image over memory the test owns.
class RawImage : public Ombrik::Talveen::Transcoding::Image
{
public:
    RawImage(int format, int width, int height, int stride, unsigned char* pixels)
        : f(format), w(width), h(height), s(stride), p(pixels)
    {
    }
    int width() const override { return w; }
    int height() const override { return h; }
    int bytesPerLine() const override { return s; }
    int format() const override { return f; }
    unsigned char* data() override { return p; }
    const unsigned char* constData() const override { return p; }

private:
    int f, w, h, s;
    unsigned char* p;
};

// PSNR in dB over the B, G and R bytes of two images of one size (both four bytes per pixel);
// 99 for identical pictures, -1 when the sizes differ.
inline double psnr(const Ombrik::Talveen::Transcoding::Image& a, const Ombrik::Talveen::Transcoding::Image& b)
{
    if (a.width() != b.width() || a.height() != b.height() || !a.constData() || !b.constData())
        return -1;
    double sum = 0;
    for (int y = 0; y < a.height(); ++y)
    {
        const unsigned char* ra = a.constData() + std::size_t(y) * a.bytesPerLine();
        const unsigned char* rb = b.constData() + std::size_t(y) * b.bytesPerLine();
        for (int x = 0; x < a.width() * 4; ++x)
        {
            if (x % 4 == 3)
                continue;
            const double d = double(ra[x]) - double(rb[x]);
            sum += d * d;
        }
    }
    const double mse = sum / (double(a.width()) * a.height() * 3);
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// The B, G, R of one pixel.
inline Bgr pixelAt(const Ombrik::Talveen::Transcoding::Image& image, int x, int y)
{
    const unsigned char* p = image.constData() + std::size_t(y) * image.bytesPerLine() + std::size_t(x) * 4;
    return {p[0], p[1], p[2]};
}

inline std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void writeFile(const std::string& path, const void* bytes, std::size_t size)
{
    std::ofstream(path, std::ios::binary).write(static_cast<const char*>(bytes), std::streamsize(size));
}

// A binary PPM (P6, maxval 255) as a tightly packed BGRx image; 0 × 0 when it is not one.
inline Ombrik::Talveen::Transcoding::BufferImage readPpm(const std::string& bytes)
{
    using Ombrik::Talveen::Transcoding::BufferImage;
    std::istringstream in(bytes);
    std::string magic;
    int width = 0, height = 0, maxval = 0;
    in >> magic >> width >> height >> maxval;
    in.get();
    if (magic != "P6" || maxval != 255 || width <= 0 || height <= 0)
        return BufferImage(3);
    BufferImage image(3, width, height);
    unsigned char* out = image.data();
    for (int i = 0; i < width * height; ++i)
    {
        unsigned char rgb[3] = {0, 0, 0};
        in.read(reinterpret_cast<char*>(rgb), 3);
        out[i * 4] = rgb[2];
        out[i * 4 + 1] = rgb[1];
        out[i * 4 + 2] = rgb[0];
    }
    return in ? image : BufferImage(3);
}

inline void writePpm(const std::string& path, const Ombrik::Talveen::Transcoding::Image& image)
{
    std::string bytes = "P6\n" + std::to_string(image.width()) + " " + std::to_string(image.height()) + "\n255\n";
    for (int y = 0; y < image.height(); ++y)
    {
        for (int x = 0; x < image.width(); ++x)
        {
            const Bgr c = pixelAt(image, x, y);
            bytes += char(c.r);
            bytes += char(c.g);
            bytes += char(c.b);
        }
    }
    writeFile(path, bytes.data(), bytes.size());
}

} // namespace TranscodingTests
