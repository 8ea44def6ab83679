#include "Server/Transcoding/Plugins/External/Vorkast.h"

#include "External/Common/EndOfStreamAtom.h"
#include "External/Common/ForceKeyFrameAtom.h"
#include "External/Common/InputDataAtom.h"
#include "External/Common/OutputDataAtom.h"
#include "Server/Transcoding/Plugins/External/Client.h"
#include "Server/Transcoding/Plugins/External/VorkastClient.h"

#include <Poco/UUIDGenerator.h>

#include <gst/video/video.h>

#include <cstring>
#include <exception>
#include <string>

using Ombrik::Talveen::External::AtomPtr;
using Ombrik::Talveen::External::Client;

GST_DEBUG_CATEGORY_STATIC(vorkast_debug);
#define GST_CAT_DEFAULT vorkast_debug

struct Vorkast
{
    GstElement element;

    GstPad* sinkpad;
    GstPad* srcpad;

    // Under the object lock: RECONFIGURE replaces a field while the chain copies it.
    GstStructure* settings;
    GstCaps* caps;
    GstSegment* segment;
    gchar* stream_name;
    // Under the object lock: set once the element closed its stream itself.
    gboolean stream_closed;
    // Under the object lock: the chain sent on a stream since the task last looked, so a task
    // that found the stream closed must take again rather than pause.
    gboolean stream_reopened;
    // Under the object lock: the peer's stream format is to be looked up before the next
    // buffer. The RECONFIGURE that linking sends comes while the pad is still flushing, so it
    // never arrives; each new stream looks itself.
    gboolean format_pending;
    // Under the object lock: from a flush or the stop until the flush ends or the element
    // starts again. A chain that was on its way when the stream closed must not open it again,
    // or the task would wait on that stream while the flush or the stop waits for the task.
    gboolean flushing;
    // Under the object lock: the stream carried a buffer since it was last closed. An end of
    // stream before any (a position past the stream's last packet) never reaches a program,
    // which makes its encoder only for a first buffer: it goes downstream at once.
    gboolean data_sent;
};

struct VorkastClass
{
    GstElementClass parent_class;
};

enum
{
    PROP_0,
    PROP_SETTINGS,
};

#define VORKAST_TYPE (vorkast_get_type())
#define VORKAST(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), VORKAST_TYPE, Vorkast))

GType vorkast_get_type(void);
G_DEFINE_TYPE(Vorkast, vorkast, GST_TYPE_ELEMENT)

static GstStaticPadTemplate src_factory = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("video/x-h264, framerate = (fraction) [0/1, MAX], width = (int) [ 1, MAX ], "
                    "height = (int) [ 1, MAX ], stream-format = (string) { avc, byte-stream }, "
                    "alignment = (string) { au }, "
                    "profile = (string) { high-10, high, main, baseline, constrained-baseline, high-10-intra }"));

static GstStaticPadTemplate sink_factory = GST_STATIC_PAD_TEMPLATE(
    "sink", GST_PAD_SINK, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("video/x-raw, format = (string) { I420, YV12 }, framerate = (fraction) [0, MAX], "
                    "width = (int) [ 16, MAX ], height = (int) [ 16, MAX ]"));

static void vorkast_set_property(GObject* object, guint prop_id, const GValue* value, GParamSpec* pspec);
static void vorkast_get_property(GObject* object, guint prop_id, GValue* value, GParamSpec* pspec);
static void vorkast_finalize(GObject* object);
static GstStateChangeReturn vorkast_change_state(GstElement* element, GstStateChange transition);
static GstFlowReturn vorkast_chain(GstPad* pad, GstObject* parent, GstBuffer* buffer);
static gboolean vorkast_sink_event(GstPad* pad, GstObject* parent, GstEvent* event);
static gboolean vorkast_src_event(GstPad* pad, GstObject* parent, GstEvent* event);
static void vorkast_task_func(gpointer data);
static void vorkast_set_stream_format(Vorkast* self);

