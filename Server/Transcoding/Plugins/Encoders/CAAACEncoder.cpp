// "caaac": an AAC encoder over Apple's Core Audio converter, registered only where that
// converter's libraries load. Float PCM in, raw AAC with an AudioSpecificConfig out; HE-AAC
// below 96 kbit/s when the installed encoder has it.

#include "Server/Transcoding/Plugins/Encoders/CAAACEncoder.h"

#include <gst/audio/audio.h>
#include <gst/audio/gstaudioencoder.h>
#include <gst/gst.h>
#include <gst/pbutils/codec-utils.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

using namespace CoreAudio;

GST_DEBUG_CATEGORY_STATIC(gst_ca_aac_debug);
#define GST_CAT_DEFAULT gst_ca_aac_debug

// GObject property ids must be positive, so PROP_0 only reserves zero and is not installed.
enum
{
    PROP_0,
    PROP_BITRATE,
    PROP_RECOMMENDED_SAMPLERATE,
    PROP_RECOMMENDED_CHANNELS
};

static const uint32_t gst_ca_aac_format_lc = code("aac ");
static const uint32_t gst_ca_aac_format_he = code("aach");
// Room offered to the converter for its cookie. configure_source_pad parses no more of it than the
// converter reports as filled.
static const std::size_t gst_ca_aac_cookie_size = 8192;

#define GST_CA_AAC_RATES "{ 8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000, 64000, 88200, 96000}"
// Also parsed by getcaps, which replaces the channel range with one structure per layout, so rates
// and sample format stay the same in both places.
static const char gst_ca_aac_sink_caps[] = "audio/x-raw, format = (string) F32LE, layout = (string) interleaved, rate = (int) " GST_CA_AAC_RATES
                                           ", channels = (int) [ 1, 6 ] ";
static GstStaticPadTemplate gst_ca_aac_src_template = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("audio/mpeg, mpegversion = (int) 4, channels = (int) [ 1, 6 ], rate = (int) " GST_CA_AAC_RATES
                    ", stream-format = (string) { raw } "));
static GstStaticPadTemplate gst_ca_aac_sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS(gst_ca_aac_sink_caps));

// The converter and component entry points, filled by a back end.
static Functions gst_ca_aac_functions;

// State of one encoder element. set_format builds the converter and learns its packet sizes,
// handle_frame lends one input buffer at a time through pending_input, and the input callback
// copies it into input_copy for the converter. stop drops the converter and clears the format, so
// the next set_format starts afresh.
struct GstCAAACEncoder
{
    GstAudioEncoder parent;
    guint32 rate;
    guint32 channels;
    // Written by the application through the property, so it is read under the object lock. Zero
    // means that no rate has been set, and set_format refuses it.
    gint bitrate;
    AudioConverterRef converter;
    // Read back from the converter after its creation; the callback sizes its copy from
    // mBytesPerPacket here.
    AudioStreamBasicDescription input_description;
    AudioStreamBasicDescription output_description;
    // Samples per channel in one AAC packet, as reported by the converter. It fixes how much audio
    // the base class hands over at once and how many samples each finished packet accounts for.
    guint frames_per_packet;
    // Size of every output buffer allocated. Zero makes handle_frame answer not-negotiated.
    guint max_output_packet_size;
    // Owned. It has to outlive the callback that filled it, because the converter reads the
    // samples after the callback returns.
    guint8* input_copy;
    // Borrowed from handle_frame and set only while the converter runs. The callback clears it
    // once consumed, so the same audio cannot be delivered twice.
    GstBuffer* pending_input;
};

// he_supported is probed once in class_init and shared by all instances; hev2_supported stays 0
// and is only logged.
struct GstCAAACEncoderClass
{
    GstAudioEncoderClass parent_class;
    gint he_supported;
    gint hev2_supported;
};

#define GST_TYPE_CA_AAC_ENCODER (gst_ca_aac_encoder_get_type())
#define GST_CA_AAC_ENCODER(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), GST_TYPE_CA_AAC_ENCODER, GstCAAACEncoder))
GType gst_ca_aac_encoder_get_type(void);
G_DEFINE_TYPE(GstCAAACEncoder, gst_ca_aac_encoder, GST_TYPE_AUDIO_ENCODER)

