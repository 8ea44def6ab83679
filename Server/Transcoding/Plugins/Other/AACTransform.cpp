// "aactransform": converts framed AAC between raw access units (AudioSpecificConfig in the
// caps), ADTS frames and, on input only, LOAS/LATM frames; the output form is what the
// downstream peer accepts.

#include "Server/Transcoding/Plugins/Other/AACTransform.h"
#include "Server/Transcoding/Plugins/Other/SilentProperty.h"

#include <gst/base/gstbitreader.h>
#include <gst/gst.h>

#include <string>
#include <vector>

GST_DEBUG_CATEGORY_STATIC(aac_transform_debug);
#define GST_CAT_DEFAULT aac_transform_debug

// The conversion in use: aac_transform_do_reconfigure() picks it from the incoming and the
// accepted stream-format, and aac_transform_chain() switches on it for each buffer. Pass-through
// is 0, the value a zero-filled new element starts with.
enum AACTransformMode {
    AAC_TRANSFORM_PASS_THROUGH = 0,
    AAC_TRANSFORM_RAW_TO_ADTS = 1,
    AAC_TRANSFORM_ADTS_TO_RAW = 2,
    AAC_TRANSFORM_LOAS_TO_ADTS = 3,
    AAC_TRANSFORM_LOAS_TO_RAW = 4,
};

static constexpr guint AAC_TRANSFORM_ADTS_MAX_FRAME = 0x1FFF; // aac_frame_length has 13 bits

// LOAS is offered on this pad only. The src template has no loas, so a LOAS stream has to be
// converted to one of the other two forms.
static GstStaticPadTemplate aac_transform_sink_template = GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("audio/mpeg, mpegversion=(int){2,4}, stream-format=(string){adts, raw, loas}, framed=true"));
static GstStaticPadTemplate aac_transform_src_template = GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("audio/mpeg, mpegversion=(int){2,4}, stream-format=(string){adts, raw}, framed=true"));

struct AACTransform {
    GstElement parent;
    GstPad* sinkpad;
    GstPad* srcpad;
    gboolean silent;
    // Set by new caps and by a downstream RECONFIGURE event. It is cleared only when a negotiation
    // succeeds, so after a failure the next buffer tries again.
    gboolean need_reconfigure;
    // A segment has arrived but has not gone downstream yet; it waits until the transformed caps
    // have been sent.
    gboolean segment_pending;
    AACTransformMode mode;
    // A reference to the AudioSpecificConfig used for writing ADTS headers or codec_data. It comes
    // from the caps for raw input, from the first ADTS header for ADTS input and from the
    // StreamMuxConfig for LOAS input.
    GstBuffer* audio_config;
    // True once a StreamMuxConfig has been read. LOAS frames may refer back to an earlier
    // configuration, so the values read from it stay here between buffers.
    gboolean loas_configured;
    guint8 audio_mux_version_a;
    guint8 frame_length_type;
    guint16 frame_length;
    // The time given to a following buffer that has no PTS: the last known PTS plus 1024 samples.
    // It is GST_CLOCK_TIME_NONE after a segment, so times are not carried over from the old one.
    GstClockTime next_pts;
    gint channels;
    // The rate of the incoming caps, 0 when they have none. Frame durations are derived from it,
    // and it stays as it is even when the outgoing caps carry a doubled rate.
    gint rate;
};

struct AACTransformClass {
    GstElementClass parent_class;
};

#define AAC_TRANSFORM_TYPE (aac_transform_get_type())
#define AAC_TRANSFORM(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), AAC_TRANSFORM_TYPE, AACTransform))

GType aac_transform_get_type(void);
G_DEFINE_TYPE(AACTransform, aac_transform, GST_TYPE_ELEMENT)

namespace {

// A bit reader that reads zeros once the data has run out and remembers that it did.
struct Bits {
    GstBitReader reader;
    // Never reset, so a parser can read a whole run of fields and test once at the end. A read
    // that fails does not move the position, hence a later, shorter read may still succeed; the
    // values read are meaningful only while this is false.
    bool failed = false;

    Bits(const guint8* data, gsize size) { gst_bit_reader_init(&reader, data, static_cast<guint>(size)); }

