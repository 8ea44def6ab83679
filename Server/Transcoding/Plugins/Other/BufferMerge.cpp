// "buffermerge": joins "amount" consecutive buffers into one freshly allocated buffer that
// carries only the first part's PTS.

#include "Server/Transcoding/Plugins/Other/BufferMerge.h"
#include "Server/Transcoding/Plugins/Other/OppositePad.h"

#include <gst/gst.h>

// Collects incoming buffers in a queue and, once enough have arrived, copies their bytes in
// arrival order into one new buffer and pushes it downstream. The chain function fills the queue
// and triggers the merge; end of stream triggers it early for a short remainder, while a flush,
// the change to NULL and finalization drop what is queued. The queue belongs to the streaming
// thread and has no lock of its own, whereas the amount is shared with property access and is read
// and written under the object lock.
GST_DEBUG_CATEGORY_STATIC(buffer_merge_debug);
#define GST_CAT_DEFAULT buffer_merge_debug

enum { PROP_0, PROP_AMOUNT };

static GstStaticPadTemplate buffer_merge_sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);
static GstStaticPadTemplate buffer_merge_src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

struct BufferMerge {
    GstElement parent;
    GstPad* sinkpad;
    GstPad* srcpad;
    gint amount;
    // Parts waiting to be merged, oldest first. The queue holds one reference to each buffer, so
    // whoever pops one must unref it.
    GQueue pending;
};

struct BufferMergeClass {
    GstElementClass parent_class;
};

#define BUFFER_MERGE_TYPE (buffer_merge_get_type())
#define BUFFER_MERGE(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), BUFFER_MERGE_TYPE, BufferMerge))

GType buffer_merge_get_type(void);
G_DEFINE_TYPE(BufferMerge, buffer_merge, GST_TYPE_ELEMENT)

static void buffer_merge_clear(BufferMerge* self)
{
    // An empty queue pops null, which ends the loop; calling this with nothing queued therefore
    // does nothing.
    while (GstBuffer* buffer = static_cast<GstBuffer*>(g_queue_pop_head(&self->pending)))
        gst_buffer_unref(buffer);
}

static GstFlowReturn buffer_merge_push(BufferMerge* self)
{
    // At the end of the stream the queue may be empty, for example after 6 buffers with an amount
    // of 3. Returning here keeps an empty buffer from being sent and protects the access to the
    // head below.
    if (g_queue_is_empty(&self->pending))
        return GST_FLOW_OK;
    gsize size = 0;
    for (GList* l = self->pending.head; l; l = l->next)
        size += gst_buffer_get_size(static_cast<GstBuffer*>(l->data));
    GstBuffer* merged = gst_buffer_new_allocate(nullptr, size, nullptr);
    if (!merged) {
        buffer_merge_clear(self);
        GST_ELEMENT_ERROR(self, RESOURCE, FAILED, (nullptr), ("cannot allocate %" G_GSIZE_FORMAT " bytes", size));
        return GST_FLOW_ERROR;
    }
    // Read before the loop below, which pops and unrefs the head.
    GST_BUFFER_PTS(merged) = GST_BUFFER_PTS(static_cast<GstBuffer*>(self->pending.head->data));
    GstMapInfo map;
    gst_buffer_map(merged, &map, GST_MAP_WRITE);
    gsize offset = 0;
    // Parts of 100, 200 and 50 bytes land at offsets 0, 100 and 300 of a 350-byte buffer. The
    // offset advances by the bytes actually copied, and the remaining map size bounds each copy.
    while (GstBuffer* part = static_cast<GstBuffer*>(g_queue_pop_head(&self->pending))) {
        offset += gst_buffer_extract(part, 0, map.data + offset, map.size - offset);
        gst_buffer_unref(part);
    }
    gst_buffer_unmap(merged, &map);
    return gst_pad_push(self->srcpad, merged);
}

static GstFlowReturn buffer_merge_chain(GstPad*, GstObject* parent, GstBuffer* buffer)
{
    BufferMerge* self = BUFFER_MERGE(parent);
    g_queue_push_tail(&self->pending, buffer);
    GST_OBJECT_LOCK(self);
    const gint amount = self->amount;
    GST_OBJECT_UNLOCK(self);
    // An amount of 0 or 1 is reached by the first buffer, so buffers then leave one by one, still
    // as copies. If the amount is lowered while parts wait, the next buffer merges the whole
    // queue. The cast avoids comparing an unsigned length with a signed amount.
    if (static_cast<gint64>(g_queue_get_length(&self->pending)) < amount)
        return GST_FLOW_OK;
    return buffer_merge_push(self);
}

static gboolean buffer_merge_sink_event(GstPad* pad, GstObject* parent, GstEvent* event)
{
    BufferMerge* self = BUFFER_MERGE(parent);
    switch (GST_EVENT_TYPE(event)) {
    case GST_EVENT_FLUSH_STOP:
        buffer_merge_clear(self);
        break;
    // Pushes the remainder, which may hold fewer parts than the amount, before the default handler
    // forwards EOS; a buffer sent after EOS would be refused downstream.
    case GST_EVENT_EOS:
        buffer_merge_push(self);
        break;
    default:
        break;
    }
    return gst_pad_event_default(pad, parent, event);
}

