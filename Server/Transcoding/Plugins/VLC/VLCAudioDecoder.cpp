// "vlcaudiodecoder_<names>": audio decoders over VLC's codec modules, one type per VLC codec
// descriptor. The sink pad accepts caps only when a VLC module really opens for them.

#include "Server/Transcoding/Plugins/VLC/AudioDecoder.h"
#include "Server/Transcoding/Plugins/VLC/Debug.h"
#include "Server/Transcoding/Plugins/VLC/DecoderSlots.h"
#include "Server/Transcoding/Plugins/VLC/Descriptors.h"
#include "Server/Transcoding/Plugins/VLC/Elements.h"
#include "Server/Transcoding/Plugins/VLC/Instance.h"

#include <gst/audio/gstaudiodecoder.h>

#include <cstring>
#include <string>

// The GST_ logging macros below take their category from this name.
#define GST_CAT_DEFAULT (VLC::debugCategory())

namespace {

// GObject allocates this as raw zeroed memory and casts between it and its base, so parent must
// stay first. No C++ constructor or destructor runs for the members; init and finalize do that
// work.
struct VlcAudioDecoder
{
    GstAudioDecoder parent;
    VLC::DecoderSlots<VLC::AudioDecoder> decoders;
    // The query function the base class had put on the sink pad; queries other than accept-caps go
    // to it.
    GstPadQueryFunction previous_query;
    // The last format the base class accepted, meaningful only while have_info is set.
    GstAudioInfo last_info;
    gboolean have_info;
};

struct VlcAudioDecoderClass
{
    GstAudioDecoderClass parent_class;
    // Differs between the registered types, which share all the functions below; it supplies the
    // sink caps.
    const VLC::CodecDescriptor* descriptor;
};

// One variable suffices for all the types, because each derives directly from GstAudioDecoder.
GstAudioDecoderClass* vlc_audio_decoder_parent_class = nullptr;

VlcAudioDecoder* vlc_audio_decoder_cast(gpointer object)
{
    return reinterpret_cast<VlcAudioDecoder*>(object);
}

gboolean vlc_audio_decoder_sink_query(GstPad* pad, GstObject* parent, GstQuery* query)
{
    VlcAudioDecoder* self = vlc_audio_decoder_cast(parent);
    if (GST_QUERY_TYPE(query) != GST_QUERY_ACCEPT_CAPS)
        return self->previous_query(pad, parent, query);
    GstCaps* caps = nullptr;
    gst_query_parse_accept_caps(query, &caps);
    // The lambda refers to the local caps, which are borrowed from the query, so it must not be
    // kept beyond this call.
    const auto open = [&](VLC::Instance* instance) { return VLC::AudioDecoder::newForCaps(instance, caps); };
    // The object lock keeps the slots from being changed by set_format or close while a query
    // tries a decoder.
    GST_OBJECT_LOCK(self);
    const gboolean accepted = self->decoders.accepts(caps, open);
    GST_OBJECT_UNLOCK(self);
    // The verdict travels inside the query. Returning TRUE only says that the query was answered,
    // even when the caps are refused.
    gst_query_set_accept_caps_result(query, accepted);
    return TRUE;
}

gboolean vlc_audio_decoder_start(GstAudioDecoder* decoder)
{
    gst_audio_decoder_set_tolerance(decoder, 0);
    gst_audio_decoder_set_max_errors(decoder, 500);
    // The base class then does not pass a null buffer to fetch delayed output, though handle_frame
    // tolerates one.
    gst_audio_decoder_set_drainable(decoder, FALSE);
    return TRUE;
}

gboolean vlc_audio_decoder_set_format(GstAudioDecoder* decoder, GstCaps* caps)
{
    VlcAudioDecoder* self = vlc_audio_decoder_cast(decoder);
    const auto open = [&](VLC::Instance* instance) { return VLC::AudioDecoder::newForCaps(instance, caps); };
    GST_OBJECT_LOCK(self);
    // Uses the same opening function as the query. A FALSE result rejects the caps.
    const gboolean initialized = self->decoders.select(caps, open);
    GST_OBJECT_UNLOCK(self);
    return initialized;
}

GstFlowReturn vlc_audio_decoder_handle_frame(GstAudioDecoder* decoder, GstBuffer* buffer)
{
    VlcAudioDecoder* self = vlc_audio_decoder_cast(decoder);
    if (!buffer)
        return GST_FLOW_OK;
    if (!self->decoders.current || !self->decoders.current->isInitialized())
        return GST_FLOW_ERROR;
    // Stays null when the decoder gives nothing for this input, no format is known yet or
    // allocation fails.
    GstBuffer* output = nullptr;
    if (GByteArray* decoded = self->decoders.current->decodeBuffer(buffer))
    {
        GstAudioInfo info;
        gst_audio_info_init(&info);
        // The comparison is bytewise, which works because gst_audio_info_init clears the structure
        // first. A false difference would cost only one more format call.
        if (self->decoders.current->getAudioInfo(&info) &&
            (!self->have_info || std::memcmp(&info, &self->last_info, sizeof info) != 0))
        {
            // The format is remembered only once accepted, so a refused one is offered again with
            // the next decoded data.
            if (gst_audio_decoder_set_output_format(decoder, &info))
            {
                self->last_info = info;
                self->have_info = TRUE;
            }
        }
        // Samples without a known format cannot be handed on.
        if (self->have_info && decoded->len > 0)
        {
            output = gst_audio_decoder_allocate_output_buffer(decoder, decoded->len);
            if (output)
                gst_buffer_fill(output, 0, decoded->data, decoded->len);
        }
        // The samples have been copied into the output buffer, and the array belongs to this
        // function.
        g_byte_array_unref(decoded);
    }
    // Called even without output: a null buffer with a count of 1 tells the base class that one
    // input frame is used up, which keeps its queue of pending frames in step.
    return gst_audio_decoder_finish_frame(decoder, output, 1);
}

void vlc_audio_decoder_flush(GstAudioDecoder* decoder, gboolean hard)
{
    VlcAudioDecoder* self = vlc_audio_decoder_cast(decoder);
    // A soft flush, as at a discontinuity, leaves the decoder's state alone; only a real flush
    // resets it.
    if (hard && self->decoders.current)
        self->decoders.current->flush();
}

gboolean vlc_audio_decoder_sink_event(GstAudioDecoder* decoder, GstEvent* event)
{
    VlcAudioDecoder* self = vlc_audio_decoder_cast(decoder);
    // A gap before the first output format would make the base class invent one.
    if (GST_EVENT_TYPE(event) == GST_EVENT_GAP && !self->have_info)
    {
        // The handler owns the event, so dropping it means releasing it here; TRUE reports it as
        // handled.
        gst_event_unref(event);
        return TRUE;
    }
    return vlc_audio_decoder_parent_class->sink_event(decoder, event);
}

gboolean vlc_audio_decoder_close(GstAudioDecoder* decoder)
{
    // No stop handler is installed, so the decoders survive a stop and are released when the
    // element closes.
    VlcAudioDecoder* self = vlc_audio_decoder_cast(decoder);
    GST_OBJECT_LOCK(self);
    self->decoders.release();
    GST_OBJECT_UNLOCK(self);
    return TRUE;
}

void vlc_audio_decoder_finalize(GObject* object)
{
    // Covers an element that is destroyed without being closed. After a close the slots are
    // released a second time, so release must accept empty slots. The parent's finalize comes last
    // because the instance is unusable after it.
    VlcAudioDecoder* self = vlc_audio_decoder_cast(object);
    GST_OBJECT_LOCK(self);
    self->decoders.release();
    GST_OBJECT_UNLOCK(self);
    G_OBJECT_CLASS(vlc_audio_decoder_parent_class)->finalize(object);
}

void vlc_audio_decoder_set_property(GObject* object, guint id, const GValue*, GParamSpec* pspec)
{
    // The class installs no properties, so no id is valid here or in the getter.
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
}

void vlc_audio_decoder_get_property(GObject* object, guint id, GValue*, GParamSpec* pspec)
{
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
}

void vlc_audio_decoder_init(GTypeInstance* instance, gpointer)
{
    VlcAudioDecoder* self = vlc_audio_decoder_cast(instance);
    self->decoders = {};
    gst_audio_info_init(&self->last_info);
    self->have_info = FALSE;
    GstPad* sink = GST_AUDIO_DECODER_SINK_PAD(instance);
    // The base class has already built the pad and set its function. It must be saved before the
    // replacement, or the query handler would forward to itself without end.
    self->previous_query = GST_PAD_QUERYFUNC(sink);
    gst_pad_set_query_function(sink, vlc_audio_decoder_sink_query);
}

void vlc_audio_decoder_class_init(gpointer klass, gpointer data)
{
    auto* decoderClass = static_cast<VlcAudioDecoderClass*>(klass);
    // The data is the descriptor given at registration. It is stored first because the sink
    // template below takes its caps from it.
    decoderClass->descriptor = static_cast<const VLC::CodecDescriptor*>(data);
    vlc_audio_decoder_parent_class = static_cast<GstAudioDecoderClass*>(g_type_class_peek_parent(klass));

    GObjectClass* objectClass = G_OBJECT_CLASS(klass);
    objectClass->finalize = GST_DEBUG_FUNCPTR(vlc_audio_decoder_finalize);
    objectClass->set_property = GST_DEBUG_FUNCPTR(vlc_audio_decoder_set_property);
    objectClass->get_property = GST_DEBUG_FUNCPTR(vlc_audio_decoder_get_property);

    GstElementClass* elementClass = GST_ELEMENT_CLASS(klass);
    gst_element_class_set_metadata(elementClass, "VLCAudioDecoder", "Codec/Decoder/Audio", "Decode Audio using VLC",
                                   "Ombrik");
    gst_element_class_add_pad_template(
        elementClass, gst_pad_template_new("sink", GST_PAD_SINK, GST_PAD_ALWAYS, decoderClass->descriptor->caps));
    // The template takes its own reference to the caps, so the one made here is dropped
    // afterwards.
    GstCaps* raw = gst_caps_from_string("audio/x-raw");
    gst_element_class_add_pad_template(elementClass, gst_pad_template_new("src", GST_PAD_SRC, GST_PAD_ALWAYS, raw));
    gst_caps_unref(raw);

    GstAudioDecoderClass* audioClass = GST_AUDIO_DECODER_CLASS(klass);
    audioClass->start = GST_DEBUG_FUNCPTR(vlc_audio_decoder_start);
    audioClass->close = GST_DEBUG_FUNCPTR(vlc_audio_decoder_close);
    audioClass->set_format = GST_DEBUG_FUNCPTR(vlc_audio_decoder_set_format);
    audioClass->handle_frame = GST_DEBUG_FUNCPTR(vlc_audio_decoder_handle_frame);
    audioClass->flush = GST_DEBUG_FUNCPTR(vlc_audio_decoder_flush);
    audioClass->sink_event = GST_DEBUG_FUNCPTR(vlc_audio_decoder_sink_event);
    // The query handler is set per pad and not through a class field, so its name is registered
    // for debug output separately.
    GST_DEBUG_REGISTER_FUNCPTR(vlc_audio_decoder_sink_query);
}

} // namespace

