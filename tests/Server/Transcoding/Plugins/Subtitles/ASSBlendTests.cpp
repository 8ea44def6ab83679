#include "Server/Transcoding/Plugins/Subtitles/ASSBlend.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// A raw frame of one format with every byte set from its position, so that a pixel that the
// blend must not touch keeps a value of its own; planar frames are filled per component, so
// that I420 and YV12 frames of the same size hold the same picture.
class Frame
{
public:
    Frame(GstVideoFormat format, int width, int height)
    {
        gst_init(nullptr, nullptr);
        gst_video_info_set_format(&info, format, width, height);
        buffer = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&info), nullptr);
        GstMapInfo map;
        gst_buffer_map(buffer, &map, GST_MAP_WRITE);
        for (gsize i = 0; i < map.size; ++i)
            map.data[i] = static_cast<guint8>(37 + i * 11);
        gst_buffer_unmap(buffer, &map);
        if (!GST_VIDEO_INFO_IS_YUV(&info))
            return;
        GstVideoFrame frame;
        gst_video_frame_map(&frame, &info, buffer, GST_MAP_WRITE);
        for (int c = 0; c < 3; ++c)
            for (int y = 0; y < GST_VIDEO_FRAME_COMP_HEIGHT(&frame, c); ++y)
                for (int x = 0; x < GST_VIDEO_FRAME_COMP_WIDTH(&frame, c); ++x)
                    GST_VIDEO_FRAME_COMP_DATA(&frame, c)[y * GST_VIDEO_FRAME_COMP_STRIDE(&frame, c) + x] =
                        static_cast<guint8>(37 + c * 50 + x * 11 + y * 23);
        gst_video_frame_unmap(&frame);
    }
    ~Frame() { gst_buffer_unref(buffer); }
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;

    void blend(ASS_Image* images)
    {
        GstVideoFrame frame;
        ASSERT_TRUE(gst_video_frame_map(&frame, &info, buffer, GST_MAP_WRITE));
        AssRendererBlitFunction blit = ass_renderer_blit(GST_VIDEO_INFO_FORMAT(&info));
        ASSERT_NE(nullptr, blit);
        blit(images, &frame);
        gst_video_frame_unmap(&frame);
    }

    // The byte of a component at a pixel (chroma components at the pixel's 2 x 2 block).
    int component(int c, int x, int y) const
    {
        GstVideoFrame frame;
        gst_video_frame_map(&frame, const_cast<GstVideoInfo*>(&info), buffer, GST_MAP_READ);
        const guint8* data = GST_VIDEO_FRAME_COMP_DATA(&frame, c);
        const int stride = GST_VIDEO_FRAME_COMP_STRIDE(&frame, c);
        const int pstride = GST_VIDEO_FRAME_COMP_PSTRIDE(&frame, c);
        const int cx = x >> GST_VIDEO_FORMAT_INFO_W_SUB(frame.info.finfo, c);
        const int cy = y >> GST_VIDEO_FORMAT_INFO_H_SUB(frame.info.finfo, c);
        const int value = data[cy * stride + cx * pstride];
        gst_video_frame_unmap(&frame);
        return value;
    }
    // The byte at an offset inside a packed pixel.
    int packedByte(int x, int y, int offset) const
    {
        GstMapInfo map;
        gst_buffer_map(buffer, &map, GST_MAP_READ);
        const int value = map.data[y * GST_VIDEO_INFO_PLANE_STRIDE(&info, 0) + x * GST_VIDEO_INFO_COMP_PSTRIDE(&info, 0) + offset];
        gst_buffer_unmap(buffer, &map);
        return value;
    }
    std::vector<guint8> bytes() const
    {
        GstMapInfo map;
        gst_buffer_map(buffer, &map, GST_MAP_READ);
        std::vector<guint8> copy(map.data, map.data + map.size);
        gst_buffer_unmap(buffer, &map);
        return copy;
    }
    int width() const { return GST_VIDEO_INFO_WIDTH(&info); }
    int height() const { return GST_VIDEO_INFO_HEIGHT(&info); }

private:
    GstVideoInfo info;
    GstBuffer* buffer;
};

// One libass image with its own mask.
struct Image
{
    Image(int x, int y, int w, int h, guint32 color, std::vector<unsigned char> maskBytes) : mask(std::move(maskBytes))
    {
        std::memset(&image, 0, sizeof image);
        image.w = w;
        image.h = h;
        image.stride = w;
        image.bitmap = mask.data();
        image.color = color;
        image.dst_x = x;
        image.dst_y = y;
    }
    std::vector<unsigned char> mask;
    ASS_Image image;
};

