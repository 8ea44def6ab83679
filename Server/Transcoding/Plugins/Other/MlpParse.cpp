// "mlpparse": cuts a Dolby TrueHD or MLP stream into access units, drops the AC-3 frames that
// Blu-ray streams interleave with TrueHD, and announces framed caps with the channel count and
// sample rate of the major sync.

#include "Server/Transcoding/Plugins/Other/MlpParse.h"

#include <gst/base/gstbaseparse.h>
#include <gst/base/gstbitreader.h>
#include <gst/gst.h>

// Each time the base class hands over a run of bytes, gst_mlp_parse_handle_frame asks for more,
// skips some or finishes one access unit. It first hunts for a major sync, because the substream
// count read there is needed to check the headers of the units that follow. gst_mlp_parse_sync
// stores what the major sync says, and gst_mlp_parse_set_caps turns that into source caps before
// the first unit leaves. A failed check sets need_sync, which sends the next call back to the
// hunt, as do a start and a flush.
GST_DEBUG_CATEGORY_STATIC(gst_mlp_parse_debug);
#define GST_CAT_DEFAULT gst_mlp_parse_debug

static GstStaticPadTemplate gst_mlp_parse_sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS("audio/x-true-hd"));
static GstStaticPadTemplate gst_mlp_parse_src_template = GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("audio/x-true-hd,framed = (boolean) true, channels = (int) [1, 8]"));

// The major sync from its sync word on.
static constexpr guint MLP_SYNC_HEADER_SIZE = 28;

// Apart from need_sync, the stream fields are written by gst_mlp_parse_sync only, after its
// checks, so a refused major sync leaves the earlier values in place.
struct GstMlpParse {
    // Must stay the first member, as GObject casts between this struct and its base.
    GstBaseParse parent;
    gboolean need_sync;
    // Sets how many directory entries the parity check walks, so it must be known before a unit
    // can be checked.
    gint substreams;
    gboolean is_truehd;
    gint channels;
    gint rate;
    gboolean vbr;
    gint peak_rate;
    gint samples_per_unit;
};

struct GstMlpParseClass {
    GstBaseParseClass parent_class;
};

#define GST_MLP_PARSE_TYPE (gst_mlp_parse_get_type())
#define GST_MLP_PARSE(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), GST_MLP_PARSE_TYPE, GstMlpParse))

GType gst_mlp_parse_get_type(void);
G_DEFINE_TYPE(GstMlpParse, gst_mlp_parse, GST_TYPE_BASE_PARSE)

static gboolean gst_mlp_parse_has_major_sync(const guint8* data)
{
    // Reads up to data[7], so a caller must have 8 bytes. The sync word lies behind the 4 bytes
    // that open the unit.
    return data[4] == 0xF8 && data[5] == 0x72 && data[6] == 0x6F && (data[7] == 0xBA || data[7] == 0xBB);
}