static void vorkast_class_init(VorkastClass* klass)
{
    GObjectClass* gobject_class = G_OBJECT_CLASS(klass);
    GstElementClass* element_class = GST_ELEMENT_CLASS(klass);

    gobject_class->set_property = vorkast_set_property;
    gobject_class->get_property = vorkast_get_property;
    gobject_class->finalize = vorkast_finalize;
    element_class->change_state = GST_DEBUG_FUNCPTR(vorkast_change_state);

    g_object_class_install_property(
        gobject_class, PROP_SETTINGS,
        g_param_spec_boxed("settings", "Encoder Settings", "Video Encoder Settings", GST_TYPE_STRUCTURE,
                           static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));

    gst_element_class_set_static_metadata(element_class, "Vorkast", "Encoder", "Delegating encoder component",
                                          "Ombrik <ombrik@myrtask.invalid>");
    gst_element_class_add_static_pad_template(element_class, &src_factory);
    gst_element_class_add_static_pad_template(element_class, &sink_factory);

    GST_DEBUG_REGISTER_FUNCPTR(vorkast_chain);
    GST_DEBUG_REGISTER_FUNCPTR(vorkast_sink_event);
    GST_DEBUG_REGISTER_FUNCPTR(vorkast_src_event);
}

// A time-based UUID, or a random one where none can be made.
static gchar* vorkast_new_stream_name()
{
    try
    {
        return g_strdup(Poco::UUIDGenerator::defaultGenerator().create().toString().c_str());
    }
    catch (...)
    {
        return g_uuid_string_random();
    }
}

static void vorkast_init(Vorkast* self)
{
    self->sinkpad = gst_pad_new_from_static_template(&sink_factory, "sink");
    gst_pad_set_chain_function(self->sinkpad, vorkast_chain);
    gst_pad_set_event_function(self->sinkpad, vorkast_sink_event);
    self->srcpad = gst_pad_new_from_static_template(&src_factory, "src");
    gst_pad_set_event_function(self->srcpad, vorkast_src_event);
    gst_element_add_pad(GST_ELEMENT(self), self->sinkpad);
    gst_element_add_pad(GST_ELEMENT(self), self->srcpad);

    self->settings = nullptr;
    self->caps = nullptr;
    self->segment = nullptr;
    self->stream_name = vorkast_new_stream_name();
    self->stream_closed = FALSE;
    self->stream_reopened = FALSE;
    self->format_pending = TRUE;
    self->flushing = FALSE;
    self->data_sent = FALSE;
}

static void vorkast_set_property(GObject* object, guint prop_id, const GValue* value, GParamSpec* pspec)
{
    Vorkast* self = VORKAST(object);
    switch (prop_id)
    {
    case PROP_SETTINGS:
    {
        const GstStructure* settings = gst_value_get_structure(value);
        GstStructure* copy = settings ? gst_structure_copy(settings) : nullptr;
        GST_OBJECT_LOCK(self);
        GstStructure* old = self->settings;
        self->settings = copy;
        GST_OBJECT_UNLOCK(self);
        if (old)
            gst_structure_free(old);
        break;
    }
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
        break;
    }
}

static void vorkast_get_property(GObject* object, guint prop_id, GValue* value, GParamSpec* pspec)
{
    Vorkast* self = VORKAST(object);
    switch (prop_id)
    {
    case PROP_SETTINGS:
        GST_OBJECT_LOCK(self);
        gst_value_set_structure(value, self->settings);
        GST_OBJECT_UNLOCK(self);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
        break;
    }
}

static void vorkast_finalize(GObject* object)
{
    Vorkast* self = VORKAST(object);
    g_free(self->stream_name);
    if (self->settings)
        gst_structure_free(self->settings);
    if (self->caps)
        gst_caps_unref(self->caps);
    if (self->segment)
        gst_segment_free(self->segment);
    G_OBJECT_CLASS(vorkast_parent_class)->finalize(object);
}