// The positions of AAC's channel order for a channel count.
static std::vector<GstAudioChannelPosition> gst_ca_aac_channel_order(guint channels)
{
    using P = GstAudioChannelPosition;
    const P fc = GST_AUDIO_CHANNEL_POSITION_FRONT_CENTER;
    const P fl = GST_AUDIO_CHANNEL_POSITION_FRONT_LEFT;
    const P fr = GST_AUDIO_CHANNEL_POSITION_FRONT_RIGHT;
    const P rl = GST_AUDIO_CHANNEL_POSITION_REAR_LEFT;
    const P rr = GST_AUDIO_CHANNEL_POSITION_REAR_RIGHT;
    // For three or more channels the centre comes first, and the low-frequency channel goes last.
    // A count outside 1 to 6 gives an empty list, which handle_frame recognises by its size and
    // then leaves the samples in their order.
    switch (channels)
    {
    case 1:
        return {GST_AUDIO_CHANNEL_POSITION_MONO};
    case 2:
        return {fl, fr};
    case 3:
        return {fc, fl, fr};
    case 4:
        return {fc, fl, fr, GST_AUDIO_CHANNEL_POSITION_REAR_CENTER};
    case 5:
        return {fc, fl, fr, rl, rr};
    case 6:
        return {fc, fl, fr, rl, rr, GST_AUDIO_CHANNEL_POSITION_LFE1};
    default:
        return {};
    }
}

// Fills both ends of a conversion. On the PCM side a packet is one frame: for stereo that is 4 * 2
// = 8 bytes for both packet and frame.
static void gst_ca_aac_describe(AudioStreamBasicDescription* input, AudioStreamBasicDescription* output, guint rate,
                                guint channels, uint32_t format)
{
    std::memset(input, 0, sizeof *input);
    input->mSampleRate = rate;
    input->mFormatID = code("lpcm");
    input->mFormatFlags = 1;
    input->mBytesPerPacket = 4 * channels;
    input->mFramesPerPacket = 1;
    input->mBytesPerFrame = 4 * channels;
    input->mChannelsPerFrame = channels;
    input->mBitsPerChannel = 32;
    // The packet and frame sizes of the compressed side stay zero, which leaves them to the
    // encoder; set_format later reads the real values back.
    std::memset(output, 0, sizeof *output);
    output->mSampleRate = rate;
    output->mFormatID = format;
    output->mChannelsPerFrame = channels;
}

// Picks a rate by bit rate, each upper bound being exclusive: 11999 gives 24000, 12000 gives
// 32000, 64000 gives 44100. An unset rate, or one of 112000 and above, gives -1, meaning no
// recommendation.
int gst_ca_aac_recommended_samplerate(int bitrate)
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

// Reads a descriptor header: a tag, then a length of up to four bytes of seven bits.
static bool gst_ca_aac_read_header(const uint8_t* cookie, std::size_t size, std::size_t& at, guint8& tag,
                                   std::size_t& length)
{
    if (at >= size)
        return false;
    tag = cookie[at++];
    length = 0;
    // Seven bits are shifted in per byte and a clear top bit ends the length: 0x81 0x02 gives 1 <<
    // 7 | 2 = 130. After four bytes the length is taken as complete even if the last one has its
    // top bit set, so it stays below 2^28. On success the position is at the first byte of the
    // descriptor's content.
    for (int i = 0; i < 4; ++i)
    {
        if (at >= size)
            return false;
        const guint8 byte = cookie[at++];
        length = length << 7 | (byte & 0x7F);
        if (!(byte & 0x80))
            return true;
    }
    return true;
}

// Walks the nested MPEG-4 descriptors of the cookie down to the one that holds the
// AudioSpecificConfig. With 03 16, three bytes, 04 11, thirteen bytes, 05 02 and two config bytes,
// the position goes 2, 5, 7, 20, 22, so offset is 22 and length 2. Both results are written only
// on success.
bool gst_ca_aac_audio_specific_config(const uint8_t* cookie, std::size_t size, std::size_t* offset, std::size_t* length)
{
    if (!cookie)
        return false;
    std::size_t at = 0;
    guint8 tag = 0;
    std::size_t descriptorLength = 0;
    if (!gst_ca_aac_read_header(cookie, size, at, tag, descriptorLength))
        return false;
    // An ES descriptor (tag 3) has a two-byte id and a flags byte before its first child; another
    // outer tag is taken to have only two bytes there. The skip may pass the end, which the next
    // header read catches.
    at += tag == 3 ? 3 : 2;
    if (!gst_ca_aac_read_header(cookie, size, at, tag, descriptorLength) || tag != 4)
        return false;
    // Steps over the fixed fields of the decoder configuration, to reach the decoder-specific
    // descriptor nested in it.
    at += 13;
    if (!gst_ca_aac_read_header(cookie, size, at, tag, descriptorLength) || tag != 5)
        return false;
    // The test of the position comes before the subtraction, which would otherwise wrap round for
    // a position beyond the end. An empty config is refused as well.
    if (descriptorLength == 0 || at > size || descriptorLength > size - at)
        return false;
    *offset = at;
    *length = descriptorLength;
    return true;
}

