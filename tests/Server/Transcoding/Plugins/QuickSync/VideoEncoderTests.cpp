/*
 * Feeds raw pictures to the QuickSync encoder elements over a fake Media SDK and checks the
 * parameters it is given, the access units and times that come out, and the handling of device
 * loss, property changes and bad answers. EncoderRun builds a harness from a launch line and caps
 * and paints pictures with known luma and chroma, which the fake records as it encodes. Output
 * trails input by several pictures, so most tests end the stream before they count it. With
 * gop-ref-dist=1 output keeps the input order, so outputs and recorded pictures can be compared
 * index by index.
 */
#include "tests/Server/Transcoding/Plugins/Other/H264TestStream.h"
#include "tests/Server/Transcoding/Plugins/QuickSync/FakeMediaSdk.h"
#include "tests/Server/Transcoding/Plugins/QuickSync/HarnessRun.h"
#include "tests/Server/Transcoding/Plugins/QuickSync/QuickSyncTestSupport.h"

#include <gst/check/gstharness.h>
#include <gst/video/video.h>

#include <gtest/gtest.h>

#include <cstring>

using namespace Ombrik::QuickSyncTests;
namespace QS = Ombrik::Talveen::Transcoding::QuickSync;
namespace H264 = Ombrik::Tests::H264;

namespace {

// Rounds a time down to 90 kHz ticks and back to nanoseconds, as a time that has passed through
// the SDK comes out. 1.04 s is exactly 93600 ticks and stays as it is, but 1033366666 ns falls to
// 93002 ticks and returns as 1033355555 ns.
GstClockTime grid(GstClockTime t)
{
    return gst_util_uint64_scale(gst_util_uint64_scale(t, 90000, GST_SECOND), GST_SECOND, 90000);
}

// An encoder element in a harness fed with raw pictures.
class EncoderRun : public HarnessRun
{
public:
    // Factory and properties are joined into a launch line, such as "qsvenc_h264 gop-ref-dist=1",
    // so the properties are set before any caps or buffers arrive. GStreamer is started first, as
    // parsing the line needs it.
    EncoderRun(const char* factory, const char* properties, const std::string& caps)
        : HarnessRun((startGStreamer(), gst_harness_new_parse((std::string(factory) + " " + properties).c_str())))
    {
        gst_harness_set_src_caps_str(harness, caps.c_str());
        // The same caps also fill info, which push() needs for the size and plane layout of its
        // pictures.
        GstCaps* parsed = gst_caps_from_string(caps.c_str());
        gst_video_info_from_caps(&info, parsed);
        gst_caps_unref(parsed);
    }

    // A picture whose luma is its index and whose chroma planes hold 50 (U) and 200 (V).
    GstFlowReturn push(GstClockTime pts, std::uint8_t luma = 0)
    {
        GstBuffer* buffer = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&info), nullptr);
        GstVideoFrame frame;
        gst_video_frame_map(&frame, &info, buffer, GST_MAP_WRITE);
        for (guint plane = 0; plane < GST_VIDEO_FRAME_N_PLANES(&frame); ++plane)
        {
            // Two planes mean NV12, whose second plane mixes U and V; -1 marks it for the byte
            // loop below. I420 has three planes, and each is filled with a single value.
            const int value = plane == 0 ? luma : GST_VIDEO_FRAME_N_PLANES(&frame) == 2 ? -1 : plane == 1 ? 50 : 200;
            auto* data = static_cast<guint8*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, plane));
            // Covers whole strides, padding included. For 64×48 NV12 the chroma plane has 64 × 24
            // = 1536 bytes. U falls on even offsets in every row because the stride is even.
            const gsize size = gsize(GST_VIDEO_FRAME_PLANE_STRIDE(&frame, plane)) * GST_VIDEO_FRAME_COMP_HEIGHT(&frame, plane);
            if (value >= 0)
                std::memset(data, value, size);
            else
                for (gsize i = 0; i < size; ++i)
                    data[i] = i % 2 ? 200 : 50;
        }
        // The mapping must end before the push, which hands the buffer over to the harness.
        gst_video_frame_unmap(&frame);
        GST_BUFFER_PTS(buffer) = pts;
        GST_BUFFER_DURATION(buffer) = GST_CLOCK_TIME_NONE;
        const GstFlowReturn result = gst_harness_push(harness, buffer);
        pull();
        return result;
    }

    // Set by the constructor from the caps and only read afterwards, so every picture of a run has
    // the same format and size.
    GstVideoInfo info;
};

