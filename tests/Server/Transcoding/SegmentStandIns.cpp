#include "SegmentStandIns.h"

#include "Server/Transcoding/Plugins/Subtitles/ASSStyle.h"

#include <mutex>

namespace {

// "vorkast": a bin around x264enc with the element's "settings" property.
struct StandInVorkast
{
    GstBin bin;
    GstElement* encoder;
    GstStructure* settings;
};
struct StandInVorkastClass
{
    GstBinClass parentClass;
};

G_DEFINE_TYPE(StandInVorkast, stand_in_vorkast, GST_TYPE_BIN)

gboolean applyField(GQuark field, const GValue* value, gpointer encoder)
{
    const char* name = g_quark_to_string(field);
    GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(encoder), name);
    if (!spec)
        return TRUE;
    if (G_VALUE_HOLDS_STRING(value))
    {
        gst_util_set_object_arg(G_OBJECT(encoder), name, g_value_get_string(value));
        return TRUE;
    }
    GValue converted = G_VALUE_INIT;
    g_value_init(&converted, G_PARAM_SPEC_VALUE_TYPE(spec));
    if (G_IS_PARAM_SPEC_ENUM(spec) && G_VALUE_HOLDS_UINT(value))
        g_value_set_enum(&converted, static_cast<gint>(g_value_get_uint(value)));
    else if (!g_value_transform(value, &converted))
    {
        g_value_unset(&converted);
        return TRUE;
    }
    g_object_set_property(G_OBJECT(encoder), name, &converted);
    g_value_unset(&converted);
    return TRUE;
}

void standInVorkastSetProperty(GObject* object, guint id, const GValue* value, GParamSpec* spec)
{
    auto* self = reinterpret_cast<StandInVorkast*>(object);
    if (id != 1)
    {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
        return;
    }
    if (self->settings)
        gst_structure_free(self->settings);
    const GstStructure* settings = gst_value_get_structure(value);
    self->settings = settings ? gst_structure_copy(settings) : nullptr;
    if (self->settings)
        gst_structure_foreach(self->settings, applyField, self->encoder);
}

void standInVorkastGetProperty(GObject* object, guint id, GValue* value, GParamSpec* spec)
{
    auto* self = reinterpret_cast<StandInVorkast*>(object);
    if (id == 1)
        gst_value_set_structure(value, self->settings);
    else
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
}

void standInVorkastFinalize(GObject* object)
{
    auto* self = reinterpret_cast<StandInVorkast*>(object);
    if (self->settings)
        gst_structure_free(self->settings);
    G_OBJECT_CLASS(stand_in_vorkast_parent_class)->finalize(object);
}

