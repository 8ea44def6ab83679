/*
 * Tests the vc1parse2 element with VC-1 streams that are written here bit by bit. BitWriter packs
 * the header fields, bdu wraps them with a start code and escapes, and join glues the units into
 * input blocks. The fixture's run pushes the blocks, ends the stream and returns the output
 * buffers, which the calling test owns and must release. The tests compare these with the input
 * bytes, the expected flags and timestamps and the caps, and the GStreamer codec parser library
 * reads the same headers as a second opinion.
 */
#include "tests/Server/Transcoding/Plugins/Other/StreamFixerSupport.h"

#include <gst/codecparsers/gstvc1parser.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Ombrik::TestSupport;

namespace {

// MSB-first bits.
class BitWriter {
public:
    // Appends the low count bits of value, highest first, and drops any bits above them; count may
    // be at most 32. Returning the writer allows chaining: put(3, 2).put(2, 3) writes 11 and 010,
    // which leaves the byte 0xD0.
    BitWriter& put(guint32 value, int count)
    {
        for (int i = count - 1; i >= 0; --i) {
            // A zero byte is added at each byte border, so unused low bits of the last byte stay
            // 0.
            if (bits % 8 == 0)
                bytes.push_back(0);
            bytes.back() |= static_cast<guint8>(((value >> i) & 1) << (7 - bits % 8));
            ++bits;
        }
        return *this;
    }
    Bytes bytes;
    // Counts bits, not bytes, and so also gives the position inside the last byte.
    int bits = 0;
};

// A BDU of the type: start code, type, the payload with emulation prevention bytes inserted.
Bytes bdu(guint8 type, const Bytes& payload)
{
    Bytes out = {0, 0, 1, type};
    int zeros = 0;
    for (guint8 byte : payload) {
        // After two zeros, a byte of 0 to 3 could be taken for a start code or an escape, so a 3
        // goes in before it. The payload 0 0 0 2 becomes 0 0 3 0 2: the escaped zero starts a new
        // run of its own, and one zero before the 2 needs no further escape.
        if (zeros >= 2 && byte <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        out.push_back(byte);
        zeros = byte == 0 ? zeros + 1 : 0;
    }
    return out;
}

// The width and height must be even, because the header stores them in steps of two pixels.
struct Sequence {
    int width = 1920;
    int height = 1080;
    bool interlace = false;
    int displayWidth = 1920;
    int displayHeight = 1080;
    int frameRateNr = 1; // 24000
    int frameRateDr = 2; // 1001
};

// The fields must be put in exactly this order and width, since a reader finds each one by its bit
// position. They add up to 93 bits, which makes 12 payload bytes with three zero bits at the end,
// before any escapes.
Bytes sequenceHeader(const Sequence& s)
{
    BitWriter w;
    w.put(3, 2).put(2, 3).put(1, 2).put(0, 3).put(0, 5).put(0, 1);
    // Coded sizes are stored halved and less one: 1920 becomes 959 and 1080 becomes 539. The 12
    // bits reach up to 8192.
    w.put((s.width - 2) / 2, 12).put((s.height - 2) / 2, 12);
    w.put(0, 1).put(s.interlace, 1).put(0, 1).put(0, 1).put(1, 1).put(0, 1);
    // Display sizes are stored less one, so 1920 becomes 1919 and a size of 1 becomes 14 zero
    // bits.
    w.put(1, 1).put(s.displayWidth - 1, 14).put(s.displayHeight - 1, 14);
    w.put(0, 1);                                                      // no aspect ratio index
    w.put(1, 1).put(0, 1).put(s.frameRateNr, 8).put(s.frameRateDr, 4); // frame rate
    w.put(0, 1).put(0, 1).put(1, 1);                                  // no colour, no HRD, stuffing
    return bdu(0x0F, w.bytes);
}

const Bytes kEntryPoint = bdu(0x0E, {0x48, 0xB5, 0x84, 0x23, 0x80});

// The field kinds must stay last, because frame tells them apart with a comparison against FieldI.
enum class Kind { I, P, B, BI, FieldI, FieldP, FieldB };

// A frame BDU whose header starts with the picture type of kind, then filler.
Bytes frame(Kind kind, bool interlaced = false)
{
    BitWriter w;
    // In an interlaced sequence the picture type comes after a coding mode: the bits 11 for field
    // pictures, a single 0 for the others. The field kinds make sense only with interlaced set.
    if (interlaced)
        w.put(kind >= Kind::FieldI ? 3 : 0, kind >= Kind::FieldI ? 2 : 1);
    switch (kind) {
    case Kind::I: w.put(6, 3); break;
    case Kind::P: w.put(0, 1); break;
    case Kind::B: w.put(2, 2); break;
    case Kind::BI: w.put(14, 4); break;
    case Kind::FieldI: w.put(1, 3); break;
    case Kind::FieldP: w.put(3, 3); break;
    case Kind::FieldB: w.put(5, 3); break;
    }
    // Zeros after a P's single bit: the payload needs emulation prevention.
    w.put(0, 16).put(2, 8).put(0xA5A5, 16);
    // For a progressive P the 17 zero bits and the following 2 make the payload begin 00 00 01, a
    // false start code. The escape turns it into 00 00 03 01.
    return bdu(0x0D, w.bytes);
}

Bytes join(const std::vector<Bytes>& parts)
{
    Bytes out;
    for (const Bytes& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

class VC1ParseTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        registerOtherPlugins();
        harness = gst_harness_new("vc1parse2");
        // The caps carry no size, so the width and height found in the output caps come from the
        // sequence header.
        gst_harness_set_src_caps_str(harness, "video/x-wmv,wmvversion=3,format=WVC1");
    }
    void TearDown() override { gst_harness_teardown(harness); }

    // Pushes the blocks, only the one at timed with a time (0), and drains.
    std::vector<GstBuffer*> run(const std::vector<Bytes>& blocks, size_t timed)
    {
        for (size_t i = 0; i < blocks.size(); ++i) {
            const GstClockTime t = i == timed ? 0 : GST_CLOCK_TIME_NONE;
            EXPECT_EQ(gst_harness_push(harness, bufferOf(blocks[i], t, t)), GST_FLOW_OK);
        }
        gst_harness_push_event(harness, gst_event_new_eos());
        std::vector<GstBuffer*> out;
        while (GstBuffer* buffer = gst_harness_try_pull(harness))
            out.push_back(buffer);
        return out;
    }
    GstHarness* harness = nullptr;
};

TEST_F(VC1ParseTest, AccessUnitsKeyUnitsTimestampsAndCaps)
{
    const Sequence sequence;
    const Bytes header = sequenceHeader(sequence);
    // Slices before the first sequence header are discarded.
    const std::vector<Bytes> blocks = {
        bdu(0x0B, {0x11, 0x22}),
        join({header, kEntryPoint, frame(Kind::I)}),
        join({frame(Kind::P), bdu(0x0B, {0x33, 0x44})}), // a slice stays in its frame's unit
        frame(Kind::B),
        frame(Kind::BI),
        join({header, kEntryPoint, frame(Kind::I)}),
        frame(Kind::P),
    };
    // Only block 1 has a time, so the element must count the later ones itself: unit 3 is expected
    // at 3 * 41708 = 125124 microseconds. Of the seven blocks the leading slice is dropped, which
    // leaves six units.
    std::vector<GstBuffer*> out = run(blocks, 1);
    ASSERT_EQ(out.size(), 6u);
    const std::vector<bool> key = {true, false, false, false, true, false};
    for (size_t i = 0; i < out.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(!GST_BUFFER_FLAG_IS_SET(out[i], GST_BUFFER_FLAG_DELTA_UNIT), key[i]);
        // 24000/1001: one frame is 41 708 microseconds.
        EXPECT_EQ(GST_BUFFER_DTS(out[i]), i * 41708 * GST_USECOND);
        const Bytes bytes = bytesOf(out[i]);
        const Bytes withHeaders = join({header, kEntryPoint});
        // A key unit must begin with both headers and a delta unit must not. The size test comes
        // first so that std::equal cannot read past a short unit.
        EXPECT_EQ(key[i], bytes.size() > withHeaders.size() && std::equal(withHeaders.begin(), withHeaders.end(), bytes.begin()));
    }
    EXPECT_EQ(bytesOf(out[1]), join({frame(Kind::P), bdu(0x0B, {0x33, 0x44})}));
    // A picture that cannot be a B picture takes its PTS from the DTS.
    EXPECT_EQ(GST_BUFFER_PTS(out[0]), 0u);
    EXPECT_EQ(GST_BUFFER_PTS(out[2]), GST_BUFFER_DTS(out[2]));
    for (GstBuffer* buffer : out)
        gst_buffer_unref(buffer);

    GstCaps* caps = gst_pad_get_current_caps(harness->sinkpad);
    ASSERT_NE(caps, nullptr);
    const GstStructure* s = gst_caps_get_structure(caps, 0);
    int width = 0, height = 0, n = 0, d = 0;
    gboolean interlaced = TRUE;
    EXPECT_TRUE(gst_structure_get_int(s, "width", &width) && gst_structure_get_int(s, "height", &height));
    EXPECT_EQ(width, 1920);
    EXPECT_EQ(height, 1080);
    EXPECT_TRUE(gst_structure_get_fraction(s, "framerate", &n, &d));
    EXPECT_EQ(n, 24000);
    EXPECT_EQ(d, 1001);
    EXPECT_TRUE(gst_structure_get_boolean(s, "interlaced", &interlaced));
    EXPECT_FALSE(interlaced);
    // codec_data is the sequence header and the entry point, which the independent reader
    // reads as written.
    GstBuffer* codecData = gst_value_get_buffer(gst_structure_get_value(s, "codec_data"));
    // The codec_data buffer is borrowed from the caps, so it is copied here while they are still
    // held and is not released.
    const Bytes extra = bytesOf(codecData);
    EXPECT_EQ(extra, join({header, kEntryPoint}));
    GstVC1SeqHdr parsed{};
    // The reader wants the payload alone, so the three start code bytes and the type byte are
    // skipped.
    ASSERT_EQ(gst_vc1_parse_sequence_header(extra.data() + 4, header.size() - 4, &parsed), GST_VC1_PARSER_OK);
    EXPECT_EQ(parsed.profile, GST_VC1_PROFILE_ADVANCED);
    EXPECT_EQ(parsed.advanced.max_coded_width, 1920);
    EXPECT_EQ(parsed.advanced.frameratenr, 1);
    EXPECT_EQ(parsed.advanced.frameratedr, 2);
    gst_caps_unref(caps);
}

TEST_F(VC1ParseTest, SequenceHeaderFieldsAsTheIndependentReaderReadsThem)
{
    struct Case {
        Sequence sequence;
        int fpsN, fpsD, sarN, sarD;
    };
    Sequence pal;
    pal.width = 720;
    pal.height = 576;
    pal.displayWidth = 1024;
    pal.displayHeight = 576;
    pal.frameRateNr = 2;
    pal.frameRateDr = 1;
    pal.interlace = true;
    // Display sizes of 1 give runs of zero bytes, which the writer escapes.
    Sequence tiny;
    tiny.width = 64;
    tiny.height = 32;
    tiny.displayWidth = 1;
    tiny.displayHeight = 1;
    tiny.frameRateNr = 5;
    tiny.frameRateDr = 1;
    // The expected pixel shape is display width times coded height over display height times coded
    // width. The first case gives 1024 * 576 / (576 * 720), or 64/45, and the second 32/64, or
    // 1/2.
    const Case cases[] = {{pal, 25, 1, 1024 * 576, 576 * 720}, {tiny, 60, 1, 32, 64}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sequence.width);
        // The element from the previous case has already seen end of stream, so each case gets a
        // new one; TearDown releases the last.
        gst_harness_teardown(harness);
        harness = gst_harness_new("vc1parse2");
        gst_harness_set_src_caps_str(harness, "video/x-wmv,wmvversion=3,format=WVC1");
        const Bytes header = sequenceHeader(c.sequence);
        std::vector<GstBuffer*> out =
            run({join({header, kEntryPoint, frame(c.sequence.interlace ? Kind::FieldI : Kind::I, c.sequence.interlace)}),
                 frame(c.sequence.interlace ? Kind::FieldB : Kind::P, c.sequence.interlace)}, 0);
        ASSERT_EQ(out.size(), 2u);
        EXPECT_FALSE(GST_BUFFER_FLAG_IS_SET(out[0], GST_BUFFER_FLAG_DELTA_UNIT));
        EXPECT_TRUE(GST_BUFFER_FLAG_IS_SET(out[1], GST_BUFFER_FLAG_DELTA_UNIT));
        for (GstBuffer* buffer : out)
            gst_buffer_unref(buffer);
        GstCaps* caps = gst_pad_get_current_caps(harness->sinkpad);
        const GstStructure* s = gst_caps_get_structure(caps, 0);
        int width = 0, height = 0, n = 0, d = 0, sn = 0, sd = 0;
        gboolean interlaced = FALSE;
        gst_structure_get_int(s, "width", &width);
        gst_structure_get_int(s, "height", &height);
        gst_structure_get_fraction(s, "framerate", &n, &d);
        gst_structure_get_fraction(s, "pixel-aspect-ratio", &sn, &sd);
        gst_structure_get_boolean(s, "interlaced", &interlaced);
        EXPECT_EQ(width, c.sequence.width);
        EXPECT_EQ(height, c.sequence.height);
        // Fractions are compared by cross-multiplying, so a reduced value in the caps equals an
        // unreduced one here. The aspect products use 64 bits because 589824 * 414720 would not
        // fit in an int.
        EXPECT_EQ(n * c.fpsD, c.fpsN * d);
        EXPECT_EQ(static_cast<gint64>(sn) * c.sarD, static_cast<gint64>(c.sarN) * sd);
        EXPECT_EQ(interlaced, c.sequence.interlace);
        GstVC1SeqHdr parsed{};
        ASSERT_EQ(gst_vc1_parse_sequence_header(header.data() + 4, header.size() - 4, &parsed), GST_VC1_PARSER_OK);
        EXPECT_EQ(parsed.advanced.max_coded_width, width);
        EXPECT_EQ(parsed.advanced.max_coded_height, height);
        EXPECT_EQ(parsed.advanced.interlace, c.sequence.interlace);
        EXPECT_EQ(parsed.advanced.disp_horiz_size, c.sequence.displayWidth);
        gst_caps_unref(caps);
    }
}

// With no start code there is no header to read, so the packet must come out byte for byte.
TEST_F(VC1ParseTest, InputWithoutStartCodesPassesWithParsedCaps)
{
    gst_harness_set_src_caps_str(harness, "video/x-wmv,wmvversion=3,format=WVC1,width=640,height=480");
    const Bytes packet = {0x12, 0x34, 0x56, 0x78};
    ASSERT_EQ(gst_harness_push(harness, bufferOf(packet, 0, 0)), GST_FLOW_OK);
    GstBuffer* out = gst_harness_pull(harness);
    EXPECT_EQ(bytesOf(out), packet);
    gst_buffer_unref(out);
    GstCaps* caps = gst_pad_get_current_caps(harness->sinkpad);
    gboolean parsed = FALSE;
    EXPECT_TRUE(gst_structure_get_boolean(gst_caps_get_structure(caps, 0), "parsed", &parsed) && parsed);
    gst_caps_unref(caps);
}

TEST_F(VC1ParseTest, DeltaUnitsBeforeTheFirstKeyUnitAndAFlushLeaveNoOldData)
{
    const Bytes header = sequenceHeader(Sequence());
    std::vector<Bytes> blocks = {join({header, kEntryPoint})};
    for (int i = 0; i < 5; ++i)
        blocks.push_back(frame(Kind::P));
    blocks.push_back(frame(Kind::I));
    blocks.push_back(frame(Kind::P));
    std::vector<GstBuffer*> out = run(blocks, 0);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_FALSE(GST_BUFFER_FLAG_IS_SET(out[0], GST_BUFFER_FLAG_DELTA_UNIT));
    for (GstBuffer* buffer : out)
        gst_buffer_unref(buffer);

    // A flush in the middle of a unit: the first unit after it holds nothing from before.
    gst_harness_teardown(harness);
    harness = gst_harness_new("vc1parse2");
    gst_harness_set_src_caps_str(harness, "video/x-wmv,wmvversion=3,format=WVC1");
    // The P frame at the end has no following start code yet, so its unit is still open when the
    // flush arrives.
    gst_harness_push(harness, bufferOf(join({header, kEntryPoint, frame(Kind::I), frame(Kind::P)}), 0, 0));
    while (GstBuffer* buffer = gst_harness_try_pull(harness))
        gst_buffer_unref(buffer);
    gst_harness_push_event(harness, gst_event_new_flush_start());
    gst_harness_push_event(harness, gst_event_new_flush_stop(TRUE));
    out = run({frame(Kind::I), frame(Kind::P)}, 0);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(bytesOf(out[0]), join({header, kEntryPoint, frame(Kind::I)}));
    for (GstBuffer* buffer : out)
        gst_buffer_unref(buffer);
}

} // namespace
