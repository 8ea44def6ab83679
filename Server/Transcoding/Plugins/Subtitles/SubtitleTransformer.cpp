// "subtitletransformer": passes text subtitles on as they are when downstream takes them,
// else converts each cue to an ASS event (with the script header as codec data), WebVTT cue
// text or plain UTF-8; cues are clipped to the segment, and text that shows nothing becomes a
// GAP event.

#include "Server/Transcoding/Plugins/Subtitles/SubtitleTransformer.h"

#include "Server/Subtitles/AttributedText.h"
#include "Server/Subtitles/MarkupConverter.h"
#include "Server/Transcoding/Plugins/Subtitles/ASSWriter.h"

#include <gst/gst.h>

#include <cstring>
#include <exception>

using Ombrik::Foundation::String;
using Ombrik::Talveen::Subtitles::AttributedText;
using Ombrik::Talveen::Subtitles::MarkupConverter;
using Ombrik::Talveen::Transcoding::ASSStyle;
using Ombrik::Talveen::Transcoding::ASSWriter;
using Runs = Ombrik::Foundation::List<AttributedText::Run>;

GST_DEBUG_CATEGORY_STATIC(subtitle_transformer_debug);
#define GST_CAT_DEFAULT subtitle_transformer_debug

enum { PROP_0, PROP_ASS_STYLE };

// What chain does with a buffer, chosen by subtitle_transformer_reconfigure from what the peer
// accepts.
enum SubtitleTransformerMode { MODE_PASS_THROUGH = 0, MODE_ASS = 1, MODE_WEBVTT = 2, MODE_UTF8 = 3 };

// Wider than what can be converted. Bitmap and WebVTT input is taken only to be passed through: if
// downstream refuses it, reconfigure fails for bitmaps, and for WebVTT chain posts an error
// because no converter matches.
static GstStaticPadTemplate subtitle_transformer_sink_template = GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("text/x-raw,format=(string)pango-markup;text/x-raw,format=(string)utf8;application/x-ass;"
                    "application/x-ssa;subpicture/x-pgs;subpicture/x-dvd;application/x-attributed-text;text/x-web-vtt"));
static GstStaticPadTemplate subtitle_transformer_src_template = GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("text/x-raw,format=(string)utf8;application/x-ass;text/x-web-vtt;subpicture/x-dvd;subpicture/x-pgs"));

struct SubtitleTransformer {
    GstElement parent;
    GstPad* sinkpad;
    GstPad* srcpad;
    // Set by new input caps or a RECONFIGURE event from downstream; the next buffer or GAP event
    // then negotiates the output.
    gboolean reconfigure;
    // The segment is held back until the output caps are out, since caps have to precede it.
    gboolean segmentPending;
    GstSegment segment;
    gint mode;
    // Owned: created in init and deleted in finalize. It supplies the script header at negotiation
    // and the event text for each cue.
    ASSWriter* writer;
};

struct SubtitleTransformerClass {
    GstElementClass parent_class;
};

#define SUBTITLE_TRANSFORMER_TYPE (subtitle_transformer_get_type())
#define SUBTITLE_TRANSFORMER(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), SUBTITLE_TRANSFORMER_TYPE, SubtitleTransformer))

GType subtitle_transformer_get_type(void);
G_DEFINE_TYPE(SubtitleTransformer, subtitle_transformer, GST_TYPE_ELEMENT)

static gboolean subtitle_transformer_peer_accepts(SubtitleTransformer* self, const char* caps)
{
    GstCaps* wanted = gst_caps_from_string(caps);
    const gboolean accepted = gst_pad_peer_query_accept_caps(self->srcpad, wanted);
    gst_caps_unref(wanted);
    return accepted;
}

