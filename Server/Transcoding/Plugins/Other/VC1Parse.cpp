// "vc1parse2": cuts a VC-1 advanced-profile byte stream (start-code-delimited bitstream data
// units) into one buffer per access unit, with key-unit flags, interpolated timestamps and
// complete caps (codec data, size, frame rate, pixel aspect ratio, interlacing).
//
// This library is free software; you can redistribute it and/or modify it under the terms of
// the GNU Library General Public License as published by the Free Software Foundation; either
// version 2 of the License, or (at your option) any later version.

#include "Server/Transcoding/Plugins/Other/VC1Parse.h"
#include "Server/Transcoding/Plugins/Other/SilentProperty.h"

#include <gst/base/gstbitreader.h>
#include <gst/gst.h>

#include <cstring>
#include <deque>
#include <numeric>
#include <vector>

// A caps event creates the packetizer, and the chain function feeds it blocks of bytes with their
// timestamps. The packetizer cuts the bytes at start codes, remembers the sequence header and
// entry point, and gathers the other units into access units, which wait in its output queue.
// vc1_parse_push_units empties that queue, sending caps and the segment ahead of the first buffer.
// Input in which no start code has been seen takes another path and passes through uncut. Inside
// the packetizer times are in microseconds, with 0 for unknown and 1 for time zero.
GST_DEBUG_CATEGORY_STATIC(vc1_parse_debug);
#define GST_CAT_DEFAULT vc1_parse_debug

static GstStaticPadTemplate vc1_parse_sink_template = GST_STATIC_PAD_TEMPLATE(
    "sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS("video/x-wmv,wmvversion=3,format=WVC1"));
static GstStaticPadTemplate vc1_parse_src_template = GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("video/x-wmv,wmvversion=3,format=WVC1,width=(int)[1,MAX],height=(int)[1,MAX],parsed=true"));

