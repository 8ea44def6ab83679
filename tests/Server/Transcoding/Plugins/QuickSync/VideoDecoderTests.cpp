/*
 * Runs the QuickSync decoder elements against a fake Media SDK and checks the bytes that reach the
 * SDK, the pictures and times that come back, and the messages logged. A typical test sets the
 * fake up, pushes access units through a DecoderRun and ends the stream, so that held pictures
 * come out before it compares. The fake paints luma from the surface time, so a picture's first
 * byte tells which unit it came from. The fake is declared before the run and so outlives it,
 * which lets a test count sessions after the element is gone.
 */
#include "tests/Server/Transcoding/Plugins/Other/H264TestStream.h"
#include "tests/Server/Transcoding/Plugins/QuickSync/FakeMediaSdk.h"
#include "tests/Server/Transcoding/Plugins/QuickSync/HarnessRun.h"
#include "tests/Server/Transcoding/Plugins/QuickSync/QuickSyncTestSupport.h"

#include <gst/check/gstharness.h>
#include <gst/video/gstvideodecoder.h>
#include <gst/video/video.h>

#include <gtest/gtest.h>

#include <algorithm>

using namespace Ombrik::QuickSyncTests;
namespace H264 = Ombrik::Tests::H264;

namespace {

const GstClockTime kFrame = 40 * GST_MSECOND;

// Caps written as text carry a buffer field in hex, so each byte of the record becomes two digits,
// high half first: 0x4d gives "4" from b >> 4 and "d" from b & 15.
std::string h264Caps()
{
    const Bytes record = H264::codecData();
    std::string text;
    static const char digits[] = "0123456789abcdef";
    for (std::uint8_t b : record)
    {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return "video/x-h264,stream-format=avc,alignment=au,parsed=true,width=64,height=48,framerate=25/1,codec_data=(buffer)" +
           text;
}

// A decoder element in a harness, its caps set, fed with numbered access units.
class DecoderRun : public HarnessRun
{
public:
    // The comma expression starts GStreamer before the harness is made. A call in the constructor
    // body would come too late, because the base class takes the finished harness as its argument.
    DecoderRun(const char* factory, const std::string& caps) : HarnessRun((startGStreamer(), gst_harness_new(factory)))
    {
        gst_harness_set_src_caps_str(harness, caps.c_str());
    }

    // A key frame or a delta frame at index × 40 ms.
    GstFlowReturn push(unsigned index, bool key)
    {
        const Bytes unit = H264::avc({key ? H264::idr() : H264::slice()});
        GstBuffer* buffer = gst_buffer_new_memdup(unit.data(), unit.size());
        // The 64-bit kFrame widens the product, so index 3 gives 120 ms in nanoseconds without
        // overflow. PTS and DTS are equal, as these units are not reordered.
        GST_BUFFER_PTS(buffer) = index * kFrame;
        GST_BUFFER_DTS(buffer) = index * kFrame;
        // GStreamer takes a buffer without this flag for a sync point, and the recovery test needs
        // key frames and delta frames told apart.
        if (!key)
            GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
        // The harness takes ownership of the buffer, so it is not unreffed here. Pulling right
        // after the push means that out already holds whatever this unit released.
        const GstFlowReturn result = gst_harness_push(harness, buffer);
        pull();
        return result;
    }
    // Sets neither a DTS nor the delta flag, whatever the unit holds, so a test can send other
    // formats, times out of order or GST_CLOCK_TIME_NONE.
    GstFlowReturn pushRaw(const Bytes& unit, GstClockTime pts)
    {
        GstBuffer* buffer = gst_buffer_new_memdup(unit.data(), unit.size());
        GST_BUFFER_PTS(buffer) = pts;
        const GstFlowReturn result = gst_harness_push(harness, buffer);
        pull();
        return result;
    }
    // The luma of each output picture: the fake paints one step per 40 ms of surface time.
    std::vector<int> lumas() const
    {
        std::vector<int> all;
        for (GstBuffer* buffer : out)
        {
            // Luma comes first in NV12, so byte 0 is its top left sample. An empty buffer would
            // leave this 0 and look like picture 0.
            guint8 first = 0;
            gst_buffer_extract(buffer, 0, &first, 1);
            all.push_back(first);
        }
        return all;
    }
};

// Turns unit numbers into the times that push() gives them, so {2, 3} becomes 80 ms and 120 ms.
std::vector<GstClockTime> frameTimes(std::initializer_list<unsigned> indexes)
{
    std::vector<GstClockTime> all;
    for (unsigned i : indexes)
        all.push_back(i * kFrame);
    return all;
}

TEST(QuickSyncDecoderTest, DecodesThroughTheSessionWithTheCodecDataFirst)
{
    FakeMediaSdk sdk;
    LogRecorder log;
    {
        DecoderRun run("qsvdec_h264_avc", h264Caps());
        for (unsigned i = 0; i < 5; ++i)
            EXPECT_EQ(GST_FLOW_OK, run.push(i, i == 0));
        run.endOfStream();
        EXPECT_EQ(frameTimes({0, 1, 2, 3, 4}), run.times());
        EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4}), run.lumas());
        ASSERT_FALSE(sdk.consumed.empty());
        // The parameter sets and the record's delimiter, then the unit with its own delimiter.
        EXPECT_EQ(H264::hex(H264::concat({H264::longCode(), H264::sps(), H264::longCode(), H264::pps(),
                                          {0, 0, 0, 1, 9, 0, 0, 0, 1, 9, 0xf0}, H264::shortCode(), H264::idr()})),
                  H264::hex(sdk.consumed[0]));
        GstCaps* caps = gst_pad_get_current_caps(run.harness->sinkpad);
        GstVideoInfo info;
        ASSERT_TRUE(gst_video_info_from_caps(&info, caps));
        EXPECT_EQ(GST_VIDEO_FORMAT_NV12, GST_VIDEO_INFO_FORMAT(&info));
        EXPECT_EQ(64, GST_VIDEO_INFO_WIDTH(&info));
        EXPECT_EQ(48, GST_VIDEO_INFO_HEIGHT(&info));
        EXPECT_EQ(25, GST_VIDEO_INFO_FPS_N(&info));
        gst_caps_unref(caps);
        // Exactly one session, with the implementation left to the SDK. A second entry, such as a
        // probe session that was not taken over, would fail the comparison.
        EXPECT_EQ(std::vector<mfxIMPL>{MFX_IMPL_AUTO_ANY}, sdk.inits);
    }
    // Checked after the inner scope has destroyed the run and its element; before that the session
    // would still be open.
    EXPECT_EQ(0, sdk.openSessions);
    EXPECT_EQ(0, log.criticals());
}