// Picks the mode and pushes the matching caps. It runs ahead of each buffer and GAP event and
// returns at once when nothing has changed.
static gboolean subtitle_transformer_reconfigure(SubtitleTransformer* self)
{
    // An unlinked pad counts as accepting any caps, which would always select pass-through. The
    // flag stays set, so the next buffer or gap tries again.
    if (!self->reconfigure || !gst_pad_is_linked(self->srcpad))
        return TRUE;
    GstCaps* input = gst_pad_get_current_caps(self->sinkpad);
    if (!input)
        return TRUE;
    // Cleared before the queries and the caps push, so that a RECONFIGURE event arriving during
    // them sets it again and is not lost.
    self->reconfigure = FALSE;
    GstCaps* output = nullptr;
    // Unchanged input is preferred to any conversion. The output takes its own reference because
    // both caps are released below.
    if (gst_pad_peer_query_accept_caps(self->srcpad, input)) {
        self->mode = MODE_PASS_THROUGH;
        output = gst_caps_ref(input);
    } else {
        const gchar* type = gst_structure_get_name(gst_caps_get_structure(input, 0));
        if (!g_strcmp0(type, "subpicture/x-pgs") || !g_strcmp0(type, "subpicture/x-dvd")) {
            GST_WARNING_OBJECT(self, "Can't transform bitmapped subtitles (%s)", type);
            gst_caps_unref(input);
            return FALSE;
        }
        // ASS is asked for first, then plain text, which drops the styling. WebVTT is the last
        // choice and is not asked for; if downstream refuses it, the failed caps push tells.
        if (subtitle_transformer_peer_accepts(self, "application/x-ssa") || subtitle_transformer_peer_accepts(self, "application/x-ass")) {
            self->mode = MODE_ASS;
            const String header = self->writer->header();
            // The terminating NUL is part of the codec data: a header of 500 bytes makes a buffer
            // of 501.
            GstBuffer* codecData = gst_buffer_new_allocate(nullptr, header.length() + 1, nullptr);
            gst_buffer_fill(codecData, 0, header.c_str(), header.length() + 1);
            output = gst_caps_new_simple("application/x-ass", "codec_data", GST_TYPE_BUFFER, codecData, nullptr);
            // The caps hold their own reference to the buffer.
            gst_buffer_unref(codecData);
        } else if (subtitle_transformer_peer_accepts(self, "text/x-raw,format=(string)utf8")) {
            self->mode = MODE_UTF8;
            output = gst_caps_from_string("text/x-raw,format=(string)utf8");
        } else {
            self->mode = MODE_WEBVTT;
            output = gst_caps_from_string("text/x-web-vtt");
        }
    }
    gst_caps_unref(input);
    GstEvent* event = gst_event_new_caps(output);
    gst_caps_unref(output);
    // FALSE from here makes chain drop the buffer and return GST_FLOW_ERROR.
    return gst_pad_push_event(self->srcpad, event);
}

// The runs of the buffer by the input's media type; false when the type has no converter.
static gboolean subtitle_transformer_get_text_from_buffer(SubtitleTransformer* self, GstBuffer* buffer, Runs& runs)
{
    GstCaps* caps = gst_pad_get_current_caps(self->sinkpad);
    if (!caps)
        return FALSE;
    const GstStructure* structure = gst_caps_get_structure(caps, 0);
    // Copied because the name belongs to the caps, which are released before it is used. The
    // format string belongs to them too and is therefore compared before the release.
    const std::string type = gst_structure_get_name(structure);
    const gchar* format = gst_structure_get_string(structure, "format");
    const bool pango = format && !std::strcmp(format, "pango-markup");
    gst_caps_unref(caps);
    // Attributed text is read from the whole buffer; the other types are text and go through the
    // mapping below.
    if (type == AttributedText::kMediaType) {
        runs = AttributedText::fromBuffer(buffer);
        return TRUE;
    }
    if (type != "text/x-raw" && type != "application/x-ass" && type != "application/x-ssa")
        return FALSE;
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ))
        return FALSE;
    const char* bytes = reinterpret_cast<const char*>(map.data);
    // Stops at the first NUL or at the end of the buffer, so both terminated and unterminated
    // input works: the three bytes "Hi" and NUL give "Hi". The copy lets the buffer be unmapped
    // before the conversion.
    const String text(bytes, strnlen(bytes, map.size));
    gst_buffer_unmap(buffer, &map);
    // Raw text whose format is not pango-markup counts as plain. ASS and SSA events share one
    // converter.
    if (type == "text/x-raw")
        runs = pango ? MarkupConverter::runsFromPangoMarkup(text) : MarkupConverter::runsFromPlainText(text);
    else
        runs = MarkupConverter::runsFromASS(text);
    return TRUE;
}

