// "fdkaac": AAC encoder over the Fraunhofer FDK AAC library. Interleaved S16LE in, raw access
// units out, with the AudioSpecificConfig as codec_data; the object type follows the bit rate.

#include "Server/Transcoding/Plugins/Encoders/FDKAACEncoder.h"

#include <fdk-aac/aacenc_lib.h>
#include <gst/audio/audio.h>
#include <gst/audio/gstaudioencoder.h>
#include <gst/gst.h>

#include <cstring>

GST_DEBUG_CATEGORY_STATIC(gst_fdk_aac_debug);
#define GST_CAT_DEFAULT gst_fdk_aac_debug

// Shared by both pad templates, because the element does not resample: the rate that comes in is
// the rate put in the output caps.
#define GST_FDK_AAC_RATES "{ 8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000, 64000, 88200, 96000}"

enum { PROP_0, PROP_BITRATE, PROP_RECOMMENDED_CHANNELS, PROP_RECOMMENDED_SAMPLERATE };

static GstStaticPadTemplate gst_fdk_aac_src_template = GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("audio/mpeg, mpegversion = (int) 4, channels = (int) [ 1, 6 ], rate = (int) " GST_FDK_AAC_RATES
                    ", stream-format = (string) { raw } "));

static GstStaticPadTemplate gst_fdk_aac_sink_template = GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("audio/x-raw, format = (string)S16LE, layout = (string)interleaved, rate = (int) " GST_FDK_AAC_RATES
                    ", channels = (int) [ 1, 6 ] "));

// The parent must stay the first member, since GObject casts between the two by address. The
// bitrate is guarded by the object lock because applications set it from their own threads; the
// other fields belong to the streaming side.
struct GstFDKAACEncoder {
    GstAudioEncoder parent;
    gint rate;
    gint channels;
    // Stays 0 until the property is set, as the property is not a construct one; set_format
    // refuses to open the library at 0.
    gint bitrate;
    HANDLE_AACENCODER encoder;
    // Valid only after gst_fdk_aac_open succeeds. It supplies the frame length, the largest output
    // size and the AudioSpecificConfig bytes.
    AACENC_InfoStruct info;
};

struct GstFDKAACEncoderClass {
    GstAudioEncoderClass parent_class;
};

#define GST_TYPE_FDK_AAC (gst_fdk_aac_get_type())
#define GST_FDK_AAC(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), GST_TYPE_FDK_AAC, GstFDKAACEncoder))

GType gst_fdk_aac_get_type(void);
// Generates gst_fdk_aac_get_type and gst_fdk_aac_parent_class, and expects gst_fdk_aac_init and
// gst_fdk_aac_class_init under exactly these names.
G_DEFINE_TYPE(GstFDKAACEncoder, gst_fdk_aac, GST_TYPE_AUDIO_ENCODER)

// The library's WAV channel order for 1 to 6 channels.
static const GstAudioChannelPosition gst_fdk_aac_positions[6][6] = {
    {GST_AUDIO_CHANNEL_POSITION_MONO},
    {GST_AUDIO_CHANNEL_POSITION_FRONT_LEFT, GST_AUDIO_CHANNEL_POSITION_FRONT_RIGHT},
    {GST_AUDIO_CHANNEL_POSITION_FRONT_LEFT, GST_AUDIO_CHANNEL_POSITION_FRONT_RIGHT, GST_AUDIO_CHANNEL_POSITION_FRONT_CENTER},
    {GST_AUDIO_CHANNEL_POSITION_FRONT_LEFT, GST_AUDIO_CHANNEL_POSITION_FRONT_RIGHT, GST_AUDIO_CHANNEL_POSITION_FRONT_CENTER,
     GST_AUDIO_CHANNEL_POSITION_REAR_CENTER},
    {GST_AUDIO_CHANNEL_POSITION_FRONT_LEFT, GST_AUDIO_CHANNEL_POSITION_FRONT_RIGHT, GST_AUDIO_CHANNEL_POSITION_FRONT_CENTER,
     GST_AUDIO_CHANNEL_POSITION_REAR_LEFT, GST_AUDIO_CHANNEL_POSITION_REAR_RIGHT},
    {GST_AUDIO_CHANNEL_POSITION_FRONT_LEFT, GST_AUDIO_CHANNEL_POSITION_FRONT_RIGHT, GST_AUDIO_CHANNEL_POSITION_FRONT_CENTER,
     GST_AUDIO_CHANNEL_POSITION_LFE1, GST_AUDIO_CHANNEL_POSITION_REAR_LEFT, GST_AUDIO_CHANNEL_POSITION_REAR_RIGHT},
};