const char* const kNV12 = "video/x-raw,format=NV12,width=64,height=48,framerate=25/1";

// Pins which rate control each API version gets: avbr needs 1.5 and falls back to VBR below it,
// icq needs 1.8 and falls back to CQP. In that last fallback the quantiser is the icq value 30,
// not the cqp property's 20.
TEST(QuickSyncEncoderTest, ParametersFollowThePropertiesAndTheApiVersion)
{
    const struct
    {
        const char* name;
        const char* properties;
        mfxU16 minor;
        int width, height;
        // A qp or icq of 0 means that the method does not use it; the two also choose which of the
        // shared fields is compared below.
        mfxU16 method, kbps, qp, icq;
        bool extension;
        mfxU16 surfaceWidth, surfaceHeight;
    } cases[] = {
        {"avbr on API 1.4 is VBR", "rate-control-method=avbr bitrate=3000", 4, 64, 48, MFX_RATECONTROL_VBR, 3000, 0, 0,
         false, 64, 48},
        {"avbr on API 1.5", "rate-control-method=avbr bitrate=3000", 5, 64, 48, MFX_RATECONTROL_AVBR, 3000, 0, 0, false,
         64, 48},
        {"icq on API 1.7 is CQP", "rate-control-method=icq icq=30 cqp=20", 7, 64, 48, MFX_RATECONTROL_CQP, 0, 30, 0,
         false, 64, 48},
        {"icq on API 1.8", "rate-control-method=icq icq=30", 8, 64, 48, MFX_RATECONTROL_ICQ, 0, 0, 30, true, 64, 48},
        {"cqp", "rate-control-method=cqp cqp=22", 35, 64, 48, MFX_RATECONTROL_CQP, 0, 22, 0, true, 64, 48},
        {"vcm has no bitrate", "rate-control-method=vcm bitrate=3000", 35, 64, 48, MFX_RATECONTROL_VCM, 0, 0, 0, true,
         64, 48},
        {"cbr", "rate-control-method=cbr bitrate=1500", 35, 64, 48, MFX_RATECONTROL_CBR, 1500, 0, 0, true, 64, 48},
        {"width 1000, height 1080", "rate-control-method=la bitrate=800", 35, 1000, 1080, MFX_RATECONTROL_LA, 800, 0, 0,
         true, 1024, 1088},
    };
    for (const auto& c : cases)
    {
        FakeMediaSdk sdk;
        sdk.minor = c.minor;
        {
            const std::string caps = "video/x-raw,format=I420,width=" + std::to_string(c.width) +
                                     ",height=" + std::to_string(c.height) + ",framerate=25/1";
            EncoderRun run("qsvenc_h264", c.properties, caps);
            // The first picture must already have initialised the encoder, as its parameters are
            // read right after this push.
            ASSERT_EQ(GST_FLOW_OK, run.push(GST_SECOND)) << c.name;
            ASSERT_EQ(1u, sdk.initParams.size()) << c.name;
            const mfxVideoParam& p = sdk.initParams[0];
            EXPECT_EQ(c.method, p.mfx.RateControlMethod) << c.name;
            // The rate fields share their storage, so each method's own are compared.
            if (c.qp)
            {
                // QPP lies over TargetKbps in the SDK's structure, so with cqp=22 a comparison
                // with the row's kbps of 0 would fail.
                EXPECT_EQ(c.qp, p.mfx.QPI) << c.name;
                EXPECT_EQ(c.qp, p.mfx.QPP) << c.name;
                EXPECT_EQ(c.qp, p.mfx.QPB) << c.name;
            }
            else if (c.icq)
            {
                EXPECT_EQ(c.icq, p.mfx.ICQQuality) << c.name;
            }
            else
            {
                EXPECT_EQ(c.kbps, p.mfx.TargetKbps) << c.name;
            }
            EXPECT_EQ(c.extension, bool(sdk.initExtension[0])) << c.name;
            // No row sets the async depth, group length or target usage, so these three are the
            // defaults and must hold for every method.
            EXPECT_EQ(4, p.AsyncDepth) << c.name;
            EXPECT_EQ(120, p.mfx.GopPicSize) << c.name;
            EXPECT_EQ(4, p.mfx.TargetUsage) << c.name;
            // The surface is padded while the crop keeps the real size: 1000 becomes 1024, a
            // multiple of 32, and 1080 becomes 1088. A height of 48 stays, so heights go up to
            // multiples of 16 only.
            EXPECT_EQ(c.surfaceWidth, p.mfx.FrameInfo.Width) << c.name;
            EXPECT_EQ(c.surfaceHeight, p.mfx.FrameInfo.Height) << c.name;
            EXPECT_EQ(c.width, p.mfx.FrameInfo.CropW) << c.name;
            EXPECT_EQ(c.height, p.mfx.FrameInfo.CropH) << c.name;
            EXPECT_EQ(MFX_IOPATTERN_IN_SYSTEM_MEMORY, p.IOPattern) << c.name;
            run.endOfStream();
            EXPECT_EQ(1u, run.out.size()) << c.name;
        }
        EXPECT_EQ(0, sdk.openSessions) << c.name;
    }
}