// Pictures whose buffers have the padded surface size are copied whole; others row by row.
TEST(QuickSyncDecoderTest, PicturesCopyWholeOrRowByRow)
{
    // The input caps say 64×48 in every round while the fake reports the size listed here, and the
    // output caps must follow the fake. 100×50 and 30×18 are not multiples of 16, so their
    // surfaces are larger than the picture.
    const struct
    {
        mfxU16 width, height;
    } sizes[] = {{64, 64}, {64, 48}, {100, 50}, {30, 18}};
    for (const auto& size : sizes)
    {
        FakeMediaSdk sdk;
        sdk.width = size.width;
        sdk.height = size.height;
        DecoderRun run("qsvdec_h264_avc", h264Caps());
        run.push(0, true);
        run.push(1, false);
        run.endOfStream();
        ASSERT_EQ(2u, run.out.size()) << size.width << "x" << size.height;
        GstCaps* caps = gst_pad_get_current_caps(run.harness->sinkpad);
        GstVideoInfo info;
        ASSERT_TRUE(gst_video_info_from_caps(&info, caps));
        gst_caps_unref(caps);
        ASSERT_EQ(size.width, GST_VIDEO_INFO_WIDTH(&info));
        ASSERT_EQ(size.height, GST_VIDEO_INFO_HEIGHT(&info));
        GstVideoFrame frame;
        // The second picture is examined because its luma is 1. In picture 0, whose luma is 0,
        // rows that were never copied could pass unnoticed.
        ASSERT_TRUE(gst_video_frame_map(&frame, &info, run.out[1], GST_MAP_READ));
        int wrong = 0;
        for (int row = 0; row < size.height; ++row)
        {
            const auto* y = static_cast<const guint8*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0)) +
                            row * GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0);
            wrong += int(std::count_if(y, y + size.width, [](guint8 v) { return v != 1; }));
        }
        // NV12 chroma has half the rows of luma but as many bytes in each, U and V in turn: 100×50
        // gives 25 rows of 100 bytes. Rows are found by the stride and only the visible width is
        // counted, so padding may hold anything.
        for (int row = 0; row < size.height / 2; ++row)
        {
            const auto* uv = static_cast<const guint8*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 1)) +
                             row * GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 1);
            wrong += int(std::count_if(uv, uv + size.width, [](guint8 v) { return v != 128; }));
        }
        gst_video_frame_unmap(&frame);
        EXPECT_EQ(0, wrong) << size.width << "x" << size.height;
    }
}