    guint32 get(guint n)
    {
        guint32 value = 0;
        if (n && !gst_bit_reader_get_bits_uint32(&reader, &value, n)) {
            failed = true;
            return 0;
        }
        return value;
    }
    void skip(guint n)
    {
        if (!gst_bit_reader_skip(&reader, n))
            failed = true;
    }
    guint pos() const { return gst_bit_reader_get_pos(&reader); }
    guint left() const { return gst_bit_reader_get_remaining(&reader); }
    void seek(guint position) { gst_bit_reader_set_pos(&reader, position); }
};

// Reads a LATM variable-length number: 2 bits give the byte count less one, then the bytes follow,
// highest first. The bits 01 and the bytes 0x01 0x2C give 1 * 256 + 44 = 300. Four bytes, the most
// there can be, just fill the 32 bits.
guint32 latm_get_value(Bits& bits)
{
    const guint count = bits.get(2);
    guint32 value = 0;
    for (guint i = 0; i <= count; ++i)
        value = (value << 8) | bits.get(8);
    return value;
}

// The type takes 5 bits, of which 31 is an escape: 6 more bits then hold the type less 32, so 31
// followed by 4 is type 36.
guint audio_object_type(Bits& bits)
{
    const guint type = bits.get(5);
    return type == 31 ? 32 + bits.get(6) : type;
}

// Moves past a sampling frequency without keeping it. Index 15 means that the frequency itself
// follows in 24 bits.
void sampling_frequency(Bits& bits)
{
    if (bits.get(4) == 15)
        bits.skip(24);
}

// Moves past the channel layout that an AudioSpecificConfig holds when its channel configuration
// is 0. Its length depends on its own counts, so it has to be walked to find where the config
// ends. The start argument is the first bit of the whole config, because the alignment below
// counts from there.
void skip_program_config_element(Bits& bits, guint start)
{
    bits.skip(4 + 2 + 4);
    const guint front = bits.get(4), side = bits.get(4), back = bits.get(4), lfe = bits.get(2);
    const guint assoc = bits.get(3), cc = bits.get(4);
    if (bits.get(1))
        bits.skip(4); // mono mixdown
    if (bits.get(1))
        bits.skip(4); // stereo mixdown
    if (bits.get(1))
        bits.skip(3); // matrix mixdown
    bits.skip((front + side + back) * 5 + lfe * 4 + assoc * 4 + cc * 5);
    // The comment field starts on a byte boundary counted from the start of the config, not of the
    // underlying data. With 16 bits before this element and one front element, 16 + 39 = 55 bits
    // have been read, 55 % 8 is 7, and one bit is skipped.
    const guint misalignment = (bits.pos() - start) % 8;
    if (misalignment)
        bits.skip(8 - misalignment);
    bits.skip(bits.get(8) * 8); // comment field
}

// Reads an AudioSpecificConfig; limit is the number of bits it may take (0 when unknown).
// Returns the config's bits as bytes, the last one padded with zero bits, or NULL.
GstBuffer* read_audio_specific_config(Bits& bits, guint limit)
{
    const guint start = bits.pos();
    const guint first = audio_object_type(bits);
    guint type = first;
    sampling_frequency(bits);
    const guint channelConfiguration = bits.get(4);
    // Types 5 and 29 signal SBR and PS explicitly: the extension's frequency follows, then the
    // object type of the core, and it is the core type that decides which fields come next.
    if (type == 5 || type == 29) {
        sampling_frequency(bits);
        type = audio_object_type(bits);
    }
    if (type == 1 || type == 2 || type == 4) {
        bits.skip(1); // frameLengthFlag
        if (bits.get(1))
            bits.skip(14); // coreCoderDelay
        const bool extension = bits.get(1);
        if (channelConfiguration == 0)
            skip_program_config_element(bits, start);
        // The additional fields behind the extension flag are not read, so the end of the config
        // would be unknown; such a config is refused.
        if (extension)
            return nullptr;
    }
    // SBR may also be signalled by an extension appended to the config. It is looked for only when
    // the config's length is known, since otherwise the next bits belong to whatever follows it.
    // The 16 bits are the 11 of the sync word and the 5 of the object type; if the sync word is
    // not there, the position goes back.
    if (limit && first != 5 && first != 29) {
        const guint used = bits.pos() - start;
        if (used + 16 <= limit) {
            const guint before = bits.pos();
            if (bits.get(11) == 0x2B7) {
                if (audio_object_type(bits) == 5 && bits.get(1))
                    sampling_frequency(bits);
            } else {
                bits.seek(before);
            }
        }
    }
    if (bits.failed)
        return nullptr;
    const guint end = bits.pos();
    const guint length = end - start;
    // Copied bit by bit because the config can start inside a byte: in a StreamMuxConfig of
    // version 1 it starts 5 bits into one. A config of 22 bits gives (22 + 7) / 8 = 3 bytes, the
    // last two bits being zero.
    std::vector<guint8> bytes((length + 7) / 8, 0);
    Bits copy = bits;
    copy.seek(start);
    for (guint i = 0; i < length; ++i)
        bytes[i / 8] |= static_cast<guint8>(copy.get(1) << (7 - i % 8));
    bits.seek(end);
    return gst_buffer_new_memdup(bytes.data(), bytes.size());
}

// The ADTS fields of an AudioSpecificConfig. ADTS carries the object type in 2 bits (1 to 4)
// and no escaped frequency, so explicit SBR/PS signalling contributes its core object type and
// core rate, and anything else cannot be carried.
bool adts_fields_from_config(GstBuffer* config, guint& profile, guint& frequencyIndex, guint& channels)
{
    if (!config)
        return false;
    GstMapInfo map;
    if (!gst_buffer_map(config, &map, GST_MAP_READ))
        return false;
    Bits bits(map.data, map.size);
    guint type = bits.get(5);
    frequencyIndex = bits.get(4);
    channels = bits.get(4);
    // With explicit SBR or PS the first frequency index and the channels already belong to the
    // core, so only the type is replaced. The bytes 2B 11 88 read as type 5, index 6, 2 channels,
    // extension index 3 and core type 2; the result is profile 1, index 6 and 2 channels.
    if ((type == 5 || type == 29) && frequencyIndex != 15) {
        if (bits.get(4) == 15)
            bits.skip(24);
        type = bits.get(5);
    }
    const bool failed = bits.failed;
    gst_buffer_unmap(config, &map);
    // The ADTS channel field has 3 bits, hence the limit of 7. The escape type 31 is not expanded
    // above and is turned down here with the other types beyond 4.
    if (failed || type < 1 || type > 4 || frequencyIndex == 15 || channels > 7)
        return false;
    profile = type - 1;
    return true;
}

struct AdtsHeader {
    guint size;         // 7, or 9 with a CRC
    guint frame_length; // header included
    guint profile, frequency_index, channels;
};

// Reads the header at the start of the data, which may be longer than the frame or shorter. It
// does not compare frame_length with the size, or with the header's own size; a caller that relies
// on the length has to do so, as aac_transform_strip_adts() does.
bool parse_adts_header(const guint8* data, gsize size, AdtsHeader& header)
{
    if (size < 7)
        return false;
    Bits bits(data, size);
    if (bits.get(12) != 0xFFF)
        return false;
    bits.skip(1 + 2); // ID, layer
    const bool protectionAbsent = bits.get(1);
    header.profile = bits.get(2);
    header.frequency_index = bits.get(4);
    bits.skip(1);
    header.channels = bits.get(3);
    bits.skip(4);
    header.frame_length = bits.get(13);
    bits.skip(11 + 2);
    header.size = protectionAbsent ? 7 : 9;
    if (!protectionAbsent && size <= 8)
        return false;
    return !bits.failed;
}

} // namespace

