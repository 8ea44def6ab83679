// "ac3_stream_transform": the AC-3 private stream of a DVD program stream (each buffer begins
// with a 16-bit pointer to the first AC-3 frame that starts in it, counted from byte 1) as a
// plain AC-3 stream: the pointer goes, and the buffer is split so that its timestamp lands on
// that frame.

#include "Server/Transcoding/Plugins/Other/AC3StreamTransform.h"

#include <gst/gst.h>

// Strips the two-byte pointer from incoming buffers and passes the payload on from within the
// chain call. Chain decodes the pointer, works out where the timed frame begins and hands one or
// two byte ranges to the push helper, which builds and sends the outgoing buffers. The event
// handler turns the incoming caps into plain AC-3 caps on the source pad. Nothing is remembered
// between buffers, so a split depends only on the buffer in hand.
GST_DEBUG_CATEGORY_STATIC(gst_ac3_stream_transform_debug);
#define GST_CAT_DEFAULT gst_ac3_stream_transform_debug

static GstStaticPadTemplate gst_ac3_stream_transform_sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS("audio/x-private1-ac3"));
static GstStaticPadTemplate gst_ac3_stream_transform_src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS("audio/x-ac3"));

// The parent instance has to stay the first member, because GObject casts between the two pointer
// types. The element owns both pads once init has added them.
struct GstAC3StreamTransform {
    GstElement parent;
    GstPad* sinkpad;
    GstPad* srcpad;
};

struct GstAC3StreamTransformClass {
    GstElementClass parent_class;
};

#define GST_AC3_STREAM_TRANSFORM_TYPE (gst_ac3_stream_transform_get_type())
#define GST_AC3_STREAM_TRANSFORM(obj) \
    (G_TYPE_CHECK_INSTANCE_CAST((obj), GST_AC3_STREAM_TRANSFORM_TYPE, GstAC3StreamTransform))

GType gst_ac3_stream_transform_get_type(void);
// Generates the get_type function and ties in the class_init and init functions below by their
// name prefix, so those names must keep matching.
G_DEFINE_TYPE(GstAC3StreamTransform, gst_ac3_stream_transform, GST_TYPE_ELEMENT)

// Bytes [from, to) of the input with its timestamps, flags and metadata; pts replaces the PTS.
static GstFlowReturn gst_ac3_stream_transform_push_part(
    GstAC3StreamTransform* self, GstBuffer* input, gsize from, gsize to, GstClockTime pts)
{
    // The part is a new buffer with its own reference, and the input still belongs to the caller,
    // which can therefore cut a second part from it.
    GstBuffer* part = gst_buffer_copy_region(
        input, static_cast<GstBufferCopyFlags>(GST_BUFFER_COPY_ALL), from, to - from);
    // gst_buffer_copy_region keeps timestamps only for a region that starts at offset 0. The parts
    // cut here start at 2 or later, so without this line the PTS would be lost.
    GST_BUFFER_PTS(part) = pts;
    // The push takes ownership of the part, even when it fails.
    return gst_pad_push(self->srcpad, part);
}

// Owns the incoming buffer and has to release it on each path, since the helper only cuts copies
// from it. The flow result of the last push goes back upstream, so a flush or end of stream
// downstream stops the source.
static GstFlowReturn gst_ac3_stream_transform_chain(GstPad*, GstObject* parent, GstBuffer* buffer)
{
    GstAC3StreamTransform* self = GST_AC3_STREAM_TRANSFORM(parent);
    const gsize size = gst_buffer_get_size(buffer);
    guint8 pointer[2];
    if (size < 2) {
        GST_ELEMENT_ERROR(self, STREAM, DECODE, (nullptr), ("Insufficient data in buffer. Can't determine first_acess"));
        gst_buffer_unref(buffer);
        return GST_FLOW_ERROR;
    }
    gst_buffer_extract(buffer, 0, pointer, 2);
    // The pointer is big-endian: bytes 0x01 0xF4 give 500. Counting from byte 1 of the buffer, the
    // frame then starts at offset first + 1, here 501.
    const gsize first = (static_cast<gsize>(pointer[0]) << 8) | pointer[1];
    GstFlowReturn result;
    // A pointer of 1 means offset 2, directly behind the pointer, so there is nothing to split
    // off. Zero takes the same path, and the whole payload keeps the PTS.
    if (first <= 1) {
        result = gst_ac3_stream_transform_push_part(self, buffer, 2, size, GST_BUFFER_PTS(buffer));
    } else if (first + 1 > size) {
        // The frame would start beyond the end of the buffer. With size 10 the largest accepted
        // pointer is 9, which gives offset 10.
        GST_ELEMENT_ERROR(self, STREAM, DECODE, (nullptr), ("Bad first_access parameter(%d) in buffer",
            static_cast<int>(first)));
        result = GST_FLOW_ERROR;
    } else {
        // The end of a frame begun in the previous buffer, then the frames that start here.
        result = gst_ac3_stream_transform_push_part(self, buffer, 2, first + 1, GST_CLOCK_TIME_NONE);
        // With first + 1 equal to size no bytes remain for a timed part. A failed first push also
        // ends the work here, and its result is returned.
        if (result == GST_FLOW_OK && first + 1 < size)
            result = gst_ac3_stream_transform_push_part(self, buffer, first + 1, size, GST_BUFFER_PTS(buffer));
    }
    gst_buffer_unref(buffer);
    return result;
}