// Sends an atom on the element's stream; false when it failed, with the reason posted.
// Exceptions stop here, before GStreamer's frames.
static gboolean vorkast_send(Vorkast* self, AtomPtr atom, bool create, bool block, gboolean* sent)
{
    *sent = FALSE;
    Client* client = Client::instance();
    if (!client)
    {
        GST_ELEMENT_ERROR(self, LIBRARY, INIT, ("The Vorkast client is not running"), (nullptr));
        return FALSE;
    }
    try
    {
        *sent = client->sendAtom(atom, create, block);
        return TRUE;
    }
    catch (const std::exception& e)
    {
        GST_ELEMENT_ERROR(self, STREAM, ENCODE, ("Could not send to the Vorkast program"), ("%s", e.what()));
        return FALSE;
    }
}

static void vorkast_close_stream(Vorkast* self)
{
    GST_OBJECT_LOCK(self);
    self->stream_closed = TRUE;
    self->format_pending = TRUE;
    self->flushing = TRUE;
    self->data_sent = FALSE;
    GST_OBJECT_UNLOCK(self);
    if (Client* client = Client::instance())
        client->closeStream(self->stream_name);
}

// Starts the src pad task, or resumes it after its stream was closed. Called after a send,
// so that the task finds the stream when it takes.
static void vorkast_run_task(Vorkast* self)
{
    GST_OBJECT_LOCK(self);
    self->stream_reopened = TRUE;
    self->data_sent = TRUE;
    GST_OBJECT_UNLOCK(self);
    if (gst_pad_get_task_state(self->srcpad) == GST_TASK_PAUSED)
        GST_DEBUG_OBJECT(self, "Unpausing task for stream %s", self->stream_name);
    gst_pad_start_task(self->srcpad, vorkast_task_func, self, nullptr);
}

// Sends an atom of the stream, making the stream, and waits while the window is full.
static GstFlowReturn vorkast_send_on_stream(Vorkast* self, AtomPtr atom)
{
    GST_OBJECT_LOCK(self);
    gboolean flushing = self->flushing;
    GST_OBJECT_UNLOCK(self);
    if (flushing)
        return GST_FLOW_FLUSHING;
    gboolean sent = FALSE;
    if (!vorkast_send(self, atom, true, true, &sent))
        return GST_FLOW_ERROR;
    if (sent)
    {
        GST_OBJECT_LOCK(self);
        flushing = self->flushing;
        GST_OBJECT_UNLOCK(self);
        if (flushing)
        {
            // The stream closed while this send opened it again: closed it stays.
            if (Client* client = Client::instance())
                client->closeStream(self->stream_name);
            return GST_FLOW_FLUSHING;
        }
        vorkast_run_task(self);
        return GST_FLOW_OK;
    }
    GST_OBJECT_LOCK(self);
    const gboolean closed = self->stream_closed;
    GST_OBJECT_UNLOCK(self);
    if (closed)
        return GST_FLOW_OK;  // the element closed its stream itself: a flush or a stop
    GST_WARNING_OBJECT(self, "Couldn't push atom to vorkast");
    return GST_FLOW_ERROR;
}

static GstFlowReturn vorkast_chain(GstPad* pad, GstObject* parent, GstBuffer* buffer)
{
    Vorkast* self = VORKAST(parent);
    GstCaps* caps = gst_pad_get_current_caps(pad);
    GstSegment segment;
    bool haveSegment = false;
    if (GstEvent* event = gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0))
    {
        gst_event_copy_segment(event, &segment);
        gst_event_unref(event);
        haveSegment = true;
    }
    GST_OBJECT_LOCK(self);
    const gboolean lookUpFormat = self->format_pending;
    self->format_pending = FALSE;
    GST_OBJECT_UNLOCK(self);
    if (gst_pad_check_reconfigure(self->srcpad) || lookUpFormat)
        vorkast_set_stream_format(self);
    GST_OBJECT_LOCK(self);
    GstStructure* settings = self->settings ? gst_structure_copy(self->settings) : nullptr;
    GST_OBJECT_UNLOCK(self);

    AtomPtr atom;
    try
    {
        atom = new Ombrik::Talveen::External::InputDataAtom(self->stream_name, settings, caps,
                                                            haveSegment ? &segment : nullptr, buffer);
    }
    catch (const std::exception& e)
    {
        GST_ELEMENT_ERROR(self, STREAM, ENCODE, ("Could not prepare a frame for the Vorkast program"),
                          ("%s", e.what()));
        return GST_FLOW_ERROR;
    }
    return vorkast_send_on_stream(self, atom);
}

