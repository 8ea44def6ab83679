// h264postprocessor on hand-made access units, through a harness: the byte-exact rewrite, the
// reorder queue's timestamps, the SPS aspect-ratio rewrite and malformed codec_data.

#include "Server/Transcoding/Plugins/Other/H264Postprocessor.h"
#include "tests/Server/Transcoding/Plugins/Other/H264TestStream.h"

#include <gst/check/gstharness.h>
#include <gst/codecparsers/gsth264parser.h>
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

using namespace Ombrik::Tests::H264;

namespace {

// A copy of what left the element, so the GstBuffer can be released at once. delta is true when
// the buffer is not marked as a keyframe.
struct Output
{
    Bytes data;
    GstClockTime pts;
    GstClockTime dts;
    bool delta;
};

// Messages of the element's debug category, collected while a test runs.
class ElementLog
{
public:
    // Create this before the Harness, whose constructor already sends caps to the element. The
    // warning threshold is needed for the messages to reach the log function, and it stays set
    // after this object is gone.
    ElementLog()
    {
        gst_debug_set_threshold_for_name("h264postprocessor", GST_LEVEL_WARNING);
        gst_debug_add_log_function(&ElementLog::collect, this, nullptr);
    }
    // The function is removed by its data pointer, this. Left in place, it would write into a
    // destroyed object on the next message.
    ~ElementLog() { gst_debug_remove_log_function_by_data(this); }

    bool contains(const std::string& text)
    {
        // GStreamer calls log functions from whichever thread logs, so reads and writes of lines
        // share the mutex.
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& line : lines)
            if (line == text)
                return true;
        return false;
    }

private:
    static void collect(GstDebugCategory* category, GstDebugLevel, const gchar*, const gchar*, gint, GObject*,
                        GstDebugMessage* message, gpointer data)
    {
        // A log function receives messages of all categories, so those of other elements are
        // filtered out here.
        if (g_strcmp0(gst_debug_category_get_name(category), "h264postprocessor") != 0)
            return;
        auto* self = static_cast<ElementLog*>(data);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->lines.emplace_back(gst_debug_message_get(message));
    }

    std::mutex mutex;
    std::vector<std::string> lines;
};

// Owns a GstHarness around one element. Caps go in with the constructor, push() feeds
// length-prefixed access units, and pull() collects what has come out so far. With the queue on,
// endOfStream() is needed to get the last frames.
class Harness
{
public:
    Harness(bool noQueue, const char* sinkCaps, const Bytes& codecData, int parN = 0, int parD = 0, bool force = false)
    {
        h = gst_harness_new("h264postprocessor");
        g_object_set(h->element, "no-queue", noQueue, "force", force, nullptr);
        // The accepted output caps are set before the source caps, because the latter are sent to
        // the element right away and it may choose its output format from them.
        gst_harness_set_sink_caps_str(h, sinkCaps);
        GstBuffer* record = gst_buffer_new_memdup(codecData.data(), codecData.size());
        GstCaps* caps = gst_caps_new_simple("video/x-h264", "stream-format", G_TYPE_STRING, "avc", "alignment",
                                            G_TYPE_STRING, "au", "codec_data", GST_TYPE_BUFFER, record, nullptr);
        // Zero, the default, leaves the aspect ratio out of the caps altogether.
        if (parN > 0)
            gst_caps_set_simple(caps, "pixel-aspect-ratio", GST_TYPE_FRACTION, parN, parD, nullptr);
        // The caps hold their own reference to the record. The caps themselves are handed over to
        // the harness and must not be released here.
        gst_buffer_unref(record);
        gst_harness_set_src_caps(h, caps);
    }
    ~Harness() { gst_harness_teardown(h); }

    GstFlowReturn push(const Bytes& avc, GstClockTime pts, GstClockTime dts = GST_CLOCK_TIME_NONE)
    {
        GstBuffer* buffer = gst_buffer_new_memdup(avc.data(), avc.size());
        GST_BUFFER_PTS(buffer) = pts;
        GST_BUFFER_DTS(buffer) = dts;
        // Pushing gives the buffer away, whatever the result, and runs the element in this thread.
        // What it puts out is ready for pull() on return.
        return gst_harness_push(h, buffer);
    }