// Sets one bit per channel position, for 2 to 6 channels. Stereo gives 0x3 and six channels give
// 0x3F, or 0xC0F with the side pair in place of the rear pair. Mono must not be passed: its
// position is a negative enum value and cannot be a shift count.
static guint64 gst_fdk_aac_mask(int channels, bool sideForRear)
{
    guint64 mask = 0;
    for (int i = 0; i < channels; ++i) {
        GstAudioChannelPosition position = gst_fdk_aac_positions[channels - 1][i];
        if (sideForRear && position == GST_AUDIO_CHANNEL_POSITION_REAR_LEFT)
            position = GST_AUDIO_CHANNEL_POSITION_SIDE_LEFT;
        else if (sideForRear && position == GST_AUDIO_CHANNEL_POSITION_REAR_RIGHT)
            position = GST_AUDIO_CHANNEL_POSITION_SIDE_RIGHT;
        mask |= G_GUINT64_CONSTANT(1) << position;
    }
    return mask;
}

// Replaces the template's channel range by one structure per layout, so that negotiation also
// fixes the speaker positions. Counts 1 to 4 give one structure each, 5 and 6 give two, eight in
// all. The caller receives the only reference.
static gpointer gst_fdk_aac_build_sink_caps(gpointer)
{
    GstCaps* templ = gst_static_caps_get(&gst_fdk_aac_sink_template.static_caps);
    GstStructure* base = gst_structure_copy(gst_caps_get_structure(templ, 0));
    gst_caps_unref(templ);
    gst_structure_remove_field(base, "channels");
    GstCaps* caps = gst_caps_new_empty();
    for (int n = 1; n <= 6; ++n) {
        GstStructure* s = gst_structure_copy(base);
        gst_structure_set(s, "channels", G_TYPE_INT, n, nullptr);
        if (n >= 2) {
            guint64 mask = gst_fdk_aac_mask(n, false);
            gst_structure_set(s, "channel-mask", GST_TYPE_BITMASK, mask, nullptr);
            // Only the 5 and 6 channel layouts contain these bits; the 4 channel one has a rear
            // centre instead. Their surround pair may be labelled rear or side, and since it comes
            // last in the interleaving either way, the samples need no reordering.
            const guint64 rear = (G_GUINT64_CONSTANT(1) << GST_AUDIO_CHANNEL_POSITION_REAR_LEFT)
                | (G_GUINT64_CONSTANT(1) << GST_AUDIO_CHANNEL_POSITION_REAR_RIGHT);
            if (mask & rear) {
                GstStructure* side = gst_structure_copy(s);
                gst_structure_set(side, "channel-mask", GST_TYPE_BITMASK, gst_fdk_aac_mask(n, true), nullptr);
                // Appending hands the structure over to the caps, and continue keeps s from being
                // appended a second time below.
                gst_caps_append_structure(caps, s);
                gst_caps_append_structure(caps, side);
                continue;
            }
        }
        gst_caps_append_structure(caps, s);
    }
    gst_structure_free(base);
    return caps;
}

// Builds the caps once per process, even with several instances negotiating at the same time. The
// reference kept by the GOnce is never released, and the proxy call returns separate caps narrowed
// by downstream's rates and channels and by the filter.
static GstCaps* gst_fdk_aac_getcaps(GstAudioEncoder* enc, GstCaps* filter)
{
    static GOnce once = G_ONCE_INIT;
    GstCaps* sinkCaps = static_cast<GstCaps*>(g_once(&once, gst_fdk_aac_build_sink_caps, nullptr));
    return gst_audio_encoder_proxy_getcaps(enc, sinkCaps, filter);
}