namespace {

using Bytes = std::vector<guint8>;

// The fourth byte of a unit, right after 00 00 01. A sequence header, an entry point, a frame or a
// type not listed here closes an access unit that has its frame; the remaining types continue it.
enum : guint8 {
    BDU_END_OF_SEQUENCE = 0x0A,
    BDU_SLICE = 0x0B,
    BDU_FIELD = 0x0C,
    BDU_FRAME = 0x0D,
    BDU_ENTRY_POINT = 0x0E,
    BDU_SEQUENCE_HEADER = 0x0F,
    BDU_SLICE_USER_DATA = 0x1B,
    BDU_FIELD_USER_DATA = 0x1C,
    BDU_FRAME_USER_DATA = 0x1D,
};

enum class Picture { None, I, P, B };

// Bytes held without a start code: a stream that never has one cannot hold more.
constexpr gsize kMaxHeldBytes = 4 * 1024 * 1024;
// Delta units dropped before the first key unit, at most.
constexpr gint kMaxSkipped = 100;
constexpr gsize kNoStartCode = static_cast<gsize>(-1);

// Microseconds with 0 as none and 1 as zero.
guint64 toMicros(GstClockTime time)
{
    // 40 ms, 40000000 ns, becomes 40000. Times below 2000 ns all become 1, the mark for zero.
    if (!GST_CLOCK_TIME_IS_VALID(time))
        return 0;
    const guint64 micros = time / 1000;
    return micros == 0 ? 1 : micros;
}

// A packetizer time advanced by micros.
guint64 later(guint64 time, guint64 micros)
{
    // The mark for zero is taken out before adding, so 1 plus 40000 is 40000 and not 40001, and
    // put back if the sum is zero. Callers must not pass 0, as an unknown time would come out as a
    // known one.
    const guint64 sum = (time == 1 ? 0 : time) + micros;
    return sum == 0 ? 1 : sum;
}

GstClockTime fromMicros(guint64 micros)
{
    if (micros == 0)
        return GST_CLOCK_TIME_NONE;
    return micros == 1 ? 0 : micros * 1000;
}

// The BDU's payload (after the start code and type) without emulation prevention bytes, at most
// limit bytes of it.
Bytes unescaped(const Bytes& bdu, gsize limit)
{
    // The bytes 00 00 03 01 come out as 00 00 01: a 03 after two zeros was inserted to keep a
    // start code from appearing in the payload. The header fields are bit-packed, so one such byte
    // left in would shift every field after it.
    Bytes out;
    gsize zeros = 0;
    for (gsize i = 4; i < bdu.size() && out.size() < limit; ++i) {
        const guint8 byte = bdu[i];
        if (zeros >= 2 && byte == 0x03) {
            zeros = 0;
            continue;
        }
        zeros = byte == 0 ? zeros + 1 : 0;
        out.push_back(byte);
    }
    return out;
}

// Reads zeros once the data run out and remembers that they did.
struct Bits {
    // The reader points into the caller's bytes, so these must outlive this object; passing a
    // temporary would leave it dangling.
    GstBitReader reader;
    // Stays set after the first failure, so a parser can read all its fields and test once at the
    // end.
    bool failed = false;
    explicit Bits(const Bytes& data) { gst_bit_reader_init(&reader, data.data(), static_cast<guint>(data.size())); }
    guint32 get(guint n)
    {
        guint32 value = 0;
        if (!gst_bit_reader_get_bits_uint32(&reader, &value, n))
            failed = true;
        return value;
    }
    void skip(guint n)
    {
        if (!gst_bit_reader_skip(&reader, n))
            failed = true;
    }
};

void reduce(gint& n, gint& d)
{
    // A zero denominator becomes 0/1. The zero numerator then keeps the field out of the caps, and
    // no later code divides by zero.
    if (d == 0) {
        n = 0;
        d = 1;
        return;
    }
    // For example 24000/1000 becomes 24/1, while 30000/1001 has no common factor and stays.
    const gint g = std::gcd(n, d);
    if (g > 1) {
        n /= g;
        d /= g;
    }
}

// One picture with everything that belongs to it, ready to push. A duration of 0 means unknown.
struct AccessUnit {
    Bytes data;
    guint64 pts = 0;
    guint64 dts = 0;
    guint64 duration = 0;
    Picture picture = Picture::None;
};

struct Bdu {
    Bytes data; // with its start code
    guint64 pts = 0;
    guint64 dts = 0;
};

// Units go from push through cut and handle to finishAccessUnit, which fills output. The owner
// empties output after each push or drain, and sets element, which is used for logging.
struct Packetizer {
    // Sequence header followed by entry point, as sent in codec_data; empty until both are known.
    Bytes extra;
    // Kept with start code and emulation prevention bytes, so both headers can be copied unchanged
    // in front of key units.
    Bytes sequenceHeader;
    Bytes entryPoint;
    bool haveSequenceHeader = false;
    bool haveEntryPoint = false;
    // These flags come from the sequence header and decide which bits pictureType has to step
    // over, so a frame cannot be read before that header.
    bool advanced = false;
    bool interlaced = false;
    bool frameInterpolation = false;
    bool rangeReduction = false;
    bool hasBframes = false;
    bool frameSeen = false;
    // Units of the access unit being gathered. The sequence header and entry point are not among
    // them.
    std::vector<Bdu> au;
    Picture auPicture = Picture::None;
    // Timestamps of the current access unit; both 0 until one of its units brings some.
    guint64 auDts = 0;
    guint64 auPts = 0;
    // The DTS to give the next access unit that has none of its own; 0 until a first DTS is known.
    guint64 interpolatedDts = 0;
    gint width = 0;
    gint height = 0;
    gint sarN = 0;
    gint sarD = 0;
    gint fpsN = 0;
    gint fpsD = 0;
    bool loggedSequenceHeader = false;
    bool loggedEntryPoint = false;

    // The byte stream not yet cut, from the last start code on (or garbage before the first).
    Bytes stream;
    // Timestamps of the latest block and whether a BDU took them already.
    guint64 blockPts = 0;
    guint64 blockDts = 0;
    // While false, the block's timestamps are still on offer to the units that follow; an access
    // unit that takes them sets it.
    bool blockUsed = true;
    guint64 blockDuration = 0;
    std::deque<AccessUnit> output;
    GstElement* element = nullptr;

    // Copies the block, so the caller may release its memory on return. The last unit in the
    // stream stays until a later start code shows where it ends.
    void push(const guint8* data, gsize size, guint64 pts, guint64 dts, guint64 duration)
    {
        // A block with a start code is accepted at any size, since cutting then frees the bytes
        // before it.
        if (stream.size() + size > kMaxHeldBytes && !hasStartCode(data, size)) {
            GST_WARNING_OBJECT(element, "No start code in %" G_GSIZE_FORMAT " bytes, dropping them", stream.size() + size);
            stream.clear();
            return;
        }
        const gsize oldSize = stream.size();
        stream.insert(stream.end(), data, data + size);
        // A new block's timestamps belong to the first BDU that starts in it.
        pendingBlocks.push_back({oldSize, pts, dts, duration});
        cut(false);
    }

    // The rest of the stream as a last BDU, and the last access unit.
    void drain()
    {
        // At the end no further start code will come, so the end of the bytes closes the last
        // unit. Without a frame there is no access unit to finish.
        cut(true);
        if (frameSeen)
            finishAccessUnit();
    }

    // Forgets the partial access unit and the bytes held, and every timestamp.
    void discontinuity()
    {
        // The sequence header and entry point are kept, so cutting can go on with the next frame
        // instead of waiting for new headers.
        au.clear();
        frameSeen = false;
        auPicture = Picture::None;
        auDts = auPts = interpolatedDts = 0;
        stream.clear();
        pendingBlocks.clear();
        blockUsed = true;
    }