// Called after a successful reconfigure by both chain and the GAP handler, so the first of either
// sends the segment, and sends it once.
static void subtitle_transformer_push_segment(SubtitleTransformer* self)
{
    if (!self->segmentPending)
        return;
    self->segmentPending = FALSE;
    gst_pad_push_event(self->srcpad, gst_event_new_segment(&self->segment));
}

// Negotiates, clips the cue, sends a pending segment and then passes the cue on or converts it.
// The function owns the buffer, so each return either pushes it or releases it.
static GstFlowReturn subtitle_transformer_chain(GstPad*, GstObject* parent, GstBuffer* buffer)
{
    SubtitleTransformer* self = SUBTITLE_TRANSFORMER(parent);
    if (!subtitle_transformer_reconfigure(self)) {
        gst_buffer_unref(buffer);
        return GST_FLOW_ERROR;
    }
    const GstClockTime pts = GST_BUFFER_PTS(buffer);
    const GstClockTime duration = GST_BUFFER_DURATION(buffer);
    // Without both times the end is unknown, and adding to GST_CLOCK_TIME_NONE would wrap around
    // to a small number.
    const GstClockTime stop = GST_CLOCK_TIME_IS_VALID(pts) && GST_CLOCK_TIME_IS_VALID(duration) ? pts + duration
                                                                                                    : GST_CLOCK_TIME_NONE;
    guint64 clippedStart = pts;
    guint64 clippedStop = stop;
    // A cue without a PTS can't be placed and is not clipped. One outside the segment is dropped
    // with GST_FLOW_OK, since that is no error; a pending segment then waits for the next cue or
    // gap.
    if (GST_CLOCK_TIME_IS_VALID(pts)
        && !gst_segment_clip(&self->segment, GST_FORMAT_TIME, pts, stop, &clippedStart, &clippedStop)) {
        gst_buffer_unref(buffer);
        return GST_FLOW_OK;
    }
    subtitle_transformer_push_segment(self);
    // The times may only be changed on a buffer that nobody else holds. This can return a copy, so
    // the old pointer must not be used any more.
    buffer = gst_buffer_make_writable(buffer);
    GST_BUFFER_PTS(buffer) = clippedStart;
    // With a segment from 10 s, a cue from 8 s to 12 s becomes 10 s with a duration of 2 s. A cue
    // at 50 s without a duration ends with the segment: a stop at 60 s gives it 10 s, and without
    // a stop it keeps its unknown duration.
    GST_BUFFER_DURATION(buffer) = GST_CLOCK_TIME_IS_VALID(clippedStop) && GST_CLOCK_TIME_IS_VALID(clippedStart)
                                      ? clippedStop - clippedStart
                                      : duration;
    if (self->mode == MODE_PASS_THROUGH)
        return gst_pad_push(self->srcpad, buffer);

    String text;
    // An exception must not travel up through GStreamer's C code, so it ends here as an element
    // error on the bus and GST_FLOW_ERROR.
    try {
        Runs runs;
        if (!subtitle_transformer_get_text_from_buffer(self, buffer, runs)) {
            GST_ELEMENT_ERROR(self, STREAM, FORMAT, (nullptr), ("No converter for this subtitle input"));
            gst_buffer_unref(buffer);
            return GST_FLOW_ERROR;
        }
        // Without runs the text stays empty and leads to the GAP event below; in ASS mode the
        // writer is then not called at all.
        if (!runs.isEmpty()) {
            if (self->mode == MODE_ASS)
                text = self->writer->dialogue(runs);
            else if (self->mode == MODE_WEBVTT)
                text = MarkupConverter::runsToWebVTT(runs);
            else
                for (const AttributedText::Run& run : runs)
                    text += run.getText();
        }
    } catch (const std::exception& exc) {
        GST_ELEMENT_ERROR(self, STREAM, FAILED, (nullptr), ("Subtitle conversion failed: %s", exc.what()));
        gst_buffer_unref(buffer);
        return GST_FLOW_ERROR;
    }
    // Read before the input buffer is released, as the output takes its times from it.
    const GstClockTime outPts = GST_BUFFER_PTS(buffer);
    const GstClockTime outDuration = GST_BUFFER_DURATION(buffer);
    gst_buffer_unref(buffer);
    // The gap tells downstream that time has passed with nothing to show, so it need not wait for
    // a cue.
    if (text.isEmpty()) {
        gst_pad_push_event(self->srcpad, gst_event_new_gap(outPts, outDuration));
        return GST_FLOW_OK;
    }
    // The terminating NUL counts in the buffer size: "Hi" gives three bytes.
    GstBuffer* output = gst_buffer_new_allocate(nullptr, text.length() + 1, nullptr);
    gst_buffer_fill(output, 0, text.c_str(), text.length() + 1);
    GST_BUFFER_PTS(output) = outPts;
    GST_BUFFER_DURATION(output) = outDuration;
    return gst_pad_push(self->srcpad, output);
}