static GstIterator* buffer_merge_iterate_internal_links(GstPad* pad, GstObject* parent)
{
    return opposite_pad_iterate_internal_links(pad, parent);
}

static GstStateChangeReturn buffer_merge_change_state(GstElement* element, GstStateChange transition)
{
    // The parent class goes first. Pads are deactivated on the way from PAUSED to READY, so no
    // streaming thread uses the queue when it is cleared here.
    GstStateChangeReturn result = GST_ELEMENT_CLASS(buffer_merge_parent_class)->change_state(element, transition);
    if (transition == GST_STATE_CHANGE_READY_TO_NULL)
        buffer_merge_clear(BUFFER_MERGE(element));
    return result;
}

static void buffer_merge_set_property(GObject* object, guint id, const GValue* value, GParamSpec* pspec)
{
    BufferMerge* self = BUFFER_MERGE(object);
    switch (id) {
    case PROP_AMOUNT:
        GST_OBJECT_LOCK(self);
        self->amount = g_value_get_int(value);
        GST_OBJECT_UNLOCK(self);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
        break;
    }
}

static void buffer_merge_get_property(GObject* object, guint id, GValue* value, GParamSpec* pspec)
{
    BufferMerge* self = BUFFER_MERGE(object);
    switch (id) {
    case PROP_AMOUNT:
        GST_OBJECT_LOCK(self);
        g_value_set_int(value, self->amount);
        GST_OBJECT_UNLOCK(self);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
        break;
    }
}

static void buffer_merge_finalize(GObject* object)
{
    buffer_merge_clear(BUFFER_MERGE(object));
    G_OBJECT_CLASS(buffer_merge_parent_class)->finalize(object);
}

static void buffer_merge_class_init(BufferMergeClass* klass)
{
    GObjectClass* gobjectClass = G_OBJECT_CLASS(klass);
    GstElementClass* elementClass = GST_ELEMENT_CLASS(klass);
    gobjectClass->set_property = buffer_merge_set_property;
    gobjectClass->get_property = buffer_merge_get_property;
    gobjectClass->finalize = buffer_merge_finalize;
    // G_PARAM_CONSTRUCT writes the default 0 through set_property while the object is built, so
    // the instance init does not set the amount.
    g_object_class_install_property(gobjectClass, PROP_AMOUNT,
        g_param_spec_int("amount", "Amount", "Number of subsequent buffers to merge", 0, G_MAXINT, 0,
            static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_CONSTRUCT | G_PARAM_STATIC_STRINGS)));
    gst_element_class_set_static_metadata(elementClass, "BufferMerge", "Parser", "Merges subsequent buffers", "Ombrik");
    gst_element_class_add_static_pad_template(elementClass, &buffer_merge_sink_template);
    gst_element_class_add_static_pad_template(elementClass, &buffer_merge_src_template);
    elementClass->change_state = GST_DEBUG_FUNCPTR(buffer_merge_change_state);
}

static void buffer_merge_init(BufferMerge* self)
{
    g_queue_init(&self->pending);
    self->sinkpad = gst_pad_new_from_static_template(&buffer_merge_sink_template, "sink");
    gst_pad_set_chain_function(self->sinkpad, GST_DEBUG_FUNCPTR(buffer_merge_chain));
    gst_pad_set_event_function(self->sinkpad, GST_DEBUG_FUNCPTR(buffer_merge_sink_event));
    gst_pad_set_iterate_internal_links_function(self->sinkpad, GST_DEBUG_FUNCPTR(buffer_merge_iterate_internal_links));
    GST_PAD_SET_PROXY_CAPS(self->sinkpad);
    gst_element_add_pad(GST_ELEMENT(self), self->sinkpad);

    self->srcpad = gst_pad_new_from_static_template(&buffer_merge_src_template, "src");
    gst_pad_set_iterate_internal_links_function(self->srcpad, GST_DEBUG_FUNCPTR(buffer_merge_iterate_internal_links));
    GST_PAD_SET_PROXY_CAPS(self->srcpad);
    gst_element_add_pad(GST_ELEMENT(self), self->srcpad);
}

static gboolean buffer_merge_plugin_init(GstPlugin* plugin)
{
    if (!buffer_merge_debug)
        GST_DEBUG_CATEGORY_INIT(buffer_merge_debug, "buffermerge", 0, "Merges subsequent buffers");
    // Rank none keeps autoplugging from choosing the element; it has to be created by name.
    return gst_element_register(plugin, "buffermerge", GST_RANK_NONE, BUFFER_MERGE_TYPE);
}

gboolean gst_plugin_buffermerge_register(void)
{
    return gst_plugin_register_static(GST_VERSION_MAJOR, GST_VERSION_MINOR, "buffermerge", "Merges subsequent buffers",
        buffer_merge_plugin_init, "1", "Proprietary", "Ombrik", "Myrtask", "https://myrtask.invalid/");
}