    void setExtra(const Bytes& codecData)
    {
        // Run through once so that its sequence header and entry point are known; output goes.
        if (!codecData.empty()) {
            // The zero timestamps mean unknown, so nothing of this run ends up as a time of the
            // stream. The drain is needed because the last header has no start code behind it.
            push(codecData.data(), codecData.size(), 0, 0, 0);
            drain();
            output.clear();
            au.clear();
            frameSeen = false;
            stream.clear();
            pendingBlocks.clear();
        }
    }

private:
    // Where in stream a pushed block begins, with its timestamps. Offsets move down as bytes are
    // erased from the front.
    struct BlockMark {
        gsize offset;
        guint64 pts;
        guint64 dts;
        guint64 duration;
    };
    std::deque<BlockMark> pendingBlocks;

    static bool hasStartCode(const guint8* data, gsize size)
    {
        for (gsize i = 0; i + 2 < size; ++i)
            if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1)
                return true;
        return false;
    }

    // Takes the timestamps of the blocks that began at or before offset.
    void takeBlocksUpTo(gsize offset)
    {
        // When several blocks began before this unit the latest one wins. A block added at offset
        // 10 gives nothing to a unit starting at 8, but serves the next unit, which starts at 10
        // or later.
        while (!pendingBlocks.empty() && pendingBlocks.front().offset <= offset) {
            blockPts = pendingBlocks.front().pts;
            blockDts = pendingBlocks.front().dts;
            blockDuration = pendingBlocks.front().duration;
            blockUsed = false;
            pendingBlocks.pop_front();
        }
    }

    // Hands each complete unit to handle and erases what it has passed. With atEnd the last unit
    // counts as complete too, and nothing stays behind.
    void cut(bool atEnd)
    {
        gsize start = findStartCode(0);
        if (start == kNoStartCode) {
            // Keep the last two bytes: a start code may be split across blocks.
            if (stream.size() > 2 && !atEnd) {
                const gsize drop = stream.size() - 2;
                stream.erase(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(drop));
                shiftBlocks(drop);
            } else if (atEnd) {
                stream.clear();
                pendingBlocks.clear();
            }
            return;
        }
        for (;;) {
            // The search resumes behind the start code just found. Until the type byte has arrived
            // there is no search, and the unit waits for more data.
            const gsize next = start + 4 <= stream.size() ? findStartCode(start + 3) : kNoStartCode;
            if (next == kNoStartCode && !atEnd)
                break;
            const gsize end = next == kNoStartCode ? stream.size() : next;
            // handle reads the type from the fourth byte, so a shorter remainder at the end of the
            // stream is dropped.
            if (end - start >= 4) {
                takeBlocksUpTo(start);
                Bdu bdu;
                bdu.data.assign(stream.begin() + static_cast<std::ptrdiff_t>(start),
                                stream.begin() + static_cast<std::ptrdiff_t>(end));
                // A unit without new timestamps keeps 0, unknown, rather than repeating those of
                // an earlier picture.
                if (!blockUsed) {
                    bdu.pts = blockPts;
                    bdu.dts = blockDts;
                }
                handle(std::move(bdu));
            }
            if (next == kNoStartCode) {
                start = stream.size();
                break;
            }
            start = next;
        }
        // Also removes any bytes before the first start code. The incomplete last unit, if there
        // is one, now begins at offset 0.
        stream.erase(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(start));
        shiftBlocks(start);
    }

    void shiftBlocks(gsize by)
    {
        // A block that began in the erased part is clamped to 0, so the next unit can still take
        // its timestamps.
        for (BlockMark& mark : pendingBlocks)
            mark.offset = mark.offset > by ? mark.offset - by : 0;
    }

