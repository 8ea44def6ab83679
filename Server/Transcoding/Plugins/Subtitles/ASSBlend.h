#pragma once

#include <ass/ass.h>
#include <gst/video/video.h>

G_BEGIN_DECLS

// Blends a list of libass images into a video frame mapped for writing, in place. Integer
// arithmetic only; nothing is allocated and no state is kept.
typedef void (*AssRendererBlitFunction)(ASS_Image* images, GstVideoFrame* frame);

// The blend function for a raw video format: I420, YV12, RGB, BGR, RGBx, BGRx, xRGB and xBGR
// have one; every other format gives none.
AssRendererBlitFunction ass_renderer_blit(GstVideoFormat format);

void ass_renderer_blit_12bit_yuv(ASS_Image* images, GstVideoFrame* frame);
void ass_renderer_blit_rgb(ASS_Image* images, GstVideoFrame* frame);
void ass_renderer_blit_bgr(ASS_Image* images, GstVideoFrame* frame);
void ass_renderer_blit_rgbx(ASS_Image* images, GstVideoFrame* frame);
void ass_renderer_blit_bgrx(ASS_Image* images, GstVideoFrame* frame);
void ass_renderer_blit_xrgb(ASS_Image* images, GstVideoFrame* frame);
void ass_renderer_blit_xbgr(ASS_Image* images, GstVideoFrame* frame);

G_END_DECLS