    void endOfStream() { ASSERT_TRUE(gst_harness_push_event(h, gst_event_new_eos())); }

    std::vector<Output> pull()
    {
        std::vector<Output> outputs;
        // Does not wait: null means nothing more is queued. A second pull() returns just what came
        // out since the first, which the queue tests depend on.
        while (GstBuffer* buffer = gst_harness_try_pull(h)) {
            GstMapInfo map;
            gst_buffer_map(buffer, &map, GST_MAP_READ);
            outputs.push_back({Bytes(map.data, map.data + map.size), GST_BUFFER_PTS(buffer), GST_BUFFER_DTS(buffer),
                               GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT) != 0});
            gst_buffer_unmap(buffer, &map);
            gst_buffer_unref(buffer);
        }
        return outputs;
    }

    // Start of the last segment sent downstream.
    GstClockTime segmentStart()
    {
        GstClockTime start = GST_CLOCK_TIME_NONE;
        // This empties the event queue, so a later call sees just newer events, and
        // GST_CLOCK_TIME_NONE means there was no segment among them.
        while (GstEvent* event = gst_harness_try_pull_event(h)) {
            if (GST_EVENT_TYPE(event) == GST_EVENT_SEGMENT) {
                const GstSegment* segment = nullptr;
                gst_event_parse_segment(event, &segment);
                // The segment belongs to the event and must be read before the event is released.
                start = segment->start;
            }
            gst_event_unref(event);
        }
        return start;
    }

    // The caller releases the result, which is null as long as no caps have been sent.
    GstCaps* outputCaps() { return gst_pad_get_current_caps(h->sinkpad); }

    GstHarness* h;
};

std::string hexOf(std::initializer_list<Bytes> parts) { return hex(concat(parts)); }

constexpr const char* byteStream = "video/x-h264,stream-format=byte-stream";
constexpr GstClockTime ms = GST_MSECOND;

// The SPS that follows the first delimiter of a byte-stream access unit, parsed.
bool firstSps(const Bytes& unit, GstH264SPS* sps)
{
    for (const Bytes& nal : splitAnnexB(unit)) {
        if ((nal[0] & 0x1f) != 7)
            continue;
        // The NAL is described by hand because its start code is already gone: the zeroed offset
        // points at the NAL header, and one header byte tells the parser where the payload begins.
        GstH264NalUnit nalu{};
        nalu.data = const_cast<guint8*>(nal.data());
        nalu.size = guint(nal.size());
        nalu.type = 7;
        nalu.header_bytes = 1;
        nalu.valid = TRUE;
        // After success the caller clears the SPS with gst_h264_sps_clear().
        return gst_h264_parse_sps(&nalu, sps) == GST_H264_PARSER_OK;
    }
    return false;
}

struct EdgeCase
{
    const char* name;
    // Each case builds its own Harness, so no element state passes from one to the next.
    std::function<void()> run;
};

void PrintTo(const EdgeCase& edgeCase, std::ostream* os) { *os << edgeCase.name; }

class H264PostprocessorEdgeCases : public testing::TestWithParam<EdgeCase>
{
public:
    // GoogleTest runs this for the parameterized and the plain tests separately, and
    // H264PostprocessorCodecData calls it as well. The flag keeps registration to one per process.
    static void SetUpTestSuite()
    {
        gst_init(nullptr, nullptr);
        static std::once_flag once;
        std::call_once(once, [] { ASSERT_TRUE(gst_plugin_h264postprocessor_register()); });
    }
};