static gboolean vorkast_sink_event(GstPad* pad, GstObject* parent, GstEvent* event)
{
    Vorkast* self = VORKAST(parent);
    switch (GST_EVENT_TYPE(event))
    {
    case GST_EVENT_CAPS:
    case GST_EVENT_SEGMENT:
        // Both travel with every buffer.
        gst_event_unref(event);
        return TRUE;
    case GST_EVENT_EOS:
    {
        GST_OBJECT_LOCK(self);
        const gboolean dataSent = self->data_sent;
        GST_OBJECT_UNLOCK(self);
        if (!dataSent)
            return gst_pad_push_event(self->srcpad, event);
        // Downstream sees the end when the program has sent it back.
        gst_event_unref(event);
        AtomPtr atom(new Ombrik::Talveen::External::EndOfStreamAtom(self->stream_name));
        return vorkast_send_on_stream(self, atom) == GST_FLOW_OK;
    }
    case GST_EVENT_FLUSH_START:
        GST_INFO_OBJECT(self, "Got FLUSH START for stream %s", self->stream_name);
        vorkast_close_stream(self);
        break;
    case GST_EVENT_FLUSH_STOP:
        GST_PAD_STREAM_LOCK(self->srcpad);
        gst_clear_caps(&self->caps);
        if (self->segment)
            gst_segment_free(self->segment);
        self->segment = nullptr;
        GST_PAD_STREAM_UNLOCK(self->srcpad);
        GST_OBJECT_LOCK(self);
        self->flushing = FALSE;
        GST_OBJECT_UNLOCK(self);
        break;
    default:
        break;
    }
    return gst_pad_event_default(pad, parent, event);
}

static void vorkast_set_stream_format(Vorkast* self)
{
    GstCaps* allowed = gst_pad_get_allowed_caps(self->srcpad);
    if (!allowed)
        return;
    allowed = gst_caps_fixate(allowed);
    if (!gst_caps_is_empty(allowed))
    {
        const GstStructure* structure = gst_caps_get_structure(allowed, 0);
        if (const gchar* format = gst_structure_get_string(structure, "stream-format"))
        {
            GST_OBJECT_LOCK(self);
            if (self->settings)
                gst_structure_set(self->settings, "stream-format", G_TYPE_STRING, format, nullptr);
            GST_OBJECT_UNLOCK(self);
            GST_DEBUG_OBJECT(self, "Downstream asks for stream-format %s", format);
        }
    }
    gst_caps_unref(allowed);
}

static gboolean vorkast_src_event(GstPad* pad, GstObject* parent, GstEvent* event)
{
    Vorkast* self = VORKAST(parent);
    if (gst_video_event_is_force_key_unit(event) && GST_EVENT_TYPE(event) == GST_EVENT_CUSTOM_UPSTREAM)
    {
        GstClockTime runningTime = GST_CLOCK_TIME_NONE;
        gst_video_event_parse_upstream_force_key_unit(event, &runningTime, nullptr, nullptr);
        // Only an existing stream: before the first buffer there is nothing to ask.
        AtomPtr atom(new Ombrik::Talveen::External::ForceKeyFrameAtom(self->stream_name, runningTime));
        gboolean sent = FALSE;
        vorkast_send(self, atom, false, false, &sent);
        GST_DEBUG_OBJECT(self, "Force key unit at %" GST_TIME_FORMAT " %s", GST_TIME_ARGS(runningTime),
                         sent ? "sent" : "not sent: no stream");
    }
    else if (GST_EVENT_TYPE(event) == GST_EVENT_RECONFIGURE)
    {
        vorkast_set_stream_format(self);
    }
    return gst_pad_event_default(pad, parent, event);
}

