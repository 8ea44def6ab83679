// "yv12converter": turns YV12 into I420 in place by exchanging the two chroma planes' contents;
// every other raw format passes untouched.

#include "Server/Transcoding/Plugins/Other/YV12Converter.h"
#include "Server/Transcoding/Plugins/Other/SilentProperty.h"

#include <gst/gst.h>
#include <gst/video/video.h>

#include <cstring>
#include <vector>

GST_DEBUG_CATEGORY_STATIC(yv12_converter_debug);
#define GST_CAT_DEFAULT yv12_converter_debug

// Caps without a format restriction let every raw video format link; whether a stream is converted
// is decided later, in yv12_converter_sink_event.
static GstStaticPadTemplate yv12_converter_sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS("video/x-raw"));
static GstStaticPadTemplate yv12_converter_src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS("video/x-raw"));

struct YV12Converter {
    // Must stay the first member, because GObject casts between the element and its parent type by
    // address.
    GstElement parent;
    GstPad* sinkpad;
    GstPad* srcpad;
    gboolean silent;
    // Set by each caps event and read by the chain function for every buffer. GObject zeroes
    // instances, so it starts as FALSE and buffers pass through until YV12 caps arrive.
    gboolean converting;
};

struct YV12ConverterClass {
    GstElementClass parent_class;
};

#define YV12_CONVERTER_TYPE (yv12_converter_get_type())
#define YV12_CONVERTER(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), YV12_CONVERTER_TYPE, YV12Converter))

GType yv12_converter_get_type(void);
G_DEFINE_TYPE(YV12Converter, yv12_converter, GST_TYPE_ELEMENT)

static void yv12_converter_swap_planes(GstVideoFrame* frame)
{
    // Both chroma components have the same subsampled size, so component 1's dimensions serve for
    // both planes. A 1920x1080 frame gives 540 rows of 960 bytes.
    const gint rows = GST_VIDEO_FRAME_COMP_HEIGHT(frame, 1);
    const gint width = GST_VIDEO_FRAME_COMP_WIDTH(frame, 1);
    const gint stride1 = GST_VIDEO_FRAME_PLANE_STRIDE(frame, 1);
    const gint stride2 = GST_VIDEO_FRAME_PLANE_STRIDE(frame, 2);
    // Only the visible bytes of a row move: each plane keeps its own stride and padding.
    std::vector<guint8> row(width);
    // Planes are numbered in memory order: YV12 stores V in plane 1 and U in plane 2. After the
    // exchange plane 1 holds U and plane 2 holds V, which is I420's order.
    guint8* plane1 = static_cast<guint8*>(GST_VIDEO_FRAME_PLANE_DATA(frame, 1));
    guint8* plane2 = static_cast<guint8*>(GST_VIDEO_FRAME_PLANE_DATA(frame, 2));
    for (gint y = 0; y < rows; ++y) {
        guint8* a = plane1 + static_cast<gsize>(y) * stride1;
        guint8* b = plane2 + static_cast<gsize>(y) * stride2;
        memcpy(row.data(), a, width);
        memcpy(a, b, width);
        memcpy(b, row.data(), width);
    }
}

static GstFlowReturn yv12_converter_chain(GstPad* pad, GstObject* parent, GstBuffer* buffer)
{
    YV12Converter* self = YV12_CONVERTER(parent);
    if (!self->converting)
        return gst_pad_push(self->srcpad, buffer);

    GstVideoInfo info;
    // The sink pad keeps the incoming YV12 caps, since only the event sent downstream is
    // rewritten, so info describes the buffer as it arrives. The returned caps are a new reference
    // and must be released.
    GstCaps* caps = gst_pad_get_current_caps(pad);
    const gboolean haveInfo = caps && gst_video_info_from_caps(&info, caps);
    if (caps)
        gst_caps_unref(caps);
    if (!haveInfo)
        return gst_pad_push(self->srcpad, buffer);

    // Mapping for writing needs a writable buffer. This call consumes the old reference and may
    // return a different buffer, so only the result may be used afterwards.
    buffer = gst_buffer_make_writable(buffer);
    GstVideoFrame frame;
    if (gst_video_frame_map(&frame, &info, buffer, static_cast<GstMapFlags>(GST_MAP_READWRITE))) {
        yv12_converter_swap_planes(&frame);
        // The mapping must end before the buffer is copied or pushed, as it keeps the memory
        // locked for writing.
        gst_video_frame_unmap(&frame);
        // The planes at the meta's offsets now hold I420's order; the meta must say so, or a
        // frame mapping downstream, against the I420 caps, refuses the buffer. A pool keeps its
        // buffers' metas for their next use, where the producer maps them as YV12 again, so the
        // change goes on a new buffer that shares the memory.
        GstVideoMeta* meta = gst_buffer_get_video_meta(buffer);
        if (meta && meta->format == GST_VIDEO_FORMAT_YV12) {
            GstBuffer* shell = gst_buffer_copy(buffer);
            gst_buffer_unref(buffer);
            buffer = shell;
            // The copy has its own metas, so the pointer is fetched again; the earlier one belongs
            // to the buffer just released.
            if ((meta = gst_buffer_get_video_meta(buffer)))
                meta->format = GST_VIDEO_FORMAT_I420;
        }
    } else {
        GST_WARNING_OBJECT(self, "cannot map a YV12 frame; it passes unchanged");
    }
    return gst_pad_push(self->srcpad, buffer);
}

