// "SimpleAudioDecoder": the base of audio decoders that need neither a queue nor latency
// handling; it only checks that input timestamps do not run backwards.

#include "Server/Transcoding/Plugins/Other/SimpleAudioDecoder.h"

// Subclasses fill in the class functions and this base runs them from the sink pad and the state
// changes. Input buffers go to handle_frame, which hands decoded audio back through
// simple_audio_decoder_push. Output caps and the segment are kept as pending flags and sent from
// that push, caps first, so a subclass has to set its output format before it pushes. Opening and
// starting happen before the parent class changes state, stopping and closing after it, so the
// codec is ready for as long as buffers can arrive.
GST_DEBUG_CATEGORY_STATIC(simple_audio_decoder_debug);
#define GST_CAT_DEFAULT simple_audio_decoder_debug

// The ANY templates are placeholders under the names init looks up; a subclass template with the
// same name replaces them.
static GstStaticPadTemplate simple_audio_decoder_sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);
static GstStaticPadTemplate simple_audio_decoder_src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

static GstElementClass* simple_audio_decoder_parent_class = nullptr;

// Returns the stream state to that of a fresh element. The empty audio info differs from a real
// format, so the first format a subclass sets is marked for sending. The segment is a filler that
// is not sent while segment_pending is FALSE.
static void simple_audio_decoder_reset(SimpleAudioDecoder* self)
{
    gst_caps_replace(&self->input_caps, nullptr);
    gst_audio_info_init(&self->output_info);
    self->output_caps_pending = FALSE;
    gst_segment_init(&self->segment, GST_FORMAT_DEFAULT);
    self->segment_pending = FALSE;
    self->last_pts = GST_CLOCK_TIME_NONE;
}

static GstFlowReturn simple_audio_decoder_chain(GstPad*, GstObject* parent, GstBuffer* buffer)
{
    SimpleAudioDecoder* self = SIMPLE_AUDIO_DECODER(parent);
    SimpleAudioDecoderClass* klass = SIMPLE_AUDIO_DECODER_GET_CLASS(self);
    // The chain function owns the buffer, so it is released before the check logs a critical
    // message and returns the error.
    if (!klass->handle_frame)
    {
        gst_buffer_unref(buffer);
        g_return_val_if_fail(klass->handle_frame != NULL, GST_FLOW_ERROR);
    }
    if (GST_BUFFER_PTS_IS_VALID(buffer))
    {
        // Only the step back is marked: with PTS 100, 200, 150, 180 the buffer at 150 gets the
        // DISCONT flag and 180 does not, since last_pts has followed down to 150. A flush does not
        // clear last_pts, so the first buffer after a seek backwards is marked too.
        if (GST_CLOCK_TIME_IS_VALID(self->last_pts) && GST_BUFFER_PTS(buffer) < self->last_pts)
        {
            GST_WARNING_OBJECT(self, "Audio PTS going backwards");
            // Setting a flag needs a buffer that is not shared; this may return a copy, so the
            // variable is reassigned.
            buffer = gst_buffer_make_writable(buffer);
            GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DISCONT);
        }
        self->last_pts = GST_BUFFER_PTS(buffer);
    }
    // handle_frame borrows the buffer. A subclass that wants to keep it takes its own reference,
    // because it is released right after the call.
    const GstFlowReturn result = klass->handle_frame(self, buffer);
    gst_buffer_unref(buffer);
    return result;
}

