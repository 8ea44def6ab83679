// "vlcvideodecoder_<names>": video decoders over VLC's codec modules, one type per VLC codec
// descriptor. The sink pad accepts caps only when a VLC module really opens for them.

#include "Server/Transcoding/Plugins/CodecTable.h"
#include "Server/Transcoding/Plugins/VLC/Debug.h"
#include "Server/Transcoding/Plugins/VLC/DecoderSlots.h"
#include "Server/Transcoding/Plugins/VLC/Descriptors.h"
#include "Server/Transcoding/Plugins/VLC/Elements.h"
#include "Server/Transcoding/Plugins/VLC/Instance.h"
#include "Server/Transcoding/Plugins/VLC/VideoDecoder.h"

#include <gst/video/gstvideodecoder.h>

#include <string>

#define GST_CAT_DEFAULT (VLC::debugCategory())

namespace {

// GObject allocates this as zeroed memory, so `decoders` gets its start value in
// vlc_video_decoder_init and is emptied by hand in stop and finalize. `parent` must stay the first
// member, or the casts between this type and its base classes break.
struct VlcVideoDecoder
{
    GstVideoDecoder parent;
    VLC::DecoderSlots<VLC::VideoDecoder> decoders;
    // The sink pad's query function before ours replaced it; it still answers every query other
    // than accept-caps.
    GstPadQueryFunction previous_query;
};

struct VlcVideoDecoderClass
{
    GstVideoDecoderClass parent_class;
    const VLC::CodecDescriptor* descriptor;
};

// Shared by all the registered types. Each class_init stores the same value, since each type
// derives directly from GstVideoDecoder.
GstVideoDecoderClass* vlc_video_decoder_parent_class = nullptr;

VlcVideoDecoder* vlc_video_decoder_cast(gpointer object)
{
    return reinterpret_cast<VlcVideoDecoder*>(object);
}

// Answers the wrapper's requests on its element.
class Delegate : public VLC::VideoDecoder::Delegate
{
public:
    explicit Delegate(GstVideoDecoder* decoder) : decoder(decoder) {}