const EdgeCase edgeCases[] = {
    {"IdrAccessUnitGetsDelimiterAndStoredParameterSets",
     [] {
         Harness harness(true, byteStream, codecData());
         ASSERT_EQ(harness.push(avc({sps(), pps(), sei(), idr()}), 0), GST_FLOW_OK);
         auto out = harness.pull();
         ASSERT_EQ(out.size(), 1u);
         // The in-band SPS and PPS stay where they were, and the stored ones are added right
         // before the IDR slice, which has a 3-byte start code here.
         EXPECT_EQ(hex(out[0].data), hexOf({longCode(), delimiter(), longCode(), sps(), longCode(), pps(), longCode(), sei(),
                                        longCode(), sps(), longCode(), pps(), shortCode(), idr()}));
         EXPECT_FALSE(out[0].delta);
     }},
    {"TwoAccessUnitsInOneBufferLeaveAsTwo",
     [] {
         Harness harness(true, byteStream, codecData());
         // The delimiter in the middle splits the buffer. The timestamps belong to the first unit;
         // the second has none, and it keeps the input's own delimiter byte 0x30.
         ASSERT_EQ(harness.push(avc({idr(), Bytes{0x09, 0x30}, slice()}), 40 * ms, 40 * ms), GST_FLOW_OK);
         auto out = harness.pull();
         ASSERT_EQ(out.size(), 2u);
         EXPECT_EQ(out[0].pts, 40 * ms);
         EXPECT_EQ(out[0].dts, 40 * ms);
         EXPECT_EQ(out[1].pts, GST_CLOCK_TIME_NONE);
         EXPECT_EQ(out[1].dts, GST_CLOCK_TIME_NONE);
         EXPECT_EQ(Bytes(out[1].data.begin(), out[1].data.begin() + 6), (Bytes{0, 0, 0, 1, 0x09, 0x30}));
         EXPECT_EQ(splitAnnexB(out[1].data).back(), slice());
     }},
    {"QueueModeMovesTheFirstFrameToOneSecond",
     [] {
         Harness harness(false, byteStream, codecData());
         ASSERT_EQ(harness.push(avc({idr()}), 200 * ms), GST_FLOW_OK);
         harness.endOfStream();
         auto out = harness.pull();
         ASSERT_EQ(out.size(), 1u);
         // The shift is 1000 - 200 = 800 ms. Moving the segment start by the same amount keeps the
         // running time of the frame at 200 ms.
         EXPECT_EQ(out[0].pts, GST_SECOND);
         EXPECT_EQ(harness.segmentStart(), 800 * ms);
     }},
    {"QueueModeMakesDecodingTimes",
     [] {
         Harness harness(false, byteStream, codecData());
         // Presentation times in decoding order, as with a P-frame sent ahead of two B-frames.
         // Shifted by one second they become 1000, 1120, 1040 and 1080 ms.
         const GstClockTime pts[] = {0, 120 * ms, 40 * ms, 80 * ms};
         for (int i = 0; i < 3; ++i)
             ASSERT_EQ(harness.push(avc({i == 0 ? idr() : slice()}), pts[i]), GST_FLOW_OK);
         // Three frames are not enough to release one; the fourth lets the first go.
         EXPECT_TRUE(harness.pull().empty());
         ASSERT_EQ(harness.push(avc({slice()}), pts[3]), GST_FLOW_OK);
         auto first = harness.pull();
         ASSERT_EQ(first.size(), 1u);
         EXPECT_EQ(first[0].pts, 1000 * ms);
         // One 40 ms interval before its PTS. The decoding times are the sorted PTS values moved
         // one place back, with 960 in front: 960, 1000, 1040, 1080.
         EXPECT_EQ(first[0].dts, 960 * ms);
         harness.endOfStream();
         // One value in the delay line: every later frame is decoded one frame interval late,
         // and no decoding time is given out twice.
         auto rest = harness.pull();
         ASSERT_EQ(rest.size(), 3u);
         const GstClockTime expected[][2] = {{1120 * ms, 1000 * ms}, {1040 * ms, 1040 * ms}, {1080 * ms, 1080 * ms}};
         for (int i = 0; i < 3; ++i) {
             EXPECT_EQ(rest[i].pts, expected[i][0]) << i;
             EXPECT_EQ(rest[i].dts, expected[i][1]) << i;
         }
     }},
    {"CapsAspectRatioGivesTheSpsAVui",
     [] {
         // Columns: ratio, expected aspect_ratio_idc, and whether width and height are written
         // out. 4:3 has its own code, 14; 5:4 has none, so it takes 255 with an explicit size.
         const int ratios[][4] = {{4, 3, 14, 0}, {5, 4, 255, 1}};
         for (const auto& ratio : ratios) {
             Harness harness(true, byteStream, codecData(), ratio[0], ratio[1]);
             ASSERT_EQ(harness.push(avc({idr()}), 0), GST_FLOW_OK);
             auto out = harness.pull();
             ASSERT_EQ(out.size(), 1u);
             GstH264SPS parsed{};
             ASSERT_TRUE(firstSps(out[0].data, &parsed));
             EXPECT_TRUE(parsed.vui_parameters_present_flag);
             EXPECT_TRUE(parsed.vui_parameters.aspect_ratio_info_present_flag);
             EXPECT_EQ(parsed.vui_parameters.aspect_ratio_idc, ratio[2]);
             if (ratio[3]) {
                 EXPECT_EQ(parsed.vui_parameters.sar_width, ratio[0]);
                 EXPECT_EQ(parsed.vui_parameters.sar_height, ratio[1]);
             }
             // Picture size and reference count show that the fields around the inserted VUI
             // survived the rewrite.
             EXPECT_EQ(parsed.width, 320);
             EXPECT_EQ(parsed.height, 240);
             EXPECT_EQ(parsed.num_ref_frames, 1u);
             gst_h264_sps_clear(&parsed);
         }
     }},
    {"PtsJumpBringsTheParameterSetsAgain",
     [] {
         Harness harness(true, byteStream, codecData());
         ASSERT_EQ(harness.push(avc({idr()}), 0), GST_FLOW_OK);
         ASSERT_EQ(harness.push(avc({slice()}), 40 * ms), GST_FLOW_OK);
         ASSERT_EQ(harness.push(avc({slice()}), 2040 * ms), GST_FLOW_OK);
         auto out = harness.pull();
         ASSERT_EQ(out.size(), 3u);
         // The third buffer holds no IDR slice, so the sets come from the jump of 2000 ms. They do
         // not turn it into a keyframe, hence the delta flag below.
         EXPECT_EQ(hex(out[2].data), hexOf({longCode(), delimiter(), longCode(), sps(), longCode(), pps(), longCode(), slice()}));
         EXPECT_TRUE(out[2].delta);
     }},
};