// The async depth of 4 shows in the counts: three pushes give nothing, the fourth releases the
// first picture, and from then on one comes out for each push. After eight pushes five are out,
// and the end of the stream brings the last three.
TEST(QuickSyncEncoderTest, TasksWaitForAsyncDepthAndOutputIsAvcWithItsRecord)
{
    FakeMediaSdk sdk;
    LogRecorder log;
    EncoderRun run("qsvenc_h264", "gop-ref-dist=1", kNV12);
    std::vector<std::size_t> counts;
    for (unsigned i = 0; i < 8; ++i)
    {
        ASSERT_EQ(GST_FLOW_OK, run.push(GST_SECOND + i * 40 * GST_MSECOND, std::uint8_t(i)));
        counts.push_back(run.out.size());
    }
    EXPECT_EQ((std::vector<std::size_t>{0, 0, 0, 1, 2, 3, 4, 5}), counts);
    run.endOfStream();
    ASSERT_EQ(8u, run.out.size());
    for (unsigned i = 0; i < 8; ++i)
    {
        EXPECT_EQ(grid(GST_SECOND + i * 40 * GST_MSECOND), GST_BUFFER_PTS(run.out[i]));
        // Picture i was painted with luma i, so a swapped or repeated picture shows here even if
        // its time is right.
        EXPECT_EQ(i, sdk.encoded[i].luma);
        EXPECT_EQ(50, sdk.encoded[i].u);
        EXPECT_EQ(200, sdk.encoded[i].v);
    }
    // The first access unit as 4-byte length-prefixed units, marked as a key frame.
    const Bytes first = bytesOf(run.out[0]);
    EXPECT_EQ(H264::hex(H264::avc({{0x09, 0xf0}, sdk.sps, sdk.pps, {0x65, 0x5f, 0x90, 0x80}})), H264::hex(first));
    EXPECT_FALSE(GST_BUFFER_FLAG_IS_SET(run.out[0], GST_BUFFER_FLAG_DELTA_UNIT));
    EXPECT_TRUE(GST_BUFFER_FLAG_IS_SET(run.out[1], GST_BUFFER_FLAG_DELTA_UNIT));

    GstCaps* caps = gst_pad_get_current_caps(run.harness->sinkpad);
    ASSERT_NE(nullptr, caps);
    const GstStructure* s = gst_caps_get_structure(caps, 0);
    EXPECT_STREQ("avc", gst_structure_get_string(s, "stream-format"));
    int width = 0;
    gst_structure_get_int(s, "width", &width);
    EXPECT_EQ(64, width);
    // The value belongs to the caps and is only borrowed, so the caps are unreffed after the last
    // use of it.
    const GValue* codecData = gst_structure_get_value(s, "codec_data");
    ASSERT_NE(nullptr, codecData);
    // Builds the record from the parameter sets that the fake reports, with the plugin's own
    // function, so this checks that the right sets reach the caps and not the layout of the
    // record.
    GstBuffer* expected = QS::create_h264_codec_data(sdk.sps.data(), sdk.sps.size(), sdk.pps.data(), sdk.pps.size());
    EXPECT_EQ(H264::hex(bytesOf(expected)), H264::hex(bytesOf(gst_value_get_buffer(codecData))));
    gst_buffer_unref(expected);
    gst_caps_unref(caps);
    EXPECT_EQ(0, log.criticals());
}