// Can be called repeatedly and on a half-built element, since both pointers are cleared.
// Rebuilding, failed creation, stop and finalize all come through here.
static void gst_ca_aac_dispose_converter(GstCAAACEncoder* self)
{
    if (self->converter && gst_ca_aac_functions.AudioConverterDispose)
        gst_ca_aac_functions.AudioConverterDispose(self->converter);
    self->converter = nullptr;
    g_free(self->input_copy);
    self->input_copy = nullptr;
}

// Replaces the converter by one for the current rate and channels. On FALSE no converter is left
// behind, and handle_frame depends on that null.
static gboolean gst_ca_aac_make_converter(GstCAAACEncoder* self)
{
    gst_ca_aac_dispose_converter(self);
    if (!gst_ca_aac_functions.AudioConverterNew)
        return FALSE;
    auto* klass = reinterpret_cast<GstCAAACEncoderClass*>(G_OBJECT_GET_CLASS(self));
    GST_OBJECT_LOCK(self);
    // The limit is exclusive: 95999 asks for HE-AAC, 96000 for plain AAC.
    const bool he = self->bitrate < 96000 && klass->he_supported;
    GST_OBJECT_UNLOCK(self);
    AudioStreamBasicDescription input;
    AudioStreamBasicDescription output;
    gst_ca_aac_describe(&input, &output, self->rate, self->channels, he ? gst_ca_aac_format_he : gst_ca_aac_format_lc);
    // Success needs both a zero status and a handle, because all later calls pass that handle on.
    if (gst_ca_aac_functions.AudioConverterNew(&input, &output, &self->converter) == 0 && self->converter)
        return TRUE;
    // The class-wide HE probe covers 48000 Hz stereo only, so HE can still be refused for this
    // rate or channel count. Plain AAC is then tried with freshly filled descriptions.
    gst_ca_aac_dispose_converter(self);
    if (!he)
        return FALSE;
    gst_ca_aac_describe(&input, &output, self->rate, self->channels, gst_ca_aac_format_lc);
    if (gst_ca_aac_functions.AudioConverterNew(&input, &output, &self->converter) == 0 && self->converter)
        return TRUE;
    gst_ca_aac_dispose_converter(self);
    return FALSE;
}

// Moves the bit rate into the converter's applicable ranges and applies it.
static void gst_ca_aac_set_bitrate(GstCAAACEncoder* self, gint wanted)
{
    uint32_t size = 0;
    // The size reported must hold at least one range, and the cap of 1024 ranges keeps a wild
    // value from causing a huge allocation. When the ranges cannot be had, the converter keeps the
    // bit rate it already has.
    if (!gst_ca_aac_functions.AudioConverterGetPropertyInfo || !gst_ca_aac_functions.AudioConverterGetProperty ||
        gst_ca_aac_functions.AudioConverterGetPropertyInfo(self->converter, code("aebr"), &size, nullptr) != 0 ||
        size < sizeof(AudioValueRange) || size > 1024 * sizeof(AudioValueRange))
        return;
    std::vector<AudioValueRange> ranges(size / sizeof(AudioValueRange));
    uint32_t read = static_cast<uint32_t>(ranges.size() * sizeof(AudioValueRange));
    if (gst_ca_aac_functions.AudioConverterGetProperty(self->converter, code("aebr"), &read, ranges.data()) != 0)
        return;
    // The second call may return fewer bytes than were announced, so only ranges really written
    // are used.
    const std::size_t count = std::min<std::size_t>(ranges.size(), read / sizeof(AudioValueRange));
    if (count == 0)
        return;
    const guint32 requested = static_cast<guint32>(std::max(0, wanted));
    guint32 bitrate = requested;
    // The first range gives the lower bound. With a single range of 16000 to 320000, a request of
    // 8000 becomes 16000 and one of 500000 becomes 320000.
    if (ranges[0].mMinimum > bitrate)
        bitrate = static_cast<guint32>(ranges[0].mMinimum);
    // The top of the last range is the highest rate the converter takes.
    if (bitrate > ranges[count - 1].mMaximum)
        bitrate = static_cast<guint32>(ranges[count - 1].mMaximum);
    if (bitrate != requested)
        GST_WARNING_OBJECT(self, "Correcting bitate from %u to %u", requested, bitrate);
    if (gst_ca_aac_functions.AudioConverterSetProperty)
        gst_ca_aac_functions.AudioConverterSetProperty(self->converter, code("brat"), sizeof bitrate, &bitrate);
}