// Returns a new buffer with a 7-byte ADTS header before the frame, or NULL when the stored config
// has no ADTS form or the frame is too long: 8184 bytes still fit, as 8184 + 7 = 8191. The input
// buffer stays with the caller.
static GstBuffer* aac_transform_prepend_adts(AACTransform* self, GstBuffer* buffer)
{
    guint profile = 0, frequencyIndex = 0, channels = 0;
    const gsize payload = gst_buffer_get_size(buffer);
    if (!adts_fields_from_config(self->audio_config, profile, frequencyIndex, channels))
        return nullptr;
    if (payload + 7 > AAC_TRANSFORM_ADTS_MAX_FRAME) {
        GST_WARNING_OBJECT(self, "an AAC frame of %" G_GSIZE_FORMAT " bytes does not fit an ADTS frame", payload);
        return nullptr;
    }
    const guint length = static_cast<guint>(payload) + 7;
    // The second byte says MPEG-4, layer 0 and no CRC. For profile 1, frequency index 3, 2
    // channels and 200 bytes of payload the length is 207, and the header is FF F1 4C 80 19 FF FC.
    // The ones at the end are the buffer fullness value for a variable rate, and the last two
    // bits, 0, mean one raw data block.
    const guint8 header[7] = {
        0xFF,
        0xF1,
        static_cast<guint8>((profile << 6) | (frequencyIndex << 2) | (channels >> 2)),
        static_cast<guint8>(((channels & 3) << 6) | (length >> 11)),
        static_cast<guint8>((length >> 3) & 0xFF),
        static_cast<guint8>(((length & 7) << 5) | 0x1F),
        0xFC,
    };
    GstBuffer* out = gst_buffer_new_allocate(nullptr, length, nullptr);
    gst_buffer_fill(out, 0, header, sizeof header);
    GstMapInfo map;
    gst_buffer_map(out, &map, GST_MAP_WRITE);
    gst_buffer_extract(buffer, 0, map.data + 7, payload);
    gst_buffer_unmap(out, &map);
    // The memory flag is left out on purpose of the copy: the data is in place already, and
    // copying the input's memory as well would append the payload a second time.
    gst_buffer_copy_into(out, buffer,
        static_cast<GstBufferCopyFlags>(GST_BUFFER_COPY_FLAGS | GST_BUFFER_COPY_TIMESTAMPS | GST_BUFFER_COPY_META), 0, -1);
    return out;
}