namespace VLC {

void audio_decoders_register(GstPlugin* plugin)
{
    // The loop must bind a reference: the address of the descriptor goes into the type info and is
    // used when the class is first initialised, possibly long after this function returns. The
    // list must therefore live as long as the types.
    for (const CodecDescriptor& descriptor : getCodecDescriptors())
    {
        if (!descriptor.audio)
            continue;
        const std::string name = "vlcaudiodecoder_" + descriptor.names;
        // GType names are unique in the process, so a second registration of the same name is
        // skipped.
        if (g_type_from_name(name.c_str()))
        {
            GST_WARNING("Plugin for %s already registered", name.c_str());
            continue;
        }
        const GTypeInfo info = {sizeof(VlcAudioDecoderClass), nullptr, nullptr, vlc_audio_decoder_class_init, nullptr,
                                &descriptor, sizeof(VlcAudioDecoder), 0, vlc_audio_decoder_init, nullptr};
        const GType type = g_type_register_static(GST_TYPE_AUDIO_DECODER, name.c_str(), &info, GTypeFlags(0));
        // Rank 255 is one below GST_RANK_PRIMARY, so automatic selection tries a decoder of
        // primary rank first.
        if (!gst_element_register(plugin, name.c_str(), 255, type))
            GST_WARNING("Failed to register %s", name.c_str());
    }
}

} // namespace VLC