int blended(int destination, int source, int k)
{
    return (destination * (255 - k) + source * k) / 255;
}

const GstVideoFormat kPacked[] = {GST_VIDEO_FORMAT_RGB,  GST_VIDEO_FORMAT_BGR,  GST_VIDEO_FORMAT_RGBx,
                                  GST_VIDEO_FORMAT_BGRx, GST_VIDEO_FORMAT_xRGB, GST_VIDEO_FORMAT_xBGR};

} // namespace

TEST(ASSBlendTest, EightFormatsHaveABlendFunctionAndNoOther)
{
    for (GstVideoFormat format : {GST_VIDEO_FORMAT_I420, GST_VIDEO_FORMAT_YV12})
        EXPECT_EQ(ass_renderer_blit_12bit_yuv, ass_renderer_blit(format));
    for (GstVideoFormat format : kPacked)
        EXPECT_NE(nullptr, ass_renderer_blit(format)) << gst_video_format_to_string(format);
    for (GstVideoFormat format : {GST_VIDEO_FORMAT_NV12, GST_VIDEO_FORMAT_RGBA, GST_VIDEO_FORMAT_AYUV, GST_VIDEO_FORMAT_UNKNOWN})
        EXPECT_EQ(nullptr, ass_renderer_blit(format)) << gst_video_format_to_string(format);
}

// A 3 x 3 image at (1, 1) of a 6 x 4 frame, with its right column cut at the edge in a second
// image: each colour byte of the drawn pixels blends by the mask's weight, every other byte
// (outside the image, and the padding byte of the four-byte formats) keeps its value.
TEST(ASSBlendTest, PackedFormatsBlendTheColourBytesOfDrawnPixels)
{
    struct Offsets
    {
        GstVideoFormat format;
        int red, green, blue, other;
    };
    const Offsets table[] = {
        {GST_VIDEO_FORMAT_RGB, 0, 1, 2, -1},  {GST_VIDEO_FORMAT_BGR, 2, 1, 0, -1},  {GST_VIDEO_FORMAT_RGBx, 0, 1, 2, 3},
        {GST_VIDEO_FORMAT_BGRx, 2, 1, 0, 3},  {GST_VIDEO_FORMAT_xRGB, 1, 2, 3, 0},  {GST_VIDEO_FORMAT_xBGR, 3, 2, 1, 0},
    };
    const int r = 0x20, g = 0xC0, b = 0x70, alpha = 0x40;
    const guint32 color = (r << 24) | (g << 16) | (b << 8) | alpha;
    for (const Offsets& row : table)
    {
        SCOPED_TRACE(gst_video_format_to_string(row.format));
        Frame frame(row.format, 6, 4);
        Frame original(row.format, 6, 4);
        Image inside(1, 1, 3, 2, color, {255, 128, 0, 10, 200, 255});
        Image cut(4, 3, 3, 1, color, {255, 255, 255}); // reaches two columns past the edge
        Image beyond(6, 0, 2, 1, color, {255, 255});   // starts at the frame width
        inside.image.next = &cut.image;
        cut.image.next = &beyond.image;
        frame.blend(&inside.image);
        const int opacity = 255 - alpha;
        for (int y = 0; y < 4; ++y)
        {
            for (int x = 0; x < 6; ++x)
            {
                int k = 0;
                if (x >= 1 && x < 4 && y >= 1 && y < 3)
                    k = inside.mask[(y - 1) * 3 + (x - 1)] * opacity / 255;
                else if (y == 3 && x >= 4)
                    k = 255 * opacity / 255;
                SCOPED_TRACE(::testing::Message() << "pixel " << x << "," << y);
                EXPECT_EQ(blended(original.packedByte(x, y, row.red), r, k), frame.packedByte(x, y, row.red));
                EXPECT_EQ(blended(original.packedByte(x, y, row.green), g, k), frame.packedByte(x, y, row.green));
                EXPECT_EQ(blended(original.packedByte(x, y, row.blue), b, k), frame.packedByte(x, y, row.blue));
                if (row.other >= 0)
                {
                    EXPECT_EQ(original.packedByte(x, y, row.other), frame.packedByte(x, y, row.other));
                }
            }
        }
    }
}