// Strips the ADTS headers of a buffer. One frame per buffer is the rule; a buffer of several
// whole frames is split, so that no header stays inside a raw access unit. A buffer whose first
// header does not parse passes whole; frames that do not fit the buffer are refused.
static GstFlowReturn aac_transform_strip_adts(AACTransform* self, GstBuffer* buffer)
{
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        gst_buffer_unref(buffer);
        return GST_FLOW_ERROR;
    }
    // All frames are located before one is pushed, so a buffer that turns out broken at its end is
    // dropped as a whole. A buffer of 500 bytes holding frames of 300 and 200 bytes without CRC
    // gives the pairs (7, 293) and (307, 193).
    std::vector<std::pair<gsize, gsize>> frames; // payload offset and size
    AdtsHeader header;
    gsize offset = 0;
    bool whole = false, broken = false;
    while (offset < map.size) {
        if (!parse_adts_header(map.data + offset, map.size - offset, header)) {
            whole = offset == 0;
            broken = offset != 0;
            break;
        }
        // A length below the header's size would make the payload size wrap around, and a length
        // of 0 would keep the loop at the same offset for ever.
        if (header.frame_length < header.size || header.frame_length > map.size - offset) {
            broken = true;
            break;
        }
        frames.emplace_back(offset + header.size, header.frame_length - header.size);
        offset += header.frame_length;
    }
    gst_buffer_unmap(buffer, &map);
    if (whole)
        return gst_pad_push(self->srcpad, buffer);
    // An empty buffer ends here too, having no frames. GST_FLOW_OK lets the stream go on with the
    // next buffer.
    if (broken || frames.empty()) {
        GST_WARNING_OBJECT(self, "ADTS frame lengths do not match the buffer of %" G_GSIZE_FORMAT " bytes; dropped",
            gst_buffer_get_size(buffer));
        gst_buffer_unref(buffer);
        return GST_FLOW_OK;
    }
    // An AAC frame is counted as 1024 samples, which at 48000 Hz is 21333333 ns. Without a rate
    // the frames after the first one go out without times.
    const GstClockTime frameDuration = self->rate > 0 ? gst_util_uint64_scale(1024, GST_SECOND, self->rate) : GST_CLOCK_TIME_NONE;
    GstFlowReturn result = GST_FLOW_OK;
    for (gsize i = 0; i < frames.size() && result == GST_FLOW_OK; ++i) {
        GstBuffer* out = gst_buffer_copy_region(buffer,
            static_cast<GstBufferCopyFlags>(GST_BUFFER_COPY_FLAGS | GST_BUFFER_COPY_TIMESTAMPS | GST_BUFFER_COPY_META
                | GST_BUFFER_COPY_MEMORY | GST_BUFFER_COPY_DEEP),
            frames[i].first, frames[i].second);
        if (frames.size() == 1) {
            // A region copy keeps times only from offset 0.
            GST_BUFFER_PTS(out) = GST_BUFFER_PTS(buffer);
            GST_BUFFER_DTS(out) = GST_BUFFER_DTS(buffer);
            GST_BUFFER_DURATION(out) = GST_BUFFER_DURATION(buffer);
        } else {
            // The buffer's times belong to its first frame; the others follow it.
            const bool known = GST_BUFFER_PTS_IS_VALID(buffer) && GST_CLOCK_TIME_IS_VALID(frameDuration);
            GST_BUFFER_PTS(out) = known ? GST_BUFFER_PTS(buffer) + i * frameDuration : GST_CLOCK_TIME_NONE;
            GST_BUFFER_DTS(out) = i == 0 ? GST_BUFFER_DTS(buffer) : GST_CLOCK_TIME_NONE;
            GST_BUFFER_DURATION(out) = frameDuration;
            // The discontinuity lies before the buffer, so only its first frame keeps the flag.
            if (i > 0)
                GST_BUFFER_FLAG_UNSET(out, GST_BUFFER_FLAG_DISCONT);
        }
        result = gst_pad_push(self->srcpad, out);
    }
    gst_buffer_unref(buffer);
    return result;
}

// Reads the StreamMuxConfig of a LOAS frame and stores what later frames need. The fields have no
// fixed positions, so even those that are not used must be read in order to reach the next one.
// FALSE means that the frame cannot be used.
static gboolean loas_parse_stream_mux_config(AACTransform* self, Bits& bits)
{
    const guint audioMuxVersion = bits.get(1);
    guint audioMuxVersionA = 0;
    if (audioMuxVersion == 1)
        audioMuxVersionA = bits.get(1);
    self->audio_mux_version_a = static_cast<guint8>(audioMuxVersionA);
    // The layout after this flag is not read. The stream counts as configured, but
    // loas_parse_audio_mux_element() drops its frames as long as audio_mux_version_a is set.
    if (audioMuxVersionA == 1) {
        self->loas_configured = TRUE;
        return !bits.failed;
    }
    if (audioMuxVersion == 1)
        latm_get_value(bits); // taraBufferFullness
    bits.skip(1);             // allStreamsSameTimeFraming
    bits.skip(6);             // numSubFrames
    // Programs and layers are stored less one, so anything but 0 means more than one.
    if (bits.get(4) != 0) {
        GST_ELEMENT_ERROR(self, STREAM, NOT_IMPLEMENTED, ("Multiple LOAS programs are not supported"), (nullptr));
        return FALSE;
    }
    if (bits.get(3) != 0) {
        GST_ELEMENT_ERROR(self, STREAM, NOT_IMPLEMENTED, ("Multiple LOAS layers are not supported"), (nullptr));
        return FALSE;
    }
    GstBuffer* config;
    // Version 0 gives no length for the config, so its end is found by parsing it. Version 1
    // states the length in bits, which also allows the appended SBR extension to be looked for.
    if (audioMuxVersion == 0) {
        config = read_audio_specific_config(bits, 0);
    } else {
        const guint ascLength = latm_get_value(bits);
        const guint start = bits.pos();
        if (ascLength > bits.left()) {
            bits.failed = true;
            return FALSE;
        }
        config = read_audio_specific_config(bits, ascLength);
        const guint used = bits.pos() - start;
        // The stated length decides where the next field starts. If it is 40 bits and the parser
        // used 37, the remaining 3 are skipped; a parser that ran past the stated length makes the
        // whole StreamMuxConfig fail.
        if (used <= ascLength)
            bits.skip(ascLength - used);
        else
            bits.failed = true;
    }
    if (!config) {
        GST_DEBUG_OBJECT(self, "unreadable AudioSpecificConfig in the StreamMuxConfig");
        return FALSE;
    }
    self->frame_length_type = static_cast<guint8>(bits.get(3));
    switch (self->frame_length_type) {
    case 0:
        bits.skip(8); // latmBufferFullness
        break;
    case 1:
        self->frame_length = static_cast<guint16>(bits.get(9));
        break;
    case 3:
    case 4:
    case 5:
        bits.skip(6);
        break;
    case 6:
    case 7:
        bits.skip(1);
        break;
    default:
        break;
    }
    // The size of the other data is read only to get past it. In version 0 it comes as groups of
    // an escape bit and 8 bits, and an escape bit of 0 marks the last group.
    if (bits.get(1)) { // otherDataPresent
        if (audioMuxVersion == 1) {
            latm_get_value(bits);
        } else {
            guint escape;
            do {
                escape = bits.get(1);
                bits.skip(8);
            } while (escape && !bits.failed);
        }
    }
    if (bits.get(1)) // crcCheckPresent
        bits.skip(8);
    if (bits.failed) {
        gst_buffer_unref(config);
        return FALSE;
    }
    // The replacement takes its own reference, so the one from read_audio_specific_config() is
    // released afterwards. The stored config changes only here, after everything was read without
    // running out of data.
    gst_buffer_replace(&self->audio_config, config);
    gst_buffer_unref(config);
    self->loas_configured = TRUE;
    return TRUE;
}

