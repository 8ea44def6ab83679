// "mpegtimestampparser" and "mpeg4timestampparser": hand-made pictures through a harness for
// the durations, the reorder arithmetic and the bounds, and streams made by mpeg2enc and ffmpeg
// checked against ffprobe's report of the same files.

#include "tests/Server/Transcoding/Plugins/Other/BitWriter.h"
#include "tests/Server/Transcoding/Plugins/Other/StreamFixerSupport.h"
#include "tests/Server/Transcoding/Plugins/PipelineRun.h"
#include "tests/support/CommandOutput.h"

#include <gst/check/gstharness.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

using namespace Ombrik::TestSupport;
using Ombrik::Tests::BitWriter;

namespace {

constexpr GstClockTime none = GST_CLOCK_TIME_NONE;
constexpr GstClockTime ms = GST_MSECOND;

// Puts the prefix 00 00 01 and the type byte before the payload, the form shared by the MPEG-2 and
// MPEG-4 units below.
Bytes startCode(guint8 type, const Bytes& payload)
{
    Bytes out = {0, 0, 1, type};
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

Bytes join(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const auto& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// MPEG-2 headers: 720x576 at frame_rate_code 3 (25 fps).
Bytes sequenceHeader()
{
    // The fields add up to 64 bits, so the payload is exactly 8 bytes; a changed width would shift
    // everything after it.
    return startCode(0xb3, BitWriter().u(12, 720).u(12, 576).u(4, 2).u(4, 3).u(18, 2000).u(1, 1).u(10, 112).u(1, 0).u(1, 0).u(1, 0).bytes());
}

// The frame rate extension fields, the last 2 and 5 bits, are zero, so the 25 fps of the sequence
// header stands. The progressive flag decides whether a repeat in picture() counts as a field or
// as whole frames.
Bytes sequenceExtension(bool progressive)
{
    return startCode(0xb5, BitWriter().u(4, 1).u(8, 0x48).u(1, progressive).u(2, 1).u(2, 0).u(2, 0).u(12, 0).u(1, 1).u(8, 0)
                               .u(1, 0).u(2, 0).u(5, 0).bytes());
}

// The values are written as they are into the 3-bit type field of the picture header.
enum Picture { I = 1, P = 2, B = 3 };

// A whole coded picture: header, coding extension and one short slice. The temporal reference is 0
// in every picture, so the times the tests expect can not be derived from it, only from the
// picture types, the coded order and the buffer times.
Bytes picture(Picture type, bool repeatFirstField = false, bool topFieldFirst = false, bool progressiveFrame = true)
{
    BitWriter header;
    header.u(10, 0).u(3, type).u(16, 0xffff);
    // P-pictures carry one motion vector code and B-pictures two, so the header grows with the
    // type.
    if (type != I)
        header.u(1, 0).u(3, 7);
    if (type == B)
        header.u(1, 0).u(3, 7);
    header.u(1, 0);
    const Bytes extension = startCode(0xb5, BitWriter().u(4, 8).u(16, 0xffff).u(2, 0).u(2, 3).u(1, topFieldFirst).u(1, 1).u(1, 0)
                                                .u(1, 0).u(1, 0).u(1, 0).u(1, repeatFirstField).u(1, 1).u(1, progressiveFrame).u(1, 0).bytes());
    return join({startCode(0x00, header.bytes()), extension, startCode(0x01, {0x12, 0x34, 0x56})});
}

struct Out
{
    GstClockTime pts, dts, duration;
};

// Wraps a GstHarness and collects what the element puts out after each push, so that a test can
// ask at any point what has left and how much has not. It owns the harness and the collected
// buffers until it is destroyed.
class Harness
{
public:
    Harness(const char* element, const char* caps)
    {
        registerOtherPlugins();
        harness = gst_harness_new_with_padnames(element, "sink", "src");
        gst_harness_set_src_caps_str(harness, caps);
    }
    ~Harness()
    {
        for (GstBuffer* buffer : kept)
            gst_buffer_unref(buffer);
        gst_harness_teardown(harness);
    }
    // Each push also drains the output, which keeps held() current. A failed ASSERT here leaves
    // only push(), not the test that called it.
    void push(const Bytes& data, GstClockTime pts, GstClockTime dts = none, bool delta = false, bool discont = false)
    {
        GstBuffer* buffer = bufferOf(data, pts, dts);
        if (delta)
            GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
        if (discont)
            GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DISCONT);
        ++pushed;
        ASSERT_EQ(gst_harness_push(harness, buffer), GST_FLOW_OK);
        pull();
    }
    // End of stream makes the element let go of pictures still waiting for a later one; tests call
    // it before looking at the complete output.
    void end()
    {
        gst_harness_push_event(harness, gst_event_new_eos());
        pull();
    }
    std::vector<Out> out() const
    {
        std::vector<Out> all;
        for (GstBuffer* buffer : kept)
            all.push_back({GST_BUFFER_PTS(buffer), GST_BUFFER_DTS(buffer), GST_BUFFER_DURATION(buffer)});
        return all;
    }
    // Buffers pushed but not yet out. One that the element dropped counts as held too, since only
    // the two totals are compared.
    int held() const { return pushed - int(kept.size()); }

    // Public so that a test can send caps and read events directly.
    GstHarness* harness;

private:
    void pull()
    {
        // gst_harness_try_pull does not wait: it returns null once the queue is empty. The
        // reference it gives is kept until the destructor.
        while (GstBuffer* buffer = gst_harness_try_pull(harness))
            kept.push_back(buffer);
    }
    std::vector<GstBuffer*> kept;
    int pushed = 0;
};

// No frame rate is given here, so the durations in the MPEG-2 tests have to come from the sequence
// header.
const char* const mpeg2Caps = "video/mpeg,mpegversion=2,systemstream=false,parsed=true";

TEST(MpegTimestampParserTest, DurationsFollowTheFrameRateAndTheRepeatedFields)
{
    struct Case
    {
        const char* what;
        bool progressiveSequence, repeatFirstField, topFieldFirst, progressiveFrame;
        GstClockTime duration;
    };
    // At 25 fps a frame lasts 40 ms. A repeated field adds half of that, 60 ms in all; in a
    // progressive sequence a repeat means whole frames, two for 80 ms, or three for 120 ms with
    // the top field first.
    const Case cases[] = {
        {"plain frame", false, false, false, true, 40 * ms},
        {"repeated field of an interlaced sequence", false, true, false, true, 60 * ms},
        {"repeated frame of a progressive sequence", true, true, false, true, 80 * ms},
        {"two repeated frames, top field first", true, true, true, true, 120 * ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h("mpegtimestampparser", mpeg2Caps);
        h.push(join({sequenceHeader(), sequenceExtension(c.progressiveSequence), picture(I, c.repeatFirstField, c.topFieldFirst,
                        c.progressiveFrame)}),
            0, 0);
        // This picture brings no sequence header, so its 40 ms show that the rate of the first
        // buffer is remembered.
        h.push(picture(P), 200 * ms, 200 * ms);
        h.end();
        const auto out = h.out();
        ASSERT_EQ(out.size(), 2u);
        EXPECT_EQ(out[0].duration, c.duration);
        EXPECT_EQ(out[1].duration, 40 * ms);
        // The buffer went in with a DTS of 0; the MPEG-2 element clears it.
        EXPECT_EQ(out[0].dts, none);
    }
}

TEST(MpegTimestampParserTest, BPicturesTakeTheTimesBetweenTheReferencePictures)
{
    Harness h("mpegtimestampparser", mpeg2Caps);
    h.push(join({sequenceHeader(), sequenceExtension(false), picture(I)}), 0, 0);
    h.push(picture(P), 120 * ms, 40 * ms);
    h.push(picture(B), none);
    h.push(picture(B), none);
    h.push(picture(P), 240 * ms, 160 * ms);
    h.push(picture(B), 999 * ms); // a B-picture's own time is replaced too
    h.end();
    const auto out = h.out();
    ASSERT_EQ(out.size(), 6u);
    // Output stays in coded order. The B-pictures after the picture at 120 ms fill the gap from 0
    // in steps of 40 ms, giving 40 and 80; the one after 240 ms follows the reference at 120 ms
    // and gets 160, not its own 999.
    const GstClockTime expected[] = {0, 120 * ms, 40 * ms, 80 * ms, 240 * ms, 160 * ms};
    for (std::size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(out[i].pts, expected[i]) << i;
        EXPECT_EQ(out[i].dts, none) << i;
    }
}

TEST(MpegTimestampParserTest, HeldPicturesLeaveAtADiscontinuityAndWithinTheirBound)
{
    {
        SCOPED_TRACE("discontinuity");
        Harness h("mpegtimestampparser", mpeg2Caps);
        h.push(join({sequenceHeader(), sequenceExtension(false), picture(I)}), 0);
        h.push(picture(P), none); // held: no time of its own
        h.push(picture(B), none);
        EXPECT_EQ(h.held(), 2);
        h.push(picture(I), 5000 * ms, none, false, true);
        EXPECT_EQ(h.held(), 0) << "the held picture and its B-picture left before the new start";
        const auto out = h.out();
        // In coded order these are the first I-picture, the held P-picture, its B-picture at 40
        // ms, one frame after the start, and the new I-picture with its own time.
        ASSERT_EQ(out.size(), 4u);
        EXPECT_EQ(out[3].pts, 5000 * ms);
        EXPECT_EQ(out[2].pts, 40 * ms);
    }
    {
        SCOPED_TRACE("no reference picture after a held one");
        Harness h("mpegtimestampparser", mpeg2Caps);
        h.push(join({sequenceHeader(), sequenceExtension(false), picture(I)}), none);
        for (int i = 0; i < 500; ++i) {
            h.push(picture(B), none);
            // Checked after each push, so a queue that grows without limit fails at the first
            // buffer over the bound rather than at the end.
            ASSERT_LE(h.held(), 51);
        }
    }
    {
        SCOPED_TRACE("pictures without any sequence header, DISCONT on each");
        Harness h("mpegtimestampparser", mpeg2Caps);
        // Every third picture is an I-picture with a time, at 0, 120, 240 ms and so on; the
        // B-pictures between them have none.
        for (int i = 0; i < 50; ++i)
            h.push(picture(i % 3 == 0 ? I : B), i % 3 == 0 ? i * 40 * ms : none, none, false, true);
        h.end();
        EXPECT_EQ(h.held(), 0);
        for (const auto& out : h.out())
            EXPECT_EQ(out.duration, none) << "no frame rate to give a duration";
    }
}

// Start codes and headers cut at every length: no read past a buffer (the sanitizer build).
TEST(MpegTimestampParserTest, CutHeadersEndCleanly)
{
    const Bytes whole = join({sequenceHeader(), sequenceExtension(true), picture(B, true, true)});
    for (const char* element : {"mpegtimestampparser", "mpeg4timestampparser"}) {
        // The fifth character tells the two names apart: '4' in mpeg4timestampparser, 't' in
        // mpegtimestampparser.
        Harness h(element, element[4] == '4' ? "video/mpeg,mpegversion=4,systemstream=false,parsed=true,width=320,height=240"
                                             : mpeg2Caps);
        // The cuts run from a single zero byte to the complete data, so each header field is the
        // last one in some buffer. push() also demands GST_FLOW_OK for every one of them.
        for (std::size_t cut = 1; cut <= whole.size(); ++cut)
            h.push(Bytes(whole.begin(), whole.begin() + std::ptrdiff_t(cut)), cut * ms);
        h.end();
        EXPECT_LE(h.held(), int(whole.size()));
    }
}

// MPEG-4: the VOS, VO and VOL headers that ffmpeg writes for 320x240 at 25 time units a second
// (5 time increment bits), and VOPs.
Bytes vol()
{
    return {0, 0, 1, 0xb0, 0x01, 0, 0, 1, 0xb5, 0x89, 0x13, 0, 0, 1, 0x00, 0, 0, 1, 0x20, 0x00, 0xc4, 0x8d, 0x88, 0x00, 0xcd, 0x0a,
        0x04, 0x1e, 0x14, 0x43};
}

// These are the 2-bit codes of the VOP header and count from 0, unlike Picture: a P-picture is 1
// here and 2 there.
enum Vop { VopI = 0, VopP = 1, VopB = 2 };

// A VOP header: type, no modulo time base, the time increment, then vop_coded.
Bytes vop(Vop type, bool coded = true, bool padded = true)
{
    // The time increment has to be 5 bits wide to fit vol(). It is 3 in every VOP, so it gives no
    // clue to the order of the pictures.
    BitWriter bits;
    bits.u(2, type).u(1, 0).u(1, 1).u(5, 3).u(1, 1).u(1, coded).u(6, 0x2a);
    Bytes payload = bits.bytes();
    // Without the 12 filler bytes the VOP is only a few bytes long, which lets a test tell a short
    // coded picture from a not-coded one.
    if (padded)
        payload.insert(payload.end(), 12, 0x55);
    return startCode(0xb6, payload);
}

const char* const mpeg4Caps = "video/mpeg,mpegversion=4,systemstream=false,parsed=true,width=320,height=240,framerate=25/1";

TEST(Mpeg4TimestampParserTest, DecodeOrderStampsBecomeDisplayOrder)
{
    Harness h("mpeg4timestampparser", mpeg4Caps);
    h.push(join({vol(), vop(VopI)}), 0, none, false);
    h.push(vop(VopP), 40 * ms, none, true);
    h.push(vop(VopB), 80 * ms, none, true);
    h.push(vop(VopB), 120 * ms, none, true);
    h.push(vop(VopP), 160 * ms, none, true);
    h.end();
    const auto out = h.out();
    ASSERT_EQ(out.size(), 5u);
    // The stamps go in rising by 40 ms in decode order. The P-picture takes the 120 ms of the last
    // B-picture before the next reference, and each B-picture takes the stamp of the picture
    // before it: 40 and 80. The stamps that went in come out as DTS.
    const GstClockTime pts[] = {0, 120 * ms, 40 * ms, 80 * ms, 160 * ms};
    const GstClockTime dts[] = {0, 40 * ms, 80 * ms, 120 * ms, 160 * ms};
    for (std::size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(out[i].pts, pts[i]) << i;
        EXPECT_EQ(out[i].dts, dts[i]) << i;
        EXPECT_EQ(out[i].duration, 40 * ms) << "from the caps' frame rate";
    }
}

TEST(Mpeg4TimestampParserTest, PlaceholdersAndLeadingDeltaFramesAreDropped)
{
    {
        SCOPED_TRACE("150 delta frames first");
        Harness h("mpeg4timestampparser", mpeg4Caps);
        for (int i = 0; i < 150; ++i)
            h.push(vop(VopP), i * 40 * ms, none, true);
        h.end();
        // Of 150 delta frames with no key frame before them, the first 100 are dropped and the
        // rest let through.
        EXPECT_EQ(h.out().size(), 50u);
    }
    {
        SCOPED_TRACE("not-coded VOPs of a packed bitstream");
        Harness h("mpeg4timestampparser", mpeg4Caps);
        h.push(join({vol(), vop(VopI)}), 0);
        // The packed P and B without a time of their own, then the placeholder in the B's slot.
        h.push(join({vop(VopP), vop(VopB)}), none, none, true);
        // Not coded and without filler: the placeholder. Its 45 ms lie off the 40 ms grid, so a
        // picture that comes out with this time can only have got it from here.
        h.push(vop(VopP, false, false), 45 * ms, none, true);
        h.push(vop(VopP, true, false), 120 * ms, none, true); // short but coded
        h.end();
        const auto out = h.out();
        // Four buffers went in. The short coded picture at 120 ms has to survive, so being small
        // is not enough to be dropped.
        ASSERT_EQ(out.size(), 3u) << "the placeholder is dropped";
        std::vector<GstClockTime> times = {out[0].pts, out[1].pts};
        std::sort(times.begin(), times.end());
        EXPECT_EQ(times, (std::vector<GstClockTime>{0, 45 * ms})) << "the waiting picture took the placeholder's time";
    }
    {
        SCOPED_TRACE("B-pictures without a next reference picture");
        Harness h("mpeg4timestampparser", mpeg4Caps);
        h.push(join({vol(), vop(VopI)}), 0);
        for (int i = 1; i < 500; ++i) {
            h.push(vop(VopB), i * 40 * ms, none, true);
            ASSERT_LE(h.held(), 52);
        }
    }
}

TEST(Mpeg4TimestampParserTest, ASecondCapsEventIsSwallowed)
{
    Harness h("mpeg4timestampparser", mpeg4Caps);
    h.push(join({vol(), vop(VopI)}), 0);
    // Differs from the first caps only in the frame rate, 50/1 instead of 25/1.
    gst_harness_set_src_caps_str(h.harness, "video/mpeg,mpegversion=4,systemstream=false,parsed=true,width=320,height=240,framerate=50/1");
    h.push(vop(VopP), 40 * ms, none, true);
    h.end();
    int caps = 0;
    // Other events, such as the segment, arrive in the same queue, so only caps events are
    // counted. Each pulled event belongs to the caller.
    while (GstEvent* event = gst_harness_try_pull_event(h.harness)) {
        caps += GST_EVENT_TYPE(event) == GST_EVENT_CAPS;
        gst_event_unref(event);
    }
    EXPECT_EQ(caps, 1);
}

// Streams made by mpeg2enc and ffmpeg, read back in-process.
class MpegTimestampPipeline : public testing::Test
{
protected:
    void SetUp() override
    {
        // GTEST_SKIP leaves SetUp() and keeps the test body from running, so a machine without
        // these tools reports a skip, not a failure.
        if (std::system("command -v ffmpeg >/dev/null && command -v ffprobe >/dev/null && command -v mpeg2enc >/dev/null") != 0)
            GTEST_SKIP() << "ffmpeg, ffprobe and mpeg2enc are needed (scripts/install-dependencies.sh installs them)";
        registerOtherPlugins();
        ASSERT_TRUE(folder.valid());
    }

    // PTS, DTS and duration of every buffer at the end of the pipeline.
    static std::vector<Out> collect(const std::string& description)
    {
        std::vector<Out> out;
        GstElement* pipeline = gst_parse_launch((description + " ! fakesink name=sink").c_str(), nullptr);
        EXPECT_NE(pipeline, nullptr);
        // ASSERT can not be used in a function that returns a value, so the failure is recorded
        // above and an empty result returned.
        if (!pipeline)
            return out;
        GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
        GstPad* pad = gst_element_get_static_pad(sink, "sink");
        // The probe is a plain C callback and can not capture, so the vector travels as user data.
        // It is filled from a streaming thread while this thread waits on the bus.
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER,
            [](GstPad*, GstPadProbeInfo* info, gpointer data) {
                GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
                static_cast<std::vector<Out>*>(data)->push_back({GST_BUFFER_PTS(buffer), GST_BUFFER_DTS(buffer), GST_BUFFER_DURATION(buffer)});
                return GST_PAD_PROBE_OK;
            },
            &out, nullptr);
        gst_element_set_state(pipeline, GST_STATE_PLAYING);
        GstBus* bus = gst_element_get_bus(pipeline);
        // Null after 60 seconds without end of stream or error, which the next check counts as a
        // failure too.
        GstMessage* message = gst_bus_timed_pop_filtered(bus, 60 * GST_SECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
        EXPECT_TRUE(message && GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS) << description;
        if (message)
            gst_message_unref(message);
        gst_object_unref(bus);
        // Going to NULL stops the streaming threads, so nothing writes to the vector once it is
        // returned. An element also has to be in this state before its last reference is dropped.
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(pad);
        gst_object_unref(sink);
        gst_object_unref(pipeline);
        return out;
    }

    // ffprobe's frames of the file as rows of the entries asked for.
    static std::vector<std::vector<std::string>> frames(const std::string& path, const std::string& entries)
    {
        std::istringstream text(commandOutput("ffprobe -v error -select_streams v -show_entries frame=" + entries +
                                              " -of csv=p=0 '" + path + "'"));
        std::vector<std::vector<std::string>> rows;
        for (std::string line; std::getline(text, line);) {
            // Side data rows and frames without a value are left out, so there can be fewer rows
            // than frames; callers have to allow for that.
            if (line.empty() || line[0] == ',' || line.find("side") != std::string::npos || line.find("N/A") != std::string::npos)
                continue;
            std::vector<std::string> row;
            std::istringstream fields(line);
            for (std::string field; std::getline(fields, field, ',');)
                row.push_back(field);
            rows.push_back(row);
        }
        return rows;
    }

    std::string encode(const std::string& name, const std::string& arguments)
    {
        // Unless the arguments name a format, ffmpeg picks the container from the extension in the
        // name.
        const std::string path = folder.file(name);
        const std::string command = "ffmpeg -v error -y " + arguments + " '" + path + "'";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        return path;
    }

    TemporaryMediaFolder folder;
};

TEST_F(MpegTimestampPipeline, PulldownDurationsMatchTheRepeatedPictures)
{
    const std::string path = folder.file("pulldown.m2v");
    // Film at 24000/1001 frames a second is coded with 3:2 pulldown (-p) for display at
    // 30000/1001, so repeated fields have to make up the difference.
    const std::string command = "ffmpeg -v error -f lavfi -i testsrc=size=352x480:rate=24000/1001 -t 1 -pix_fmt yuv420p "
                                "-f yuv4mpegpipe - | mpeg2enc -v 0 -f 3 -b 2000 -p -o '" + path + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    // In coded order: ffprobe's packet positions order its display-order frames.
    auto rows = frames(path, "pkt_pos,repeat_pict");
    // Positions are compared as numbers, since as text "1000" would sort before "200".
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return std::stoll(a[0]) < std::stoll(b[0]); });
    const auto out = collect("filesrc location=\"" + path + "\" ! mpegvideoparse ! mpegtimestampparser");
    ASSERT_EQ(out.size(), rows.size());
    // Integer division gives 33366666 ns; with a repeated field, period * 3 / 2 gives 50049999 ns.
    // The comparison is exact, so the element has to round the same way.
    const GstClockTime period = 1001 * GST_SECOND / 30000;
    int repeated = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int repeat = std::stoi(rows[i][1]);
        repeated += repeat;
        EXPECT_EQ(out[i].duration, repeat ? period * 3 / 2 : period) << i;
        EXPECT_EQ(out[i].dts, none) << i;
    }
    // Guards against a stream without any pulldown, for which the loop above would pass with plain
    // durations alone.
    EXPECT_GT(repeated, 5) << "3:2 pulldown repeats every other picture's field";
}