// VC-1 simple and main profile go in the SDK's framing of sequence and frame layers; advanced
// profile frames get their start code when they lack one.
TEST(QuickSyncDecoderTest, Vc1FramingOfBothProfiles)
{
    // Does not begin with 00 00 01, so the advanced profile case has to put a start code before
    // it. Its length, 3, shows up in the frame layer of the WMV3 case.
    const Bytes frame = {0x12, 0x34, 0x56};
    const struct
    {
        const char* factory;
        std::string caps;
        // For WMV3 the sequence layer has little-endian 32-bit fields: 4 as the length of the
        // codec data, those four bytes, then height 48 before width 64. The frame layer has the
        // length 3 and four zero bytes before the frame. For WVC1 the codec data goes unchanged,
        // followed by 00 00 01 0d and the frame.
        Bytes expected;
        std::size_t pictures; // advanced profile drops its first two
    } cases[] = {
        {"qsvdec_wmv3", "video/x-wmv,wmvversion=3,format=WMV3,width=64,height=48,codec_data=(buffer)4ef10100",
         H264::concat({{0x00, 0x00, 0x00, 0xc5, 4, 0, 0, 0, 0x4e, 0xf1, 0x01, 0x00, 48, 0, 0, 0, 64, 0, 0, 0, 0, 0, 0, 0},
                       {3, 0, 0, 0, 0, 0, 0, 0},
                       frame}),
         1},
        {"qsvdec_wmv3_vc1", "video/x-wmv,wmvversion=3,format=WVC1,parsed=true,codec_data=(buffer)0000010f00",
         H264::concat({{0, 0, 1, 0x0f, 0}, {0, 0, 1, 0x0d}, frame}), 0},
    };
    for (const auto& c : cases)
    {
        FakeMediaSdk sdk;
        DecoderRun run(c.factory, c.caps);
        run.pushRaw(frame, 0);
        run.endOfStream();
        // Headers and frame must reach the SDK together, as one entry.
        ASSERT_EQ(1u, sdk.consumed.size()) << c.factory;
        EXPECT_EQ(H264::hex(c.expected), H264::hex(sdk.consumed[0])) << c.factory;
        EXPECT_EQ(c.pictures, run.out.size()) << c.factory;
    }
}

// Each script lists the statuses that the first decode calls return. After the first three kinds
// the element must go on with the same unit, so all three pictures come out. After another warning
// or an error picture 0 is missing, yet push() still returns GST_FLOW_OK.
TEST(QuickSyncDecoderTest, DecodeLoopStatuses)
{
    const struct
    {
        const char* name;
        std::vector<mfxStatus> script;
        std::vector<int> lumas;
        const char* logged;
    } cases[] = {
        {"more surface", {MFX_ERR_MORE_SURFACE}, {0, 1, 2}, nullptr},
        {"device busy", {MFX_WRN_DEVICE_BUSY, MFX_WRN_DEVICE_BUSY}, {0, 1, 2}, nullptr},
        {"video parameters changed", {MFX_WRN_VIDEO_PARAM_CHANGED}, {0, 1, 2}, nullptr},
        // The data stays in the bit stream and goes with the next call.
        {"another warning", {MFX_WRN_VALUE_NOT_CHANGED}, {1, 2}, "DecodeFrameAsync returned with warning: 6"},
        {"an error", {MFX_ERR_UNKNOWN}, {1, 2}, nullptr},
    };
    for (const auto& c : cases)
    {
        FakeMediaSdk sdk;
        LogRecorder log;
        DecoderRun run("qsvdec_h264_avc", h264Caps());
        // Filled before the first push, so the statuses meet unit 0.
        sdk.decodeScript.assign(c.script.begin(), c.script.end());
        for (unsigned i = 0; i < 3; ++i)
            EXPECT_EQ(GST_FLOW_OK, run.push(i, i == 0)) << c.name;
        run.endOfStream();
        EXPECT_EQ(c.lumas, run.lumas()) << c.name;
        if (c.logged)
        {
            EXPECT_TRUE(log.saw(c.logged)) << c.name;
        }
    }
}

