#pragma once

#include <gst/gst.h>
#include <gst/video/video.h>

G_BEGIN_DECLS

// The abstract base of subtitle burn-in elements: two sink pads ("video_sink",
// "subtitle_sink") kept in step by running time and one "src". It queues at most one subtitle
// buffer, hands every subtitle that overlaps a video frame to process_subtitle and each pushed
// frame to render_subtitles. All state is guarded by the object lock; every change of the
// flags or of the queue wakes both streaming threads through one condition variable.
struct BaseSubRenderer {
    GstElement parent;

    GstPad* videoSink;
    GstPad* subtitleSink;
    GstPad* src;

    GstSegment videoSegment;
    GstSegment subtitleSegment;
    GstVideoInfo videoInfo;

    gboolean videoFlushing;
    gboolean videoEos;
    gboolean subtitleFlushing;
    gboolean subtitleEos;

    GstBuffer* subtitleBuffer;
    GCond cond;
    // Stream time up to which the subtitle stream is complete, or GST_CLOCK_TIME_NONE.
    GstClockTime coveredUntil;
    // A GAP without duration: complete up to the next subtitle buffer, whenever that comes.
    gboolean coverOpen;
    gboolean subtitleWaiting;
    gboolean enabled;
};

struct BaseSubRendererClass {
    GstElementClass parent_class;

    void (*start_renderer)(BaseSubRenderer* self);
    void (*stop_renderer)(BaseSubRenderer* self);
    gboolean (*set_video_caps)(BaseSubRenderer* self, GstCaps* caps, const GstVideoInfo* info);
    gboolean (*set_subtitle_caps)(BaseSubRenderer* self, GstCaps* caps);
    gboolean (*video_event)(BaseSubRenderer* self, GstEvent* event);
    gboolean (*subtitle_event)(BaseSubRenderer* self, GstEvent* event);
    void (*flush_subtitles)(BaseSubRenderer* self);
    GstBuffer* (*render_subtitles)(BaseSubRenderer* self, GstBuffer* video, GstClockTime start, GstClockTime end);
    void (*process_subtitle)(BaseSubRenderer* self, GstBuffer* subtitle, GstClockTime start, GstClockTime end);
};

#define BASE_SUB_RENDERER_TYPE (base_sub_renderer_get_type())
#define BASE_SUB_RENDERER(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), BASE_SUB_RENDERER_TYPE, BaseSubRenderer))
#define BASE_SUB_RENDERER_GET_CLASS(obj) (G_TYPE_INSTANCE_GET_CLASS((obj), BASE_SUB_RENDERER_TYPE, BaseSubRendererClass))

GType base_sub_renderer_get_type(void);

G_END_DECLS