TEST_P(H264PostprocessorEdgeCases, Rewrite) { GetParam().run(); }

INSTANTIATE_TEST_SUITE_P(Table, H264PostprocessorEdgeCases, testing::ValuesIn(edgeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(H264PostprocessorEdgeCases, SeiThatCannotBeParsedStopsSeiUntilTheNextSegment)
{
    Harness harness(true, byteStream, codecData());
    // An SEI of payload type 5 that claims 0x40 = 64 bytes but has one left.
    const Bytes broken{0x06, 0x05, 0x40, 0x01};
    ASSERT_EQ(harness.push(avc({broken, idr()}), 0), GST_FLOW_OK);
    // This SEI comes after the broken one and is expected to be dropped as well.
    ASSERT_EQ(harness.push(avc({sei(), slice()}), 40 * ms), GST_FLOW_OK);
    auto out = harness.pull();
    ASSERT_EQ(out.size(), 2u);
    for (const auto& unit : out)
        for (const Bytes& nal : splitAnnexB(unit.data))
            EXPECT_NE(nal[0] & 0x1f, 6) << hex(unit.data);

    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_TIME);
    // A new segment clears that state, so the same SEI passes again, right behind the delimiter.
    ASSERT_TRUE(gst_harness_push_event(harness.h, gst_event_new_segment(&segment)));
    ASSERT_EQ(harness.push(avc({sei(), idr()}), 80 * ms), GST_FLOW_OK);
    out = harness.pull();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(splitAnnexB(out[0].data)[1], sei());
}

TEST_F(H264PostprocessorEdgeCases, ManyAccessUnitsInOneBufferCostWhatTheyHold)
{
    // 50000 tiny access units: output in proportion to the input, and the parameter sets in
    // front of a bounded number of its slices.
    Harness harness(true, byteStream, codecData());
    Bytes input = avc({idr()});
    const Bytes unit = avc({delimiter(), slice()});
    for (int i = 0; i < 50000; ++i)
        input.insert(input.end(), unit.begin(), unit.end());
    ASSERT_EQ(harness.push(input, 0), GST_FLOW_OK);
    auto out = harness.pull();
    ASSERT_EQ(out.size(), 50001u);
    size_t total = 0;
    for (const auto& o : out)
        total += o.data.size();
    // The 8 stands for two 4-byte start codes. With an SPS of 8 and a PPS of 4 bytes, one repeat
    // costs 20 bytes, so the allowance is 257 * 20 = 5140 bytes. Repeating the sets for 50000
    // slices would take 1000000.
    EXPECT_LT(total, input.size() + 257 * (sps().size() + pps().size() + 8));
    EXPECT_EQ(hex(out.back().data), hexOf({longCode(), delimiter(), longCode(), slice()}));
}

TEST_F(H264PostprocessorEdgeCases, NoQueueModeDropsWhatEndsBeforeTheSegment)
{
    Harness harness(true, byteStream, codecData());
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_TIME);
    segment.start = GST_SECOND;
    ASSERT_TRUE(gst_harness_push_event(harness.h, gst_event_new_segment(&segment)));
    // Kept when it reaches into the segment: a buffer's end is its PTS plus its duration.
    const GstClockTime buffers[][2] = {{900 * ms, 40 * ms}, {990 * ms, GST_CLOCK_TIME_NONE}, {970 * ms, 40 * ms}};
    for (const auto& times : buffers) {
        const Bytes data = avc({idr()});
        GstBuffer* buffer = gst_buffer_new_memdup(data.data(), data.size());
        GST_BUFFER_PTS(buffer) = times[0];
        GST_BUFFER_DURATION(buffer) = times[1];
        ASSERT_EQ(gst_harness_push(harness.h, buffer), GST_FLOW_OK);
    }
    auto out = harness.pull();
    // With the segment at 1000 ms, the first buffer ends at 940 and is dropped. The second has no
    // duration, so it ends at its PTS, 990, and is dropped too. The third ends at 1010 and stays,
    // with its PTS unchanged.
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].pts, 970 * ms);
    EXPECT_EQ(harness.segmentStart(), GST_SECOND);
}