    gsize findStartCode(gsize from) const
    {
        for (gsize i = from; i + 2 < stream.size(); ++i)
            if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1)
                return i;
        return kNoStartCode;
    }

    void handle(Bdu bdu)
    {
        const guint8 type = bdu.data[3];
        // Without a sequence header a frame's picture type cannot be read, and a decoder needs the
        // entry point as well, so units are dropped until both have been seen in that order.
        if (!haveSequenceHeader && type != BDU_SEQUENCE_HEADER) {
            GST_WARNING_OBJECT(element, "waiting for sequence header");
            return;
        }
        if (haveSequenceHeader && !haveEntryPoint && type != BDU_ENTRY_POINT && type != BDU_SEQUENCE_HEADER) {
            GST_WARNING_OBJECT(element, "waiting for entry point");
            return;
        }
        // This has to come before the new unit is looked at: finishing clears the timestamps, and
        // a new sequence header would otherwise change the frame rate and headers of the picture
        // that came before it.
        if (frameSeen && type != BDU_END_OF_SEQUENCE && type != BDU_SLICE && type != BDU_FIELD &&
            type != BDU_SLICE_USER_DATA && type != BDU_FIELD_USER_DATA && type != BDU_FRAME_USER_DATA)
            finishAccessUnit();
        // Timestamps that arrive with a sequence header or entry point are taken here as well, and
        // stay for the frame that follows. Once an access unit has some, later ones remain on
        // offer for the next.
        if (auDts == 0 && auPts == 0 && (bdu.pts || bdu.dts)) {
            auDts = bdu.dts;
            auPts = bdu.pts;
            blockUsed = true;
        }
        if (type == BDU_SEQUENCE_HEADER) {
            parseSequenceHeader(bdu.data);
            return;
        }
        if (type == BDU_ENTRY_POINT) {
            entryPoint = bdu.data;
            if (!loggedEntryPoint)
                GST_DEBUG_OBJECT(element, "found entry point");
            loggedEntryPoint = true;
            haveEntryPoint = true;
            // A new entry point changes the codec data, which are built from both headers.
            rebuildExtra();
            return;
        }
        if (type == BDU_FRAME) {
            // Read before the unit is moved into the list below, which empties bdu.
            auPicture = pictureType(bdu.data);
            frameSeen = true;
        }
        au.push_back(std::move(bdu));
    }

    void finishAccessUnit()
    {
        AccessUnit unit;
        unit.picture = auPicture;
        // With both headers in front, decoding can start at any key unit, for instance after a
        // seek.
        if (auPicture == Picture::I) {
            unit.data.insert(unit.data.end(), sequenceHeader.begin(), sequenceHeader.end());
            unit.data.insert(unit.data.end(), entryPoint.begin(), entryPoint.end());
        }
        for (const Bdu& bdu : au)
            unit.data.insert(unit.data.end(), bdu.data.begin(), bdu.data.end());
        unit.dts = auDts;
        unit.pts = auPts;
        // A real DTS restarts the interpolation, so rounding in the durations does not add up
        // beyond it.
        if (unit.dts)
            interpolatedDts = unit.dts;
        if (fpsN > 0 && fpsD > 0) {
            // At 25/1 this is 40000. After a unit with DTS 1, meaning zero, units without a DTS
            // get 40000, 80000 and so on. 30000/1001 gives 33366, rounded down.
            unit.duration = static_cast<guint64>(fpsD) * 1000000 / static_cast<guint64>(fpsN);
            if (!unit.dts)
                unit.dts = interpolatedDts;
            if (interpolatedDts)
                interpolatedDts = later(interpolatedDts, unit.duration);
            // A B-picture is shown when it is decoded, so its DTS serves as PTS, as it does for
            // all pictures in a stream without B-pictures. Otherwise an I- or P-picture is shown
            // later by an unknown amount, and its PTS stays unknown.
            if (!unit.pts && (!hasBframes || unit.picture == Picture::B))
                unit.pts = unit.dts;
        }
        // Before the first known DTS, and without a frame rate to interpolate with, the unit is
        // dropped, since it cannot be placed in time.
        if (unit.dts)
            output.push_back(std::move(unit));
        else
            GST_DEBUG_OBJECT(element, "need a starting pts/dts");
        frameSeen = false;
        auDts = auPts = 0;
        au.clear();
        auPicture = Picture::None;
    }

    void rebuildExtra()
    {
        if (!haveSequenceHeader || !haveEntryPoint)
            return;
        extra = sequenceHeader;
        extra.insert(extra.end(), entryPoint.begin(), entryPoint.end());
    }

    void parseSequenceHeader(const Bytes& bdu)
    {
        // The fields read below lie well within 64 bytes, so a longer unit need not be unescaped
        // whole.
        const Bytes payload = unescaped(bdu, 64);
        Bits bits(payload);
        const guint profile = bits.get(2);
        if (profile == 3) {
            const guint level = bits.get(3);
            bits.skip(11);
            // The field holds half the size less one: 959 stands for 1920 and 539 for 1080.
            const gint codedWidth = static_cast<gint>(2 * bits.get(12) + 2);
            const gint codedHeight = static_cast<gint>(2 * bits.get(12) + 2);
            bits.skip(1);
            const bool interlace = bits.get(1);
            bits.skip(1);
            const bool finterp = bits.get(1);
            bits.skip(2);
            // The new values go into locals first, starting from the present ones, so a header
            // without these fields keeps them and a cut header changes nothing.
            gint sarNumerator = sarN;
            gint sarDenominator = sarD;
            gint rateN = fpsN;
            gint rateD = fpsD;
            if (bits.get(1)) {
                const gint displayWidth = static_cast<gint>(bits.get(14) + 1);
                const gint displayHeight = static_cast<gint>(bits.get(14) + 1);
                GST_DEBUG_OBJECT(element, "display size %dx%d", displayWidth, displayHeight);
                // A picture coded at 1440x1080 and shown at 1920x1080 gives 1920 * 1080 : 1080 *
                // 1440, reduced to 4:3. The largest product, 16384 * 8192, fits in a gint.
                sarNumerator = displayWidth * codedHeight;
                sarDenominator = displayHeight * codedWidth;
                reduce(sarNumerator, sarDenominator);
                // The stated aspect ratio is read to reach the frame rate bits behind it, and is
                // logged; the caps use the ratio computed from the display size.
                if (bits.get(1)) {
                    const guint index = bits.get(4);
                    if (index == 15) {
                        gint n = static_cast<gint>(bits.get(8));
                        gint d = static_cast<gint>(bits.get(8));
                        reduce(n, d);
                        GST_DEBUG_OBJECT(element, "aspect ratio %d:%d", n, d);
                    }
                }
                if (bits.get(1)) {
                    if (bits.get(1)) {
                        // The rate in 1/32 frames per second, less one: 799 gives 800/32, which
                        // reduces to 25/1.
                        rateN = static_cast<gint>(bits.get(16) + 1);
                        rateD = 32;
                    } else {
                        static const gint numerators[8] = {0, 24000, 25000, 30000, 50000, 60000, 48000, 72000};
                        const guint nr = bits.get(8);
                        const guint dr = bits.get(4);
                        // nr 1 with dr 2 gives 24000/1001. A code outside these ranges leaves the
                        // rate as it was, and bounds the table index.
                        if (nr >= 1 && nr <= 7 && (dr == 1 || dr == 2)) {
                            rateN = numerators[nr];
                            rateD = dr == 1 ? 1000 : 1001;
                        }
                    }
                    reduce(rateN, rateD);
                    GST_DEBUG_OBJECT(element, "frame rate %d/%d", rateN, rateD);
                }
            }
            // A cut sequence header is ignored whole: its fields would be zeros.
            if (bits.failed) {
                GST_WARNING_OBJECT(element, "sequence header too short");
                return;
            }
            advanced = true;
            // This header has no count of B-pictures, so they are assumed possible. An I- or
            // P-picture without a PTS then does not get its DTS as one.
            hasBframes = true;
            interlaced = interlace;
            frameInterpolation = finterp;
            width = codedWidth;
            height = codedHeight;
            sarN = sarNumerator;
            sarD = sarDenominator;
            fpsN = rateN;
            fpsD = rateD;
            if (!loggedSequenceHeader)
                GST_DEBUG_OBJECT(element, "found sequence header for advanced profile level L%u resolution %dx%d", level,
                                 width, height);
        } else {
            // No size, aspect ratio or frame rate is taken from this kind of header, so those
            // members keep their earlier values.
            bits.skip(22);
            const bool rangered = bits.get(1);
            const guint maxBframes = bits.get(3);
            bits.skip(2);
            const bool finterp = bits.get(1);
            if (bits.failed) {
                GST_WARNING_OBJECT(element, "sequence header too short");
                return;
            }
            advanced = false;
            interlaced = false;
            rangeReduction = rangered;
            hasBframes = maxBframes > 0;
            frameInterpolation = finterp;
            if (!loggedSequenceHeader)
                GST_DEBUG_OBJECT(element, "found sequence header for %s profile", profile == 0 ? "simple" : "main");
        }
        loggedSequenceHeader = true;
        // Stored after the checks, so a header that was too short replaces neither the earlier one
        // nor the codec data.
        sequenceHeader = bdu;
        haveSequenceHeader = true;
        rebuildExtra();
    }

    Picture pictureType(const Bytes& bdu) const
    {
        // The type stands in the first bits of the frame header, so eight bytes are plenty.
        const Bytes header = unescaped(bdu, 8);
        Bits bits(header);
        Picture picture;
        if (!advanced) {
            if (frameInterpolation)
                bits.skip(1);
            bits.skip(2);
            if (rangeReduction)
                bits.skip(1);
            // A set bit means P. The second bit is in the stream only when B-pictures are
            // possible, so it is read only then: 1 is I, 0 is B.
            if (bits.get(1))
                picture = Picture::P;
            else if (!hasBframes)
                picture = Picture::I;
            else
                picture = bits.get(1) ? Picture::I : Picture::B;
        } else {
            guint fcm = 0;
            if (interlaced)
                fcm = bits.get(1) ? 2 + bits.get(1) : 0;
            if (fcm == 3) {
                const guint fptype = bits.get(3);
                picture = fptype <= 2 ? Picture::I : fptype == 3 ? Picture::P : Picture::B;
            } else if (!bits.get(1)) {
                picture = Picture::P;
            } else if (!bits.get(1)) {
                picture = Picture::B;
            } else if (!bits.get(1)) {
                picture = Picture::I;
            } else {
                picture = bits.get(1) ? Picture::P : Picture::B;
            }
        }
        // A frame too short for its picture type is not a key unit.
        return bits.failed ? Picture::P : picture;
    }
};

} // namespace