// With a delay of 1 the fake keeps one picture back, so picture 1 is still inside after two
// pushes. The scripted status then meets unit 2: the element has to drain picture 1, close,
// initialise again and give unit 2 to the new decoder. Losing either picture would leave a gap in
// the times.
TEST(QuickSyncDecoderTest, IncompatibleParametersDrainAndSetTheDecoderUpAgain)
{
    FakeMediaSdk sdk;
    sdk.delay = 1;
    DecoderRun run("qsvdec_h264_avc", h264Caps());
    EXPECT_EQ(GST_FLOW_OK, run.push(0, true));
    EXPECT_EQ(GST_FLOW_OK, run.push(1, false));
    EXPECT_EQ(1, sdk.decodeInits);
    sdk.decodeScript = {MFX_ERR_INCOMPATIBLE_VIDEO_PARAM};
    EXPECT_EQ(GST_FLOW_OK, run.push(2, true));
    EXPECT_EQ(2, sdk.decodeInits);
    EXPECT_EQ(1, sdk.decodeCloses);
    run.endOfStream();
    // The held picture came out with the drain before the new set-up.
    EXPECT_EQ(frameTimes({0, 1, 2}), run.times());
}

// Units 0, 3 and 6 are key frames and the device is lost on unit 7. The 5 frames in the log are
// units 3 to 7, so units 0 to 2 are no longer in the history. Units 3 to 6 are decoded twice but
// may be output only once.
TEST(QuickSyncDecoderTest, LostDeviceDecodesTheHistoryAgainWithoutRepeats)
{
    FakeMediaSdk sdk;
    LogRecorder log;
    DecoderRun run("qsvdec_h264_avc", h264Caps());
    // Two earlier key frames with their delta frames, then a third key frame.
    const bool keys[] = {true, false, false, true, false, false, true, false};
    for (unsigned i = 0; i < 7; ++i)
        ASSERT_EQ(GST_FLOW_OK, run.push(i, keys[i]));
    sdk.decodeScript = {MFX_ERR_DEVICE_LOST};
    EXPECT_EQ(GST_FLOW_OK, run.push(7, keys[7]));
    run.endOfStream();
    EXPECT_EQ(frameTimes({0, 1, 2, 3, 4, 5, 6, 7}), run.times()) << "nothing repeated, nothing lost";
    // The later key frame, the delta frames after it, the new key frame and its delta frame.
    EXPECT_TRUE(log.saw("Something went wrong: Recovery attempt 1, 5 frame(s) will be decoded again"));
    EXPECT_TRUE(log.saw("QuickSync device lost or failed (-13). If external GPU is active this may be bug in Intel drives."));
    EXPECT_EQ(2u, sdk.inits.size()) << "one session more";
}

TEST(QuickSyncDecoderTest, FiveFailedRecoveriesGiveAnError)
{
    FakeMediaSdk sdk;
    LogRecorder log;
    DecoderRun run("qsvdec_h264_avc", h264Caps());
    ASSERT_EQ(GST_FLOW_OK, run.push(0, true));
    // Makes the loss begin with the next decode call and last, so no recovery can succeed. A
    // one-entry script would fail only once.
    sdk.lostFrom = sdk.decodeCalls;
    EXPECT_EQ(GST_FLOW_ERROR, run.push(1, false));
    EXPECT_TRUE(log.saw("Something went wrong: Recovery attempt 5, 2 frame(s) will be decoded again"));
    EXPECT_TRUE(log.saw("5 Recovery attempts have failed; Giving up"));
    // One session from the start and one for each of the five attempts.
    EXPECT_EQ(6u, sdk.inits.size());
}