// With gop-ref-dist=4 each fourth picture is encoded before the three that precede it in time.
// Nine pictures are one plus two full groups of four, so the stream does not end inside a group.
TEST(QuickSyncEncoderTest, ReorderedOutputIsFinishedInGroupsOnTheNinetyKilohertzGrid)
{
    FakeMediaSdk sdk;
    EncoderRun run("qsvenc_h264", "gop-ref-dist=4", "video/x-raw,format=NV12,width=64,height=48,framerate=30000/1001");
    // Rounds down to 33366666 ns, which is not a whole number of 90 kHz ticks, so the expected
    // times really depend on grid().
    const GstClockTime frame = gst_util_uint64_scale(GST_SECOND, 1001, 30000);
    for (unsigned i = 0; i < 9; ++i)
        ASSERT_EQ(GST_FLOW_OK, run.push(GST_SECOND + i * frame));
    run.endOfStream();
    std::vector<GstClockTime> expected;
    for (unsigned i : {0, 4, 1, 2, 3, 8, 5, 6, 7})
        expected.push_back(grid(GST_SECOND + i * frame));
    EXPECT_EQ(expected, run.times());
    // Presentation times jump back, for example from picture 4 to picture 1, but decode times may
    // never do so. Equal neighbours are allowed.
    for (std::size_t i = 1; i < run.out.size(); ++i)
        EXPECT_LE(GST_BUFFER_DTS(run.out[i - 1]), GST_BUFFER_DTS(run.out[i])) << i;
}

// With API 1.5 the first two decode times lag one frame behind: the first picture at 1 s gets 960
// ms, one frame duration before its own time, and the second gets 1 s, the time of the first.
TEST(QuickSyncEncoderTest, DecodeTimesFromTheQueueBeforeApiOneSix)
{
    FakeMediaSdk sdk;
    sdk.minor = 5;
    EncoderRun run("qsvenc_h264", "gop-ref-dist=1", kNV12);
    for (unsigned i = 0; i < 5; ++i)
        ASSERT_EQ(GST_FLOW_OK, run.push(GST_SECOND + i * 40 * GST_MSECOND));
    run.endOfStream();
    ASSERT_EQ(5u, run.out.size());
    EXPECT_EQ(grid(GST_SECOND - 40 * GST_MSECOND), GST_BUFFER_DTS(run.out[0]));
    EXPECT_EQ(grid(GST_SECOND), GST_BUFFER_DTS(run.out[1]));
}