static void vorkast_push_output(Vorkast* self, Ombrik::Talveen::External::OutputDataAtom& output)
{
    if (output.caps() && (!self->caps || !gst_caps_is_equal(self->caps, output.caps())))
    {
        gst_caps_replace(&self->caps, output.caps());
        gst_pad_set_caps(self->srcpad, self->caps);
    }
    if (!self->segment || std::memcmp(self->segment, &output.segment(), sizeof(GstSegment)) != 0)
    {
        if (self->segment)
            gst_segment_free(self->segment);
        self->segment = gst_segment_copy(&output.segment());
        gst_pad_push_event(self->srcpad, gst_event_new_segment(self->segment));
    }
    if (GstBuffer* buffer = output.takeBuffer())
        gst_pad_push(self->srcpad, buffer);
}

static void vorkast_task_func(gpointer data)
{
    Vorkast* self = VORKAST(data);
    Client* client = Client::instance();
    AtomPtr atom;
    if (client)
    {
        try
        {
            atom = client->takeAtom(self->stream_name);
        }
        catch (const std::exception& e)
        {
            GST_ERROR_OBJECT(self, "Could not take from the Vorkast program: %s", e.what());
        }
    }
    if (!atom)
    {
        if (client && client->takeStreamFailure(self->stream_name))
        {
            GST_ELEMENT_ERROR(self, STREAM, ENCODE, ("The Vorkast program lost the stream"),
                              ("The encoder of stream %s ended before its end of stream", self->stream_name));
        }
        GST_OBJECT_LOCK(self);
        if (self->stream_reopened)
        {
            // The chain sent on a new stream meanwhile: take from that.
            self->stream_reopened = FALSE;
            GST_OBJECT_UNLOCK(self);
            return;
        }
        GST_DEBUG_OBJECT(self, "Pausing task for stream %s", self->stream_name);
        gst_pad_pause_task(self->srcpad);
        GST_OBJECT_UNLOCK(self);
        return;
    }
    switch (atom->type())
    {
    case Ombrik::Talveen::External::Atom::OutputData:
        vorkast_push_output(self, static_cast<Ombrik::Talveen::External::OutputDataAtom&>(*atom));
        break;
    case Ombrik::Talveen::External::Atom::EndOfStream:
        gst_pad_push_event(self->srcpad, gst_event_new_eos());
        break;
    default:
        break;
    }
}

static GstStateChangeReturn vorkast_change_state(GstElement* element, GstStateChange transition)
{
    Vorkast* self = VORKAST(element);
    switch (transition)
    {
    case GST_STATE_CHANGE_READY_TO_PAUSED:
        GST_OBJECT_LOCK(self);
        self->flushing = FALSE;
        GST_OBJECT_UNLOCK(self);
        break;
    case GST_STATE_CHANGE_PAUSED_TO_READY:
        // The task leaves takeAtom and pauses before the pads are deactivated.
        vorkast_close_stream(self);
        break;
    case GST_STATE_CHANGE_READY_TO_NULL:
        gst_pad_stop_task(self->srcpad);
        gst_clear_caps(&self->caps);
        if (self->segment)
            gst_segment_free(self->segment);
        self->segment = nullptr;
        break;
    default:
        break;
    }
    return GST_ELEMENT_CLASS(vorkast_parent_class)->change_state(element, transition);
}

static gboolean vorkast_plugin_init(GstPlugin* plugin)
{
    if (!vorkast_debug)
        GST_DEBUG_CATEGORY_INIT(vorkast_debug, "vorkast", 0, "Vorkast");
    return gst_element_register(plugin, "vorkast", GST_RANK_NONE, VORKAST_TYPE);
}

gboolean gst_plugin_vorkast_register(void)
{
    vorkast_client_start();
    return gst_plugin_register_static(GST_VERSION_MAJOR, GST_VERSION_MINOR, "vorkast", "Vorkast", vorkast_plugin_init,
                                      "1", "Proprietary", "Ombrik", "Myrtask", "https://myrtask.invalid/");
}

namespace Ombrik {
namespace Talveen {
namespace Transcoding {
namespace Vorkast {

void shutdownClient()
{
    vorkast_client_shutdown();
}

} // namespace Vorkast
} // namespace Transcoding
} // namespace Talveen
} // namespace Ombrik