// The element around the packetizer. GObject fills a new instance with zeros, so the flags start
// as FALSE and the packetizer as null.
struct VC1Parse {
    GstElement parent;
    GstPad* sinkpad;
    GstPad* srcpad;
    gboolean silent;
    // Owned; created by each caps event and freed by the next one, on the way to NULL or in
    // finalize.
    Packetizer* packetizer;
    gboolean segment_pending;
    // TRUE once a buffer has brought its own DTS since the last segment event.
    gboolean dts_seeded;
    // Set when the first start code is seen and not cleared again, since a block from the middle
    // of a unit has none and must still reach the packetizer.
    gboolean bdu_mode;
    // TRUE once a unit has been pushed since the start or the last flush, so later delta units are
    // no longer held back.
    gboolean key_seen;
    gint skipped;
};

struct VC1ParseClass {
    GstElementClass parent_class;
};

#define VC1_PARSE_TYPE (vc1_parse_get_type())
#define VC1_PARSE(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), VC1_PARSE_TYPE, VC1Parse))

GType vc1_parse_get_type(void);
G_DEFINE_TYPE(VC1Parse, vc1_parse, GST_TYPE_ELEMENT)

static void vc1_parse_free_packetizer(VC1Parse* self)
{
    delete self->packetizer;
    self->packetizer = nullptr;
}