// Describes the stream to downstream elements from the converter's own cookie. It must run after
// the quality and bit rate are set and before the first packet is finished, since raw AAC carries
// no headers and a decoder relies on codec_data.
static gboolean gst_ca_aac_configure_source_pad(GstCAAACEncoder* self)
{
    GstCaps* caps = gst_caps_new_simple("audio/mpeg", "mpegversion", G_TYPE_INT, 4, "channels", G_TYPE_INT,
                                        static_cast<gint>(self->channels), "rate", G_TYPE_INT,
                                        static_cast<gint>(self->rate), "stream-format", G_TYPE_STRING, "raw", nullptr);
    GST_DEBUG_OBJECT(self, "retrieving decoder info");
    std::vector<uint8_t> cookie(gst_ca_aac_cookie_size);
    // In and out: the room offered, then the number of bytes returned.
    uint32_t size = static_cast<uint32_t>(cookie.size());
    std::size_t offset = 0;
    std::size_t length = 0;
    // Only the bytes the converter says it returned are parsed.
    const bool parsed = gst_ca_aac_functions.AudioConverterGetProperty &&
                        gst_ca_aac_functions.AudioConverterGetProperty(self->converter, code("cmgc"), &size, cookie.data()) == 0 &&
                        gst_ca_aac_audio_specific_config(cookie.data(), std::min<std::size_t>(size, cookie.size()), &offset,
                                                         &length) &&
                        length <= G_MAXUINT && gst_codec_utils_aac_caps_set_level_and_profile(caps, cookie.data() + offset,
                                                                                             static_cast<guint>(length));
    if (!parsed)
    {
        GST_ERROR_OBJECT(self, "Invalid codec data");
        gst_caps_unref(caps);
        return FALSE;
    }
    // Only the AudioSpecificConfig is copied, not the descriptors around it. The caps take their
    // own reference to the buffer, so the local one is released.
    GstBuffer* codecData = gst_buffer_new_memdup(cookie.data() + offset, length);
    gst_caps_set_simple(caps, "codec_data", GST_TYPE_BUFFER, codecData, nullptr);
    gst_buffer_unref(codecData);
    GST_DEBUG_OBJECT(self, "src pad caps: %" GST_PTR_FORMAT, caps);
    const gboolean set = gst_audio_encoder_set_output_format(GST_AUDIO_ENCODER(self), caps);
    gst_caps_unref(caps);
    return set;
}

// Called by the base class when the input format is known. It builds the converter, configures it,
// reads back what it settled on and publishes the output caps, in that order because each step
// uses the one before.
static gboolean gst_ca_aac_set_format(GstAudioEncoder* encoder, GstAudioInfo* info)
{
    GstCAAACEncoder* self = GST_CA_AAC_ENCODER(encoder);
    const guint32 channels = static_cast<guint32>(GST_AUDIO_INFO_CHANNELS(info));
    const guint32 rate = static_cast<guint32>(GST_AUDIO_INFO_RATE(info));
    // An unchanged format keeps the running converter and its source caps; only the framing limits
    // are given again. A bit rate changed meanwhile is therefore not applied here.
    if (channels == self->channels && rate == self->rate)
    {
        gst_audio_encoder_set_frame_samples_min(encoder, static_cast<gint>(self->frames_per_packet));
        gst_audio_encoder_set_frame_samples_max(encoder, static_cast<gint>(self->frames_per_packet));
        gst_audio_encoder_set_frame_max(encoder, 1);
        return TRUE;
    }
    self->channels = channels;
    self->rate = rate;
    // The base class then derives timestamps from the count of samples encoded, so output packets
    // follow each other without jitter or gaps.
    gst_audio_encoder_set_perfect_timestamp(encoder, TRUE);
    GST_OBJECT_LOCK(self);
    const gint bitrate = self->bitrate;
    GST_OBJECT_UNLOCK(self);
    // The property accepts nothing below 8000, so zero can only be the initial value. This path
    // ends in the element error below, without making a converter.
    if (bitrate == 0)
    {
        GST_WARNING_OBJECT(self, "Bitrate is not set!");
    }
    else if (gst_ca_aac_make_converter(self) && gst_ca_aac_functions.AudioConverterSetProperty &&
             gst_ca_aac_functions.AudioConverterGetProperty)
    {
        const uint32_t quality = 127;
        const uint32_t constant = 0;
        // The bit rate control mode is chosen before the rate itself, and the stream descriptions,
        // packet size and cookie are read only after all of these settings.
        gst_ca_aac_functions.AudioConverterSetProperty(self->converter, code("cdqu"), sizeof quality, &quality);
        gst_ca_aac_functions.AudioConverterSetProperty(self->converter, code("acbf"), sizeof constant, &constant);
        gst_ca_aac_set_bitrate(self, bitrate);
        uint32_t size = sizeof self->input_description;
        gst_ca_aac_functions.AudioConverterGetProperty(self->converter, code("acid"), &size, &self->input_description);
        size = sizeof self->output_description;
        gst_ca_aac_functions.AudioConverterGetProperty(self->converter, code("acod"), &size, &self->output_description);
        uint32_t packetSize = 0;
        size = sizeof packetSize;
        gst_ca_aac_functions.AudioConverterGetProperty(self->converter, code("xops"), &size, &packetSize);
        self->max_output_packet_size = packetSize;
        self->frames_per_packet = self->output_description.mFramesPerPacket;
        const gboolean configured = gst_ca_aac_configure_source_pad(self);
        // Equal minimum and maximum, with one frame per call, make each full input buffer exactly
        // one AAC packet. With 1024 frames per packet, a stereo buffer is 1024 * 8 = 8192 bytes.
        gst_audio_encoder_set_frame_samples_min(encoder, static_cast<gint>(self->frames_per_packet));
        gst_audio_encoder_set_frame_samples_max(encoder, static_cast<gint>(self->frames_per_packet));
        gst_audio_encoder_set_frame_max(encoder, 1);
        return configured;
    }
    GST_ELEMENT_ERROR(self, LIBRARY, SETTINGS, (nullptr), (nullptr));
    return FALSE;
}