static gboolean loas_parse_payload_length_info(AACTransform* self, Bits& bits, guint& length)
{
    length = 0;
    switch (self->frame_length_type) {
    case 0: {
        guint byte;
        // The length is a sum of bytes that goes on while a byte is 255: 300 is written as 255, 45
        // and 510 as 255, 255, 0.
        do {
            byte = bits.get(8);
            length += byte;
        } while (byte == 255 && !bits.failed);
        return !bits.failed;
    }
    case 1:
        length = self->frame_length;
        return TRUE;
    case 3:
    case 5:
    case 7:
        bits.skip(2);
        return FALSE;
    default:
        GST_WARNING_OBJECT(self, "Unsupported LOAS frame_length_type");
        return TRUE;
    }
}

// Returns the raw AAC frame of one AudioMuxElement in a new buffer with the input's times, or NULL
// when there is none to give. The reader must cover this element alone, since the checks below
// compare the payload length with all the bits that are left.
static GstBuffer* loas_parse_audio_mux_element(AACTransform* self, Bits& bits, GstBuffer* input)
{
    // The first bit is 1 when the frame uses the previous StreamMuxConfig; on 0 a new one follows
    // and must be readable.
    if (bits.get(1) == 0 && !loas_parse_stream_mux_config(self, bits))
        return nullptr;
    // A stream joined in the middle can begin with frames that refer to a configuration not
    // received yet; they are dropped until one arrives.
    if (!self->loas_configured) {
        GST_DEBUG_OBJECT(self, "Not initialized yet, skipping frame");
        return nullptr;
    }
    if (self->audio_mux_version_a)
        return nullptr;
    guint length;
    if (!loas_parse_payload_length_info(self, bits, length) || bits.failed)
        return nullptr;
    const guint left = bits.left();
    if (left < length * 8) {
        GST_WARNING_OBJECT(self, "Incomplete LOAS frame");
        return nullptr;
    }
    // Up to 256 bits may follow the payload; more are taken as a sign of a misread length. For a
    // length of 300 bytes, between 2400 and 2656 bits must be left.
    if (left > length * 8 + 256) {
        GST_WARNING_OBJECT(self, "Invalid LOAS frame size");
        return nullptr;
    }
    if (length == 0)
        length = left / 8;
    GstBuffer* out = gst_buffer_new_allocate(nullptr, length, nullptr);
    GstMapInfo map;
    gst_buffer_map(out, &map, GST_MAP_WRITE);
    // Read through the bit reader and not copied as memory, because the payload follows fields of
    // odd bit lengths and need not start on a byte boundary.
    for (guint i = 0; i < length; ++i)
        map.data[i] = static_cast<guint8>(bits.get(8));
    gst_buffer_unmap(out, &map);
    GST_BUFFER_PTS(out) = GST_BUFFER_PTS(input);
    GST_BUFFER_DTS(out) = GST_BUFFER_DTS(input);
    GST_BUFFER_DURATION(out) = GST_BUFFER_DURATION(input);
    return out;
}

// Reads one LOAS frame: its configuration, when it carries one, and its raw AAC frame.
static GstBuffer* loas_parse_frame(AACTransform* self, GstBuffer* input)
{
    GstMapInfo map;
    if (!gst_buffer_map(input, &map, GST_MAP_READ))
        return nullptr;
    Bits bits(map.data, map.size);
    GstBuffer* out = nullptr;
    if (bits.get(11) != 0x2B7) {
        GST_WARNING_OBJECT(self, "Invalid LOAS sync word");
    } else {
        // The sync word and the length take 11 + 13 = 24 bits, which are the 3 bytes added to the
        // length here. The length counts only what follows them.
        const guint length = bits.get(13);
        if (bits.failed || map.size < length + 3) {
            GST_WARNING_OBJECT(self, "LOAS frame too small");
        } else {
            // A second reader bounded by the frame's length, so bytes after the frame in the
            // buffer do not count as part of it.
            Bits element(map.data + 3, length);
            out = loas_parse_audio_mux_element(self, element, input);
        }
    }
    gst_buffer_unmap(input, &map);
    return out;
}

// Builds the 2-byte AudioSpecificConfig that says the same as the buffer's first ADTS header.
// Profile 1, frequency index 3 and 2 channels become type 2 and the bytes 11 90. Returns NULL when
// the buffer does not start with a readable header; otherwise the caller owns the result.
static GstBuffer* aac_transform_config_from_adts(GstBuffer* buffer)
{
    guint8 bytes[9];
    // Nine bytes are enough for a header with a CRC. A shorter buffer gives fewer, and the parser
    // is told how many.
    const gsize size = gst_buffer_extract(buffer, 0, bytes, sizeof bytes);
    AdtsHeader header;
    if (!parse_adts_header(bytes, size, header))
        return nullptr;
    const guint type = header.profile + 1;
    const guint8 config[2] = {
        static_cast<guint8>((type << 3) | (header.frequency_index >> 1)),
        static_cast<guint8>(((header.frequency_index & 1) << 7) | (header.channels << 3)),
    };
    return gst_buffer_new_memdup(config, sizeof config);
}