// Both elements get the same units, so the difference comes from the element and its caps. Of
// units 0 to 3 MPEG-2 outputs 2 and 3, and of units 10 to 13 after the flush it outputs 12 and 13.
TEST(QuickSyncDecoderTest, MpegTwoDropsTwoPicturesAtItsStartAndAfterAFlush)
{
    for (const char* factory : {"qsvdec_mpeg2", "qsvdec_h264_avc"})
    {
        FakeMediaSdk sdk;
        // Compared as std::string, because == on two char pointers would compare addresses.
        const bool mpeg = std::string(factory) == "qsvdec_mpeg2";
        DecoderRun run(factory, mpeg ? "video/mpeg,mpegversion=2,systemstream=false,parsed=true,codec_data=(buffer)000001b3"
                                     : h264Caps());
        for (unsigned i = 0; i < 4; ++i)
            run.pushRaw(H264::avc({H264::idr()}), i * kFrame);
        gst_harness_push_event(run.harness, gst_event_new_flush_start());
        gst_harness_push_event(run.harness, gst_event_new_flush_stop(TRUE));
        // The flush clears the segment, so a new one must come before the next buffers. It is
        // static because the lambda returns its address.
        gst_harness_push_event(run.harness, gst_event_new_segment([] {
                                   static GstSegment segment;
                                   gst_segment_init(&segment, GST_FORMAT_TIME);
                                   return &segment;
                               }()));
        for (unsigned i = 10; i < 14; ++i)
            run.pushRaw(H264::avc({H264::idr()}), i * kFrame);
        run.endOfStream();
        EXPECT_EQ(mpeg ? frameTimes({2, 3, 12, 13}) : frameTimes({0, 1, 2, 3, 10, 11, 12, 13}), run.times()) << factory;
        EXPECT_EQ(1, sdk.decodeResets) << factory;
    }
}

// With a delay of 2 a surface comes out during the push of a later unit, so the element cannot
// simply pair it with the unit just sent.
TEST(QuickSyncDecoderTest, SurfacesFindTheFrameWithTheNearestTime)
{
    FakeMediaSdk sdk;
    sdk.delay = 2;
    DecoderRun run("qsvdec_h264_avc", h264Caps());
    // Presentation times out of order and one missing: each surface goes to the nearest frame.
    run.pushRaw(H264::avc({H264::idr()}), 0);
    run.pushRaw(H264::avc({H264::slice()}), 3 * kFrame);
    run.pushRaw(H264::avc({H264::slice()}), 1 * kFrame);
    run.pushRaw(H264::avc({H264::slice()}), GST_CLOCK_TIME_NONE);
    run.endOfStream();
    ASSERT_EQ(4u, run.out.size());
    const auto lumas = run.lumas();
    // Output stays in decode order, with lumas from the times 0, 120 and 40 ms. The fourth luma is
    // not compared, as its unit had no time.
    EXPECT_EQ((std::vector<int>{0, 3, 1}), std::vector<int>(lumas.begin(), lumas.begin() + 3));
    // The list comes with references that are released below; a frame still in it would be one
    // that never got a picture. Freeing an empty list does nothing.
    GList* left = gst_video_decoder_get_frames(GST_VIDEO_DECODER(run.harness->element));
    EXPECT_EQ(nullptr, left) << "every frame got its picture";
    g_list_free_full(left, reinterpret_cast<GDestroyNotify>(gst_video_codec_frame_unref));
}