// Called with a finished access unit at hand, so both headers have been parsed and the codec data
// exist. Values that are still zero are left out of the caps.
static void vc1_parse_send_caps(VC1Parse* self)
{
    const Packetizer& p = *self->packetizer;
    GstCaps* caps = gst_caps_new_simple("video/x-wmv", "wmvversion", G_TYPE_INT, 3, "format", G_TYPE_STRING, "WVC1", nullptr);
    if (!p.extra.empty()) {
        GstBuffer* codecData = gst_buffer_new_memdup(p.extra.data(), p.extra.size());
        gst_caps_set_simple(caps, "codec_data", GST_TYPE_BUFFER, codecData, nullptr);
        // The caps hold their own reference, so the one from the creation is released here.
        gst_buffer_unref(codecData);
    } else {
        GST_WARNING_OBJECT(self, "Packetizer wasn't able to provide codec data");
    }
    if (p.fpsN && p.fpsD)
        gst_caps_set_simple(caps, "framerate", GST_TYPE_FRACTION, p.fpsN, p.fpsD, nullptr);
    if (p.sarN && p.sarD)
        gst_caps_set_simple(caps, "pixel-aspect-ratio", GST_TYPE_FRACTION, p.sarN, p.sarD, nullptr);
    if (p.width && p.height)
        gst_caps_set_simple(caps, "width", G_TYPE_INT, p.width, "height", G_TYPE_INT, p.height, nullptr);
    gst_caps_set_simple(caps, "interlaced", G_TYPE_BOOLEAN, p.interlaced, nullptr);
    gst_pad_push_event(self->srcpad, gst_event_new_caps(caps));
    gst_caps_unref(caps);
}

// The segment event was consumed on arrival, because it must not go out before the caps. It is
// fetched here from the sink pad, which keeps it as a sticky event; the push takes the reference.
static void vc1_parse_push_pending_segment(VC1Parse* self)
{
    if (!self->segment_pending)
        return;
    self->segment_pending = FALSE;
    GstEvent* segment = gst_pad_get_sticky_event(self->sinkpad, GST_EVENT_SEGMENT, 0);
    if (segment)
        gst_pad_push_event(self->srcpad, segment);
}

static GstFlowReturn vc1_parse_push_units(VC1Parse* self)
{
    GstFlowReturn result = GST_FLOW_OK;
    Packetizer& p = *self->packetizer;
    while (!p.output.empty()) {
        AccessUnit unit = std::move(p.output.front());
        p.output.pop_front();
        // Caps and segment go out even when the unit itself is then skipped.
        if (!gst_pad_has_current_caps(self->srcpad))
            vc1_parse_send_caps(self);
        vc1_parse_push_pending_segment(self);
        const bool key = unit.picture == Picture::I;
        // Decoding cannot start cleanly on a delta unit, so units before the first key unit are
        // dropped. After kMaxSkipped of them delta units are pushed anyway, so a stream without
        // recognised key units still plays.
        if (!self->key_seen && !key && self->skipped < kMaxSkipped) {
            ++self->skipped;
            continue;
        }
        GstBuffer* buffer = gst_buffer_new_memdup(unit.data.data(), unit.data.size());
        GST_BUFFER_PTS(buffer) = fromMicros(unit.pts);
        GST_BUFFER_DTS(buffer) = fromMicros(unit.dts);
        GST_BUFFER_DURATION(buffer) = unit.duration ? unit.duration * 1000 : GST_CLOCK_TIME_NONE;
        if (key)
            GST_BUFFER_FLAG_UNSET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
        else
            GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
        self->key_seen = TRUE;
        result = gst_pad_push(self->srcpad, buffer);
        // Units behind a failed push stay in the queue until the next call.
        if (result != GST_FLOW_OK)
            break;
    }
    return result;
}

