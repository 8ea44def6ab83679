// Blending of libass's coverage masks into raw video frames: packed RGB formats blend each
// pixel's three colour bytes, 4:2:0 planar YUV blends luma per pixel and chroma per 2 x 2 block.

#include "Server/Transcoding/Plugins/Subtitles/ASSBlend.h"

#include <algorithm>

// Draws subtitle images into a mapped frame in list order, so a later image lies over an earlier
// one. A caller gets the function for its format from ass_renderer_blit; that function walks the
// list, has drawnArea clip each image to the frame, and mixes the image's single colour into the
// samples, weighted by mask times opacity. The packed entry points are one template with different
// byte offsets, while planar YUV converts the colour first. What passes from one image to the next
// is only the frame's own samples.
GST_DEBUG_CATEGORY_STATIC(ass_blend_debug);
#define GST_CAT_DEFAULT ass_blend_debug

namespace {

// Registers the debug category on first use, since the blend functions can be called directly. The
// once guard makes threads that arrive together wait for one registration.
void initDebug()
{
    static gsize once = 0;
    if (g_once_init_enter(&once)) {
        GST_DEBUG_CATEGORY_INIT(ass_blend_debug, "assrenderer", 0, "ASS Subtitle Renderer");
        g_once_init_leave(&once, 1);
    }
}

// Each blend function calls this first, which also makes sure the category exists before anything
// is logged to it. An empty list logs 0.
void logCount(ASS_Image* images)
{
    initDebug();
    unsigned count = 0;
    for (ASS_Image* image = images; image; image = image->next)
        ++count;
    GST_LOG("amount of rendered ass_image: %u", count);
}

// Weight 0 gives back the destination and 255 the source exactly; between them the division
// truncates. For example, 100 under 200 at weight 128 gives (12700 + 25600) / 255 = 150.
inline int blend(int destination, int source, int weight)
{
    return (destination * (255 - weight) + source * weight) / 255;
}

// The part of an image inside the frame: false when nothing of it is drawn.
struct Area {
    int x, y, width, height;
};

// Images that start left of or above the frame are refused whole, so the mask can always be read
// from its first row and column. On the right and bottom they are cut: 100 columns at x 1900 in a
// 1920 frame leave 20. An image at x 1920 passes the first test but gets width 0 and is refused by
// the last.
bool drawnArea(const ASS_Image* image, int frameWidth, int frameHeight, Area& area)
{
    if (image->dst_y > frameHeight || image->dst_x > frameWidth || image->dst_x < 0 || image->dst_y < 0)
        return false;
    area = {image->dst_x, image->dst_y, std::min(image->w, frameWidth - image->dst_x), std::min(image->h, frameHeight - image->dst_y)};
    return area.width > 0 && area.height > 0;
}

// The low byte of a libass colour is transparency, not alpha: 0 is fully opaque and gives 255
// here.
inline int opacity(const ASS_Image* image)
{
    return 255 - static_cast<int>(image->color & 0xFF);
}

// Red, Green and Blue are byte offsets within a pixel of PixelBytes bytes. In the four-byte
// formats the remaining byte is never written.
template <int Red, int Green, int Blue, int PixelBytes>
void blitPacked(ASS_Image* images, GstVideoFrame* frame)
{
    logCount(images);
    const int frameWidth = GST_VIDEO_FRAME_WIDTH(frame);
    const int frameHeight = GST_VIDEO_FRAME_HEIGHT(frame);
    guint8* plane = static_cast<guint8*>(GST_VIDEO_FRAME_PLANE_DATA(frame, 0));
    const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(frame, 0);
    for (ASS_Image* image = images; image; image = image->next) {
        Area area;
        if (!drawnArea(image, frameWidth, frameHeight, area))
            continue;
        const int r = image->color >> 24, g = (image->color >> 16) & 0xFF, b = (image->color >> 8) & 0xFF;
        const int o = opacity(image);
        for (int row = 0; row < area.height; ++row) {
            const guint8* mask = image->bitmap + row * image->stride;
            guint8* pixel = plane + stride * (area.y + row) + area.x * PixelBytes;
            for (int column = 0; column < area.width; ++column, pixel += PixelBytes) {
                // Coverage scaled by opacity: mask 128 with opacity 127 gives 63. The result stays
                // within 0 to 255, as blend needs.
                const int k = mask[column] * o / 255;
                pixel[Red] = blend(pixel[Red], r, k);
                pixel[Green] = blend(pixel[Green], g, k);
                pixel[Blue] = blend(pixel[Blue], b, k);
            }
        }
    }
}

} // namespace

void ass_renderer_blit_rgb(ASS_Image* images, GstVideoFrame* frame) { blitPacked<0, 1, 2, 3>(images, frame); }
void ass_renderer_blit_bgr(ASS_Image* images, GstVideoFrame* frame) { blitPacked<2, 1, 0, 3>(images, frame); }
void ass_renderer_blit_rgbx(ASS_Image* images, GstVideoFrame* frame) { blitPacked<0, 1, 2, 4>(images, frame); }
void ass_renderer_blit_bgrx(ASS_Image* images, GstVideoFrame* frame) { blitPacked<2, 1, 0, 4>(images, frame); }
void ass_renderer_blit_xrgb(ASS_Image* images, GstVideoFrame* frame) { blitPacked<1, 2, 3, 4>(images, frame); }
void ass_renderer_blit_xbgr(ASS_Image* images, GstVideoFrame* frame) { blitPacked<3, 2, 1, 4>(images, frame); }

