/*
 * Registers a bare GStreamer element type with one sink and one source pad, both always present
 * and open to any caps, so that code which creates the element by name can link it. The pads get
 * no chain function here, so it serves linking and not data flow.
 */
#include "SegmentStandIns.h"

#include "StartGStreamer.h"

#include <mutex>

namespace {

// A pass-through element, for wiring tests.
struct StandInElement
{
    // The parent instance comes first because GObject casts between the two types by address.
    GstElement element;
};
struct StandInElementClass
{
    GstElementClass parentClass;
};

GstStaticPadTemplate anySink = GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);
GstStaticPadTemplate anySrc = GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

void addPad(GstElement* element, GstStaticPadTemplate* templ)
{
    // The template's name can serve as the pad's name because neither template has a wildcard in
    // it.
    gst_element_add_pad(element, gst_pad_new_from_static_template(templ, templ->name_template));
}

void passClassInit(gpointer klass, gpointer)
{
    // Class set-up runs once for the type, before passInit adds the matching pads to each
    // instance.
    gst_element_class_add_static_pad_template(GST_ELEMENT_CLASS(klass), &anySink);
    gst_element_class_add_static_pad_template(GST_ELEMENT_CLASS(klass), &anySrc);
    gst_element_class_set_static_metadata(GST_ELEMENT_CLASS(klass), "stand-in", "Filter", "stand-in", "tests");
}
void passInit(GTypeInstance* instance, gpointer)
{
    addPad(GST_ELEMENT(instance), &anySink);
    addPad(GST_ELEMENT(instance), &anySrc);
}

GType standInType(const char* name, GClassInitFunc classInit, GInstanceInitFunc init)
{
    GTypeInfo info = {};
    info.class_size = sizeof(StandInElementClass);
    info.class_init = classInit;
    info.instance_size = sizeof(StandInElement);
    info.instance_init = init;
    return g_type_register_static(GST_TYPE_ELEMENT, name, &info, GTypeFlags(0));
}

} // namespace

namespace SegmentTests {

void registerStandIns()
{
    // GLib refuses a type name that is already registered, so repeated calls must not get through.
    static std::once_flag once;
    std::call_once(once, [] {
        // The real "subtitletransformer" and "assrenderer" come with the static plug-in table.
        TranscodingTests::startGStreamer();
        gst_element_register(nullptr, "mpeg4postprocessor", GST_RANK_NONE,
                             standInType("StandInMpeg4Postprocessor", passClassInit, passInit));
    });
}

} // namespace SegmentTests