// Reads the major sync at data (the sync word first); FALSE when it is not one this parser
// takes. Sample-rate codes other than 48, 96 and 192 kHz and their 44.1 kHz family would give
// rates no decoder knows and a frame rate of zero.
static gboolean gst_mlp_parse_sync(GstMlpParse* self, const guint8* data, gsize size)
{
    // The reads below end at bit 132, inside 17 bytes, so this one test covers all the unchecked
    // calls.
    if (size < 4 + MLP_SYNC_HEADER_SIZE) {
        GST_WARNING_OBJECT(self, "size >= 4 + MLP_SYNC_HEADER_SIZE");
        return FALSE;
    }
    GstBitReader bits;
    gst_bit_reader_init(&bits, data, static_cast<guint>(size));
    gst_bit_reader_skip_unchecked(&bits, 24);
    const guint8 format = gst_bit_reader_get_bits_uint8_unchecked(&bits, 8);
    guint rateCode = 0;
    gint channels = 0;
    gboolean truehd;
    if (format == 0xBB) {
        static const gint mlpChannels[21] = {1, 2, 3, 4, 3, 4, 5, 3, 4, 5, 4, 5, 6, 4, 5, 4, 5, 6, 5, 5, 6};
        truehd = FALSE;
        gst_bit_reader_skip_unchecked(&bits, 8);
        rateCode = gst_bit_reader_get_bits_uint8_unchecked(&bits, 4);
        gst_bit_reader_skip_unchecked(&bits, 4 + 11);
        const guint arrangement = gst_bit_reader_get_bits_uint8_unchecked(&bits, 5);
        // Five bits reach 31 but the table ends at 20; a higher arrangement gives 0 channels and
        // is refused below.
        channels = arrangement < G_N_ELEMENTS(mlpChannels) ? mlpChannels[arrangement] : 0;
    } else if (format == 0xBA) {
        static const gint perBit[13] = {2, 1, 1, 2, 2, 2, 2, 1, 1, 2, 2, 1, 1};
        truehd = TRUE;
        rateCode = gst_bit_reader_get_bits_uint8_unchecked(&bits, 4);
        gst_bit_reader_skip_unchecked(&bits, 8);
        const guint small = gst_bit_reader_get_bits_uint8_unchecked(&bits, 5);
        gst_bit_reader_skip_unchecked(&bits, 2);
        const guint large = gst_bit_reader_get_bits_uint16_unchecked(&bits, 13);
        // The 13-bit field wins when it is not zero. Each set bit adds its channels: 0x4F sets
        // bits 0, 1, 2, 3 and 6, which makes 2 + 1 + 1 + 2 + 2 = 8.
        const guint arrangement = large ? large : small;
        for (guint bit = 0; bit < 13; ++bit)
            if (arrangement & (1u << bit))
                channels += perBit[bit];
    } else {
        GST_WARNING_OBJECT(self, "Unknown MLP type %x", format);
        return FALSE;
    }
    // More than 8 channels would fall outside the source template.
    if ((rateCode & 7) > 2 || channels < 1 || channels > 8) {
        GST_WARNING_OBJECT(self, "Unsupported major sync (rate code %u, %d channels)", rateCode, channels);
        return FALSE;
    }
    self->is_truehd = truehd;
    self->channels = channels;
    // Code 0 gives 48000, code 2 gives 48000 << 2 = 192000 and code 9 gives 44100 << 1 = 88200.
    self->rate = ((rateCode & 8) ? 44100 : 48000) << (rateCode & 7);
    // Both branches have consumed 64 bits by now, so one skip serves both formats.
    gst_bit_reader_skip_unchecked(&bits, 48);
    self->samples_per_unit = 40 << (rateCode & 7);
    self->vbr = gst_bit_reader_get_bits_uint8_unchecked(&bits, 1);
    self->peak_rate = (self->rate * gst_bit_reader_get_bits_uint16_unchecked(&bits, 15) + 8) / 16;
    self->substreams = gst_bit_reader_get_bits_uint8_unchecked(&bits, 4);
    // Rate and samples per unit double together, so 48, 96 and 192 kHz all come to 1200 units a
    // second.
    gst_base_parse_set_frame_rate(GST_BASE_PARSE(self), self->rate / self->samples_per_unit, 1, 0, 0);
    return TRUE;
}

// The size of the AC-3 or E-AC-3 frame at data (6 bytes at least), 0 when it is none.
static guint ac3_frame_size(const guint8* data)
{
    // In kbit/s. An even and an odd frmsizecod share each entry, hence the 38 valid codes and the
    // division by two below.
    static const guint bitrates[19] = {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 448, 512,
                                       576, 640};
    // Read first, because it decides how the frame size is coded.
    const guint bsid = data[5] >> 3;
    if (bsid > 16)
        return 0;
    if (bsid > 10) {
        // E-AC-3: frmsiz is the low 11 bits of bytes 2 and 3, in 16-bit words less one.
        const guint frmsiz = (static_cast<guint>(data[2] & 0x07) << 8) | data[3];
        // A frmsiz of 767 means 768 words, or 1536 bytes.
        return frmsiz < 2 ? 0 : 2 * (frmsiz + 1);
    }
    const guint frmsizecod = data[4] & 0x3F;
    if (frmsizecod >= 38)
        return 0;
    const guint bitrate = bitrates[frmsizecod / 2];
    switch (data[4] >> 6) {
    case 0:
        return 4 * bitrate;
    case 1:
        // At 44.1 kHz the size is not a whole number of words, so the odd code carries one more:
        // 448 kbit/s gives 975 words, 1950 bytes, or 1952 for the odd code.
        return 2 * (bitrate * 320 / 147 + (frmsizecod & 1));
    case 2:
        return 6 * bitrate;
    default:
        return 0;
    }
}