// Asks downstream what it accepts, first for the input's own mpegversion so that this is kept if
// possible, then for either version. Without a peer or a usable answer the result is raw AAC. The
// caller owns the returned caps and may change them.
static GstCaps* aac_transform_query_peer(AACTransform* self, GstCaps* current)
{
    gint version = 0;
    GstCaps* answer = nullptr;
    GstPad* peer = gst_pad_get_peer(self->srcpad);
    if (peer) {
        if (gst_structure_get_int(gst_caps_get_structure(current, 0), "mpegversion", &version)) {
            GstCaps* filter = gst_caps_new_simple("audio/mpeg", "mpegversion", G_TYPE_INT, version, nullptr);
            answer = gst_pad_query_caps(peer, filter);
            gst_caps_unref(filter);
        }
        if (!answer || gst_caps_is_empty(answer)) {
            if (answer)
                gst_caps_unref(answer);
            GstCaps* filter = gst_caps_from_string("audio/mpeg,mpegversion={2,4}");
            answer = gst_pad_query_caps(peer, filter);
            gst_caps_unref(filter);
        }
        gst_object_unref(peer);
    }
    if (!answer || gst_caps_is_empty(answer)) {
        if (answer)
            gst_caps_unref(answer);
        answer = gst_caps_from_string("audio/mpeg,stream-format=raw");
    }
    return gst_caps_make_writable(answer);
}

// Chooses the mode and sends the matching caps downstream. It needs the first buffer as well as
// the caps, because for ADTS and LOAS the config is found only in the data. On FALSE no caps have
// been sent. The buffer remains the caller's.
static gboolean aac_transform_do_reconfigure(AACTransform* self, GstBuffer* buffer)
{
    GstCaps* current = gst_pad_get_current_caps(self->sinkpad);
    if (!current)
        return FALSE;
    // The pad still holds these caps, so this makes a copy; the edits below turn it into the
    // outgoing caps and leave the pad's own untouched.
    GstCaps* caps = gst_caps_make_writable(current);
    GstStructure* in = gst_caps_get_structure(caps, 0);
    GstCaps* answer = aac_transform_query_peer(self, caps);
    GstStructure* first = gst_caps_get_structure(answer, 0);
    // A stream-format that is missing or is a list has no single string value, and raw is chosen
    // for it.
    if (!gst_structure_get_string(first, "stream-format"))
        gst_structure_set(first, "stream-format", G_TYPE_STRING, "raw", nullptr);
    gint version;
    if (gst_structure_get_int(first, "mpegversion", &version))
        gst_structure_set(in, "mpegversion", G_TYPE_INT, version, nullptr);

    gboolean ok = TRUE;
    // Tested after the version has been adjusted, so a difference in mpegversion alone does not
    // prevent pass-through.
    if (gst_caps_is_subset(caps, answer)) {
        self->mode = AAC_TRANSFORM_PASS_THROUGH;
    } else {
        answer = gst_caps_fixate(answer);
        const gchar* inFormat = gst_structure_get_string(in, "stream-format");
        const gchar* outFormat = gst_structure_get_string(gst_caps_get_structure(answer, 0), "stream-format");
        const std::string from = inFormat ? inFormat : "", to = outFormat ? outFormat : "";
        if (from == "raw" && to == "adts") {
            const GValue* value = gst_structure_get_value(in, "codec_data");
            GstBuffer* config = value && GST_VALUE_HOLDS_BUFFER(value) ? gst_value_get_buffer(value) : nullptr;
            guint profile, frequencyIndex, channels;
            if (!adts_fields_from_config(config, profile, frequencyIndex, channels)) {
                GST_ELEMENT_ERROR(self, STREAM, FORMAT, ("Raw AAC cannot be carried in ADTS"),
                    ("%s", config ? "its AudioSpecificConfig has no ADTS form (object type or sampling frequency)"
                                  : "the caps have no AudioSpecificConfig (codec_data)"));
                ok = FALSE;
            } else {
                // The element takes its reference before the field is removed from the caps, which
                // may drop theirs. The field goes because each ADTS header carries these values
                // itself.
                gst_buffer_replace(&self->audio_config, config);
                gst_structure_remove_field(in, "codec_data");
                self->mode = AAC_TRANSFORM_RAW_TO_ADTS;
            }
        } else if (from == "adts" && to == "raw") {
            GstBuffer* config = aac_transform_config_from_adts(buffer);
            if (!config) {
                ok = FALSE;
            } else {
                gst_buffer_replace(&self->audio_config, config);
                gst_structure_set(in, "codec_data", GST_TYPE_BUFFER, config, nullptr);
                gst_buffer_unref(config);
                self->mode = AAC_TRANSFORM_ADTS_TO_RAW;
            }
        } else if (from == "loas" && (to == "raw" || to == "adts")) {
            // Parsed only for its effect on audio_config and loas_configured, so the frame is
            // thrown away. The chain function parses the same buffer again for its output.
            if (GstBuffer* frame = loas_parse_frame(self, buffer))
                gst_buffer_unref(frame);
            guint profile, frequencyIndex, channels;
            // The buffer had no usable configuration and none is stored. The negotiation fails
            // quietly and is repeated with the next buffer.
            if (!self->loas_configured || !self->audio_config) {
                ok = FALSE;
            } else if (to == "raw") {
                gst_structure_set(in, "codec_data", GST_TYPE_BUFFER, self->audio_config, nullptr);
                self->mode = AAC_TRANSFORM_LOAS_TO_RAW;
            } else if (!adts_fields_from_config(self->audio_config, profile, frequencyIndex, channels)) {
                GST_ELEMENT_ERROR(self, STREAM, FORMAT, ("LOAS AAC cannot be carried in ADTS"),
                    ("its AudioSpecificConfig has no ADTS form (object type or sampling frequency)"));
                ok = FALSE;
            } else {
                self->mode = AAC_TRANSFORM_LOAS_TO_ADTS;
            }
        } else {
            GST_WARNING_OBJECT(self, "Working in unknown mode (neither raw->adts or adts->raw)");
        }
        if (ok)
            gst_structure_set(in, "stream-format", G_TYPE_STRING, to.c_str(), nullptr);
    }
    gst_caps_unref(answer);
    if (!ok) {
        gst_caps_unref(caps);
        return FALSE;
    }

    const GValue* value = gst_structure_get_value(in, "codec_data");
    gint rate;
    // Only the config's size and the rate are tested, not its contents: 24000 with a 5-byte
    // codec_data goes out as 48000, while with a 2-byte one it stays 24000. Caps without
    // codec_data, as for ADTS output, are not changed.
    if (value && GST_VALUE_HOLDS_BUFFER(value) && gst_structure_get_int(in, "rate", &rate) && rate <= 24000) {
        const gsize size = gst_buffer_get_size(gst_value_get_buffer(value));
        if (size == 4 || size == 5)
            gst_structure_set(in, "rate", G_TYPE_INT, rate * 2, nullptr);
    }
    if (!gst_pad_push_event(self->srcpad, gst_event_new_caps(caps)))
        GST_WARNING_OBJECT(self, "Couldn't push transformed caps");
    gst_caps_unref(caps);
    return TRUE;
}

