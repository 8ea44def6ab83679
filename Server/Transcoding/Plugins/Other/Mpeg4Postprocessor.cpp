// "mpeg4postprocessor": gives MPEG-4 Part 2 video (DivX 4 and 5, XviD, announced by demuxers
// under their own media types) the caps an MP4 muxer takes; the data pass unchanged. DivX 3
// is not MPEG-4 Part 2 and is refused.

#include "Server/Transcoding/Plugins/Other/Mpeg4Postprocessor.h"
#include "Server/Transcoding/Plugins/Other/SilentProperty.h"

#include <gst/gst.h>

// Buffers go straight from the sink pad's chain function to the source pad; the work is done on
// the caps event, which is rewritten and sent on ahead of the data it describes. Other events take
// the default route. No stream state is kept, so a flush or a state change has nothing to reset.
GST_DEBUG_CATEGORY_STATIC(mpeg4_postprocessor_debug);
#define GST_CAT_DEFAULT mpeg4_postprocessor_debug

// Any caps can link here, so an unsuitable format is refused at the caps event and not at linking.
static GstStaticPadTemplate mpeg4_postprocessor_sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS("ANY"));
static GstStaticPadTemplate mpeg4_postprocessor_src_template = GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC,
    GST_PAD_ALWAYS, GST_STATIC_CAPS("video/mpeg,mpegversion=(int)4,systemstream=(bool)false"));

struct Mpeg4Postprocessor {
    GstElement parent;
    // The element owns both pads once gst_element_add_pad has taken them; these pointers hold no
    // reference of their own, so no finalize is needed.
    GstPad* sinkpad;
    GstPad* srcpad;
    gboolean silent;
};

struct Mpeg4PostprocessorClass {
    GstElementClass parent_class;
};

#define MPEG4_POSTPROCESSOR_TYPE (mpeg4_postprocessor_get_type())
#define MPEG4_POSTPROCESSOR(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), MPEG4_POSTPROCESSOR_TYPE, Mpeg4Postprocessor))

GType mpeg4_postprocessor_get_type(void);
G_DEFINE_TYPE(Mpeg4Postprocessor, mpeg4_postprocessor, GST_TYPE_ELEMENT)

static GstFlowReturn mpeg4_postprocessor_chain(GstPad*, GstObject* parent, GstBuffer* buffer)
{
    // Ownership of the buffer goes along, and the flow result returns to upstream, which has to
    // stop on an error.
    return gst_pad_push(MPEG4_POSTPROCESSOR(parent)->srcpad, buffer);
}

static gboolean mpeg4_postprocessor_sink_event(GstPad* pad, GstObject* parent, GstEvent* event)
{
    Mpeg4Postprocessor* self = MPEG4_POSTPROCESSOR(parent);
    if (GST_EVENT_TYPE(event) != GST_EVENT_CAPS)
        return gst_pad_event_default(pad, parent, event);

    GstCaps* caps = nullptr;
    gst_event_parse_caps(event, &caps);
    // gst_event_parse_caps only lends the event's caps, so the copy must be made before the event
    // is released. The copy is also what may be changed.
    GstCaps* fixed = gst_caps_copy(caps);
    gst_event_unref(event);
    GstStructure* structure = gst_caps_get_structure(fixed, 0);
    // Fields not named here stay: video/x-divx with divxversion 5 and width 640 becomes video/mpeg
    // with mpegversion 4, systemstream false and width 640.
    gst_structure_set_name(structure, "video/mpeg");
    gst_structure_set(structure, "mpegversion", G_TYPE_INT, 4, "systemstream", G_TYPE_BOOLEAN, FALSE, nullptr);
    gint divxVersion = 0;
    if (gst_structure_get_int(structure, "divxversion", &divxVersion)) {
        gst_structure_remove_field(structure, "divxversion");
        if (divxVersion == 3) {
            GST_ERROR_OBJECT(self, "DivX 3 can not be remuxed in an MP4 file");
            gst_caps_unref(fixed);
            // FALSE tells upstream that the caps were refused; no caps have gone downstream at
            // this point.
            return FALSE;
        }
    }
    // The event takes its own reference to the caps, so the local one is released whatever the
    // result.
    const gboolean result = gst_pad_push_event(self->srcpad, gst_event_new_caps(fixed));
    gst_caps_unref(fixed);
    return result;
}

static void mpeg4_postprocessor_class_init(Mpeg4PostprocessorClass* klass)
{
    GObjectClass* gobjectClass = G_OBJECT_CLASS(klass);
    GstElementClass* elementClass = GST_ELEMENT_CLASS(klass);
    SilentProperty<Mpeg4Postprocessor, &Mpeg4Postprocessor::silent>::install(gobjectClass);
    gst_element_class_set_static_metadata(
        elementClass, "Mpeg4Postprocessor", "Parser", "Process MPEG4 video for passthrough", "Ombrik");
    gst_element_class_add_static_pad_template(elementClass, &mpeg4_postprocessor_sink_template);
    gst_element_class_add_static_pad_template(elementClass, &mpeg4_postprocessor_src_template);
}

static void mpeg4_postprocessor_init(Mpeg4Postprocessor* self)
{
    self->sinkpad = gst_pad_new_from_static_template(&mpeg4_postprocessor_sink_template, "sink");
    gst_pad_set_chain_function(self->sinkpad, GST_DEBUG_FUNCPTR(mpeg4_postprocessor_chain));
    gst_pad_set_event_function(self->sinkpad, GST_DEBUG_FUNCPTR(mpeg4_postprocessor_sink_event));
    // Allocation queries pass through to downstream, which fits because the buffers do too. Caps
    // are not proxied, since they differ between the two pads.
    GST_PAD_SET_PROXY_ALLOCATION(self->sinkpad);
    gst_element_add_pad(GST_ELEMENT(self), self->sinkpad);
    self->srcpad = gst_pad_new_from_static_template(&mpeg4_postprocessor_src_template, "src");
    gst_element_add_pad(GST_ELEMENT(self), self->srcpad);
}

static gboolean mpeg4_postprocessor_plugin_init(GstPlugin* plugin)
{
    if (!mpeg4_postprocessor_debug)
        GST_DEBUG_CATEGORY_INIT(mpeg4_postprocessor_debug, "mpeg4postprocessor", 0, "Process MPEG4 video for passthrough");
    // Without a rank autoplugging passes this element over, so a pipeline has to ask for it by
    // name.
    return gst_element_register(plugin, "mpeg4postprocessor", GST_RANK_NONE, MPEG4_POSTPROCESSOR_TYPE);
}

gboolean gst_plugin_mpeg4postprocessor_register(void)
{
    return gst_plugin_register_static(GST_VERSION_MAJOR, GST_VERSION_MINOR, "mpeg4postprocessor",
        "Process MPEG4 video for passthrough", mpeg4_postprocessor_plugin_init, "1", "Proprietary", "Ombrik", "Myrtask",
        "https://myrtask.invalid/");
}
