// "dshowaudiodec_%s": audio decoders over the DirectShow decoder graph, one type per codec-table
// row with DirectShow subtypes. A format is accepted exactly when a graph for it can be built.

#include "Server/Transcoding/Plugins/DirectShow/Decoders/DShowAudioDecoder.h"

#include <algorithm>
#include <cstring>

// Names the category of the GST_ log macros below; the call makes the category at its first use.
#define GST_CAT_DEFAULT (DirectShowDecoder::debugCategory())

namespace DirectShowAudioDecoder {

using namespace DirectShow;

namespace {

// Bounds on what caps may make a format block hold.
constexpr gsize max_codec_data = 0xFFFF;
// Keeps 24 + total, the size of a Vorbis format block, far inside 32 bits.
constexpr gsize max_vorbis_headers = 16 * 1024 * 1024;

// Indexed by the bit number of a wave channel mask, so the order must not change: bit 0 is front
// left and bit 3 is LFE1.
const GstAudioChannelPosition wave_channel_positions[18] = {
    GST_AUDIO_CHANNEL_POSITION_FRONT_LEFT,          GST_AUDIO_CHANNEL_POSITION_FRONT_RIGHT,
    GST_AUDIO_CHANNEL_POSITION_FRONT_CENTER,        GST_AUDIO_CHANNEL_POSITION_LFE1,
    GST_AUDIO_CHANNEL_POSITION_REAR_LEFT,           GST_AUDIO_CHANNEL_POSITION_REAR_RIGHT,
    GST_AUDIO_CHANNEL_POSITION_FRONT_LEFT_OF_CENTER, GST_AUDIO_CHANNEL_POSITION_FRONT_RIGHT_OF_CENTER,
    GST_AUDIO_CHANNEL_POSITION_REAR_CENTER,         GST_AUDIO_CHANNEL_POSITION_SIDE_LEFT,
    GST_AUDIO_CHANNEL_POSITION_SIDE_RIGHT,          GST_AUDIO_CHANNEL_POSITION_TOP_CENTER,
    GST_AUDIO_CHANNEL_POSITION_TOP_FRONT_LEFT,      GST_AUDIO_CHANNEL_POSITION_TOP_FRONT_CENTER,
    GST_AUDIO_CHANNEL_POSITION_TOP_FRONT_RIGHT,     GST_AUDIO_CHANNEL_POSITION_TOP_REAR_LEFT,
    GST_AUDIO_CHANNEL_POSITION_TOP_REAR_CENTER,     GST_AUDIO_CHANNEL_POSITION_TOP_REAR_RIGHT,
};

// Returns a type that the caller owns, with format_size bytes at pbFormat that the caller still
// has to fill.
MediaType* new_audio_type(const Guid& subtype, const Guid& format, uint32_t format_size, int block_align)
{
    MediaType* type = media_type_new(format_size);
    type->majortype = MEDIATYPE_Audio;
    type->subtype = subtype;
    type->bFixedSizeSamples = 1;
    type->bTemporalCompression = 0;
    // AppOutputPin::SetOutputType takes this as its first buffer size. The 8092 for an unknown
    // block size is only a start, as DeliverData enlarges the buffer for a bigger input.
    type->lSampleSize = block_align > 0 ? static_cast<uint32_t>(block_align) : 8092;
    type->formattype = format;
    return type;
}

// A field that is absent or not a plain int reads as 0, so callers take 0 as "not given".
int int_field(const GstStructure* structure, const char* name)
{
    int value = 0;
    return gst_structure_get_int(structure, name, &value) ? value : 0;
}

// Written by each generated class, with the same value each time because the family registers
// under one parent type. Finalize chains up through it.
GstElementClass* parent_class = nullptr;

// The parent class must stay the first member, as GObject hands out one pointer for both. The
// entry is what sets one generated type apart from another.
struct DShowAudioDecoderClass
{
    SimpleAudioDecoderClass parent_class;
    const CodecEntry* entry;
};

// Holds because parent is the first member of DShowAudioDecoder.
DShowAudioDecoder* cast(gpointer object)
{
    return reinterpret_cast<DShowAudioDecoder*>(object);
}

// The row comes from the instance's class, which lets one set of functions serve the whole family.
const CodecEntry* entry_of(gpointer object)
{
    return reinterpret_cast<DShowAudioDecoderClass*>(G_OBJECT_GET_CLASS(object))->entry;
}

// Builds the graph at once through set_caps. The caller owns the state even when no graph could be
// built, and must look at ready.
DShowAudioDecoderState* new_state(DShowAudioDecoder* self, GstCaps* caps)
{
    auto* state = new DShowAudioDecoderState(GST_ELEMENT(self), entry_of(self));
    state->set_caps(caps);
    return state;
}

// A missing state, or one without caps, matches nothing, so callers need no null checks of their
// own.
bool same_caps(const DShowAudioDecoderState* state, GstCaps* caps)
{
    return state && state->caps && caps && gst_caps_is_equal(state->caps, caps);
}

} // namespace

// Needs exactly three header buffers in streamheader. The block is six 32-bit values followed by
// the headers back to back: headers of 30, 60 and 4000 bytes give 24 + 4090 = 4114 bytes.
MediaType* media_type_from_vorbis_caps(const GstStructure* structure)
{
    const GValue* headers = gst_structure_get_value(structure, "streamheader");
    if (!headers || !GST_VALUE_HOLDS_ARRAY(headers) || gst_value_array_get_size(headers) != 3)
        return nullptr;
    GstBuffer* buffers[3];
    gsize total = 0;
    for (guint i = 0; i < 3; ++i)
    {
        const GValue* value = gst_value_array_get_value(headers, i);
        if (!GST_VALUE_HOLDS_BUFFER(value))
            return nullptr;
        buffers[i] = gst_value_get_buffer(value);
        total += gst_buffer_get_size(buffers[i]);
    }
    if (total > max_vorbis_headers)
        return nullptr;
    MediaType* type = new_audio_type(MEDIASUBTYPE_Vorbis, FORMAT_Vorbis, static_cast<uint32_t>(24 + total),
                                     int_field(structure, "block_align"));
    // Channels, rate, a zero, then the three header sizes, by which a reader finds where one
    // header ends and the next begins.
    const uint32_t fixed[6] = {static_cast<uint32_t>(int_field(structure, "channels")),
                               static_cast<uint32_t>(int_field(structure, "rate")), 0,
                               static_cast<uint32_t>(gst_buffer_get_size(buffers[0])),
                               static_cast<uint32_t>(gst_buffer_get_size(buffers[1])),
                               static_cast<uint32_t>(gst_buffer_get_size(buffers[2]))};
    std::memcpy(type->pbFormat, fixed, sizeof fixed);
    gsize offset = sizeof fixed;
    // Adding the number of bytes copied puts each header right behind the one before it, in the
    // order of the sizes above.
    for (GstBuffer* buffer : buffers)
        offset += gst_buffer_extract(buffer, 0, type->pbFormat + offset, gst_buffer_get_size(buffer));
    return type;
}

// Rate and channels must be fixed ints; a range or a missing field gives null. After that the caps
// pick one of four blocks: Vorbis, MPEG layer 1 or 2, MPEG layer 3, or a plain wave format
// followed by the codec data. The caller owns the result.
MediaType* media_type_from_audio_caps(GstCaps* caps, const Guid& subtype, uint32_t format_code)
{
    const GstStructure* structure = caps && gst_caps_get_size(caps) ? gst_caps_get_structure(caps, 0) : nullptr;
    int rate = 0, channels = 0;
    if (!structure || !gst_structure_get_int(structure, "rate", &rate) ||
        !gst_structure_get_int(structure, "channels", &channels))
        return nullptr;
    // Vorbis brings its own subtype and format block, so the subtype and format code passed in go
    // unused.
    if (gst_structure_has_name(structure, "audio/x-vorbis"))
        return media_type_from_vorbis_caps(structure);

    int block_align = int_field(structure, "block_align");
    if (block_align == 0)
        block_align = int_field(structure, "leaf_size");
    const int layer = int_field(structure, "layer");
    const int mpegversion = int_field(structure, "mpegversion");
    const int bitrate = int_field(structure, "bitrate");
    GstBuffer* codec_data = nullptr;
    if (const GValue* value = gst_structure_get_value(structure, "codec_data"); value && GST_VALUE_HOLDS_BUFFER(value))
        codec_data = gst_value_get_buffer(value);

    WaveFormatEx common{};
    // The wave tag is the low half of the code: a subtype whose first 32 bits are 0x00000055 gives
    // the tag 0x0055.
    common.wFormatTag = static_cast<uint16_t>(format_code & 0xFFFF);
    common.nChannels = static_cast<uint16_t>(channels);
    common.nSamplesPerSec = static_cast<uint32_t>(rate);
    // Bits to bytes: 128000 becomes 16000. Caps without a bitrate leave 0.
    common.nAvgBytesPerSec = static_cast<uint32_t>(bitrate / 8);
    common.nBlockAlign = static_cast<uint16_t>(block_align);
    common.wBitsPerSample = 16;

    // Layers 1 and 2 get a fixed tag and nominal rates, whatever the format code and the bitrate
    // field say. The 16000 bytes per second match the 128000 bits per second of dwHeadBitrate.
    if (layer == 1 || layer == 2)
    {
        MediaType* type = new_audio_type(subtype, FORMAT_WaveFormatEx, sizeof(Mpeg1WaveFormat), block_align);
        Mpeg1WaveFormat format{};
        format.wfx.wFormatTag = 0x0050;
        format.wfx.nChannels = static_cast<uint16_t>(channels);
        format.wfx.nSamplesPerSec = static_cast<uint32_t>(rate);
        format.wfx.nAvgBytesPerSec = 16000;
        format.wfx.nBlockAlign = layer == 1 ? 384 : mpegversion == 1 ? 576 : 1152;
        // cbSize counts the bytes that follow the WaveFormatEx part, 22 here and 12 for layer 3.
        // It has to agree with the structure copied into the block.
        format.wfx.cbSize = 22;
        format.fwHeadLayer = static_cast<uint16_t>(layer);
        format.dwHeadBitrate = 128000;
        format.fwHeadMode = channels == 2 ? 1 : 8;
        std::memcpy(type->pbFormat, &format, sizeof format);
        return type;
    }
    if (layer == 3)
    {
        MediaType* type = new_audio_type(subtype, FORMAT_WaveFormatEx, sizeof(MpegLayer3WaveFormat), block_align);
        MpegLayer3WaveFormat format{};
        format.wfx = common;
        format.wfx.cbSize = 12;
        format.wID = 1;
        format.nBlockSize = 1;
        format.nFramesPerBlock = 1;
        std::memcpy(type->pbFormat, &format, sizeof format);
        return type;
    }
    // Caps without codec data, or with a codec_data that is no buffer, count as 0 extra bytes. The
    // bound below exists because cbSize has 16 bits; a longer block would be announced with a
    // wrong length.
    const gsize extra = codec_data ? gst_buffer_get_size(codec_data) : 0;
    if (extra > max_codec_data)
        return nullptr;
    // Five bytes is the length of an AAC configuration with an explicit SBR extension, where the
    // output runs at twice the core rate in the caps: 24000 becomes 48000. Higher rates stay as
    // they are.
    if ((mpegversion == 2 || mpegversion == 4) && extra == 5 && rate <= 24000)
        common.nSamplesPerSec = static_cast<uint32_t>(rate) * 2;
    common.cbSize = static_cast<uint16_t>(extra);
    MediaType* type =
        new_audio_type(subtype, FORMAT_WaveFormatEx, static_cast<uint32_t>(sizeof(WaveFormatEx) + extra), block_align);
    std::memcpy(type->pbFormat, &common, sizeof common);
    // The block was sized for exactly these bytes. Without codec data codec_data may be null,
    // hence the test.
    if (extra)
        gst_buffer_extract(codec_data, 0, type->pbFormat + sizeof common, extra);
    return type;
}

// Takes integer PCM in a wave format only. Layout is written at the very end, so a refused type
// leaves the caller's earlier layout untouched.
GstAudioInfo* audio_info_from_media_type(const MediaType* type, AudioLayout* layout)
{
    WaveFormatEx wave{};
    if (!type || !(type->majortype == MEDIATYPE_Audio) || !(type->subtype == MEDIASUBTYPE_PCM) ||
        !(type->formattype == FORMAT_WaveFormatEx) || !read_format(type, &wave))
        return nullptr;
    WaveFormatExtensible extensible{};
    const bool is_extensible = wave.wFormatTag == WAVE_FORMAT_EXTENSIBLE;
    if (is_extensible && (!read_format(type, &extensible) || !(extensible.SubFormat == MEDIASUBTYPE_PCM)))
        return nullptr;
    // A plain wave format has no channel mask, so the order of more than two channels would be
    // unknown.
    if (!is_extensible && wave.nChannels > 2)
        return nullptr;
    const int bits = wave.wBitsPerSample;
    // 20 is the length of the position arrays in AudioLayout, which the channel count indexes
    // below.
    if (wave.nChannels < 1 || wave.nChannels > 20 || wave.nSamplesPerSec < 1 ||
        (bits != 8 && bits != 16 && bits != 24 && bits != 32))
        return nullptr;

    AudioLayout found;
    // Width and depth are the same, so 24-bit samples are three packed bytes without padding.
    found.sample_format = gst_audio_format_build_integer(TRUE, G_LITTLE_ENDIAN, bits, bits);
    found.channels = wave.nChannels;
    // Start from "no reordering"; only a complete and valid channel mask replaces this mark.
    found.target_positions[0] = GST_AUDIO_CHANNEL_POSITION_INVALID;
    if (is_extensible)
    {
        int filled = 0;
        // Wave channels are stored in the order of their mask bits. Mask 0x3F with six channels
        // gives front left, front right, centre, LFE1, rear left, rear right. Bits beyond the
        // channel count are ignored.
        for (int bit = 0; bit < 18 && filled < found.channels; ++bit)
        {
            if (extensible.dwChannelMask & (1u << bit))
                found.source_positions[filled++] = wave_channel_positions[bit];
        }
        // A mask that does not name every channel leaves the order as it is.
        if (filled == found.channels)
        {
            // GStreamer's one-channel layout is MONO, whichever speaker the mask names.
            if (found.channels == 1)
                found.source_positions[0] = GST_AUDIO_CHANNEL_POSITION_MONO;
            // Source keeps the wave order and target becomes GStreamer's order;
            // handle_output_sample needs both. If GStreamer knows no valid order, the mark goes
            // back to "no reordering".
            std::copy(found.source_positions, found.source_positions + found.channels, found.target_positions);
            if (!gst_audio_channel_positions_to_valid_order(found.target_positions, found.channels))
                found.target_positions[0] = GST_AUDIO_CHANNEL_POSITION_INVALID;
        }
    }
    GstAudioInfo* info = gst_audio_info_new();
    const bool positioned = found.target_positions[0] != GST_AUDIO_CHANNEL_POSITION_INVALID;
    // The info must describe the samples after reordering, hence the target positions. With null
    // GStreamer assumes its mono or stereo default, and treats more channels as unpositioned.
    gst_audio_info_set_format(info, found.sample_format, static_cast<gint>(wave.nSamplesPerSec), found.channels,
                              positioned ? found.target_positions : nullptr);
    if (layout)
        *layout = found;
    return info;
}

// Runs the same conversion as set_output_format, so the two agree on what is usable. The null
// layout keeps a mere question from changing the layout in use.
bool DShowAudioDecoderState::accepts_output_type(const MediaType* media_type)
{
    GstAudioInfo* info = audio_info_from_media_type(media_type, nullptr);
    if (!info)
        return false;
    gst_audio_info_free(info);
    return true;
}

// Reached from start_output, also when the decoder changes its type in mid-stream. Fills the
// layout that handle_output_sample reorders by.
bool DShowAudioDecoderState::set_output_format(const MediaType* media_type)
{
    GstAudioInfo* info = audio_info_from_media_type(media_type, &layout);
    if (!info)
        return false;
    auto* decoder = reinterpret_cast<SimpleAudioDecoder*>(element());
    // An unchanged format is not set again, which spares downstream a needless renegotiation.
    if (!gst_audio_info_is_equal(info, simple_audio_decoder_get_output_info(decoder)))
        simple_audio_decoder_set_output_format(decoder, info);
    gst_audio_info_free(info);
    return true;
}

// Reads the caps that set_caps has stored just before it calls this.
MediaType* DShowAudioDecoderState::create_media_type(const Guid& subtype, uint32_t format_code)
{
    return media_type_from_audio_caps(caps, subtype, format_code);
}

// Called by Sink::render. The push result is kept in the element's flow, since the way back leads
// through the decoder filter; handle_frame returns it from there.
void DShowAudioDecoderState::handle_output_sample(MediaSample& sample)
{
    const gsize size = sample.actualDataLength();
    ReferenceTime start = -1, end = -1;
    // A sample without a time gives a buffer without timestamp and duration.
    if (sample.getTime(&start, &end) < 0)
        start = end = -1;
    uint8_t* data = sample.pointer();
    if (!data)
        return;
    // Reorders in place, so it must come before the copy into the buffer.
    if (layout.target_positions[0] != GST_AUDIO_CHANNEL_POSITION_INVALID)
        gst_audio_reorder_channels(data, size, layout.sample_format, layout.channels, layout.source_positions,
                                   layout.target_positions);
    GstBuffer* buffer = gst_buffer_new_memdup(data, size);
    // DirectShow counts in units of 100 ns and GStreamer in ns: 400000 becomes 40000000, which is
    // 40 ms.
    if (start != -1)
        GST_BUFFER_PTS(buffer) = static_cast<GstClockTime>(start) * 100;
    // An end before the start would turn into a huge unsigned duration, so it sets none.
    if (start != -1 && end != -1 && end >= start)
        GST_BUFFER_DURATION(buffer) = static_cast<GstClockTime>(end - start) * 100;
    DShowAudioDecoder* self = cast(element());
    self->flow = simple_audio_decoder_push(&self->parent, buffer);
}

namespace {

// Answers only the accept-caps query itself, by really building a graph; other queries go to the
// handler saved in init. The state is kept as pending, so that set_caps with the same caps takes
// it over instead of loading the filter again.
gboolean dshow_audio_decoder_sink_query(GstPad* pad, GstObject* parent, GstQuery* query)
{
    DShowAudioDecoder* self = cast(parent);
    if (GST_QUERY_TYPE(query) != GST_QUERY_ACCEPT_CAPS)
        return self->parent_sink_query(pad, parent, query);
    GstCaps* caps = nullptr;
    gst_query_parse_accept_caps(query, &caps);
    g_mutex_lock(&self->lock);
    bool ready = false;
    if (same_caps(self->pending_state, caps))
        ready = self->pending_state->ready;
    else if (same_caps(self->current_state, caps))
        ready = self->current_state->ready;
    else
    {
        // Only the pending state is replaced. The current one may be decoding and must survive a
        // question about other caps.
        delete self->pending_state;
        self->pending_state = new_state(self, caps);
        ready = self->pending_state->ready;
    }
    g_mutex_unlock(&self->lock);
    // Returning TRUE means the query was answered, also when the answer is no.
    gst_query_set_accept_caps_result(query, ready);
    return TRUE;
}

// Caps equal to the current ones keep the running decoder and what it holds. Otherwise the old
// graph goes first, and a matching pending state is preferred to a new one.
gboolean dshow_audio_decoder_set_caps(SimpleAudioDecoder* decoder, GstCaps* caps)
{
    DShowAudioDecoder* self = cast(decoder);
    g_mutex_lock(&self->lock);
    gboolean result = FALSE;
    if (same_caps(self->current_state, caps))
    {
        result = self->current_state->ready;
    }
    else
    {
        delete self->current_state;
        if (same_caps(self->pending_state, caps))
        {
            self->current_state = self->pending_state;
            // The state has one owner at a time; leaving the pointer here would delete it twice.
            self->pending_state = nullptr;
        }
        else
        {
            self->current_state = new_state(self, caps);
        }
        // Output starts only now: a pending state that was built for a query must not change the
        // element's output format.
        result = self->current_state->ready && self->current_state->start_output();
    }
    g_mutex_unlock(&self->lock);
    return result;
}

// Flow is reset first, then samples that come out during the call store their push result in it,
// and that becomes the return value.
GstFlowReturn dshow_audio_decoder_handle_frame(SimpleAudioDecoder* decoder, GstBuffer* buffer)
{
    DShowAudioDecoder* self = cast(decoder);
    self->flow = GST_FLOW_OK;
    DShowAudioDecoderState* state = self->current_state;
    if (!buffer)
    {
        // End of stream: what the decoder still holds goes out before the event.
        if (state)
            state->drain();
        return self->flow;
    }
    if (!state || !state->ready)
    {
        GST_ERROR_OBJECT(self, "Decoder has not been set up properly.");
        return GST_FLOW_ERROR;
    }
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ))
        return GST_FLOW_ERROR;
    const GstClockTime pts = GST_BUFFER_PTS(buffer);
    const GstClockTime duration = GST_BUFFER_DURATION(buffer);
    // From ns to 100 ns units; -1 stands for "no time" all the way to DeliverData. The stop needs
    // both a timestamp and a duration.
    const ReferenceTime start = GST_CLOCK_TIME_IS_VALID(pts) ? static_cast<ReferenceTime>(pts / 100) : -1;
    const ReferenceTime stop =
        GST_CLOCK_TIME_IS_VALID(pts) && GST_CLOCK_TIME_IS_VALID(duration) ? static_cast<ReferenceTime>((pts + duration) / 100) : -1;
    // The result is not looked at here, because push_input counts failures in decode_errors.
    // Single bad buffers are thus skipped, and only an unbroken run of them ends the stream below.
    state->push_input(map.data, start, stop, map.size, GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DISCONT));
    gst_buffer_unmap(buffer, &map);
    if (state->decode_errors >= DirectShowDecoder::max_decode_errors)
    {
        GST_ELEMENT_ERROR(self, STREAM, DECODE, ("Could not decode the stream."),
                          ("%d input buffers in a row could not be decoded", state->decode_errors));
        return GST_FLOW_ERROR;
    }
    return self->flow;
}