TEST_F(MpegTimestampPipeline, BPicturesGetThePresentationTimesFfprobeReads)
{
    for (const auto& [name, demuxer] : {std::pair<std::string, std::string>{"bframes.ts", "tsdemux"}, {"bframes.mpg", "mpegpsdemux"}}) {
        SCOPED_TRACE(name);
        const std::string path = encode(name, "-f lavfi -i testsrc=size=320x240:rate=25 -t 2 -c:v mpeg2video -bf 2 -g 12");
        // ffprobe leaves the time of the last picture of a program stream open.
        const std::string count = commandOutput("ffprobe -v error -count_frames -select_streams v -show_entries "
                                                "stream=nb_read_frames -of csv=p=0 '" + path + "'");
        // Seconds are rounded to microseconds before scaling, which removes floating-point noise:
        // "1.480000" becomes 1480000 us and then 1480000000 ns.
        std::vector<GstClockTime> expected;
        for (const auto& row : frames(path, "best_effort_timestamp_time"))
            expected.push_back(GstClockTime(std::llround(std::stod(row[0]) * 1e6)) * GST_USECOND);
        const auto out = collect("filesrc location=\"" + path + "\" ! " + demuxer + " ! mpegvideoparse ! mpegtimestampparser");
        ASSERT_EQ(out.size(), std::size_t(std::stoi(count)));
        // Only one time may be missing from ffprobe's list.
        ASSERT_GE(expected.size(), out.size() - 1);
        std::vector<GstClockTime> pts;
        for (const auto& o : out) {
            EXPECT_EQ(o.dts, none);
            EXPECT_EQ(o.duration, 40 * ms);
            pts.push_back(o.pts);
        }
        // The element puts out coded order and ffprobe lists display order; sorting makes the two
        // comparable.
        std::sort(pts.begin(), pts.end());
        std::sort(expected.begin(), expected.end());
        for (std::size_t i = 1; i < expected.size(); ++i) {
            // Both sides are measured from their first time, since the demuxer may start elsewhere
            // than ffprobe. The 1 ms tolerance absorbs rounding and is far below the 40 ms between
            // frames.
            EXPECT_NEAR(double(pts[i] - pts[0]), double(expected[i] - expected[0]), double(GST_MSECOND)) << i;
        }
    }
}