static gboolean subtitle_transformer_sink_event(GstPad* pad, GstObject* parent, GstEvent* event)
{
    SubtitleTransformer* self = SUBTITLE_TRANSFORMER(parent);
    switch (GST_EVENT_TYPE(event)) {
    case GST_EVENT_CAPS:
        // The input caps are not forwarded, because the output may differ. Returning TRUE lets the
        // pad store them, and reconfigure reads them back from there.
        self->reconfigure = TRUE;
        gst_event_unref(event);
        return TRUE;
    case GST_EVENT_SEGMENT:
        // Kept for clipping at once, but forwarded only after the output caps.
        gst_event_copy_segment(event, &self->segment);
        self->segmentPending = TRUE;
        gst_event_unref(event);
        return TRUE;
    case GST_EVENT_GAP:
        // A gap can come before the first cue, so it triggers the same caps and segment as a
        // buffer would.
        if (!subtitle_transformer_reconfigure(self)) {
            gst_event_unref(event);
            return FALSE;
        }
        subtitle_transformer_push_segment(self);
        return gst_pad_push_event(self->srcpad, event);
    default:
        return gst_pad_event_default(pad, parent, event);
    }
}

// Downstream asks for a new negotiation, for example after a relink. The flag is picked up by the
// next buffer or gap, and the event still takes its default way.
static gboolean subtitle_transformer_src_event(GstPad* pad, GstObject* parent, GstEvent* event)
{
    if (GST_EVENT_TYPE(event) == GST_EVENT_RECONFIGURE)
        SUBTITLE_TRANSFORMER(parent)->reconfigure = TRUE;
    return gst_pad_event_default(pad, parent, event);
}

static void subtitle_transformer_set_property(GObject* object, guint id, const GValue* value, GParamSpec* pspec)
{
    SubtitleTransformer* self = SUBTITLE_TRANSFORMER(object);
    switch (id) {
    case PROP_ASS_STYLE:
        // A null pointer leaves the current style in place. The header is built only during
        // negotiation, so a style set later does not change codec data already sent.
        if (const ASSStyle* style = static_cast<const ASSStyle*>(g_value_get_pointer(value))) {
            GST_OBJECT_LOCK(self);
            self->writer->setStyle(*style);
            GST_OBJECT_UNLOCK(self);
        }
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
        break;
    }
}

static void subtitle_transformer_get_property(GObject* object, guint id, GValue* value, GParamSpec* pspec)
{
    SubtitleTransformer* self = SUBTITLE_TRANSFORMER(object);
    switch (id) {
    case PROP_ASS_STYLE:
        // Points into the writer, without a copy: it is valid only while the element lives and
        // must not be written through. The cast is there because a GValue holds a non-const
        // pointer.
        g_value_set_pointer(value, const_cast<ASSStyle*>(&self->writer->getStyle()));
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
        break;
    }
}