static gboolean yv12_converter_sink_event(GstPad* pad, GstObject* parent, GstEvent* event)
{
    YV12Converter* self = YV12_CONVERTER(parent);
    if (GST_EVENT_TYPE(event) != GST_EVENT_CAPS)
        return gst_pad_event_default(pad, parent, event);

    GstCaps* caps;
    // The parsed caps are borrowed from the event, so they must be copied before the event is
    // released below.
    gst_event_parse_caps(event, &caps);
    // Empty caps have no structure 0 to read, hence the size check.
    const GstStructure* s = gst_caps_get_size(caps) ? gst_caps_get_structure(caps, 0) : nullptr;
    const gchar* format = s ? gst_structure_get_string(s, "format") : nullptr;
    // g_strcmp0 accepts null, so caps without a format switch conversion off, as does a change
    // from YV12 to another format.
    self->converting = g_strcmp0(format, "YV12") == 0;
    if (self->converting) {
        GstCaps* converted = gst_caps_copy(caps);
        // Only the format field changes; size, frame rate and the other fields carry over.
        gst_caps_set_simple(converted, "format", G_TYPE_STRING, "I420", nullptr);
        gst_event_unref(event);
        event = gst_event_new_caps(converted);
        // The new event holds its own reference to the caps.
        gst_caps_unref(converted);
    }
    return gst_pad_push_event(self->srcpad, event);
}

static void yv12_converter_class_init(YV12ConverterClass* klass)
{
    GObjectClass* gobjectClass = G_OBJECT_CLASS(klass);
    GstElementClass* elementClass = GST_ELEMENT_CLASS(klass);
    SilentProperty<YV12Converter, &YV12Converter::silent>::install(gobjectClass);
    gst_element_class_set_static_metadata(elementClass, "YV12Converter", "Converter", "Converts YV12 to I420", "Ombrik");
    gst_element_class_add_static_pad_template(elementClass, &yv12_converter_sink_template);
    gst_element_class_add_static_pad_template(elementClass, &yv12_converter_src_template);
}

static void yv12_converter_init(YV12Converter* self)
{
    self->sinkpad = gst_pad_new_from_static_template(&yv12_converter_sink_template, "sink");
    gst_pad_set_chain_function(self->sinkpad, GST_DEBUG_FUNCPTR(yv12_converter_chain));
    gst_pad_set_event_function(self->sinkpad, GST_DEBUG_FUNCPTR(yv12_converter_sink_event));
    // Allocation queries are forwarded to the peer of the other pad, so upstream can fill buffers
    // from a pool offered downstream.
    GST_PAD_SET_PROXY_ALLOCATION(self->sinkpad);
    gst_element_add_pad(GST_ELEMENT(self), self->sinkpad);

    self->srcpad = gst_pad_new_from_static_template(&yv12_converter_src_template, "src");
    GST_PAD_SET_PROXY_ALLOCATION(self->srcpad);
    gst_element_add_pad(GST_ELEMENT(self), self->srcpad);
}

static gboolean yv12_converter_plugin_init(GstPlugin* plugin)
{
    // The category is static, so a repeated registration reuses it.
    if (!yv12_converter_debug)
        GST_DEBUG_CATEGORY_INIT(yv12_converter_debug, "yv12converter", 0, "Converts YV12 to I420");
    // Rank NONE keeps autoplugging from choosing the element; pipelines must name it.
    return gst_element_register(plugin, "yv12converter", GST_RANK_NONE, YV12_CONVERTER_TYPE);
}

gboolean gst_plugin_yv12converter_register(void)
{
    // GStreamer must be initialised first; this call then runs yv12_converter_plugin_init, and its
    // failure makes the registration fail.
    return gst_plugin_register_static(GST_VERSION_MAJOR, GST_VERSION_MINOR, "yv12converter", "Converts YV12 to I420",
        yv12_converter_plugin_init, "1", "Proprietary", "Ombrik", "Myrtask", "https://myrtask.invalid/");
}