void dshow_audio_decoder_flush(SimpleAudioDecoder* decoder, gboolean)
{
    DShowAudioDecoder* self = cast(decoder);
    // Cleared even without a usable state. The second reset below follows the flush because a
    // sample handed out during it would overwrite flow.
    self->flow = GST_FLOW_OK;
    if (self->current_state && self->current_state->ready)
    {
        self->current_state->flush();
        self->flow = GST_FLOW_OK;
    }
}

// Leaves the states alone, so one that a caps query built earlier can still be taken over by
// set_caps.
gboolean dshow_audio_decoder_start(SimpleAudioDecoder* decoder)
{
    DShowAudioDecoder* self = cast(decoder);
    g_mutex_lock(&self->lock);
    self->flow = GST_FLOW_OK;
    g_mutex_unlock(&self->lock);
    return TRUE;
}

// Shared by stop and finalize. The pointers are nulled, so a second call finds nothing left to
// delete.
void dshow_audio_decoder_release(DShowAudioDecoder* self)
{
    g_mutex_lock(&self->lock);
    delete self->current_state;
    self->current_state = nullptr;
    delete self->pending_state;
    self->pending_state = nullptr;
    self->flow = GST_FLOW_OK;
    g_mutex_unlock(&self->lock);
}

gboolean dshow_audio_decoder_stop(SimpleAudioDecoder* decoder)
{
    dshow_audio_decoder_release(cast(decoder));
    return TRUE;
}