// Each limit belongs to the upper step: 11999 gives 24000, 12000 gives 32000, 18000 gives 44100,
// and 112000 gives -1, meaning no recommendation. An unset bitrate of 0 also gives -1. The result
// is only reported as a property; set_format does not consult it.
static gint gst_fdk_aac_recommended_samplerate(gint bitrate)
{
    if (bitrate <= 0)
        return -1;
    if (bitrate < 12000)
        return 24000;
    if (bitrate < 18000)
        return 32000;
    if (bitrate < 112000)
        return 44100;
    return -1;
}

// Can be called repeatedly, because the handle is null afterwards. Stop, finalize, a reopen and a
// failed set_format all come through here.
static void gst_fdk_aac_close(GstFDKAACEncoder* self)
{
    if (self->encoder)
        aacEncClose(&self->encoder);
    self->encoder = nullptr;
}

// Opens nothing, because the library needs the rate and channel count that arrive with set_format.
static gboolean gst_fdk_aac_start(GstAudioEncoder* enc)
{
    GST_DEBUG_OBJECT(enc, "start");
    return TRUE;
}

// With the handle gone, the next set_format reopens the library even for an unchanged format, and
// so picks up a new bitrate.
static gboolean gst_fdk_aac_stop(GstAudioEncoder* enc)
{
    GST_DEBUG_OBJECT(enc, "stop");
    gst_fdk_aac_close(GST_FDK_AAC(enc));
    return TRUE;
}

// Must follow a successful open, which fills confBuf and confSize. The bytes are copied, so the
// caps do not depend on the encoder's lifetime.
static gboolean gst_fdk_aac_set_src_caps(GstFDKAACEncoder* self)
{
    GstBuffer* codecData = gst_buffer_new_memdup(self->info.confBuf, self->info.confSize);
    GstCaps* caps = gst_caps_new_simple("audio/mpeg", "mpegversion", G_TYPE_INT, 4, "channels", G_TYPE_INT, self->channels,
        "rate", G_TYPE_INT, self->rate, "stream-format", G_TYPE_STRING, "raw", "codec_data", GST_TYPE_BUFFER, codecData,
        nullptr);
    // The caps hold their own reference to the buffer, so the local one is dropped here; the caps
    // are likewise released after the base class has taken them.
    gst_buffer_unref(codecData);
    gboolean result = gst_audio_encoder_set_output_format(GST_AUDIO_ENCODER(self), caps);
    gst_caps_unref(caps);
    return result;
}

// Opens and configures the library for the stored format; FALSE when it refuses.
static gboolean gst_fdk_aac_open(GstFDKAACEncoder* self, gint bitrate)
{
    gst_fdk_aac_close(self);
    if (aacEncOpen(&self->encoder, 0, 0) != AACENC_OK) {
        self->encoder = nullptr;
        return FALSE;
    }
    // The values are MPEG-4 audio object types: 29 is HE-AAC v2, 5 is HE-AAC and 2 is AAC-LC. So
    // 39999 selects 29, 40000 and 95999 select 5, and 96000 selects 2.
    const UINT aot = bitrate <= 39999 ? 29 : bitrate < 96000 ? 5 : 2;
    // Several values are tied to other parts of the element. The library's channel modes 1 to 6
    // equal the channel counts, order 1 is the WAV order that the position table describes, and
    // transport 0 yields the raw access units promised by stream-format.
    const struct {
        AACENC_PARAM param;
        UINT value;
    } params[] = {
        {AACENC_AOT, aot},
        {AACENC_BITRATE, static_cast<UINT>(bitrate)},
        {AACENC_SAMPLERATE, static_cast<UINT>(self->rate)},
        {AACENC_CHANNELMODE, static_cast<UINT>(self->channels)},
        {AACENC_CHANNELORDER, 1},
        {AACENC_AFTERBURNER, 1},
        {AACENC_TRANSMUX, 0},
        {AACENC_SIGNALING_MODE, 1},
    };
    for (const auto& p : params) {
        if (aacEncoder_SetParam(self->encoder, p.param, p.value) != AACENC_OK) {
            GST_WARNING_OBJECT(self, "the library refuses parameter %d = %u", static_cast<int>(p.param), p.value);
            // The handle stays open on this path and on the failures below; set_format closes it.
            return FALSE;
        }
    }
    // A call without buffers makes the library apply the parameters. It has to precede aacEncInfo,
    // which otherwise could not report the final frame length and configuration.
    if (aacEncEncode(self->encoder, nullptr, nullptr, nullptr, nullptr) != AACENC_OK)
        return FALSE;
    return aacEncInfo(self->encoder, &self->info) == AACENC_OK;
}