static gboolean simple_audio_decoder_sink_event(GstPad* pad, GstObject* parent, GstEvent* event)
{
    SimpleAudioDecoder* self = SIMPLE_AUDIO_DECODER(parent);
    SimpleAudioDecoderClass* klass = SIMPLE_AUDIO_DECODER_GET_CLASS(self);
    switch (GST_EVENT_TYPE(event))
    {
    case GST_EVENT_FLUSH_STOP:
        if (klass->flush)
            klass->flush(self, TRUE);
        break;
    case GST_EVENT_CAPS:
    {
        GstCaps* caps = nullptr;
        gst_event_parse_caps(event, &caps);
        // Caps equal to the accepted ones are swallowed, so the codec is not configured again in
        // mid-stream.
        if (self->input_caps && gst_caps_is_equal(self->input_caps, caps))
        {
            gst_event_unref(event);
            return TRUE;
        }
        // The input caps are not forwarded, as downstream gets the output format's caps instead.
        // Refused caps are not stored, so the same caps arriving again are offered to the subclass
        // again.
        const gboolean accepted = klass->set_caps ? klass->set_caps(self, caps) : TRUE;
        if (accepted)
            gst_caps_replace(&self->input_caps, caps);
        gst_event_unref(event);
        return accepted;
    }
    case GST_EVENT_SEGMENT:
    {
        const GstSegment* segment = nullptr;
        gst_event_parse_segment(event, &segment);
        // The segment waits for the next pushed buffer, because it has to follow the output caps,
        // which may not be known yet. A newer segment replaces one still waiting.
        gst_segment_copy_into(segment, &self->segment);
        self->segment_pending = TRUE;
        gst_event_unref(event);
        return TRUE;
    }
    case GST_EVENT_EOS:
        // The null buffer lets the subclass push what it still holds before the EOS event passes
        // downstream. Its result is not used.
        if (klass->handle_frame)
            klass->handle_frame(self, nullptr);
        break;
    case GST_EVENT_GAP:
        // The new output caps have not gone downstream yet, and a gap forwarded now would overtake
        // them.
        if (self->output_caps_pending)
        {
            gst_event_unref(event);
            return FALSE;
        }
        break;
    default:
        break;
    }
    return gst_pad_event_default(pad, parent, event);
}

// Posts an error message on the bus, with the text as its debug detail, and gives the value for
// the state change to return.
static GstStateChangeReturn simple_audio_decoder_fail(SimpleAudioDecoder* self, const char* what)
{
    GST_ELEMENT_ERROR(self, LIBRARY, INIT, (nullptr), ("%s", what));
    return GST_STATE_CHANGE_FAILURE;
}

static GstStateChangeReturn simple_audio_decoder_change_state(GstElement* element, GstStateChange transition)
{
    SimpleAudioDecoder* self = SIMPLE_AUDIO_DECODER(element);
    SimpleAudioDecoderClass* klass = SIMPLE_AUDIO_DECODER_GET_CLASS(self);
    // Upward steps come before the parent call, which activates the pads on the way to PAUSED; the
    // codec must be started by then.
    switch (transition)
    {
    case GST_STATE_CHANGE_NULL_TO_READY:
        if (klass->open && !klass->open(self))
            return simple_audio_decoder_fail(self, "Failed to open codec");
        break;
    case GST_STATE_CHANGE_READY_TO_PAUSED:
        simple_audio_decoder_reset(self);
        if (klass->start && !klass->start(self))
            return simple_audio_decoder_fail(self, "Failed to start codec");
        break;
    default:
        break;
    }
    const GstStateChangeReturn result = simple_audio_decoder_parent_class->change_state(element, transition);
    // Downward steps come after the parent call. The pads are inactive by then, so stop does not
    // run alongside the chain function.
    switch (transition)
    {
    case GST_STATE_CHANGE_READY_TO_NULL:
        if (klass->close && !klass->close(self))
            return simple_audio_decoder_fail(self, "Failed to close codec");
        break;
    case GST_STATE_CHANGE_PAUSED_TO_READY:
    {
        // The result is kept until the reset is done, so the stream state is cleared even when
        // stop fails.
        const gboolean stopped = klass->stop ? klass->stop(self) : TRUE;
        simple_audio_decoder_reset(self);
        if (!stopped)
            return simple_audio_decoder_fail(self, "Failed to stop codec");
        break;
    }
    default:
        break;
    }
    return result;
}

gboolean simple_audio_decoder_set_output_format(SimpleAudioDecoder* self, const GstAudioInfo* info)
{
    // Setting the same format again sends nothing. The struct is copied, so the caller keeps its
    // own.
    if (!gst_audio_info_is_equal(info, &self->output_info))
    {
        self->output_info = *info;
        self->output_caps_pending = TRUE;
    }
    return TRUE;
}

GstFlowReturn simple_audio_decoder_push(SimpleAudioDecoder* self, GstBuffer* buffer)
{
    // Downstream expects caps, then segment, then data, so the order of these two blocks matters.
    // Each flag is cleared once handled, and later buffers go straight through.
    if (self->output_caps_pending)
    {
        GstCaps* caps = gst_audio_info_to_caps(&self->output_info);
        if (caps)
        {
            gst_pad_push_event(self->srcpad, gst_event_new_caps(caps));
            gst_caps_unref(caps);
        }
        self->output_caps_pending = FALSE;
    }
    if (self->segment_pending)
    {
        gst_pad_push_event(self->srcpad, gst_event_new_segment(&self->segment));
        self->segment_pending = FALSE;
    }
    return gst_pad_push(self->srcpad, buffer);
}