static void subtitle_transformer_finalize(GObject* object)
{
    // GObject frees the instance memory without running C++ destructors, so the writer has to be
    // deleted by hand.
    delete SUBTITLE_TRANSFORMER(object)->writer;
    G_OBJECT_CLASS(subtitle_transformer_parent_class)->finalize(object);
}

static void subtitle_transformer_class_init(SubtitleTransformerClass* klass)
{
    GObjectClass* gobjectClass = G_OBJECT_CLASS(klass);
    GstElementClass* elementClass = GST_ELEMENT_CLASS(klass);
    gobjectClass->set_property = subtitle_transformer_set_property;
    gobjectClass->get_property = subtitle_transformer_get_property;
    gobjectClass->finalize = subtitle_transformer_finalize;
    g_object_class_install_property(gobjectClass, PROP_ASS_STYLE,
        g_param_spec_pointer("ass-style", "Custom ASS Style",
            "Const Pointer to ASSStyle instance; The instance is copied, original ownership does not change",
            static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
    gst_element_class_set_static_metadata(elementClass, "SubtitleTransformer", "Parser/Depayloader/Converter",
        "Converts between subtitle formats", "Ombrik");
    gst_element_class_add_static_pad_template(elementClass, &subtitle_transformer_sink_template);
    gst_element_class_add_static_pad_template(elementClass, &subtitle_transformer_src_template);
}

static void subtitle_transformer_init(SubtitleTransformer* self)
{
    // Created first, so that the property handlers and chain can rely on it without a null check.
    self->writer = new ASSWriter;
    // Nothing can be negotiated before input caps arrive; their event sets this flag.
    self->reconfigure = FALSE;
    self->segmentPending = FALSE;
    self->mode = MODE_PASS_THROUGH;
    gst_segment_init(&self->segment, GST_FORMAT_TIME);

    // The pad does not proxy caps queries, so upstream sees the template and may send types that
    // downstream can't take but that can be converted here.
    self->sinkpad = gst_pad_new_from_static_template(&subtitle_transformer_sink_template, "sink");
    gst_pad_set_chain_function(self->sinkpad, GST_DEBUG_FUNCPTR(subtitle_transformer_chain));
    gst_pad_set_event_function(self->sinkpad, GST_DEBUG_FUNCPTR(subtitle_transformer_sink_event));
    GST_PAD_SET_PROXY_ALLOCATION(self->sinkpad);
    gst_element_add_pad(GST_ELEMENT(self), self->sinkpad);

    self->srcpad = gst_pad_new_from_static_template(&subtitle_transformer_src_template, "src");
    gst_pad_set_event_function(self->srcpad, GST_DEBUG_FUNCPTR(subtitle_transformer_src_event));
    GST_PAD_SET_PROXY_ALLOCATION(self->srcpad);
    gst_element_add_pad(GST_ELEMENT(self), self->srcpad);
}

static gboolean subtitle_transformer_plugin_init(GstPlugin* plugin)
{
    // The category pointer is null until the first initialisation, so the category is set up once.
    if (!subtitle_transformer_debug)
        GST_DEBUG_CATEGORY_INIT(subtitle_transformer_debug, "subtitletransformer", 0, "Subtitle Transformer");
    // The primary rank makes the element a candidate for autoplugging.
    return gst_element_register(plugin, "subtitletransformer", GST_RANK_PRIMARY, SUBTITLE_TRANSFORMER_TYPE);
}

gboolean gst_plugin_subtitletransformer_register(void)
{
    return gst_plugin_register_static(GST_VERSION_MAJOR, GST_VERSION_MINOR, "subtitletransformer", "Subtitle Transformer",
        subtitle_transformer_plugin_init, "1", "Proprietary", "Ombrik", "Myrtask", "https://myrtask.invalid/");
}