// Keeps the running encoder when rate and channels are unchanged, so a bitrate set meanwhile waits
// for the next reopen. Otherwise it stores the format, opens the library and publishes the output
// caps, in that order, as each step reads what the previous one stored.
static gboolean gst_fdk_aac_set_format(GstAudioEncoder* enc, GstAudioInfo* info)
{
    GstFDKAACEncoder* self = GST_FDK_AAC(enc);
    gboolean result = FALSE;
    if (self->encoder && GST_AUDIO_INFO_CHANNELS(info) == self->channels && GST_AUDIO_INFO_RATE(info) == self->rate) {
        result = TRUE;
    } else {
        gst_audio_encoder_set_perfect_timestamp(enc, TRUE);
        // Makes the base class call handle_frame with a null buffer at the end of the stream,
        // which is what flushes the samples the library still holds.
        gst_audio_encoder_set_drainable(enc, TRUE);
        self->channels = GST_AUDIO_INFO_CHANNELS(info);
        self->rate = GST_AUDIO_INFO_RATE(info);
        // The value is copied under the lock so that the slow open runs without holding it and
        // uses one consistent bitrate.
        GST_OBJECT_LOCK(self);
        const gint bitrate = self->bitrate;
        GST_OBJECT_UNLOCK(self);
        if (bitrate == 0)
            GST_WARNING_OBJECT(self, "Bitrate not set!");
        if (bitrate != 0 && gst_fdk_aac_open(self, bitrate)) {
            result = gst_fdk_aac_set_src_caps(self);
        } else {
            // An encoder left from an earlier format, or a half-configured one, must not
            // count as open for the next format check nor encode this format.
            gst_fdk_aac_close(self);
            // Zeroing also clears frameLength, so the calls below do not impose the frame size of
            // an earlier format.
            memset(&self->info, 0, sizeof(self->info));
            GST_ELEMENT_ERROR(self, LIBRARY, SETTINGS, (nullptr), (nullptr));
        }
    }
    // An equal minimum and maximum make the base class cut the input into pieces of one codec
    // frame, and a frame maximum of 1 passes them singly. For a frameLength of 2048 in stereo that
    // is 2048 * 2 * 2 = 8192 bytes per call.
    gst_audio_encoder_set_frame_samples_min(enc, self->info.frameLength);
    gst_audio_encoder_set_frame_samples_max(enc, self->info.frameLength);
    gst_audio_encoder_set_frame_max(enc, 1);
    return result;
}

