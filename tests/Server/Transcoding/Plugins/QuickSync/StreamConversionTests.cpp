/*
 * Tests the helpers that convert H.264 byte streams to length-prefixed units, build the codec data
 * record and interleave chroma rows. Hand-made input covers the edge cases, while a real x264
 * stream is split into two branches so that GStreamer's own parser supplies the expected result
 * for the same access units. Results are mostly compared as hex text, which makes a failure
 * readable.
 */
#include "tests/Server/Transcoding/Plugins/Other/H264TestStream.h"
#include "tests/Server/Transcoding/Plugins/QuickSync/QuickSyncTestSupport.h"

#include <gst/app/gstappsink.h>

#include <gtest/gtest.h>

#include <numeric>

using namespace Ombrik::QuickSyncTests;
namespace QS = Ombrik::Talveen::Transcoding::QuickSync;
namespace H264 = Ombrik::Tests::H264;

namespace {

// The NAL units of a buffer of 4-byte length-prefixed units.
std::vector<Bytes> avcUnits(const Bytes& data)
{
    // Input of 00 00 00 02 09 f0 gives one unit, 09 f0. A length larger than the remaining bytes
    // ends the loop, and one to three leftover bytes are ignored, so callers that care about
    // trailing data must check the size themselves.
    std::vector<Bytes> units;
    for (std::size_t at = 0; at + 4 <= data.size();)
    {
        const std::size_t n = GST_READ_UINT32_BE(data.data() + at);
        at += 4;
        if (n > data.size() - at)
            break;
        units.emplace_back(data.begin() + std::ptrdiff_t(at), data.begin() + std::ptrdiff_t(at + n));
        at += n;
    }
    return units;
}

// One x264 stream, as its Annex B access units and as the parser's avc form of the same units.
struct Encoded
{
    std::vector<Bytes> annexB;
    std::vector<Bytes> avc;
    // Taken from the caps of the avc branch; stays empty if they carry none.
    Bytes codecData;
};

std::vector<Bytes> pullAll(GstElement* sink, Bytes* codecData)
{
    std::vector<Bytes> units;
    // Blocks until a sample arrives and returns null at end of stream, so the loop collects the
    // whole branch. The bytes are copied because the sample is released in each round.
    while (GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(sink)))
    {
        units.push_back(bytesOf(gst_sample_get_buffer(sample)));
        const GstStructure* s = gst_caps_get_structure(gst_sample_get_caps(sample), 0);
        // A null codecData skips the lookup. Otherwise each sample overwrites the record, and the
        // last one remains.
        if (const GValue* value = codecData ? gst_structure_get_value(s, "codec_data") : nullptr)
            *codecData = bytesOf(gst_value_get_buffer(value));
        gst_sample_unref(sample);
    }
    return units;
}

Encoded encode()
{
    startGStreamer();
    GError* error = nullptr;
    // Twelve frames with a key frame at least every five and up to two B-frames give a mix of unit
    // types. A tee serves its branches from one thread and an appsink can block while prerolling,
    // so each branch has its own queue. Without sync=false the sinks would wait for the clock.
    GstElement* pipeline = gst_parse_launch(
        "videotestsrc num-buffers=12 ! video/x-raw,width=320,height=240 ! x264enc key-int-max=5 bframes=2 ! "
        "video/x-h264,stream-format=byte-stream,alignment=au ! tee name=t "
        "t. ! queue ! appsink name=annexb sync=false "
        "t. ! queue ! h264parse ! video/x-h264,stream-format=avc,alignment=au ! appsink name=avc sync=false",
        &error);
    EXPECT_EQ(nullptr, error);
    GstElement* annexB = gst_bin_get_by_name(GST_BIN(pipeline), "annexb");
    GstElement* avc = gst_bin_get_by_name(GST_BIN(pipeline), "avc");
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    Encoded encoded;
    // The branches are drained one after the other; the avc sink stores its samples in the
    // meantime.
    encoded.annexB = pullAll(annexB, nullptr);
    encoded.avc = pullAll(avc, &encoded.codecData);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(annexB);
    gst_object_unref(avc);
    gst_object_unref(pipeline);
    return encoded;
}

TEST(StreamConversionTest, ByteStreamToAvcEdgeCases)
{
    startGStreamer();
    const Bytes slice = H264::slice();
    // Start codes of three and four bytes both become four-byte lengths. The second case has a
    // four-byte code after the PPS, whose first zero must not be counted as part of that PPS.
    // Input without a start code gives an empty buffer, as does empty input, and not a null
    // pointer.
    const struct
    {
        Bytes input;
        std::vector<Bytes> units;
    } cases[] = {
        {H264::concat({{0, 0, 0, 1, 0x09, 0xf0, 0, 0, 1}, slice}), {{0x09, 0xf0}, slice}},
        {H264::concat({H264::longCode(), H264::sps(), H264::shortCode(), H264::pps(), H264::longCode(), H264::idr()}),
         {H264::sps(), H264::pps(), H264::idr()}},
        {{0x65, 0x88, 0x84, 0x00}, {}},
        {{}, {}},
    };
    for (const auto& c : cases)
    {
        GstBuffer* buffer = QS::convert_byte_stream_to_avc(c.input.data(), c.input.size());
        const Bytes out = bytesOf(buffer);
        gst_buffer_unref(buffer);
        EXPECT_EQ(c.units, avcUnits(out)) << H264::hex(c.input);
        std::size_t total = 0;
        for (const Bytes& unit : c.units)
            total += 4 + unit.size();
        // Catches stray bytes at the end, which avcUnits would pass over.
        EXPECT_EQ(total, out.size());
    }
}