// Steps of 33366666 ns are about 29.97 pictures a second. Caps of 25/1 are corrected to
// 30000/1001, 30/1 is near enough to stay, and an uneven start prevents any correction.
TEST(QuickSyncEncoderTest, FrameRateIsCorrectedToTheMeasuredOne)
{
    const struct
    {
        const char* caps;
        bool jitter;
        bool adjusted;
    } cases[] = {
        {"video/x-raw,format=NV12,width=64,height=48,framerate=25/1", false, true},
        {"video/x-raw,format=NV12,width=64,height=48,framerate=30/1", false, false},
        {"video/x-raw,format=NV12,width=64,height=48,framerate=25/1", true, false},
    };
    for (const auto& c : cases)
    {
        FakeMediaSdk sdk;
        LogRecorder log;
        EncoderRun run("qsvenc_h264", "gop-ref-dist=1", c.caps);
        GstClockTime pts = GST_SECOND;
        for (unsigned i = 0; i < 22; ++i)
        {
            ASSERT_EQ(GST_FLOW_OK, run.push(pts));
            // In the jitter row the first ten steps are 40 ms and the rest 33366666 ns, so the 22
            // pictures never show one steady rate. The other rows use the shorter step throughout.
            pts += c.jitter && i < 10 ? 40 * GST_MSECOND : 33366666;
        }
        EXPECT_EQ(c.adjusted, log.saw("Adjusting framerate from 25/1 to 30000/1001")) << c.caps;
        EXPECT_EQ(c.adjusted ? 1 : 0, sdk.encodeResets) << c.caps;
        if (c.adjusted)
        {
            // The last entry is the set of parameters that went with the reset.
            EXPECT_EQ(30000u, sdk.initParams.back().mfx.FrameInfo.FrameRateExtN);
        }
    }
}

// In caps 0/1 stands for a variable rate and gives no frame duration, so the encoder has to put a
// rate of its own in place.
TEST(QuickSyncEncoderTest, CapsWithoutAFrameRateEncodeAt25)
{
    FakeMediaSdk sdk;
    EncoderRun run("qsvenc_h264", "", "video/x-raw,format=NV12,width=64,height=48,framerate=0/1");
    ASSERT_EQ(GST_FLOW_OK, run.push(GST_SECOND));
    ASSERT_FALSE(sdk.initParams.empty());
    EXPECT_EQ(25u, sdk.initParams[0].mfx.FrameInfo.FrameRateExtN);
    EXPECT_EQ(1u, sdk.initParams[0].mfx.FrameInfo.FrameRateExtD);
}

TEST(QuickSyncEncoderTest, ForcedKeyFrameIsAnIdrWithTheSyncPoint)
{
    FakeMediaSdk sdk;
    EncoderRun run("qsvenc_h264", "gop-ref-dist=1", kNV12);
    for (unsigned i = 0; i < 3; ++i)
        run.push(GST_SECOND + i * 40 * GST_MSECOND);
    // GST_CLOCK_TIME_NONE as the running time asks for a key frame as soon as possible. The event
    // goes in after picture 2, so picture 3 is the one to be forced.
    gst_harness_push_event(run.harness, gst_video_event_new_downstream_force_key_unit(GST_CLOCK_TIME_NONE,
                                                                                      GST_CLOCK_TIME_NONE,
                                                                                      GST_CLOCK_TIME_NONE, TRUE, 1));
    run.push(GST_SECOND + 3 * 40 * GST_MSECOND);
    run.push(GST_SECOND + 4 * 40 * GST_MSECOND);
    run.endOfStream();
    ASSERT_EQ(5u, run.out.size());
    EXPECT_TRUE(sdk.encoded[3].forced);
    EXPECT_FALSE(sdk.encoded[2].forced);
    // A key frame must be a sync point for elements downstream too, and the next picture must be a
    // delta frame again.
    EXPECT_FALSE(GST_BUFFER_FLAG_IS_SET(run.out[3], GST_BUFFER_FLAG_DELTA_UNIT));
    EXPECT_TRUE(GST_BUFFER_FLAG_IS_SET(run.out[4], GST_BUFFER_FLAG_DELTA_UNIT));
}