// The same encoding in AVI (decoding-order stamps) and in MP4 (real PTS and DTS): through the
// element the AVI's stamps take the MP4's pattern.
TEST_F(MpegTimestampPipeline, AviDecodeOrderStampsBecomeThoseOfTheMp4)
{
    const std::string encoding = "-f lavfi -i testsrc=size=320x240:rate=25 -t 2 -c:v mpeg4 -bf 2 -g 12";
    const std::string avi = encode("bframes.avi", encoding + " -f avi");
    const std::string mp4 = encode("bframes.mp4", encoding);
    const auto fixed = collect("filesrc location=\"" + avi + "\" ! avidemux ! mpeg4videoparse ! mpeg4timestampparser");
    // The MP4 goes through the same parser but not through the element under test, so its times
    // are the demuxer's own.
    const auto reference = collect("filesrc location=\"" + mp4 + "\" ! qtdemux ! mpeg4videoparse");
    ASSERT_EQ(fixed.size(), reference.size());
    ASSERT_GT(fixed.size(), 40u);
    // The demuxers start their times at different points: each kind of time is compared from
    // its first value.
    for (std::size_t i = 0; i < fixed.size(); ++i) {
        // Clock times are unsigned, so a time before the first one wraps round; the cast to gint64
        // turns the difference into the negative number it stands for. Both lists are in coded
        // order, so equal indexes mean the same picture.
        EXPECT_EQ(gint64(fixed[i].pts - fixed[0].pts), gint64(reference[i].pts - reference[0].pts)) << i;
        EXPECT_EQ(gint64(fixed[i].dts - fixed[0].dts), gint64(reference[i].dts - reference[0].dts)) << i;
    }
}

} // namespace