// Called by the converter from within AudioConverterFillComplexBuffer when it wants PCM. It
// delivers the pending buffer once; a further request in the same run, or one for more bytes than
// the buffer holds, gets zero packets and a non-zero status, which ends that run.
static OSStatus gst_ca_aac_input(AudioConverterRef, uint32_t* packets, AudioBufferList* data,
                                 AudioStreamPacketDescription**, void* user)
{
    auto* self = static_cast<GstCAAACEncoder*>(user);
    g_free(self->input_copy);
    // Multiplied in 64 bits so that a large request cannot wrap; a size beyond 32 bits gets no
    // copy. A request for zero packets also leaves the copy null, as g_malloc0 returns null for
    // zero, and goes down the no-data path.
    const guint64 size = static_cast<guint64>(self->input_description.mBytesPerPacket) * *packets;
    self->input_copy = size <= G_MAXUINT32 ? static_cast<guint8*>(g_malloc0(static_cast<gsize>(size))) : nullptr;
    data->mNumberBuffers = 1;
    data->mBuffers[0].mNumberChannels = self->channels;
    data->mBuffers[0].mData = self->input_copy;
    data->mBuffers[0].mDataByteSize = self->input_copy ? static_cast<uint32_t>(size) : 0;
    if (self->input_copy && self->pending_input && gst_buffer_get_size(self->pending_input) >= size)
    {
        gst_buffer_extract(self->pending_input, 0, self->input_copy, static_cast<gsize>(size));
        // Only the loan ends here; handle_frame still holds the reference and releases it.
        self->pending_input = nullptr;
        return 0;
    }
    GST_LOG_OBJECT(self, "CoreAudio: Not enough data");
    *packets = 0;
    return 1;
}