static gboolean gst_mlp_parse_start(GstBaseParse* parse)
{
    GST_MLP_PARSE(parse)->need_sync = TRUE;
    return TRUE;
}

static gboolean gst_mlp_parse_sink_event(GstBaseParse* parse, GstEvent* event)
{
    // Bytes after a flush do not continue those before it, so the hunt starts again. The parent
    // must still see the event to do its own flushing.
    if (GST_EVENT_TYPE(event) == GST_EVENT_FLUSH_STOP)
        GST_MLP_PARSE(parse)->need_sync = TRUE;
    return GST_BASE_PARSE_CLASS(gst_mlp_parse_parent_class)->sink_event(parse, event);
}

static gboolean gst_mlp_parse_set_caps(GstMlpParse* self)
{
    GstCaps* caps = gst_caps_new_simple(self->is_truehd ? "audio/x-true-hd" : "audio/x-mlp", "framed", G_TYPE_BOOLEAN,
        TRUE, "channels", G_TYPE_INT, self->channels, "rate", G_TYPE_INT, self->rate, nullptr);
    const gboolean set = gst_pad_set_caps(GST_BASE_PARSE_SRC_PAD(self), caps);
    gst_caps_unref(caps);
    return set;
}

static GstFlowReturn gst_mlp_parse_handle_frame(GstBaseParse* parse, GstBaseParseFrame* frame, gint* skipsize)
{
    GstMlpParse* self = GST_MLP_PARSE(parse);
    GstMapInfo map;
    if (!gst_buffer_map(frame->buffer, &map, GST_MAP_READ))
        return GST_FLOW_ERROR;
    const guint8* data = map.data;
    const gsize size = map.size;
    GstFlowReturn result = GST_FLOW_OK;
    *skipsize = 0;
    auto lostSync = [&] {
        *skipsize = 1;
        self->need_sync = TRUE;
    };

    if (self->need_sync) {
        // The opening 4 bytes and the major sync take 32 bytes. Leaving with skipsize 0 and no
        // finished frame makes the base class come back with more data.
        if (size <= 31)
            goto done;
        if (!gst_mlp_parse_has_major_sync(data)) {
            gsize found = 0;
            gboolean seen = FALSE;
            for (gsize at = 0; at + 4 <= size; ++at) {
                // The mask drops the lowest bit, so 0xBA and 0xBB both match.
                if (data[at] == 0xF8 && data[at + 1] == 0x72 && data[at + 2] == 0x6F && (data[at + 3] & 0xFE) == 0xBA) {
                    found = at;
                    seen = TRUE;
                    break;
                }
            }
            // Without a usable sync word the last 7 bytes stay: a word cut off at the end shows at
            // most 3 bytes, and its unit starts 4 bytes earlier. Of 64 bytes 57 are skipped. A
            // word found at 20 gives a skip of 16, which puts it at offset 4 in the next call.
            if (!seen || found <= 4)
                *skipsize = static_cast<gint>(size > 8 ? size - 7 : 1);
            else
                *skipsize = static_cast<gint>(found - 4);
            goto done;
        }
        if (!gst_mlp_parse_sync(self, data + 4, size - 4)) {
            lostSync();
            goto done;
        }
        self->need_sync = FALSE;
    }

    if (size >= 2 && data[0] == 0x0B && data[1] == 0x77) {
        if (size < 6)
            goto done;
        // The frame is skipped and not finished, which keeps it from going downstream. If it is
        // longer than the data at hand, skipsize stays 0 and more is awaited.
        const guint ac3Size = ac3_frame_size(data);
        if (ac3Size == 0) {
            lostSync();
        } else if (ac3Size <= size) {
            *skipsize = static_cast<gint>(ac3Size);
        }
        goto done;
    }

    {
        // The inner block closes before the label, because C++ forbids a goto into the scope of an
        // initialised variable.
        if (size < 8)
            goto done;
        const gboolean major = gst_mlp_parse_has_major_sync(data);
        const gsize header = major ? 4 + MLP_SYNC_HEADER_SIZE : 4;
        // An entry takes 2 bytes, or 4 with its extension, so this is the longest the directory
        // can be. The count comes from the previous major sync and may change with the one read
        // just below, hence the further size tests in the loop.
        const gsize directory = 4 * static_cast<gsize>(self->substreams);
        if (size < header + directory)
            goto done;
        if (major && !gst_mlp_parse_sync(self, data + 4, size - 4)) {
            lostSync();
            goto done;
        }
        guint8 check = data[0] ^ data[1] ^ data[2] ^ data[3];
        gsize at = header;
        for (gint i = 0; i < self->substreams; ++i) {
            if (at + 2 > size)
                goto done;
            check ^= data[at] ^ data[at + 1];
            const gboolean extra = data[at] & 0x80;
            at += 2;
            if (extra) {
                if (at + 2 > size)
                    goto done;
                check ^= data[at] ^ data[at + 1];
                at += 2;
            }
        }
        // The opening 4 bytes and the directory, without the major sync, must XOR to a byte whose
        // two nibbles XOR to 15. 0x5A passes, as 5 ^ 10 = 15; 0x55 gives 0 and is refused.
        if (((check >> 4) ^ (check & 0x0F)) != 0x0F) {
            lostSync();
            goto done;
        }
        // Twelve bits that count 16-bit words: 0xF1 0x20 gives 0x120 = 288 words, or 576 bytes.
        const gsize length = 2 * ((static_cast<gsize>(data[0] & 0x0F) << 8) | data[1]);
        if (length == 0) {
            lostSync();
            goto done;
        }
        if (length > size)
            goto done;
        // The mapping has to end before the base class takes the buffer over, so this path does
        // not go through done.
        gst_buffer_unmap(frame->buffer, &map);
        if (!gst_pad_has_current_caps(GST_BASE_PARSE_SRC_PAD(parse)) && !gst_mlp_parse_set_caps(self)) {
            GST_ERROR_OBJECT(self, "Error setting src caps");
            return GST_FLOW_ERROR;
        }
        return gst_base_parse_finish_frame(parse, frame, static_cast<gint>(length));
    }

done:
    gst_buffer_unmap(frame->buffer, &map);
    return result;
}