TEST_F(H264PostprocessorEdgeCases, RefusedOutputCapsFailTheBuffer)
{
    Harness harness(true, "video/x-h264,stream-format=avc,alignment=nal", codecData());
    // GST_FLOW_OK is zero and errors are negative, so this accepts whichever error the refusal
    // produces.
    EXPECT_LT(harness.push(avc({idr()}), 0), GST_FLOW_OK);
    EXPECT_TRUE(harness.pull().empty());
}

struct CodecDataCase
{
    const char* name;
    Bytes record;
    // Compared with whole log messages, so it has to match the element's text exactly.
    const char* message;
};

void PrintTo(const CodecDataCase& c, std::ostream* os) { *os << c.name; }

class H264PostprocessorCodecData : public testing::TestWithParam<CodecDataCase>
{
public:
    static void SetUpTestSuite() { H264PostprocessorEdgeCases::SetUpTestSuite(); }
};

// Start of a codec_data record: version, profile, compatibility, level, and a byte whose low two
// bits are the NAL length size minus one, here 3 for 4-byte lengths.
const Bytes head{1, 0x42, 0xc0, 0x1e, 0xff};

// The records break off or go wrong further along from case to case. The next byte after head is
// the SPS count in its low five bits, then come 2-byte lengths. SpsLengthCut, for example,
// announces two sets (0xe2), gives one of a single byte, and ends halfway through the second
// length. SpsOfTwoBytes has consistent lengths, but its SPS lacks the compatibility and level
// bytes.
const CodecDataCase codecDataCases[] = {
    {"TooSmall", {1, 0x42, 0xc0, 0x1e, 0xff, 0xe1, 0}, "Codec data is too small to contain SPS and PPS!"},
    {"NoLengthByte", {0, 1, 2, 3, 4, 5, 6, 7}, "Malformed codec data, nal size length not found!"},
    {"NoSpsCount", {0, 0, 0, 0, 0, 0, 0, 0xff}, "Malformed codec data, SPS count not found!"},
    {"NoSps", concat({head, {0xe0, 1, 0, 4}, pps()}), "No SPS found. The stream might be malformed."},
    {"SpsPastTheEnd", concat({head, {0xe1, 0, 20, 0x67, 0x42}}), "Codec data is too small, SPS missing."},
    {"SpsLengthCut", concat({head, {0xe2, 0, 1, 0x67, 0}}), "Codec data is too small, SPS missing."},
    {"NoPpsCount", concat({head, {0xe1, 0, 8}, sps()}), "Codec data is too small, PPS missing."},
    {"NoPps", concat({head, {0xe1, 0, 8}, sps(), {0}}), "No PPS found. The stream might be malformed."},
    {"PpsPastTheEnd", concat({head, {0xe1, 0, 8}, sps(), {1, 0, 9, 0x68}}), "Codec data is too small, PPS missing."},
    {"SpsOfTwoBytes", concat({head, {0xe1, 0, 2, 0x67, 0x42, 1, 0, 4}, pps()}), "SPS too short for codec_data"},
};