// Encodes one buffer into at most one packet. The channels are put in AAC order, the buffer is
// lent to the callback, and the converter writes straight into the output buffer.
static GstFlowReturn gst_ca_aac_handle_frame(GstAudioEncoder* encoder, GstBuffer* buffer)
{
    GstCAAACEncoder* self = GST_CA_AAC_ENCODER(encoder);
    // A null buffer is the base class asking to drain; no samples are held back in the element, so
    // there is nothing to push.
    if (!buffer)
        return GST_FLOW_OK;
    if (!self->converter || self->max_output_packet_size == 0)
        return GST_FLOW_NOT_NEGOTIATED;

    std::vector<GstAudioChannelPosition> target = gst_ca_aac_channel_order(self->channels);
    const GstAudioInfo* info = gst_audio_encoder_get_audio_info(encoder);
    // AAC has one pair of surround places, but the input may call them side or rear. Renaming the
    // target to match the input leaves only the order to be changed: side-left input turns the
    // rear-left entry into side left, at the same index.
    for (guint i = 0; i < 6 && i < self->channels; ++i)
    {
        for (GstAudioChannelPosition& position : target)
        {
            if (info->position[i] == GST_AUDIO_CHANNEL_POSITION_SIDE_LEFT && position == GST_AUDIO_CHANNEL_POSITION_REAR_LEFT)
                position = GST_AUDIO_CHANNEL_POSITION_SIDE_LEFT;
            if (info->position[i] == GST_AUDIO_CHANNEL_POSITION_SIDE_RIGHT && position == GST_AUDIO_CHANNEL_POSITION_REAR_RIGHT)
                position = GST_AUDIO_CHANNEL_POSITION_SIDE_RIGHT;
        }
    }
    // The caller keeps its own reference. This extra one can be consumed by
    // gst_buffer_make_writable, which then yields a private copy, so reordering never alters
    // samples the caller still sees. Either way one reference is left to drop after the
    // conversion.
    gst_buffer_ref(buffer);
    if (target.size() == self->channels &&
        std::memcmp(info->position, target.data(), target.size() * sizeof(GstAudioChannelPosition)) != 0)
    {
        buffer = gst_buffer_make_writable(buffer);
        // Typical 5.1 input of front left, front right, centre, LFE, rear left, rear right becomes
        // centre, front left, front right, rear left, rear right, LFE.
        gst_audio_buffer_reorder_channels(buffer, GST_AUDIO_FORMAT_F32LE, static_cast<gint>(self->channels), info->position,
                                          target.data());
    }

    GstBuffer* output = gst_buffer_new_allocate(nullptr, self->max_output_packet_size, nullptr);
    GstMapInfo map;
    gst_buffer_map(output, &map, GST_MAP_WRITE);
    AudioBufferList list;
    list.mNumberBuffers = 1;
    list.mBuffers[0].mNumberChannels = self->channels;
    list.mBuffers[0].mDataByteSize = static_cast<uint32_t>(map.size);
    list.mBuffers[0].mData = map.data;
    // In and out: one packet is asked for, and the converter puts the number produced here.
    uint32_t packets = 1;
    AudioStreamPacketDescription description = {};
    // Has to be set before the converter runs and cleared before the buffer is released, or the
    // callback could reach a dead buffer.
    self->pending_input = buffer;
    const OSStatus status =
        gst_ca_aac_functions.AudioConverterFillComplexBuffer
            ? gst_ca_aac_functions.AudioConverterFillComplexBuffer(self->converter, gst_ca_aac_input, self, &packets,
                                                                   &list, &description)
            : -100;
    self->pending_input = nullptr;
    // The mapping must end before the buffer is resized or handed on.
    gst_buffer_unmap(output, &map);
    gst_buffer_unref(buffer);
    // The byte count is checked against the mapped size before it becomes the size of the buffer.
    if (status == 0 && packets > 0 && description.mDataByteSize != 0 && description.mDataByteSize <= map.size)
    {
        gst_buffer_set_size(output, description.mDataByteSize);
        // Takes ownership of the output. The sample count lets the base class retire the matching
        // input: 1024 frames per packet times one packet is 1024 samples.
        return gst_audio_encoder_finish_frame(encoder, output, static_cast<gint>(self->frames_per_packet * packets));
    }
    GST_LOG_OBJECT(self, "CoreAudio: Not enough data");
    // A run without a packet is not an error, as the converter may take in audio before it gives
    // any out. The unused buffer is released and the stream goes on.
    gst_buffer_unref(output);
    return GST_FLOW_OK;
}

// Offers exact channel layouts instead of the template's plain range, so upstream can only
// negotiate positions that handle_frame is able to reorder. The base class then narrows them by
// what downstream accepts and by the filter.
static GstCaps* gst_ca_aac_getcaps(GstAudioEncoder* encoder, GstCaps* filter)
{
    // Built on first use and shared by all elements; the initialisation of a local static is
    // thread-safe.
    static GstCaps* caps = [] {
        GstCaps* sink = gst_caps_from_string(gst_ca_aac_sink_caps);
        GstStructure* base = gst_structure_copy(gst_caps_get_structure(sink, 0));
        gst_caps_unref(sink);
        gst_structure_remove_field(base, "channels");
        GstCaps* made = gst_caps_new_empty();
        for (guint n = 1; n <= 6; ++n)
        {
            GstStructure* structure = gst_structure_copy(base);
            gst_structure_set(structure, "channels", G_TYPE_INT, static_cast<gint>(n), nullptr);
            guint64 mask = 0;
            // Mono carries no channel mask, and its zero mask also skips the side variant below.
            if (n >= 2)
            {
                const std::vector<GstAudioChannelPosition> order = gst_ca_aac_channel_order(n);
                // FALSE turns off the check for ascending position order, which AAC's centre-first
                // order would fail. The mask itself holds only which positions exist.
                gst_audio_channel_positions_to_mask(order.data(), static_cast<gint>(n), FALSE, &mask);
                gst_structure_set(structure, "channel-mask", GST_TYPE_BITMASK, mask, nullptr);
            }
            // The caps own the structure from here on, so the side variant is made from a copy.
            gst_caps_append_structure(made, structure);
            const guint64 rearLeft = 1ull << GST_AUDIO_CHANNEL_POSITION_REAR_LEFT;
            const guint64 rearRight = 1ull << GST_AUDIO_CHANNEL_POSITION_REAR_RIGHT;
            // Five and six channels get a second structure with the rear pair replaced by the side
            // pair. For 5.1 the mask 0x3F loses bits 4 and 5 and gains bits 10 and 11, giving
            // 0xC0F.
            if (mask & (rearLeft | rearRight))
            {
                guint64 sides = mask & ~(rearLeft | rearRight);
                if (mask & rearLeft)
                    sides |= 1ull << GST_AUDIO_CHANNEL_POSITION_SIDE_LEFT;
                if (mask & rearRight)
                    sides |= 1ull << GST_AUDIO_CHANNEL_POSITION_SIDE_RIGHT;
                GstStructure* side = gst_structure_copy(structure);
                gst_structure_set(side, "channel-mask", GST_TYPE_BITMASK, sides, nullptr);
                gst_caps_append_structure(made, side);
            }
        }
        gst_structure_free(base);
        // The caps live until the process ends, and the flag keeps GStreamer's leak tracer from
        // reporting them.
        GST_MINI_OBJECT_FLAG_SET(made, GST_MINI_OBJECT_FLAG_MAY_BE_LEAKED);
        return made;
    }();
    return gst_audio_encoder_proxy_getcaps(encoder, caps, filter);
}