void stand_in_vorkast_class_init(StandInVorkastClass* klass)
{
    GObjectClass* objectClass = G_OBJECT_CLASS(klass);
    objectClass->set_property = standInVorkastSetProperty;
    objectClass->get_property = standInVorkastGetProperty;
    objectClass->finalize = standInVorkastFinalize;
    g_object_class_install_property(objectClass, 1,
                                    g_param_spec_boxed("settings", "Settings", "x264enc property values", GST_TYPE_STRUCTURE,
                                                       static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
    gst_element_class_set_static_metadata(GST_ELEMENT_CLASS(klass), "Vorkast stand-in", "Codec/Encoder/Video", "x264enc in process",
                                          "tests");
}

void stand_in_vorkast_init(StandInVorkast* self)
{
    self->settings = nullptr;
    self->encoder = gst_element_factory_make("x264enc", nullptr);
    gst_bin_add(GST_BIN(self), self->encoder);
    GstPad* sink = gst_element_get_static_pad(self->encoder, "sink");
    GstPad* src = gst_element_get_static_pad(self->encoder, "src");
    gst_element_add_pad(GST_ELEMENT(self), gst_ghost_pad_new("sink", sink));
    gst_element_add_pad(GST_ELEMENT(self), gst_ghost_pad_new("src", src));
    gst_object_unref(sink);
    gst_object_unref(src);
}

// A pass-through element with the given pads and a pointer property, for wiring tests.
struct StandInElement
{
    GstElement element;
};
struct StandInElementClass
{
    GstElementClass parentClass;
};

GstStaticPadTemplate anySink = GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);
GstStaticPadTemplate anySrc = GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);
GstStaticPadTemplate videoSink = GST_STATIC_PAD_TEMPLATE("video_sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);
GstStaticPadTemplate subtitleSink = GST_STATIC_PAD_TEMPLATE("subtitle_sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

void standInSetProperty(GObject*, guint, const GValue*, GParamSpec*) {}

// Keeps a copy of the style, as the real transformer does, under "style" for the tests.
void transformerSetProperty(GObject* object, guint, const GValue* value, GParamSpec*)
{
    const auto* style = static_cast<const Ombrik::Talveen::Transcoding::ASSStyle*>(g_value_get_pointer(value));
    if (style)
        g_object_set_data_full(object, "style", new Ombrik::Talveen::Transcoding::ASSStyle(*style),
                               [](gpointer data) { delete static_cast<Ombrik::Talveen::Transcoding::ASSStyle*>(data); });
}
void standInGetProperty(GObject*, guint, GValue*, GParamSpec*) {}

void addPad(GstElement* element, GstStaticPadTemplate* templ)
{
    gst_element_add_pad(element, gst_pad_new_from_static_template(templ, templ->name_template));
}

void transformerClassInit(gpointer klass, gpointer)
{
    G_OBJECT_CLASS(klass)->set_property = transformerSetProperty;
    G_OBJECT_CLASS(klass)->get_property = standInGetProperty;
    g_object_class_install_property(G_OBJECT_CLASS(klass), 1,
                                    g_param_spec_pointer("ass-style", "Style", "ASS style", G_PARAM_READWRITE));
    gst_element_class_add_static_pad_template(GST_ELEMENT_CLASS(klass), &anySink);
    gst_element_class_add_static_pad_template(GST_ELEMENT_CLASS(klass), &anySrc);
    gst_element_class_set_static_metadata(GST_ELEMENT_CLASS(klass), "stand-in", "Filter", "stand-in", "tests");
}
void renderSetProperty(GObject* object, guint, const GValue* value, GParamSpec*)
{
    g_object_set_data(object, "scale", GINT_TO_POINTER(static_cast<int>(g_value_get_float(value) * 1000)));
}
void renderGetProperty(GObject* object, guint, GValue* value, GParamSpec*)
{
    g_value_set_float(value, GPOINTER_TO_INT(g_object_get_data(object, "scale")) / 1000.0f);
}

void renderClassInit(gpointer klass, gpointer)
{
    G_OBJECT_CLASS(klass)->set_property = renderSetProperty;
    G_OBJECT_CLASS(klass)->get_property = renderGetProperty;
    g_object_class_install_property(G_OBJECT_CLASS(klass), 1,
                                    g_param_spec_float("scale-adjustment", "Scale", "Relative size", 0, 1000, 1, G_PARAM_READWRITE));
    gst_element_class_add_static_pad_template(GST_ELEMENT_CLASS(klass), &videoSink);
    gst_element_class_add_static_pad_template(GST_ELEMENT_CLASS(klass), &subtitleSink);
    gst_element_class_add_static_pad_template(GST_ELEMENT_CLASS(klass), &anySrc);
    gst_element_class_set_static_metadata(GST_ELEMENT_CLASS(klass), "stand-in", "Filter", "stand-in", "tests");
}
void passClassInit(gpointer klass, gpointer)
{
    gst_element_class_add_static_pad_template(GST_ELEMENT_CLASS(klass), &anySink);
    gst_element_class_add_static_pad_template(GST_ELEMENT_CLASS(klass), &anySrc);
    gst_element_class_set_static_metadata(GST_ELEMENT_CLASS(klass), "stand-in", "Filter", "stand-in", "tests");
}
void transformerInit(GTypeInstance* instance, gpointer)
{
    addPad(GST_ELEMENT(instance), &anySink);
    addPad(GST_ELEMENT(instance), &anySrc);
}
void renderInit(GTypeInstance* instance, gpointer)
{
    addPad(GST_ELEMENT(instance), &videoSink);
    addPad(GST_ELEMENT(instance), &subtitleSink);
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
    static std::once_flag once;
    std::call_once(once, [] {
        if (GstElementFactory* factory = gst_element_factory_find("vorkast"))
            gst_object_unref(factory);
        else
            gst_element_register(nullptr, "vorkast", GST_RANK_NONE, stand_in_vorkast_get_type());
        gst_element_register(nullptr, "subtitletransformer", GST_RANK_NONE,
                             standInType("StandInSubtitleTransformer", transformerClassInit, transformerInit));
        gst_element_register(nullptr, "assrenderer", GST_RANK_NONE, standInType("StandInAssRenderer", renderClassInit, renderInit));
        gst_element_register(nullptr, "mpeg4postprocessor", GST_RANK_NONE,
                             standInType("StandInMpeg4Postprocessor", passClassInit, transformerInit));
    });
}

} // namespace SegmentTests