// Queries the bare element without a harness, so no buffers flow. The rows pin the lowest API
// version, 1.4, and show that partial acceleration is refused by the _hw element but accepted with
// a message by the plain one.
TEST(QuickSyncDecoderTest, AcceptCapsOpensAProbeSessionThatSetFormatAdopts)
{
    const struct
    {
        const char* name;
        const char* factory;
        std::string caps;
        mfxU16 minor;
        mfxStatus header;
        bool accepted;
        const char* logged;
    } cases[] = {
        {"h264", "qsvdec_h264_avc", h264Caps(), 35, MFX_ERR_NONE, true, nullptr},
        {"no codec data", "qsvdec_h264_avc", "video/x-h264,stream-format=avc,alignment=au,parsed=true", 35, MFX_ERR_NONE,
         false, "Caps does not contain codec_data"},
        {"seven bytes of codec data", "qsvdec_h264_avc",
         "video/x-h264,stream-format=avc,alignment=au,parsed=true,codec_data=(buffer)0142c01effe100", 35, MFX_ERR_NONE,
         false, "Codec data is too small to contain SPS and PPS!"},
        {"API 1.3", "qsvdec_h264_avc", h264Caps(), 3, MFX_ERR_NONE, false,
         "Intel QuickSync is present, but old version (1.3). Please update Intel Graphics Drivers."},
        {"API 1.4", "qsvdec_mpeg2", "video/mpeg,mpegversion=2,systemstream=false,parsed=true,codec_data=(buffer)000001b3",
         4, MFX_ERR_NONE, true, nullptr},
        {"partial acceleration, hardware only", "qsvdec_h264_avc_hw", h264Caps(), 35, MFX_WRN_PARTIAL_ACCELERATION,
         false, "Hardware decoder is present but not available."},
        {"partial acceleration", "qsvdec_h264_avc", h264Caps(), 35, MFX_WRN_PARTIAL_ACCELERATION, true,
         "Ignoring Partial Acceleration Warning - This is not good, try updating Intel graphics driver"},
        {"WMVA", "qsvdec_wmv3_vc1", "video/x-wmv,wmvversion=3,format=WMVA,codec_data=(buffer)0000010f", 35,
         MFX_ERR_NONE, false, "Unsupported VC-1 format WMVA"},
        {"WMV3", "qsvdec_wmv3", "video/x-wmv,wmvversion=3,format=WMV3,width=64,height=48,codec_data=(buffer)4ef10100",
         35, MFX_ERR_NONE, true, nullptr},
        {"WVC1", "qsvdec_wmv3_vc1",
         "video/x-wmv,wmvversion=3,format=WVC1,parsed=true,codec_data=(buffer)0000010f0000010e", 35, MFX_ERR_NONE, true,
         nullptr},
    };
    for (const auto& c : cases)
    {
        FakeMediaSdk sdk;
        sdk.minor = c.minor;
        sdk.headerStatus = c.header;
        LogRecorder log;
        startGStreamer();
        GstElement* decoder = gst_element_factory_make(c.factory, nullptr);
        ASSERT_NE(nullptr, decoder) << c.name;
        GstPad* sink = gst_element_get_static_pad(decoder, "sink");
        GstCaps* caps = gst_caps_from_string(c.caps.c_str());
        ASSERT_NE(nullptr, caps) << c.name;
        EXPECT_EQ(c.accepted, bool(gst_pad_query_accept_caps(sink, caps))) << c.name;
        // The second query must give the same answer without another session. The limit is at most
        // one and not exactly one, which leaves room for caps that are turned down before a
        // session opens.
        EXPECT_EQ(c.accepted, bool(gst_pad_query_accept_caps(sink, caps))) << c.name;
        EXPECT_LE(sdk.inits.size(), 1u) << c.name << ": the same caps reuse the probe";
        if (c.logged)
        {
            EXPECT_TRUE(log.saw(c.logged)) << c.name;
        }
        gst_caps_unref(caps);
        gst_object_unref(sink);
        gst_object_unref(decoder);
        // The element owns the probe session, so releasing the last reference must have closed it.
        EXPECT_EQ(0, sdk.openSessions) << c.name;
        EXPECT_EQ(0, log.criticals()) << c.name;
    }
}

TEST(QuickSyncDecoderTest, HostileSessionAnswersAreRefused)
{
    FakeMediaSdk sdk;
    sdk.oversizedSurface = true;
    LogRecorder log;
    DecoderRun run("qsvdec_h264_avc", h264Caps());
    // The flow result is left open: the test asks only that no picture comes out and that no
    // critical message is logged.
    run.push(0, true);
    run.endOfStream();
    EXPECT_TRUE(run.out.empty());
    EXPECT_EQ(0, log.criticals());
}

} // namespace