static gboolean gst_ca_aaac_start(GstAudioEncoder* encoder)
{
    GST_DEBUG_OBJECT(encoder, "start");
    return TRUE;
}

static gboolean gst_ca_aac_stop(GstAudioEncoder* encoder)
{
    GstCAAACEncoder* self = GST_CA_AAC_ENCODER(encoder);
    GST_DEBUG_OBJECT(self, "stop");
    gst_ca_aac_dispose_converter(self);
    // Clearing the format matters because the converter is gone: with the old values kept,
    // set_format would take its unchanged-format path and build none.
    self->rate = 0;
    self->channels = 0;
    return TRUE;
}

static void gst_ca_aac_set_property(GObject* object, guint id, const GValue* value, GParamSpec* pspec)
{
    GstCAAACEncoder* self = GST_CA_AAC_ENCODER(object);
    GST_OBJECT_LOCK(self);
    // The value is only stored. It reaches a converter when set_format next builds one, so it has
    // to be set before the format is negotiated.
    if (id == PROP_BITRATE)
        self->bitrate = g_value_get_int(value);
    else
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    GST_OBJECT_UNLOCK(self);
}

static void gst_ca_aac_get_property(GObject* object, guint id, GValue* value, GParamSpec* pspec)
{
    GstCAAACEncoder* self = GST_CA_AAC_ENCODER(object);
    GST_OBJECT_LOCK(self);
    switch (id)
    {
    case PROP_BITRATE:
        g_value_set_int(value, self->bitrate);
        break;
    case PROP_RECOMMENDED_SAMPLERATE:
        // Computed from the current bit rate at each read, so it follows a change of the property
        // at once.
        g_value_set_int(value, gst_ca_aac_recommended_samplerate(self->bitrate));
        break;
    case PROP_RECOMMENDED_CHANNELS:
        g_value_set_int(value, -1);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
        break;
    }
    GST_OBJECT_UNLOCK(self);
}

static void gst_ca_aac_finalize(GObject* object)
{
    gst_ca_aac_dispose_converter(GST_CA_AAC_ENCODER(object));
    // Chaining up comes last, since the parent releases the instance itself.
    G_OBJECT_CLASS(gst_ca_aac_encoder_parent_class)->finalize(object);
}

static void gst_ca_aac_encoder_init(GstCAAACEncoder* self)
{
    auto* klass = reinterpret_cast<GstCAAACEncoderClass*>(G_OBJECT_GET_CLASS(self));
    self->rate = 0;
    self->channels = 0;
    self->bitrate = 0;
    self->converter = nullptr;
    std::memset(&self->input_description, 0, sizeof self->input_description);
    std::memset(&self->output_description, 0, sizeof self->output_description);
    self->frames_per_packet = 0;
    self->max_output_packet_size = 0;
    self->input_copy = nullptr;
    self->pending_input = nullptr;
    GST_INFO_OBJECT(self, "Supported profiles - LC: 1, HE: %i, HEv2: %i", klass->he_supported, klass->hev2_supported);
}