static GstFlowReturn vc1_parse_chain(GstPad* pad, GstObject* parent, GstBuffer* buffer)
{
    VC1Parse* self = VC1_PARSE(parent);
    if (!self->dts_seeded) {
        // The packetizer drops units until it knows a DTS, so a missing one is filled in from the
        // segment start, or from the PTS if that is not later. With a segment start of 10 s, a PTS
        // of 10.08 s gives 10 s and one of 9.9 s gives 9.9 s.
        if (!GST_BUFFER_DTS_IS_VALID(buffer)) {
            GstEvent* event = gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0);
            GstClockTime start = 0;
            if (event) {
                const GstSegment* segment = nullptr;
                gst_event_parse_segment(event, &segment);
                start = segment->start;
                gst_event_unref(event);
            }
            buffer = gst_buffer_make_writable(buffer);
            const GstClockTime pts = GST_BUFFER_PTS(buffer);
            GST_BUFFER_DTS(buffer) = GST_CLOCK_TIME_IS_VALID(pts) && pts <= start ? pts : start;
        } else {
            self->dts_seeded = TRUE;
        }
    }
    // Data that arrive before any caps event have no packetizer to go to.
    if (!self->packetizer) {
        GST_WARNING_OBJECT(self, "Packetizer not initialized");
        gst_buffer_unref(buffer);
        return GST_FLOW_ERROR;
    }
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        gst_buffer_unref(buffer);
        return GST_FLOW_ERROR;
    }
    if (!self->bdu_mode) {
        bool startCode = false;
        for (gsize i = 0; i + 2 < map.size && !startCode; ++i)
            startCode = map.data[i] == 0 && map.data[i + 1] == 0 && map.data[i + 2] == 1;
        if (!startCode) {
            // The block is passed on as it is, so it must be unmapped before downstream gets it.
            gst_buffer_unmap(buffer, &map);
            if (!gst_pad_has_current_caps(self->srcpad)) {
                GstCaps* caps = gst_pad_get_current_caps(self->sinkpad);
                if (caps) {
                    // The sink caps with parsed=true added describe the untouched data, including
                    // any codec_data that came with them.
                    GstCaps* parsed = gst_caps_copy(caps);
                    gst_caps_unref(caps);
                    gst_caps_set_simple(parsed, "parsed", G_TYPE_BOOLEAN, TRUE, nullptr);
                    gst_pad_push_event(self->srcpad, gst_event_new_caps(parsed));
                    gst_caps_unref(parsed);
                }
            }
            vc1_parse_push_pending_segment(self);
            return gst_pad_push(self->srcpad, buffer);
        }
        self->bdu_mode = TRUE;
    }
    // A plain length in microseconds, so it does not go through toMicros, which would turn a zero
    // into 1.
    const guint64 duration = GST_BUFFER_DURATION_IS_VALID(buffer) ? GST_BUFFER_DURATION(buffer) / 1000 : 0;
    self->packetizer->push(map.data, map.size, toMicros(GST_BUFFER_PTS(buffer)), toMicros(GST_BUFFER_DTS(buffer)),
                           duration);
    gst_buffer_unmap(buffer, &map);
    gst_buffer_unref(buffer);
    return vc1_parse_push_units(self);
}