static void gst_mlp_parse_class_init(GstMlpParseClass* klass)
{
    GstElementClass* elementClass = GST_ELEMENT_CLASS(klass);
    GstBaseParseClass* parseClass = GST_BASE_PARSE_CLASS(klass);
    parseClass->start = GST_DEBUG_FUNCPTR(gst_mlp_parse_start);
    parseClass->handle_frame = GST_DEBUG_FUNCPTR(gst_mlp_parse_handle_frame);
    parseClass->sink_event = GST_DEBUG_FUNCPTR(gst_mlp_parse_sink_event);
    gst_element_class_set_static_metadata(elementClass, "MLP/TrueHD audio stream parser",
        "Codec/Parser/Converter/Audio", "MLP/TrueHD parser", "Ombrik");
    gst_element_class_add_static_pad_template(elementClass, &gst_mlp_parse_sink_template);
    gst_element_class_add_static_pad_template(elementClass, &gst_mlp_parse_src_template);
}

static void gst_mlp_parse_init(GstMlpParse* self)
{
    self->need_sync = TRUE;
    // Eight bytes cover the opening 4 and the sync word.
    gst_base_parse_set_min_frame_size(GST_BASE_PARSE(self), 8);
    gst_base_parse_set_syncable(GST_BASE_PARSE(self), TRUE);
}

static gboolean gst_mlp_parse_plugin_init(GstPlugin* plugin)
{
    // The category pointer is null until the first initialisation, so a repeated call leaves it
    // alone.
    if (!gst_mlp_parse_debug)
        GST_DEBUG_CATEGORY_INIT(gst_mlp_parse_debug, "mlpparse", 0, "MLP/TrueHD Audio Parser");
    return gst_element_register(plugin, "mlpparse", GST_RANK_PRIMARY, GST_MLP_PARSE_TYPE);
}

gboolean gst_plugin_mlpparse_register(void)
{
    return gst_plugin_register_static(GST_VERSION_MAJOR, GST_VERSION_MINOR, "mlpparse", "MPL/TrueHD Audio Parser",
        gst_mlp_parse_plugin_init, "1", "Proprietary", "Ombrik", "Myrtask", "https://myrtask.invalid/");
}