// After five pushes two pictures are out and three are still in work. The loss on the sixth push
// adds that picture, which makes the 4 frames in the log; each of the six times must still come
// out exactly once and in order.
TEST(QuickSyncEncoderTest, LostDeviceEncodesTheUnfinishedFramesAgain)
{
    FakeMediaSdk sdk;
    LogRecorder log;
    {
        EncoderRun run("qsvenc_h264", "gop-ref-dist=1", kNV12);
        for (unsigned i = 0; i < 5; ++i)
            ASSERT_EQ(GST_FLOW_OK, run.push(GST_SECOND + i * 40 * GST_MSECOND));
        sdk.encodeScript = {MFX_ERR_DEVICE_LOST};
        ASSERT_EQ(GST_FLOW_OK, run.push(GST_SECOND + 5 * 40 * GST_MSECOND));
        run.endOfStream();
        std::vector<GstClockTime> expected;
        for (unsigned i = 0; i < 6; ++i)
            expected.push_back(grid(GST_SECOND + i * 40 * GST_MSECOND));
        EXPECT_EQ(expected, run.times());
        EXPECT_TRUE(log.saw("Something went wrong: Recovery attempt 1, 4 frame(s) will be reencoded"));
    }
    {
        FakeMediaSdk again;
        EncoderRun run("qsvenc_h264", "gop-ref-dist=1", kNV12);
        ASSERT_EQ(GST_FLOW_OK, run.push(GST_SECOND));
        // The loss begins with the next encode call and lasts, so all five attempts fail and
        // push() has to return an error.
        again.encodeLostFrom = again.encodeCalls;
        EXPECT_EQ(GST_FLOW_ERROR, run.push(GST_SECOND + 40 * GST_MSECOND));
        EXPECT_TRUE(log.saw("5 Recovery attempts have failed; Giving up"));
    }
}

// Two pictures are fewer than the four that bring the first output, so both are still inside when
// the bitrate changes and must be drained.
TEST(QuickSyncEncoderTest, ABitrateChangeResetsWithTheParametersInForce)
{
    FakeMediaSdk sdk;
    EncoderRun run("qsvenc_h264", "gop-ref-dist=1 rate-control-method=vbr bitrate=1000", kNV12);
    run.push(GST_SECOND);
    run.push(GST_SECOND + 40 * GST_MSECOND);
    // The run holds a parsed launch line, so the encoder is looked up by its factory name. The
    // lookup returns a reference, which is released after the change.
    GstElement* encoder = gst_harness_find_element(run.harness, "qsvenc_h264");
    g_object_set(encoder, "bitrate", 3000, nullptr);
    gst_object_unref(encoder);
    // No picture is pushed after the change, so what the drain released has to be collected here.
    run.pull();
    EXPECT_EQ(1, sdk.encodeResets);
    EXPECT_EQ(1000, sdk.initParams.back().mfx.TargetKbps);
    EXPECT_EQ(2u, run.out.size()) << "drained before the reset";
}

// U is 50 and V is 200, so exchanged chroma planes or a wrong interleaving show up in the recorded
// values, and luma 77 cannot be mistaken for memory left at zero.
TEST(QuickSyncEncoderTest, ShortBuffersGrowAndPicturesCopyForEveryLayout)
{
    const struct
    {
        const char* caps;
    } cases[] = {
        {"video/x-raw,format=NV12,width=64,height=64,framerate=25/1"},  // one copy
        {"video/x-raw,format=NV12,width=100,height=50,framerate=25/1"}, // row by row
        {"video/x-raw,format=I420,width=100,height=50,framerate=25/1"}, // interleaved chroma
    };
    for (const auto& c : cases)
    {
        FakeMediaSdk sdk;
        // The fake asks for an output buffer of 0 KB, so the first access unit can come out only
        // if the element enlarges its buffer.
        sdk.bufferSizeInKB = 0;
        EncoderRun run("qsvenc_h264", "gop-ref-dist=1", c.caps);
        ASSERT_EQ(GST_FLOW_OK, run.push(GST_SECOND, 77)) << c.caps;
        run.endOfStream();
        EXPECT_EQ(1u, run.out.size()) << c.caps;
        ASSERT_EQ(1u, sdk.encoded.size()) << c.caps;
        EXPECT_EQ(77, sdk.encoded[0].luma) << c.caps;
        EXPECT_EQ(50, sdk.encoded[0].u) << c.caps;
        EXPECT_EQ(200, sdk.encoded[0].v) << c.caps;
    }
}