TEST(StreamConversionTest, ByteStreamToAvcMatchesTheParserOfTheSameStream)
{
    const Encoded stream = encode();
    // One access unit per frame on both sides; otherwise the comparison by index would pair the
    // wrong units.
    ASSERT_EQ(12u, stream.annexB.size());
    ASSERT_EQ(stream.annexB.size(), stream.avc.size());
    for (std::size_t i = 0; i < stream.annexB.size(); ++i)
    {
        GstBuffer* buffer = QS::convert_byte_stream_to_avc(stream.annexB[i].data(), stream.annexB[i].size());
        EXPECT_EQ(H264::hex(stream.avc[i]), H264::hex(bytesOf(buffer))) << "access unit " << i;
        gst_buffer_unref(buffer);
    }
}

TEST(StreamConversionTest, CodecDataRecordEqualsTheParsersOfTheSameStream)
{
    const Encoded stream = encode();
    ASSERT_FALSE(stream.codecData.empty());
    Bytes sps, pps;
    for (const Bytes& nal : H264::splitAnnexB(stream.annexB[0]))
    {
        // The low five bits of the first byte hold the unit type: 0x67 & 0x1f is 7, an SPS, and
        // 0x68 & 0x1f is 8, a PPS.
        if ((nal[0] & 0x1f) == 7)
            sps = nal;
        if ((nal[0] & 0x1f) == 8)
            pps = nal;
    }
    // The SPS goes in with its start code and the PPS without, so both forms are covered by one
    // call.
    const Bytes longSps = H264::concat({H264::longCode(), sps});
    GstBuffer* record = QS::create_h264_codec_data(longSps.data(), longSps.size(), pps.data(), pps.size());
    ASSERT_NE(nullptr, record);
    const Bytes ours = bytesOf(record);
    gst_buffer_unref(record);
    // The parser's record may continue after the part built here, so only the common beginning is
    // compared.
    ASSERT_LE(ours.size(), stream.codecData.size());
    EXPECT_EQ(H264::hex(Bytes(stream.codecData.begin(), stream.codecData.begin() + std::ptrdiff_t(ours.size()))),
              H264::hex(ours));
}

TEST(StreamConversionTest, CodecDataRecordLayout)
{
    LogRecorder log;
    const Bytes sps = H264::concat({H264::longCode(), H264::sps()});
    const Bytes pps = H264::pps();
    GstBuffer* record = QS::create_h264_codec_data(sps.data(), sps.size(), pps.data(), pps.size());
    ASSERT_NE(nullptr, record);
    EXPECT_EQ(H264::hex(H264::codecData()), H264::hex(bytesOf(record)));
    gst_buffer_unref(record);

    // The record takes profile, compatibility and level from bytes 1 to 3 of the SPS, so three
    // bytes are one too few.
    const Bytes shortSps = {0x67, 0x42, 0xc0};
    EXPECT_EQ(nullptr, QS::create_h264_codec_data(shortSps.data(), shortSps.size(), pps.data(), pps.size()));
    EXPECT_EQ(nullptr, QS::create_h264_codec_data(sps.data(), sps.size(), pps.data(), 0));
    // One warning for each refusal, and none from the successful call before them.
    EXPECT_EQ((std::vector<std::string>{"SPS or PPS too short", "SPS or PPS too short"}), log.texts());
}

TEST(StreamConversionTest, UVInterleaveForAlignedAndUnalignedRows)
{
    // The counts lie on and around multiples of 16, so blockwise copying and the handling of
    // leftovers are both reached, as is an empty row. The largest case reads up to index 335 and
    // checks output index 669, within the arrays.
    for (std::size_t count : {0u, 1u, 15u, 16u, 17u, 48u, 333u})
    {
        for (std::size_t shift : {0u, 1u, 3u})
        {
            // The arrays are aligned to 16, so shift 0 gives aligned rows, while 1 and 3 make all
            // three pointers unaligned.
            alignas(16) std::uint8_t u[400], v[400], out[900];
            std::iota(u, u + 400, 0);
            // Values wrap at 256, and V stays 100 ahead of U modulo 256, so swapped planes would
            // be noticed at every index.
            std::iota(v, v + 400, 100);
            std::fill(out, out + 900, 0xEE);
            QS::interleave_uv(u + shift, v + shift, out + shift, count);
            for (std::size_t i = 0; i < count; ++i)
            {
                ASSERT_EQ(u[shift + i], out[shift + 2 * i]) << count << " " << shift << " " << i;
                ASSERT_EQ(v[shift + i], out[shift + 2 * i + 1]) << count << " " << shift << " " << i;
            }
            EXPECT_EQ(0xEE, out[shift + 2 * count]) << "nothing written past the pairs";
        }
    }
}

} // namespace