// Full-range BT.601 with 16-bit fixed-point factors. U goes to component 1 and V to component
// 2 whatever the plane order, so I420 and YV12 need no case of their own.
void ass_renderer_blit_12bit_yuv(ASS_Image* images, GstVideoFrame* frame)
{
    logCount(images);
    const int frameWidth = GST_VIDEO_FRAME_WIDTH(frame);
    const int frameHeight = GST_VIDEO_FRAME_HEIGHT(frame);
    guint8* luma = GST_VIDEO_FRAME_COMP_DATA(frame, 0);
    guint8* uPlane = GST_VIDEO_FRAME_COMP_DATA(frame, 1);
    guint8* vPlane = GST_VIDEO_FRAME_COMP_DATA(frame, 2);
    const int lumaStride = GST_VIDEO_FRAME_COMP_STRIDE(frame, 0);
    const int uStride = GST_VIDEO_FRAME_COMP_STRIDE(frame, 1);
    const int vStride = GST_VIDEO_FRAME_COMP_STRIDE(frame, 2);
    for (ASS_Image* image = images; image; image = image->next) {
        Area area;
        if (!drawnArea(image, frameWidth, frameHeight, area))
            continue;
        const int r = image->color >> 24, g = (image->color >> 16) & 0xFF, b = (image->color >> 8) & 0xFF;
        // Each product is shifted down on its own, so the rounding losses add up: white gives 76 +
        // 149 + 29 = 254. White's u is 128 and its v 129, and no colour takes any of the three
        // outside a byte.
        const int y = ((r * 19595) >> 16) + ((g * 38470) >> 16) + ((b * 7471) >> 16);
        const int u = b / 2 - ((g * 21709) >> 16) - ((r * 11059) >> 16) + 128;
        const int v = r / 2 - ((g * 27439) >> 16) - ((b * 5329) >> 16) + 128;
        const int o = opacity(image);
        // Blocks may stick out of the clipped area by a row or column. Weight 0 there keeps the
        // mask from being read, and luma from being written, out of bounds.
        auto weight = [&](int frameX, int frameY) {
            if (frameX < area.x || frameX >= area.x + area.width || frameY < area.y || frameY >= area.y + area.height)
                return 0;
            return image->bitmap[(frameY - area.y) * image->stride + (frameX - area.x)] * o / 255;
        };
        // Row pairs aligned to even frame rows, column pairs aligned to even frame columns.
        for (int blockY = area.y & ~1; blockY < area.y + area.height; blockY += 2) {
            for (int blockX = area.x & ~1; blockX < area.x + area.width; blockX += 2) {
                int sum = 0;
                for (int dy = 0; dy < 2; ++dy) {
                    for (int dx = 0; dx < 2; ++dx) {
                        const int k = weight(blockX + dx, blockY + dy);
                        if (k == 0)
                            continue;
                        guint8* sample = luma + (blockY + dy) * lumaStride + blockX + dx;
                        *sample = blend(*sample, y, k);
                        sum += k;
                    }
                }
                // Rounded mean of the four weights, where uncovered pixels count as 0. One fully
                // covered pixel out of four gives (255 + 2) >> 2 = 64, so chroma takes about a
                // quarter of the new colour.
                const int c = (sum + 2) >> 2;
                guint8* uSample = uPlane + (blockY / 2) * uStride + blockX / 2;
                guint8* vSample = vPlane + (blockY / 2) * vStride + blockX / 2;
                *uSample = (u * c + *uSample * (255 - c)) / 255;
                *vSample = (v * c + *vSample * (255 - c)) / 255;
            }
        }
    }
}

// A null result means the format cannot be drawn on, and callers have to test for it. A format
// added here also needs its place in the pad template caps of the element that uses it.
AssRendererBlitFunction ass_renderer_blit(GstVideoFormat format)
{
    switch (format) {
    case GST_VIDEO_FORMAT_I420:
    case GST_VIDEO_FORMAT_YV12:
        return ass_renderer_blit_12bit_yuv;
    case GST_VIDEO_FORMAT_RGB:
        return ass_renderer_blit_rgb;
    case GST_VIDEO_FORMAT_BGR:
        return ass_renderer_blit_bgr;
    case GST_VIDEO_FORMAT_RGBx:
        return ass_renderer_blit_rgbx;
    case GST_VIDEO_FORMAT_BGRx:
        return ass_renderer_blit_bgrx;
    case GST_VIDEO_FORMAT_xRGB:
        return ass_renderer_blit_xrgb;
    case GST_VIDEO_FORMAT_xBGR:
        return ass_renderer_blit_xbgr;
    default:
        return nullptr;
    }
}