// Only caps events are handled here. They are consumed and replaced by new caps on the source pad,
// because forwarding the original would announce the private format downstream.
static gboolean gst_ac3_stream_transform_event(GstPad* pad, GstObject* parent, GstEvent* event)
{
    GstAC3StreamTransform* self = GST_AC3_STREAM_TRANSFORM(parent);
    if (GST_EVENT_TYPE(event) != GST_EVENT_CAPS)
        return gst_pad_event_default(pad, parent, event);
    GstCaps* caps = nullptr;
    gst_event_parse_caps(event, &caps);
    // The parsed caps are borrowed from the event, so the copy must be made before the event is
    // released. The copy is also writable, which renaming its structure requires. Fields other
    // than the name carry over unchanged.
    GstCaps* plain = gst_caps_copy(caps);
    gst_event_unref(event);
    gst_structure_set_name(gst_caps_get_structure(plain, 0), "audio/x-ac3");
    const gboolean result = gst_pad_set_caps(self->srcpad, plain);
    gst_caps_unref(plain);
    return result;
}

static void gst_ac3_stream_transform_class_init(GstAC3StreamTransformClass* klass)
{
    GstElementClass* elementClass = GST_ELEMENT_CLASS(klass);
    gst_element_class_set_static_metadata(elementClass, "AC3StreamTransform", "Depayloader",
        "Converts private AC3 stream to regular AC3", "Ombrik");
    gst_element_class_add_static_pad_template(elementClass, &gst_ac3_stream_transform_sink_template);
    gst_element_class_add_static_pad_template(elementClass, &gst_ac3_stream_transform_src_template);
}

static void gst_ac3_stream_transform_init(GstAC3StreamTransform* self)
{
    self->sinkpad = gst_pad_new_from_static_template(&gst_ac3_stream_transform_sink_template, "sink");
    gst_pad_set_chain_function(self->sinkpad, GST_DEBUG_FUNCPTR(gst_ac3_stream_transform_chain));
    gst_pad_set_event_function(self->sinkpad, GST_DEBUG_FUNCPTR(gst_ac3_stream_transform_event));
    gst_element_add_pad(GST_ELEMENT(self), self->sinkpad);
    self->srcpad = gst_pad_new_from_static_template(&gst_ac3_stream_transform_src_template, "src");
    // Caps queries on this pad are answered with the caps already set, or with the template before
    // that, so downstream cannot negotiate another format.
    gst_pad_use_fixed_caps(self->srcpad);
    gst_element_add_pad(GST_ELEMENT(self), self->srcpad);
}

static gboolean gst_ac3_stream_transform_plugin_init(GstPlugin* plugin)
{
    // The category is created once and must exist before the element logs anything through
    // GST_CAT_DEFAULT.
    if (!gst_ac3_stream_transform_debug)
        GST_DEBUG_CATEGORY_INIT(gst_ac3_stream_transform_debug, "ac3_stream_transform", 0, "Template ac3_stream_transform");
    // Primary rank lets autoplugging elements such as decodebin pick this element by its sink
    // caps.
    return gst_element_register(plugin, "ac3_stream_transform", GST_RANK_PRIMARY, GST_AC3_STREAM_TRANSFORM_TYPE);
}

gboolean gst_plugin_ac3_stream_transform_register(void)
{
    return gst_plugin_register_static(GST_VERSION_MAJOR, GST_VERSION_MINOR, "ac3_stream_transform",
        "Transforms ADTS AC3 Stream to Raw Stream", gst_ac3_stream_transform_plugin_init, "1", "Proprietary", "Ombrik",
        "Myrtask", "https://myrtask.invalid/");
}