// AVC output with "force" parses the record and builds a new one from what it found.
TEST_P(H264PostprocessorCodecData, MalformedRecordIsReported)
{
    ElementLog log;
    Harness harness(true, "video/x-h264,stream-format=avc", GetParam().record, 0, 0, true);
    // A bad record is a warning and not a stream error: the access unit still gets through.
    EXPECT_EQ(harness.push(avc({idr()}), 0), GST_FLOW_OK);
    EXPECT_EQ(harness.pull().size(), 1u);
    EXPECT_TRUE(log.contains(GetParam().message)) << GetParam().message;
}

INSTANTIATE_TEST_SUITE_P(Table, H264PostprocessorCodecData, testing::ValuesIn(codecDataCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(H264PostprocessorCodecData, LengthSizeComesFromItsPlaceInTheRecord)
{
    // The compatibility byte looks like a length-size byte; the stream has 2-byte lengths.
    const Bytes record = concat({{1, 0x42, 0xfc, 0x1e, 0xfd, 0xe1, 0, 8}, sps(), {1, 0, 4}, pps()});
    Harness harness(true, byteStream, record);
    ASSERT_EQ(harness.push(avc({idr()}, 2), 0), GST_FLOW_OK);
    auto out = harness.pull();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(hex(out[0].data), hexOf({longCode(), delimiter(), longCode(), sps(), longCode(), pps(), longCode(), idr()}));
}

TEST_F(H264PostprocessorCodecData, AvcOutputCarriesARebuiltRecord)
{
    Harness harness(true, "video/x-h264,stream-format=avc", codecData(), 4, 3, true);
    ASSERT_EQ(harness.push(avc({sps(), pps(), idr()}), 0), GST_FLOW_OK);
    auto out = harness.pull();
    ASSERT_EQ(out.size(), 1u);
    // In AVC output the in-band parameter sets that the record holds are left out.
    EXPECT_EQ(hex(out[0].data), hex(avc({delimiter(), idr()})));
    // outputCaps() hands over a reference, while the record inside is borrowed, so its bytes are
    // copied before the caps are released.
    GstCaps* caps = harness.outputCaps();
    ASSERT_NE(caps, nullptr);
    const GValue* value = gst_structure_get_value(gst_caps_get_structure(caps, 0), "codec_data");
    ASSERT_NE(value, nullptr);
    GstMapInfo map;
    GstBuffer* record = gst_value_get_buffer(value);
    gst_buffer_map(record, &map, GST_MAP_READ);
    const Bytes bytes(map.data, map.data + map.size);
    gst_buffer_unmap(record, &map);
    gst_caps_unref(caps);
    ASSERT_GT(bytes.size(), 8u);
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 6), (Bytes{1, 0x42, 0xc0, 0x1e, 0xff, 0xe1}));
    // The SPS length is stored high byte first in bytes 6 and 7, so the SPS starts at byte 8.
    const size_t spsLength = (size_t(bytes[6]) << 8) | bytes[7];
    // Eight bytes up to the SPS, the SPS, three bytes for the PPS count and length, then the PPS,
    // with nothing after it.
    ASSERT_EQ(bytes.size(), 8 + spsLength + 3 + pps().size());
    EXPECT_GT(spsLength, sps().size()); // gained the VUI for 4:3
    EXPECT_EQ(Bytes(bytes.begin() + 8 + spsLength, bytes.end()), concat({{1, 0, 4}, pps()}));
}

} // namespace