// Takes ownership of each buffer: fills in a missing time, negotiates when needed, sends a waiting
// segment and then converts. The order matters, since downstream must get the caps before the
// segment and both before the data.
static GstFlowReturn aac_transform_chain(GstPad* pad, GstObject* parent, GstBuffer* buffer)
{
    AACTransform* self = AAC_TRANSFORM(parent);
    if (!GST_BUFFER_PTS_IS_VALID(buffer) && GST_CLOCK_TIME_IS_VALID(self->next_pts)) {
        // The buffer may be shared with other elements, so its time is changed only on a writable
        // one.
        buffer = gst_buffer_make_writable(buffer);
        GST_BUFFER_PTS(buffer) = self->next_pts;
    }
    if (GST_BUFFER_PTS_IS_VALID(buffer) && self->channels > 0 && self->rate > 0)
        self->next_pts = GST_BUFFER_PTS(buffer) + gst_util_uint64_scale(1024, GST_SECOND, self->rate);

    if (self->need_reconfigure) {
        // The buffer is dropped without an error and need_reconfigure stays set. A LOAS stream
        // thus loses its frames up to the first StreamMuxConfig and then starts.
        if (!aac_transform_do_reconfigure(self, buffer)) {
            gst_buffer_unref(buffer);
            return GST_FLOW_OK;
        }
        self->need_reconfigure = FALSE;
    }
    if (self->segment_pending) {
        // The segment event was only noted when it arrived; the sink pad keeps it as a sticky
        // event, and the reference obtained here is handed on by the push.
        if (GstEvent* segment = gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0)) {
            gst_pad_push_event(self->srcpad, segment);
            self->segment_pending = FALSE;
        }
    }

    GstBuffer* out = nullptr;
    switch (self->mode) {
    case AAC_TRANSFORM_PASS_THROUGH:
        // Pushing gives the buffer away, and aac_transform_strip_adts() consumes it too, so both
        // return directly. The other modes only read it and release it after the switch.
        return gst_pad_push(self->srcpad, buffer);
    case AAC_TRANSFORM_ADTS_TO_RAW:
        return aac_transform_strip_adts(self, buffer);
    case AAC_TRANSFORM_RAW_TO_ADTS:
        out = aac_transform_prepend_adts(self, buffer);
        break;
    case AAC_TRANSFORM_LOAS_TO_ADTS:
        if (GstBuffer* frame = loas_parse_frame(self, buffer)) {
            out = aac_transform_prepend_adts(self, frame);
            gst_buffer_unref(frame);
        }
        break;
    case AAC_TRANSFORM_LOAS_TO_RAW:
        out = loas_parse_frame(self, buffer);
        break;
    }
    gst_buffer_unref(buffer);
    // One unusable frame costs only itself: GST_FLOW_OK keeps upstream sending.
    if (!out) {
        GST_WARNING_OBJECT(self, "AAC Transform doesn't have output buffer");
        return GST_FLOW_OK;
    }
    return gst_pad_push(self->srcpad, out);
}