static gboolean vc1_parse_sink_event(GstPad* pad, GstObject* parent, GstEvent* event)
{
    VC1Parse* self = VC1_PARSE(parent);
    switch (GST_EVENT_TYPE(event)) {
    case GST_EVENT_CAPS: {
        GstCaps* caps = nullptr;
        gst_event_parse_caps(event, &caps);
        // The old packetizer goes with its partial unit and headers, since they belong to the old
        // format.
        vc1_parse_free_packetizer(self);
        self->packetizer = new Packetizer;
        self->packetizer->element = GST_ELEMENT(self);
        const GValue* value = gst_structure_get_value(gst_caps_get_structure(caps, 0), "codec_data");
        if (value && G_VALUE_HOLDS(value, GST_TYPE_BUFFER)) {
            GstBuffer* codecData = gst_value_get_buffer(value);
            Bytes extra(gst_buffer_get_size(codecData));
            gst_buffer_extract(codecData, 0, extra.data(), extra.size());
            // A start code begins with a zero byte, so a first byte other than zero is not part of
            // one and is removed.
            if (!extra.empty() && extra[0] != 0)
                extra.erase(extra.begin());
            self->packetizer->setExtra(extra);
        }
        // Not forwarded: the source caps need the parsed headers and are sent with the first unit.
        gst_event_unref(event);
        return TRUE;
    }
    case GST_EVENT_SEGMENT:
        self->segment_pending = TRUE;
        // A new segment has a new start, so a missing DTS is filled in from that one.
        self->dts_seeded = FALSE;
        gst_event_unref(event);
        return TRUE;
    case GST_EVENT_FLUSH_STOP:
        // Nothing of before the seek goes into the first unit after it.
        if (self->packetizer)
            self->packetizer->discontinuity();
        // After a seek the output starts at a key unit again, with a fresh allowance of skipped
        // units.
        self->key_seen = FALSE;
        self->skipped = 0;
        return gst_pad_push_event(self->srcpad, event);
    case GST_EVENT_EOS:
        if (self->packetizer) {
            // The last access unit has no successor to close it, so it is finished and pushed
            // before the EOS event.
            self->packetizer->drain();
            vc1_parse_push_units(self);
        }
        return gst_pad_push_event(self->srcpad, event);
    default:
        return gst_pad_event_default(pad, parent, event);
    }
}

static GstStateChangeReturn vc1_parse_change_state(GstElement* element, GstStateChange transition)
{
    VC1Parse* self = VC1_PARSE(element);
    // The pads are already inactive in READY, so the chain function is not using the packetizer.
    if (transition == GST_STATE_CHANGE_READY_TO_NULL)
        vc1_parse_free_packetizer(self);
    return GST_ELEMENT_CLASS(vc1_parse_parent_class)->change_state(element, transition);
}

static void vc1_parse_finalize(GObject* object)
{
    // Covers an instance destroyed without that state change; deleting null does nothing.
    vc1_parse_free_packetizer(VC1_PARSE(object));
    G_OBJECT_CLASS(vc1_parse_parent_class)->finalize(object);
}

static void vc1_parse_class_init(VC1ParseClass* klass)
{
    GObjectClass* gobjectClass = G_OBJECT_CLASS(klass);
    GstElementClass* elementClass = GST_ELEMENT_CLASS(klass);
    SilentProperty<VC1Parse, &VC1Parse::silent>::install(gobjectClass);
    gobjectClass->finalize = vc1_parse_finalize;
    elementClass->change_state = GST_DEBUG_FUNCPTR(vc1_parse_change_state);
    gst_element_class_set_static_metadata(elementClass, "VC1Parse", "Codec/Video/Parser", "Parses VC1 Stream", "Ombrik");
    gst_element_class_add_static_pad_template(elementClass, &vc1_parse_sink_template);
    gst_element_class_add_static_pad_template(elementClass, &vc1_parse_src_template);
}

static void vc1_parse_init(VC1Parse* self)
{
    self->sinkpad = gst_pad_new_from_static_template(&vc1_parse_sink_template, "sink");
    gst_pad_set_chain_function(self->sinkpad, GST_DEBUG_FUNCPTR(vc1_parse_chain));
    gst_pad_set_event_function(self->sinkpad, GST_DEBUG_FUNCPTR(vc1_parse_sink_event));
    gst_element_add_pad(GST_ELEMENT(self), self->sinkpad);
    self->srcpad = gst_pad_new_from_static_template(&vc1_parse_src_template, "src");
    // The output caps come from the parsed headers, so the pad answers caps queries with the caps
    // it has and does not negotiate others.
    gst_pad_use_fixed_caps(self->srcpad);
    gst_element_add_pad(GST_ELEMENT(self), self->srcpad);
}

static gboolean vc1_parse_plugin_init(GstPlugin* plugin)
{
    // The category is a static of this source and is created once, even if the plugin is
    // initialised again.
    if (!vc1_parse_debug)
        GST_DEBUG_CATEGORY_INIT(vc1_parse_debug, "vc1parse", 0, "Parses VC1 Stream");
    return gst_element_register(plugin, "vc1parse2", GST_RANK_PRIMARY, VC1_PARSE_TYPE);
}

gboolean gst_plugin_vc1parse2_register(void)
{
    // A static registration makes the element available inside this process, without a plugin file
    // for GStreamer to find.
    return gst_plugin_register_static(GST_VERSION_MAJOR, GST_VERSION_MINOR, "vc1parse2", "Parses VC1 Stream",
        vc1_parse_plugin_init, "1", "LGPL", "Ombrik", "Myrtask", "https://myrtask.invalid/");
}