TEST(QuickSyncEncoderTest, HostileEncoderAnswersAreRefused)
{
    {
        FakeMediaSdk sdk;
        sdk.reportedSpsSize = 5000;
        LogRecorder log;
        EncoderRun run("qsvenc_h264", "gop-ref-dist=1", kNV12);
        run.push(GST_SECOND);
        run.endOfStream();
        EXPECT_TRUE(log.saw("Encoder returned SPS or PPS beyond their buffers (5000, 4 bytes)"));
        GstCaps* caps = gst_pad_get_current_caps(run.harness->sinkpad);
        // Caps may be missing altogether after the refusal. If they were set, they must not carry
        // a codec_data made from the reported size of 5000.
        if (caps)
        {
            EXPECT_EQ(nullptr, gst_structure_get_value(gst_caps_get_structure(caps, 0), "codec_data"));
            gst_caps_unref(caps);
        }
    }
    {
        FakeMediaSdk sdk;
        sdk.overlongOutput = true;
        LogRecorder log;
        EncoderRun run("qsvenc_h264", "gop-ref-dist=1", kNV12);
        GstFlowReturn result = GST_FLOW_OK;
        // The first output is due on the fourth push, so five are enough to meet the overlong one.
        // The loop ends at the first result that is not GST_FLOW_OK, which keeps that result for
        // the check.
        for (unsigned i = 0; i < 5 && result == GST_FLOW_OK; ++i)
            result = run.push(GST_SECOND + i * 40 * GST_MSECOND);
        EXPECT_EQ(GST_FLOW_ERROR, result);
        EXPECT_TRUE(run.out.empty());
        EXPECT_EQ(0, log.criticals());
    }
}

// Asks for the plain and the _hw encoder under the same answers of the fake. They differ only in
// the partial acceleration row, where the plain one is available and the _hw one is not.
TEST(QuickSyncEncoderTest, ElementsExistOnlyWhereTheirEncoderCanBeHad)
{
    startGStreamer();
    const struct
    {
        const char* name;
        mfxStatus init;
        mfxU16 minor;
        mfxStatus query;
        bool software, hardware;
        const char* logged;
    } cases[] = {
        {"no Media SDK", MFX_ERR_UNSUPPORTED, 35, MFX_ERR_NONE, false, false,
         "QuickSync hardware acceleration requested but not available."},
        {"API 1.3", MFX_ERR_NONE, 3, MFX_ERR_NONE, false, false,
         "Intel QuickSync is present, but old version (1.3). Please update Intel Graphics Drivers."},
        {"partial acceleration", MFX_ERR_NONE, 35, MFX_WRN_PARTIAL_ACCELERATION, true, false,
         "QuickSync Hardware encoder present but not available. Maybe the video adapter doesn't support DirectX 11?"},
        {"query refused", MFX_ERR_NONE, 35, MFX_ERR_UNSUPPORTED, false, false, nullptr},
        {"hardware", MFX_ERR_NONE, 35, MFX_ERR_NONE, true, true, nullptr},
    };
    for (const auto& c : cases)
    {
        FakeMediaSdk sdk;
        sdk.initStatus = c.init;
        sdk.minor = c.minor;
        sdk.queryStatus = c.query;
        LogRecorder log;
        EXPECT_EQ(c.software, bool(quick_sync_video_encoder_is_available("qsvenc_h264"))) << c.name;
        EXPECT_EQ(c.hardware, bool(quick_sync_video_encoder_is_available("qsvenc_h264_hw"))) << c.name;
        if (c.logged)
        {
            EXPECT_TRUE(log.saw(c.logged)) << c.name;
        }
        EXPECT_EQ(0, log.criticals()) << c.name;
        // The availability test has to close the sessions it opens, also when it ends in a
        // refusal.
        EXPECT_EQ(0, sdk.openSessions) << c.name;
        // Made only after the same test; the element is there exactly when the test passed.
        GstElement* element = c.hardware ? gst_element_factory_make("qsvenc_h264_hw", nullptr) : nullptr;
        EXPECT_EQ(c.hardware, element != nullptr) << c.name;
        if (element)
            gst_object_unref(element);
    }
    EXPECT_FALSE(quick_sync_video_encoder_is_available("qsvenc_h265"));
}

} // namespace