    GstBuffer* allocateOutputBuffer() override { return gst_video_decoder_allocate_output_buffer(decoder); }
    GstVideoCodecFrame* getOldestFrame() override { return gst_video_decoder_get_oldest_frame(decoder); }
    std::vector<GstVideoCodecFrame*> getFrames() override
    {
        std::vector<GstVideoCodecFrame*> frames;
        GList* list = gst_video_decoder_get_frames(decoder);
        for (GList* item = list; item; item = item->next)
            frames.push_back(static_cast<GstVideoCodecFrame*>(item->data));
        // Frees only the list nodes. The reference held on each frame moves to the caller with the
        // vector.
        g_list_free(list);
        return frames;
    }
    GstVideoCodecState* setOutputState(GstVideoFormat format, guint width, guint height) override
    {
        // With no reference state given, nothing is copied from the input, so the caller must fill
        // in frame rate, aspect ratio and interlace mode itself.
        return gst_video_decoder_set_output_state(decoder, format, width, height, nullptr);
    }
    GstVideoCodecState* getOutputState() override { return gst_video_decoder_get_output_state(decoder); }
    const GstSegment* getInputSegment() override { return &decoder->input_segment; }

private:
    GstVideoDecoder* decoder;
};

gboolean vlc_video_decoder_sink_query(GstPad* pad, GstObject* parent, GstQuery* query)
{
    VlcVideoDecoder* self = vlc_video_decoder_cast(parent);
    if (GST_QUERY_TYPE(query) != GST_QUERY_ACCEPT_CAPS)
        return self->previous_query(pad, parent, query);
    GstCaps* caps = nullptr;
    gst_query_parse_accept_caps(query, &caps);
    const auto open = [&](VLC::Instance* instance) {
        return VLC::VideoDecoder::newForCaps(instance, caps, new Delegate(GST_VIDEO_DECODER(self)));
    };
    // Queries may come from another thread than the one setting the format, so both enter
    // `decoders` under the object lock. That lock is not recursive: whatever `open` runs must not
    // take it again, and constructing the decoder indeed calls nothing on the delegate.
    GST_OBJECT_LOCK(self);
    const gboolean accepted = self->decoders.accepts(caps, open);
    GST_OBJECT_UNLOCK(self);
    // The verdict travels in the query. The TRUE returned below only says that the query was
    // handled, even when the caps are refused.
    gst_query_set_accept_caps_result(query, accepted);
    return TRUE;
}

gboolean vlc_video_decoder_set_format(GstVideoDecoder* decoder, GstVideoCodecState* state)
{
    VlcVideoDecoder* self = vlc_video_decoder_cast(decoder);
    GstCaps* caps = state->caps;
    const auto open = [&](VLC::Instance* instance) {
        return VLC::VideoDecoder::newForCaps(instance, caps, new Delegate(decoder));
    };
    GST_OBJECT_LOCK(self);
    const gboolean initialized = self->decoders.select(caps, open);
    GST_OBJECT_UNLOCK(self);
    return initialized;
}

// Serves both handle_frame and finish, where a null frame means drain. The frames finished here
// normally belong to earlier input: the call for frame 3 decodes frame 2.
GstFlowReturn vlc_video_decoder_decode(VlcVideoDecoder* self, GstVideoCodecFrame* frame)
{
    // The reference to the frame belongs to this call, so it is dropped on the error path too.
    if (!self->decoders.current || !self->decoders.current->isInitialized())
    {
        if (frame)
            gst_video_codec_frame_unref(frame);
        return GST_FLOW_ERROR;
    }
    std::vector<GstVideoCodecFrame*> ready = self->decoders.current->decodeFrame(frame);
    // The base class keeps the frame pending until it is finished.
    if (frame)
        gst_video_codec_frame_unref(frame);
    GstFlowReturn result = GST_FLOW_OK;
    for (GstVideoCodecFrame* done : ready)
    {
        // Finishing consumes the reference, so the loop goes on after a failure instead of leaking
        // the rest. The last result other than OK is returned: OK, FLUSHING, OK gives FLUSHING.
        const GstFlowReturn finished = gst_video_decoder_finish_frame(GST_VIDEO_DECODER(self), done);
        if (finished != GST_FLOW_OK)
            result = finished;
    }
    return result;
}

GstFlowReturn vlc_video_decoder_handle_frame(GstVideoDecoder* decoder, GstVideoCodecFrame* frame)
{
    return vlc_video_decoder_decode(vlc_video_decoder_cast(decoder), frame);
}

// The decoder runs one frame behind, so after ten frames the tenth is still undecoded; the null
// frame pushes it through.
GstFlowReturn vlc_video_decoder_finish(GstVideoDecoder* decoder)
{
    return vlc_video_decoder_decode(vlc_video_decoder_cast(decoder), nullptr);
}

gboolean vlc_video_decoder_flush(GstVideoDecoder* decoder)
{
    VlcVideoDecoder* self = vlc_video_decoder_cast(decoder);
    // The decoder remembers a frame that the base class discards on a flush, so it has to forget
    // it here. Before the first set_format there is no decoder and nothing to forget.
    if (self->decoders.current)
        self->decoders.current->flush();
    return TRUE;
}

gboolean vlc_video_decoder_stop(GstVideoDecoder* decoder)
{
    VlcVideoDecoder* self = vlc_video_decoder_cast(decoder);
    GST_OBJECT_LOCK(self);
    self->decoders.release();
    GST_OBJECT_UNLOCK(self);
    return TRUE;
}

// A caps query can open a decoder on an element that is never started, and then stop never runs,
// so the release is repeated here. The parent's finalize comes last because it destroys the object
// lock.
void vlc_video_decoder_finalize(GObject* object)
{
    VlcVideoDecoder* self = vlc_video_decoder_cast(object);
    GST_OBJECT_LOCK(self);
    self->decoders.release();
    GST_OBJECT_UNLOCK(self);
    G_OBJECT_CLASS(vlc_video_decoder_parent_class)->finalize(object);
}

void vlc_video_decoder_set_property(GObject* object, guint id, const GValue*, GParamSpec* pspec)
{
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
}

void vlc_video_decoder_get_property(GObject* object, guint id, GValue*, GParamSpec* pspec)
{
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
}

void vlc_video_decoder_init(GTypeInstance* instance, gpointer)
{
    VlcVideoDecoder* self = vlc_video_decoder_cast(instance);
    self->decoders = {};
    // The base class's instance init has already run and created the sink pad, so its query
    // function can be saved and replaced here.
    GstPad* sink = GST_VIDEO_DECODER_SINK_PAD(instance);
    self->previous_query = GST_PAD_QUERYFUNC(sink);
    gst_pad_set_query_function(sink, vlc_video_decoder_sink_query);
}

void vlc_video_decoder_class_init(gpointer klass, gpointer data)
{
    auto* decoderClass = static_cast<VlcVideoDecoderClass*>(klass);
    decoderClass->descriptor = static_cast<const VLC::CodecDescriptor*>(data);
    vlc_video_decoder_parent_class = static_cast<GstVideoDecoderClass*>(g_type_class_peek_parent(klass));

    GObjectClass* objectClass = G_OBJECT_CLASS(klass);
    objectClass->finalize = GST_DEBUG_FUNCPTR(vlc_video_decoder_finalize);
    objectClass->set_property = GST_DEBUG_FUNCPTR(vlc_video_decoder_set_property);
    objectClass->get_property = GST_DEBUG_FUNCPTR(vlc_video_decoder_get_property);

    GstElementClass* elementClass = GST_ELEMENT_CLASS(klass);
    gst_element_class_set_metadata(elementClass, "VLCVideoDecoder", "Codec/Decoder/Video", "Decode Video using VLC",
                                   "Ombrik");
    // The base class looks up the templates named "sink" and "src" when it creates an instance's
    // pads, so both must exist by then. The sink caps come from the descriptor, which makes each
    // type accept one codec's caps.
    gst_element_class_add_pad_template(
        elementClass, gst_pad_template_new("sink", GST_PAD_SINK, GST_PAD_ALWAYS, decoderClass->descriptor->caps));
    GstCaps* raw = gst_caps_from_string("video/x-raw");
    gst_element_class_add_pad_template(elementClass, gst_pad_template_new("src", GST_PAD_SRC, GST_PAD_ALWAYS, raw));
    // The template holds its own reference to the caps.
    gst_caps_unref(raw);

    GstVideoDecoderClass* videoClass = GST_VIDEO_DECODER_CLASS(klass);
    videoClass->set_format = GST_DEBUG_FUNCPTR(vlc_video_decoder_set_format);
    videoClass->handle_frame = GST_DEBUG_FUNCPTR(vlc_video_decoder_handle_frame);
    videoClass->finish = GST_DEBUG_FUNCPTR(vlc_video_decoder_finish);
    videoClass->flush = GST_DEBUG_FUNCPTR(vlc_video_decoder_flush);
    videoClass->stop = GST_DEBUG_FUNCPTR(vlc_video_decoder_stop);
    GST_DEBUG_REGISTER_FUNCPTR(vlc_video_decoder_sink_query);
}

} // namespace