static gboolean aac_transform_sink_event(GstPad* pad, GstObject* parent, GstEvent* event)
{
    AACTransform* self = AAC_TRANSFORM(parent);
    switch (GST_EVENT_TYPE(event)) {
    case GST_EVENT_CAPS: {
        GstCaps* caps;
        gst_event_parse_caps(event, &caps);
        const GstStructure* s = gst_caps_get_structure(caps, 0);
        if (!gst_structure_get_int(s, "rate", &self->rate))
            self->rate = 0;
        if (!gst_structure_get_int(s, "channels", &self->channels))
            self->channels = 0;
        self->need_reconfigure = TRUE;
        // The transformed caps go out with the first buffer; the incoming ones only settle
        // this pad's current caps.
        gst_event_unref(event);
        // Returning TRUE without forwarding makes the sink pad store the event as sticky;
        // aac_transform_do_reconfigure() reads these caps from the pad later. The same holds for
        // the segment below.
        return TRUE;
    }
    case GST_EVENT_SEGMENT:
        self->segment_pending = TRUE;
        self->next_pts = GST_CLOCK_TIME_NONE;
        gst_event_unref(event);
        return TRUE;
    case GST_EVENT_EOS:
        // A stream that ends before its first buffer still gets its segment before the end.
        if (self->segment_pending) {
            if (GstEvent* segment = gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0))
                gst_pad_push_event(self->srcpad, segment);
            self->segment_pending = FALSE;
        }
        return gst_pad_event_default(pad, parent, event);
    default:
        return gst_pad_event_default(pad, parent, event);
    }
}

// After a change downstream the accepted format may differ, so the next buffer negotiates again.
// The event still takes its default way upstream.
static gboolean aac_transform_src_event(GstPad* pad, GstObject* parent, GstEvent* event)
{
    AACTransform* self = AAC_TRANSFORM(parent);
    if (GST_EVENT_TYPE(event) == GST_EVENT_RECONFIGURE)
        self->need_reconfigure = TRUE;
    return gst_pad_event_default(pad, parent, event);
}

static GstStateChangeReturn aac_transform_change_state(GstElement* element, GstStateChange transition)
{
    AACTransform* self = AAC_TRANSFORM(element);
    // The pads are inactive by now, so no buffer is being converted with this config. A restarted
    // LOAS stream must bring its own StreamMuxConfig before frames come out.
    if (transition == GST_STATE_CHANGE_READY_TO_NULL) {
        gst_buffer_replace(&self->audio_config, nullptr);
        self->loas_configured = FALSE;
    }
    return GST_ELEMENT_CLASS(aac_transform_parent_class)->change_state(element, transition);
}

static void aac_transform_finalize(GObject* object)
{
    gst_buffer_replace(&AAC_TRANSFORM(object)->audio_config, nullptr);
    // Comes last, because the parent's finalize leads to the instance being freed.
    G_OBJECT_CLASS(aac_transform_parent_class)->finalize(object);
}

static void aac_transform_class_init(AACTransformClass* klass)
{
    GObjectClass* gobjectClass = G_OBJECT_CLASS(klass);
    GstElementClass* elementClass = GST_ELEMENT_CLASS(klass);
    SilentProperty<AACTransform, &AACTransform::silent>::install(gobjectClass);
    gobjectClass->finalize = aac_transform_finalize;
    gst_element_class_set_static_metadata(
        elementClass, "AAC Transform", "Parser/Depayloader", "Transforms RAW AAC to ADTS", "Ombrik");
    gst_element_class_add_static_pad_template(elementClass, &aac_transform_sink_template);
    gst_element_class_add_static_pad_template(elementClass, &aac_transform_src_template);
    elementClass->change_state = GST_DEBUG_FUNCPTR(aac_transform_change_state);
}

static void aac_transform_init(AACTransform* self)
{
    // The instance starts zero-filled, which suits the other fields, but 0 is a valid time and
    // would be given to the first buffer without a PTS.
    self->next_pts = GST_CLOCK_TIME_NONE;
    self->sinkpad = gst_pad_new_from_static_template(&aac_transform_sink_template, "sink");
    gst_pad_set_chain_function(self->sinkpad, GST_DEBUG_FUNCPTR(aac_transform_chain));
    gst_pad_set_event_function(self->sinkpad, GST_DEBUG_FUNCPTR(aac_transform_sink_event));
    // Adding a pad makes the element its owner, so the pointers kept in the structure need no
    // release of their own.
    gst_element_add_pad(GST_ELEMENT(self), self->sinkpad);

    self->srcpad = gst_pad_new_from_static_template(&aac_transform_src_template, "src");
    gst_pad_set_event_function(self->srcpad, GST_DEBUG_FUNCPTR(aac_transform_src_event));
    gst_element_add_pad(GST_ELEMENT(self), self->srcpad);
}

static gboolean aac_transform_plugin_init(GstPlugin* plugin)
{
    if (!aac_transform_debug)
        GST_DEBUG_CATEGORY_INIT(aac_transform_debug, "aactransform", 0, "Transforms RAW AAC to ADTS");
    return gst_element_register(plugin, "aactransform", GST_RANK_MARGINAL, AAC_TRANSFORM_TYPE);
}

// Registers the element from within the program, with no plug-in file to be found. It has to be
// called after gst_init() and before an "aactransform" is created by name.
gboolean gst_plugin_aactransform_register(void)
{
    return gst_plugin_register_static(GST_VERSION_MAJOR, GST_VERSION_MINOR, "aactransform", "Transforms RAW AAC to ADTS",
        aac_transform_plugin_init, "1", "Proprietary", "Ombrik", "Myrtask", "https://myrtask.invalid/");
}