// Runs once, when the class is first used. The function table has to be filled by then, because
// the HE probe calls into it and its result is not renewed.
static void gst_ca_aac_encoder_class_init(GstCAAACEncoderClass* klass)
{
    GObjectClass* objectClass = G_OBJECT_CLASS(klass);
    objectClass->set_property = gst_ca_aac_set_property;
    objectClass->get_property = gst_ca_aac_get_property;
    objectClass->finalize = gst_ca_aac_finalize;
    const auto flags = static_cast<GParamFlags>(G_PARAM_STATIC_STRINGS);
    g_object_class_install_property(objectClass, PROP_BITRATE,
                                    g_param_spec_int("bitrate", "Bitrate (bps)", "Average Bitrate (ABR) in bits/sec",
                                                     8000, 800000, 128000,
                                                     static_cast<GParamFlags>(flags | G_PARAM_READWRITE)));
    g_object_class_install_property(
        objectClass, PROP_RECOMMENDED_SAMPLERATE,
        g_param_spec_int("recommended-samplerate", "Recommended Sample Rate",
                         "Recommended sample rate for current bitrate or -1", -1, 48000, -1,
                         static_cast<GParamFlags>(flags | G_PARAM_READABLE)));
    g_object_class_install_property(
        objectClass, PROP_RECOMMENDED_CHANNELS,
        g_param_spec_int("recommended-channels", "Recommended Number of Channels",
                         "Recommended number of channels for current bitrate or -1", -1, 6, -1,
                         static_cast<GParamFlags>(flags | G_PARAM_READABLE)));

    klass->he_supported = 0;
    klass->hev2_supported = 0;
    if (gst_ca_aac_functions.AudioConverterNew)
    {
        AudioStreamBasicDescription input;
        AudioStreamBasicDescription output;
        gst_ca_aac_describe(&input, &output, 48000, 2, gst_ca_aac_format_he);
        AudioConverterRef converter = nullptr;
        // The trial converter serves only to learn whether HE-AAC can be created, and is disposed
        // of at once. If the probe fails, every instance encodes plain AAC.
        klass->he_supported = gst_ca_aac_functions.AudioConverterNew(&input, &output, &converter) == 0;
        if (converter && gst_ca_aac_functions.AudioConverterDispose)
            gst_ca_aac_functions.AudioConverterDispose(converter);
    }

    GstElementClass* elementClass = GST_ELEMENT_CLASS(klass);
    gst_element_class_add_static_pad_template(elementClass, &gst_ca_aac_src_template);
    gst_element_class_add_static_pad_template(elementClass, &gst_ca_aac_sink_template);
    gst_element_class_set_static_metadata(elementClass, "Core Audio AAC audio encoder", "Codec/Encoder/Audio",
                                          "Core Audio AAC encoder", "Ombrik");

    GstAudioEncoderClass* encoderClass = GST_AUDIO_ENCODER_CLASS(klass);
    encoderClass->start = GST_DEBUG_FUNCPTR(gst_ca_aaac_start);
    encoderClass->stop = GST_DEBUG_FUNCPTR(gst_ca_aac_stop);
    encoderClass->set_format = GST_DEBUG_FUNCPTR(gst_ca_aac_set_format);
    encoderClass->handle_frame = GST_DEBUG_FUNCPTR(gst_ca_aac_handle_frame);
    encoderClass->getcaps = GST_DEBUG_FUNCPTR(gst_ca_aac_getcaps);
}

static gboolean gst_ca_aac_plugin_init(GstPlugin* plugin)
{
    return gst_element_register(plugin, "caaac", GST_RANK_SECONDARY, GST_TYPE_CA_AAC_ENCODER);
}

// Apple Application Support does not exist on this platform, so no folder holds its libraries.
static bool gst_ca_aac_initialize_backend()
{
    // Leaves the table empty, and the false result makes the caller skip the plugin registration.
    gst_ca_aac_functions = Functions();
    return false;
}

// Expects the function table and the debug category to be ready. Registering the static plugin
// runs plugin_init, which adds the element.
static gboolean gst_ca_aac_register_plugin()
{
    GST_DEBUG("Backend has been successfuly initialized.");
    return gst_plugin_register_static(GST_VERSION_MAJOR, GST_VERSION_MINOR, "caaac", "Core Audio AAC Encoder",
                                      gst_ca_aac_plugin_init, "1", "Proprietary", "Ombrik", "Myrtask",
                                      "https://myrtask.invalid/");
}

// Both registration functions come through here, and the flag keeps the category from being set up
// twice. It has to precede the first log call.
static void gst_ca_aac_init_debug()
{
    static std::once_flag once;
    std::call_once(once, [] { GST_DEBUG_CATEGORY_INIT(gst_ca_aac_debug, "caaac", 0, "Core Audio AAC encoding"); });
}

gboolean gst_ca_aac_encoder_register(void)
{
    gst_ca_aac_init_debug();
    // One search per process: a machine without the back end pays for it once.
    static const gboolean registered = [] {
        if (gst_ca_aac_initialize_backend())
            return gst_ca_aac_register_plugin();
        GST_INFO("Encoder not available.");
        return FALSE;
    }();
    return registered;
}

// Registers the element over entry points supplied by the caller. The table is copied, but the
// functions it points to must stay loaded as long as encoders exist. It is stored before
// registration so that the class probe sees it.
gboolean gst_ca_aac_encoder_register_with_backend(const Functions& functions)
{
    gst_ca_aac_init_debug();
    gst_ca_aac_functions = functions;
    return gst_ca_aac_register_plugin();
}