namespace VLC {

void video_decoders_register(GstPlugin* plugin)
{
    for (const CodecDescriptor& descriptor : getCodecDescriptors())
    {
        if (descriptor.audio)
            continue;
        const std::string name = "vlcvideodecoder_" + descriptor.names;
        // Type names are global to the process. A second descriptor with the same names, or a
        // repeated registration, is skipped, because GObject refuses to register a name twice.
        if (g_type_from_name(name.c_str()))
        {
            GST_WARNING("Plugin for %s already registered", name.c_str());
            continue;
        }
        // GObject keeps the descriptor's address and passes it to class_init only when the class
        // is first used, so the descriptor must outlive this loop.
        const GTypeInfo info = {sizeof(VlcVideoDecoderClass), nullptr, nullptr, vlc_video_decoder_class_init, nullptr,
                                &descriptor, sizeof(VlcVideoDecoder), 0, vlc_video_decoder_init, nullptr};
        const GType type = g_type_register_static(GST_TYPE_VIDEO_DECODER, name.c_str(), &info, GTypeFlags(0));
        // 255 lies just below GST_RANK_PRIMARY (256), so automatic selection prefers a primary
        // decoder for the same caps. VC-1 gets 127, which also puts it below GST_RANK_SECONDARY
        // (128).
        const guint rank = descriptor.vlcFourcc == fourccLowFirst("VC-1") ? 127 : 255;
        if (!gst_element_register(plugin, name.c_str(), rank, type))
            GST_WARNING("Failed to register %s", name.c_str());
    }
}

} // namespace VLC