// Points into the instance: the caller must not free it, and its content changes with the next new
// format or reset.
const GstAudioInfo* simple_audio_decoder_get_output_info(SimpleAudioDecoder* self)
{
    return &self->output_info;
}

// The base installs no properties, so an id that reaches this is unknown; a subclass with
// properties brings its own handlers.
static void simple_audio_decoder_set_property(GObject* object, guint id, const GValue*, GParamSpec* pspec)
{
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
}

static void simple_audio_decoder_get_property(GObject* object, guint id, GValue*, GParamSpec* pspec)
{
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
}

static void simple_audio_decoder_finalize(GObject* object)
{
    SimpleAudioDecoder* self = SIMPLE_AUDIO_DECODER(object);
    // The input caps are the one reference held here; the pads belong to the element and go with
    // it.
    gst_caps_replace(&self->input_caps, nullptr);
    G_OBJECT_CLASS(simple_audio_decoder_parent_class)->finalize(object);
}

// The class is the instance's own, so the pads come from the subclass's templates.
static void simple_audio_decoder_init(GTypeInstance* instance, gpointer g_class)
{
    SimpleAudioDecoder* self = reinterpret_cast<SimpleAudioDecoder*>(instance);
    GstElementClass* klass = GST_ELEMENT_CLASS(g_class);
    self->input_caps = nullptr;
    self->sinkpad = gst_pad_new_from_template(gst_element_class_get_pad_template(klass, "sink"), "sink");
    gst_pad_set_chain_function(self->sinkpad, GST_DEBUG_FUNCPTR(simple_audio_decoder_chain));
    gst_pad_set_event_function(self->sinkpad, GST_DEBUG_FUNCPTR(simple_audio_decoder_sink_event));
    gst_element_add_pad(GST_ELEMENT(self), self->sinkpad);
    self->srcpad = gst_pad_new_from_template(gst_element_class_get_pad_template(klass, "src"), "src");
    gst_element_add_pad(GST_ELEMENT(self), self->srcpad);
    simple_audio_decoder_reset(self);
}

static void simple_audio_decoder_class_init(gpointer g_class, gpointer)
{
    // Subclasses inherit the functions set below. The audio class functions stay null unless a
    // subclass sets them, which is why the callers test them first.
    simple_audio_decoder_parent_class = static_cast<GstElementClass*>(g_type_class_peek_parent(g_class));
    GST_DEBUG_CATEGORY_INIT(simple_audio_decoder_debug, "simpleaudiodec", 0, "Simple Audio Decoder");

    GObjectClass* objectClass = G_OBJECT_CLASS(g_class);
    objectClass->set_property = simple_audio_decoder_set_property;
    objectClass->get_property = simple_audio_decoder_get_property;
    objectClass->finalize = simple_audio_decoder_finalize;

    GstElementClass* elementClass = GST_ELEMENT_CLASS(g_class);
    elementClass->change_state = GST_DEBUG_FUNCPTR(simple_audio_decoder_change_state);
    gst_element_class_set_static_metadata(elementClass, "SimpleAudioDecoder", "Parser", "Simple Audio Decoder Base Class",
                                          "Ombrik");
    gst_element_class_add_static_pad_template(elementClass, &simple_audio_decoder_sink_template);
    gst_element_class_add_static_pad_template(elementClass, &simple_audio_decoder_src_template);
}

GType simple_audio_decoder_get_type(void)
{
    static gsize type = 0;
    // The once guard lets several threads ask for the type while one of them registers it; the
    // others wait for the result.
    if (g_once_init_enter(&type))
    {
        const GTypeInfo info = {sizeof(SimpleAudioDecoderClass), nullptr, nullptr, simple_audio_decoder_class_init,
                                nullptr, nullptr, sizeof(SimpleAudioDecoder), 0, simple_audio_decoder_init, nullptr};
        g_once_init_leave(&type, g_type_register_static(GST_TYPE_ELEMENT, "SimpleAudioDecoder", &info, GTypeFlags(0)));
    }
    return type;
}