void dshow_audio_decoder_finalize(GObject* object)
{
    DShowAudioDecoder* self = cast(object);
    // The states must go while the element and its mutex still exist: tearing down a graph can
    // post a message on the element, and the release takes the lock.
    dshow_audio_decoder_release(self);
    g_mutex_clear(&self->lock);
    G_OBJECT_CLASS(parent_class)->finalize(object);
}

void dshow_audio_decoder_init(GTypeInstance* instance, gpointer)
{
    DShowAudioDecoder* self = cast(instance);
    self->current_state = nullptr;
    self->pending_state = nullptr;
    self->flow = GST_FLOW_OK;
    g_mutex_init(&self->lock);
    GstPad* sink = self->parent.sinkpad;
    // GObject has already run the parent's init, so the pad exists. The old handler must be saved
    // before it is replaced, as unhandled queries are passed on to it.
    self->parent_sink_query = GST_PAD_QUERYFUNC(sink);
    gst_pad_set_query_function(sink, dshow_audio_decoder_sink_query);
}

// Runs once for each generated type; data is the codec-table row that register_codec_rows gave as
// class data.
void dshow_audio_decoder_class_init(gpointer klass, gpointer data)
{
    auto* decoderClass = static_cast<DShowAudioDecoderClass*>(klass);
    decoderClass->entry = static_cast<const CodecEntry*>(data);
    parent_class = static_cast<GstElementClass*>(g_type_class_peek_parent(klass));
    G_OBJECT_CLASS(klass)->finalize = dshow_audio_decoder_finalize;

    DirectShowDecoder::describe_decoder_class(GST_ELEMENT_CLASS(klass), "Direct Show Audio Decoder",
                                              "Codec/Decoder/Audio", decoderClass->entry,
                                              "audio/x-raw, rate = (int) [1, MAX], channels = (int) [ 1, 6 ] ");

    SimpleAudioDecoderClass* audioClass = &decoderClass->parent_class;
    audioClass->start = dshow_audio_decoder_start;
    audioClass->stop = dshow_audio_decoder_stop;
    audioClass->handle_frame = dshow_audio_decoder_handle_frame;
    audioClass->set_caps = dshow_audio_decoder_set_caps;
    audioClass->flush = dshow_audio_decoder_flush;
    GST_DEBUG_REGISTER_FUNCPTR(dshow_audio_decoder_sink_query);
}

} // namespace

bool dshow_audio_decoders_register(GstPlugin* plugin)
{
    // The sizes are those of the derived structures, so that GObject allocates room for the entry
    // and for the element's own fields.
    return DirectShowDecoder::register_codec_rows(plugin, CODEC_KIND_AUDIO, "dshowaudiodec_", SIMPLE_AUDIO_DECODER_TYPE,
                                                  sizeof(DShowAudioDecoderClass), dshow_audio_decoder_class_init,
                                                  sizeof(DShowAudioDecoder), dshow_audio_decoder_init);
}

} // namespace DirectShowAudioDecoder