// Encodes one input buffer in a single pass, or, when the buffer is null, loops to drain the
// library until it yields no more output.
static GstFlowReturn gst_fdk_aac_handle_frame(GstAudioEncoder* enc, GstBuffer* buffer)
{
    GstFDKAACEncoder* self = GST_FDK_AAC(enc);
    if (!self->encoder)
        return GST_FLOW_NOT_NEGOTIATED;

    // The null memory field in the initial value doubles as the mark for "input not mapped" in the
    // checks further down.
    GstMapInfo inMap = GST_MAP_INFO_INIT;
    void* inPtr = nullptr;
    INT inId = IN_AUDIO_DATA, inSize = 0, inElSize = 2;
    AACENC_BufDesc inDesc = {};
    AACENC_InArgs inArgs = {};
    if (buffer) {
        if (!gst_buffer_map(buffer, &inMap, GST_MAP_READ))
            return GST_FLOW_ERROR;
        inPtr = inMap.data;
        inSize = static_cast<INT>(inMap.size);
        inDesc.numBufs = 1;
        inDesc.bufs = &inPtr;
        inDesc.bufferIdentifiers = &inId;
        inDesc.bufSizes = &inSize;
        inDesc.bufElSizes = &inElSize;
        // The library counts samples across all channels: 8192 bytes are 4096 samples, whatever
        // the channel count.
        inArgs.numInSamples = inSize / 2;
    } else {
        // Tells the library that the input has ended, so it gives out its delayed frames. The
        // input descriptor stays zeroed, with no buffers.
        inArgs.numInSamples = -1;
    }

    GstFlowReturn result = GST_FLOW_OK;
    for (;;) {
        GstBuffer* out = gst_audio_encoder_allocate_output_buffer(enc, self->info.maxOutBufBytes);
        GstMapInfo outMap;
        if (!gst_buffer_map(out, &outMap, GST_MAP_WRITE)) {
            gst_buffer_unref(out);
            result = GST_FLOW_ERROR;
            break;
        }
        void* outPtr = outMap.data;
        INT outId = OUT_BITSTREAM_DATA, outSize = static_cast<INT>(outMap.size), outElSize = 1;
        AACENC_BufDesc outDesc = {1, &outPtr, &outId, &outSize, &outElSize};
        AACENC_OutArgs outArgs = {};
        const AACENC_ERROR status = aacEncEncode(self->encoder, &inDesc, &outDesc, &inArgs, &outArgs);
        GST_LOG_OBJECT(self, "status %d, %d samples in, %d consumed, %d bytes out", status, inArgs.numInSamples,
            outArgs.numInSamples, outArgs.numOutBytes);
        // The input is released before finish_frame returns control to the base class. Only a
        // drain makes another pass, and it has no input, so nothing reads inPtr after this.
        if (inMap.memory) {
            gst_buffer_unmap(buffer, &inMap);
            inMap = GstMapInfo(GST_MAP_INFO_INIT);
        }
        // No output is normal while the library fills its initial delay, and a finished drain also
        // ends here. The result therefore stays GST_FLOW_OK and the unused buffer is dropped.
        if (status != AACENC_OK || outArgs.numOutBytes < 1) {
            gst_buffer_unmap(out, &outMap);
            gst_buffer_unref(out);
            break;
        }
        gst_buffer_unmap(out, &outMap);
        // The buffer was allocated for the largest possible access unit, so it is cut to the bytes
        // actually written, once it is no longer mapped.
        gst_buffer_set_size(out, outArgs.numOutBytes);
        // The base class counts samples per channel: 4096 consumed in stereo are reported as 2048.
        // It also takes ownership of the output buffer, even when the flow result is not OK.
        result = gst_audio_encoder_finish_frame(enc, out, outArgs.numInSamples / self->channels);
        if (buffer || result != GST_FLOW_OK)
            break;
    }
    // Still mapped only when mapping the output failed before the encode call.
    if (inMap.memory)
        gst_buffer_unmap(buffer, &inMap);
    return result;
}

// Only stores the value; an encoder that is already open keeps its bitrate and object type.
static void gst_fdk_aac_set_property(GObject* object, guint id, const GValue* value, GParamSpec* pspec)
{
    GstFDKAACEncoder* self = GST_FDK_AAC(object);
    switch (id) {
    case PROP_BITRATE:
        GST_OBJECT_LOCK(self);
        self->bitrate = g_value_get_int(value);
        GST_OBJECT_UNLOCK(self);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
        break;
    }
}

static void gst_fdk_aac_get_property(GObject* object, guint id, GValue* value, GParamSpec* pspec)
{
    GstFDKAACEncoder* self = GST_FDK_AAC(object);
    GST_OBJECT_LOCK(self);
    switch (id) {
    case PROP_BITRATE:
        g_value_set_int(value, self->bitrate);
        break;
    case PROP_RECOMMENDED_CHANNELS:
        // There is no channel recommendation for any bitrate.
        g_value_set_int(value, -1);
        break;
    case PROP_RECOMMENDED_SAMPLERATE:
        g_value_set_int(value, gst_fdk_aac_recommended_samplerate(self->bitrate));
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
        break;
    }
    GST_OBJECT_UNLOCK(self);
}