// On a black I420 picture (luma 0, drawn first by an opaque black image over the whole frame)
// one pixel of a one-pixel image takes the luma of its colour by the mask's weight.
TEST(ASSBlendTest, YuvLumaFollowsTheMaskAndTheOpacity)
{
    const struct
    {
        const char* what;
        guint32 color;
        unsigned char mask;
        int luma;
    } cases[] = {
        {"opaque white, full mask", 0xFFFFFF00, 255, 254},
        {"opaque white, half mask", 0xFFFFFF00, 128, 128 * 254 / 255},
        {"invisible white", 0xFFFFFFFF, 255, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        Frame frame(GST_VIDEO_FORMAT_I420, 4, 4);
        Image black(0, 0, 4, 4, 0x00000000, std::vector<unsigned char>(16, 255));
        Image image(0, 0, 1, 1, c.color, {c.mask});
        black.image.next = &image.image;
        frame.blend(&black.image);
        EXPECT_EQ(c.luma, frame.component(0, 0, 0));
        EXPECT_EQ(0, frame.component(0, 1, 0));
        EXPECT_EQ(128, frame.component(1, 2, 2));
    }
}

// Chroma weights of a 3 x 3 image at (1, 1): block (0, 0) holds one drawn pixel, blocks (1, 0)
// and (0, 1) two, block (1, 1) four; the block outside keeps its value.
TEST(ASSBlendTest, ChromaBlocksWeighTheirDrawnPixels)
{
    for (GstVideoFormat format : {GST_VIDEO_FORMAT_I420, GST_VIDEO_FORMAT_YV12})
    {
        SCOPED_TRACE(gst_video_format_to_string(format));
        Frame frame(format, 6, 6);
        Frame original(format, 6, 6);
        Image image(1, 1, 3, 3, 0xFF000000, std::vector<unsigned char>(9, 255)); // opaque red
        frame.blend(&image.image);
        const int u = 0 / 2 - 0 - ((255 * 11059) >> 16) + 128;
        const int v = 255 / 2 - 0 - 0 + 128;
        const int k = 255;
        const struct
        {
            int blockX, blockY, pixels;
        } blocks[] = {{0, 0, 1}, {1, 0, 2}, {0, 1, 2}, {1, 1, 4}, {2, 0, 0}, {2, 2, 0}};
        for (const auto& block : blocks)
        {
            SCOPED_TRACE(::testing::Message() << "block " << block.blockX << "," << block.blockY);
            const int c = (block.pixels * k + 2) >> 2;
            const int x = block.blockX * 2, y = block.blockY * 2;
            EXPECT_EQ((u * c + original.component(1, x, y) * (255 - c)) / 255, frame.component(1, x, y));
            EXPECT_EQ((v * c + original.component(2, x, y) * (255 - c)) / 255, frame.component(2, x, y));
        }
        const int y = (255 * 19595) >> 16;
        EXPECT_EQ(y, frame.component(0, 1, 1));
        EXPECT_EQ(y, frame.component(0, 3, 3));
        EXPECT_EQ(original.component(0, 0, 0), frame.component(0, 0, 0));
        EXPECT_EQ(original.component(0, 4, 4), frame.component(0, 4, 4));
    }
}

// The same image on I420 and YV12 frames of the same picture gives the same picture: Y, U and V
// of every pixel agree, whatever plane holds them.
TEST(ASSBlendTest, I420AndYv12GiveTheSamePicture)
{
    Frame i420(GST_VIDEO_FORMAT_I420, 7, 5);
    Frame yv12(GST_VIDEO_FORMAT_YV12, 7, 5);
    Image text(2, 1, 5, 4, 0xF0E0D000, {0, 50, 100, 150, 200, 255, 255, 255, 255, 255, 10, 20, 30, 40, 50, 99, 88, 77, 66, 55});
    i420.blend(&text.image);
    yv12.blend(&text.image);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 7; ++x)
            for (int c = 0; c < 3; ++c)
                EXPECT_EQ(i420.component(c, x, y), yv12.component(c, x, y)) << "component " << c << " at " << x << "," << y;
}

TEST(ASSBlendTest, AnEmptyListChangesNothing)
{
    for (GstVideoFormat format : {GST_VIDEO_FORMAT_I420, GST_VIDEO_FORMAT_BGRx})
    {
        Frame frame(format, 4, 4);
        const std::vector<guint8> before = frame.bytes();
        frame.blend(nullptr);
        EXPECT_EQ(before, frame.bytes());
    }
}