// Covers an element destroyed with its encoder still open. The parent's finalize comes last
// because the instance must not be used after it.
static void gst_fdk_aac_finalize(GObject* object)
{
    gst_fdk_aac_close(GST_FDK_AAC(object));
    G_OBJECT_CLASS(gst_fdk_aac_parent_class)->finalize(object);
}

static void gst_fdk_aac_class_init(GstFDKAACEncoderClass* klass)
{
    GObjectClass* gobjectClass = G_OBJECT_CLASS(klass);
    GstElementClass* elementClass = GST_ELEMENT_CLASS(klass);
    GstAudioEncoderClass* encoderClass = GST_AUDIO_ENCODER_CLASS(klass);

    GST_DEBUG_CATEGORY_INIT(gst_fdk_aac_debug, "fdkaac", 0, "FDK AAC encoder");

    gobjectClass->set_property = gst_fdk_aac_set_property;
    gobjectClass->get_property = gst_fdk_aac_get_property;
    gobjectClass->finalize = gst_fdk_aac_finalize;

    // The names and descriptions are string literals, so GObject may keep the pointers instead of
    // copying them.
    const auto flags = static_cast<GParamFlags>(G_PARAM_STATIC_STRINGS);
    // GObject refuses values outside the range before the setter runs, so the field holds either
    // the initial 0 or 8000 to 800000.
    g_object_class_install_property(gobjectClass, PROP_BITRATE,
        g_param_spec_int("bitrate", "Bitrate (bps)", "Average Bitrate (ABR) in bits/sec", 8000, 800000, 128000,
            static_cast<GParamFlags>(flags | G_PARAM_READWRITE)));
    g_object_class_install_property(gobjectClass, PROP_RECOMMENDED_CHANNELS,
        g_param_spec_int("recommended-channels", "Recommended Number of Channels",
            "Recommended number of channels for current bitrate or -1", -1, 6, -1,
            static_cast<GParamFlags>(flags | G_PARAM_READABLE)));
    g_object_class_install_property(gobjectClass, PROP_RECOMMENDED_SAMPLERATE,
        g_param_spec_int("recommended-samplerate", "Recommended Sample Rate",
            "Recommended sample rate for current bitrate or -1", -1, 48000, -1,
            static_cast<GParamFlags>(flags | G_PARAM_READABLE)));

    gst_element_class_add_static_pad_template(elementClass, &gst_fdk_aac_src_template);
    gst_element_class_add_static_pad_template(elementClass, &gst_fdk_aac_sink_template);
    gst_element_class_set_static_metadata(elementClass, "FDK AAC audio encoder", "Codec/Encoder/Audio",
        "Encodes audio to AAC (LC, HE-AAC, HE-AAC v2) with the Fraunhofer FDK AAC library", "Ombrik");

    // The base class drives these in the order start, set_format, handle_frame for each piece of
    // audio, then stop.
    encoderClass->start = GST_DEBUG_FUNCPTR(gst_fdk_aac_start);
    encoderClass->stop = GST_DEBUG_FUNCPTR(gst_fdk_aac_stop);
    encoderClass->set_format = GST_DEBUG_FUNCPTR(gst_fdk_aac_set_format);
    encoderClass->handle_frame = GST_DEBUG_FUNCPTR(gst_fdk_aac_handle_frame);
    encoderClass->getcaps = GST_DEBUG_FUNCPTR(gst_fdk_aac_getcaps);
}

// Needs no code: GObject zero-fills the instance, which already means no open encoder, no format
// and no bitrate.
static void gst_fdk_aac_init(GstFDKAACEncoder*)
{
}

static gboolean gst_fdk_aac_plugin_init(GstPlugin* plugin)
{
    return gst_element_register(plugin, "fdkaac", GST_RANK_SECONDARY, GST_TYPE_FDK_AAC);
}

// Call after gst_init. GStreamer runs the plug-in's init function, which adds the element factory
// to the registry; FALSE means the registration failed.
gboolean gst_plugin_fdkaac_register(void)
{
    return gst_plugin_register_static(GST_VERSION_MAJOR, GST_VERSION_MINOR, "fdkaac", "FDK AAC Encoder",
        gst_fdk_aac_plugin_init, "1", "Proprietary", "Ombrik", "Myrtask", "https://myrtask.invalid/");
}
