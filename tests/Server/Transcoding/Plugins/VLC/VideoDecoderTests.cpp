/*
 * Drives the video decoder over a fake core whose module behaviour each test sets with lambdas.
 * Harness plays the element: it appends a frame to its pending list, passes it to decodeFrame,
 * records what comes back and releases it, while TestDelegate shows the decoder that same list.
 * The decoder holds one frame back, so a picture turns up at the earliest with the push after its
 * frame, and a null push drains. The table tests call the static rules for chroma codes, frame
 * rates and plane copies directly, without a decoder.
 */
#include "Server/Transcoding/Plugins/CodecTable.h"
#include "Server/Transcoding/Plugins/VLC/VideoDecoderImpl.h"
#include "FakeCore.h"
#include "VLCTestSupport.h"

#include <gst/gst.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

using VLC::EsFormat;
using VLC::VideoDecoderImpl;
using VLCTests::FakeCore;
using VLCTests::FakeObject;
using VLCTests::FakePicture;

namespace {

const uint32_t kI420 = fourccLowFirst("I420");

// The element's side: pending frames, the output state and the input segment.
class TestDelegate : public VLC::VideoDecoder::Delegate
{
public:
    explicit TestDelegate(std::vector<GstVideoCodecFrame*>& pending) : pending(pending)
    {
        gst_segment_init(&segment, GST_FORMAT_TIME);
    }
    ~TestDelegate() override
    {
        if (state)
            gst_video_codec_state_unref(state);
    }

    GstBuffer* allocateOutputBuffer() override
    {
        // Null until an output state is set, because the buffer size comes from that state.
        return state ? gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&state->info), nullptr) : nullptr;
    }
    GstVideoCodecFrame* getOldestFrame() override
    {
        // The front is the oldest frame because Harness appends at the back. The caller gets a
        // reference of its own and has to release it; the same goes for each frame from getFrames.
        return pending.empty() ? nullptr : gst_video_codec_frame_ref(pending.front());
    }
    std::vector<GstVideoCodecFrame*> getFrames() override
    {
        std::vector<GstVideoCodecFrame*> frames;
        for (GstVideoCodecFrame* frame : pending)
            frames.push_back(gst_video_codec_frame_ref(frame));
        return frames;
    }
    GstVideoCodecState* setOutputState(GstVideoFormat format, guint width, guint height) override
    {
        if (state)
            gst_video_codec_state_unref(state);
        // The decoder base class makes its states the same way.
        state = g_slice_new0(GstVideoCodecState);
        // This first reference stays with the delegate until the next state replaces it or the
        // delegate goes. The return value below carries a second one for the caller.
        state->ref_count = 1;
        gst_video_info_set_format(&state->info, format, width, height);
        // Lets tests tell a state set once from one set again for each picture.
        ++statesSet;
        return gst_video_codec_state_ref(state);
    }
    GstVideoCodecState* getOutputState() override { return state ? gst_video_codec_state_ref(state) : nullptr; }
    const GstSegment* getInputSegment() override { return &segment; }

    // Harness's own list and not a copy, so frames pushed or finished there show up in the next
    // query.
    std::vector<GstVideoCodecFrame*>& pending;
    GstVideoCodecState* state = nullptr;
    GstSegment segment;
    int statesSet = 0;
};

// Makes a frame without an element, with one reference that the caller owns and normally gives to
// Harness::push. The frame is zeroed, so its output buffer starts out null.
GstVideoCodecFrame* newFrame(guint32 number, GstClockTime pts, std::size_t size = 16)
{
    GstVideoCodecFrame* frame = g_slice_new0(GstVideoCodecFrame);
    frame->ref_count = 1;
    frame->system_frame_number = number;
    frame->pts = pts;
    frame->dts = GST_CLOCK_TIME_NONE;
    frame->duration = 40 * GST_MSECOND;
    frame->input_buffer = gst_buffer_new_allocate(nullptr, size, nullptr);
    // The payload repeats the low byte of the frame number, so a block received by the module can
    // be traced to its frame: frame 2 arrives as bytes of value 2.
    gst_buffer_memset(frame->input_buffer, 0, static_cast<guint8>(number), size);
    return frame;
}

// A decoder over a fake core, driven as its element would drive it.
class Harness
{
public:
    explicit Harness(const std::string& capsText, const std::function<void(FakeCore&)>& script = {})
    {
        auto fake = std::make_unique<FakeCore>();
        // Taken before the core moves into the decoder, and usable only as long as the decoder
        // lives.
        core = fake.get();
        // One I420 picture of 64x48 for every block, dated with the block's time.
        core->openModule = [](FakeObject& object, const std::string&, const char*) {
            EsFormat output = EsFormat::init(EsFormat::eVideo, kI420);
            output.video.frameRate = 25;
            output.video.frameRateBase = 1;
            output.video.sarNum = 1;
            output.video.sarDen = 1;
            object.setOutput(output);
            return true;
        };
        core->decodeVideo = [](FakeObject&, const VLCTests::Received& input) {
            std::vector<VLC::PicturePtr> pictures;
            // A block without bytes gives no picture, so it uses up no pending frame.
            if (input.bytes.empty())
                return pictures;
            // Each pair is the lines and the bytes per line of a plane: 48 lines of 64 for luma,
            // 24 of 32 for each chroma plane.
            auto picture = std::make_unique<FakePicture>(kI420, 64, 48, std::vector<std::pair<int, int>>{{48, 64}, {24, 32}, {24, 32}});
            picture->date = input.pts;
            pictures.push_back(std::move(picture));
            return pictures;
        };
        // Runs after the defaults, so a test replaces just the callbacks it cares about, and
        // before the decoder is constructed, since construction already opens the module.
        if (script)
            script(*core);
        // Passed on as a raw pointer that Harness does not delete; it is kept so that tests can
        // look at the output state.
        delegate = new TestDelegate(pending);
        GstCaps* caps = gst_caps_from_string(capsText.c_str());
        decoder = std::make_unique<VideoDecoderImpl>(std::move(fake), caps, delegate);
        gst_caps_unref(caps);
    }
    ~Harness()
    {
        // The decoder goes first, because its delegate refers to the pending list whose frames are
        // released next.
        decoder.reset();
        for (GstVideoCodecFrame* frame : pending)
            gst_video_codec_frame_unref(frame);
    }

    // Hands a frame over (null drains) and finishes what comes back; the frames' numbers.
    std::vector<guint32> push(GstVideoCodecFrame* frame)
    {
        // The frame joins the list before decodeFrame runs, so the decoder already finds it
        // through the delegate. The list takes over the caller's reference.
        if (frame)
            pending.push_back(frame);
        std::vector<guint32> numbers;
        for (GstVideoCodecFrame* done : decoder->decodeFrame(frame))
        {
            numbers.push_back(done->system_frame_number);
            finished.push_back({done->system_frame_number, done->pts});
            // The extra reference keeps the buffer alive after its frame is released. Tests that
            // produce output have to release the buffers in outputs themselves.
            if (done->output_buffer)
                outputs.push_back(gst_buffer_ref(done->output_buffer));
            auto it = std::find(pending.begin(), pending.end(), done);
            if (it != pending.end())
            {
                // Drops the reference held by the pending list; the one that decodeFrame returned
                // is dropped separately below.
                gst_video_codec_frame_unref(*it);
                pending.erase(it);
            }
            gst_video_codec_frame_unref(done);
        }
        return numbers;
    }

    // The first object still alive in the core, or null if there is none, as when the decoder
    // refused its caps.
    FakeObject* decoderObject() { return core->live.empty() ? nullptr : core->live.front(); }

    FakeCore* core = nullptr;
    TestDelegate* delegate = nullptr;
    std::unique_ptr<VideoDecoderImpl> decoder;
    std::vector<GstVideoCodecFrame*> pending;
    std::vector<std::pair<guint32, GstClockTime>> finished;
    std::vector<GstBuffer*> outputs;
};

class VLCVideoDecoderTest : public ::testing::Test
{
protected:
    // GStreamer must be initialised before any caps, buffer or segment is made, and once for the
    // whole suite is enough.
    static void SetUpTestSuite() { gst_init(nullptr, nullptr); }
};

TEST_F(VLCVideoDecoderTest, DecodesWithOneFrameOfDelayPairingPicturesWithTheOldestFrames)
{
    Harness h("video/x-h264,stream-format=avc,parsed=true,alignment=au,width=64,height=48,framerate=25/1");
    ASSERT_TRUE(h.decoder->isInitialized());
    EXPECT_EQ((std::vector<std::string>{"decoder:(null)"}), h.decoderObject()->modulesAsked);
    EXPECT_EQ(64u, h.decoderObject()->in.video.width);
    EXPECT_EQ(25u, h.decoderObject()->in.video.frameRate);

    EXPECT_TRUE(h.push(newFrame(1, 0)).empty()) << "the first frame waits for the next";
    EXPECT_TRUE(h.decoderObject()->received.empty());
    // Pushing frame 2 sends frame 1 to the module, and the picture that comes back takes frame 1
    // as the oldest pending frame.
    EXPECT_EQ(std::vector<guint32>{1}, h.push(newFrame(2, 40 * GST_MSECOND)));
    EXPECT_EQ(std::vector<guint32>{2}, h.push(newFrame(3, 80 * GST_MSECOND)));
    EXPECT_EQ(std::vector<guint32>{3}, h.push(nullptr));

    const auto& received = h.decoderObject()->received;
    ASSERT_EQ(3u, received.size());
    // VLC keeps timestamp 0 for invalid and starts counting at 1. Its times are in microseconds,
    // so 40 ms arrives as 40000.
    EXPECT_EQ(1, received[0].pts) << "time 0 reaches the module as 1";
    EXPECT_EQ(40000, received[1].pts);
    EXPECT_EQ(0u, received[1].flags);
    // The last real block can carry the flag because its frame was still held back when the drain
    // came.
    EXPECT_EQ(VLC::Block::eFlagEndOfSequence, received[2].flags) << "the last block before draining";
    EXPECT_EQ(2, received[1].bytes[0]);

    // The picture dates become the frames' times; date 1 stands for 0.
    ASSERT_EQ(3u, h.finished.size());
    // Without the step back from 1 to 0 this would be 1000 ns, one microsecond late.
    EXPECT_EQ(0u, h.finished[0].second);
    EXPECT_EQ(40 * GST_MSECOND, h.finished[1].second);
    // Three pictures of the same format and size share one output state.
    EXPECT_EQ(1, h.delegate->statesSet);
    EXPECT_EQ(GST_VIDEO_FORMAT_I420, GST_VIDEO_INFO_FORMAT(&h.delegate->state->info));
    EXPECT_EQ(25, GST_VIDEO_INFO_FPS_N(&h.delegate->state->info));

    // Every plane of the picture reached its plane of the frame.
    GstVideoFrame frame;
    ASSERT_TRUE(gst_video_frame_map(&frame, &h.delegate->state->info, h.outputs[0], GST_MAP_READ));
    // The fake picture's planes hold 1, 2 and 3. The byte checked is the last of the 64x48 luma
    // plane, 64 * 47 + 63 = 3071, so a copy that stops early fails; the third plane is checked the
    // same way at 32 * 23 + 31 = 767.
    EXPECT_EQ(1, static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0))[64 * 47 + 63]);
    EXPECT_EQ(2, static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 1))[0]);
    EXPECT_EQ(3, static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 2))[32 * 23 + 31]);
    gst_video_frame_unmap(&frame);
    for (GstBuffer* buffer : h.outputs)
        gst_buffer_unref(buffer);
}

TEST_F(VLCVideoDecoderTest, TwoPicturesOfOneCallTakeTheTwoOldestFrames)
{
    Harness h("video/x-h264,stream-format=avc,parsed=true,alignment=au", [](FakeCore& core) {
        core.decodeVideo = [](FakeObject&, const VLCTests::Received& input) {
            std::vector<VLC::PicturePtr> pictures;
            // The module holds the first block back and gives both pictures with the second.
            if (input.pts == 40000)
            {
                for (int64_t date : {20000, 40000})
                {
                    auto picture = std::make_unique<FakePicture>(kI420, 16, 16, std::vector<std::pair<int, int>>{{16, 16}, {8, 8}, {8, 8}});
                    picture->date = date;
                    pictures.push_back(std::move(picture));
                }
            }
            return pictures;
        };
    });
    h.push(newFrame(1, 20 * GST_MSECOND));
    // This push sends the block of frame 1, for which the module returns nothing, so both frames
    // stay pending.
    EXPECT_TRUE(h.push(newFrame(2, 40 * GST_MSECOND)).empty());
    // Frame 3 makes the decoder send block 2, which yields both pictures. They go to frames 1 and
    // 2 in order, while frame 3 itself is held back.
    EXPECT_EQ((std::vector<guint32>{1, 2}), h.push(newFrame(3, 60 * GST_MSECOND)));
    EXPECT_EQ(20 * GST_MSECOND, h.finished[0].second);
    EXPECT_EQ(40 * GST_MSECOND, h.finished[1].second);
    for (GstBuffer* buffer : h.outputs)
        gst_buffer_unref(buffer);
}

TEST_F(VLCVideoDecoderTest, ChromaCodesAndTheirFormats)
{
    struct Case
    {
        // Four characters and the terminating null.
        const char code[5];
        GstVideoFormat format;
    };
    // Different codes may share a format, as I420 and J420 do. The last two are both unknown, but
    // only H264 is expected to be logged.
    const Case cases[] = {
        {"I420", GST_VIDEO_FORMAT_I420}, {"J420", GST_VIDEO_FORMAT_I420},   {"YV12", GST_VIDEO_FORMAT_YV12},
        {"Y211", GST_VIDEO_FORMAT_UYVY}, {"I411", GST_VIDEO_FORMAT_Y41B},   {"J422", GST_VIDEO_FORMAT_Y42B},
        {"I444", GST_VIDEO_FORMAT_Y444}, {"I410", GST_VIDEO_FORMAT_YUV9},   {"v210", GST_VIDEO_FORMAT_v210},
        {"RV32", GST_VIDEO_FORMAT_RGBx}, {"RV24", GST_VIDEO_FORMAT_RGB},    {"RV15", GST_VIDEO_FORMAT_RGB15},
        {"RGBP", GST_VIDEO_FORMAT_RGB8P}, {"GREY", GST_VIDEO_FORMAT_GRAY8}, {"NV21", GST_VIDEO_FORMAT_NV21},
        {"YVU9", GST_VIDEO_FORMAT_YVU9}, {"I0AB", GST_VIDEO_FORMAT_I420_10BE}, {"I2AL", GST_VIDEO_FORMAT_I422_10LE},
        {"I4AL", GST_VIDEO_FORMAT_Y444_10LE}, {"RGB8", GST_VIDEO_FORMAT_UNKNOWN}, {"H264", GST_VIDEO_FORMAT_UNKNOWN},
    };
    // Has to exist before the first conversion, or the message would be missed.
    VLCTests::LogCapture log;
    for (const Case& c : cases)
        EXPECT_EQ(c.format, VideoDecoderImpl::videoFormatFromVLC(fourccLowFirst(c.code))) << c.code;
    EXPECT_EQ(1u, log.count("Unsupported pixel format")) << "RGB8 is unknown without a message";
    EXPECT_TRUE(log.contains("Unsupported pixel format H264"));
}

TEST_F(VLCVideoDecoderTest, FrameRateRule)
{
    struct Case
    {
        uint32_t rate, base;
        bool progressive, realVideo;
        gint num, den;
    };
    // Interlaced content at 50 or 60 gets its denominator doubled, 60/1 becoming 60/2, while
    // 30000/1001 stays as it is. RealVideo's whole numbers 23 and 29 stand for 24000/1001 and
    // 30000/1001. Rates that cannot be used give 0/1: a zero in either part, 1/2, and 120, whereas
    // 100 still passes. The last case is a ratio of about 16, but its numerator does not fit a
    // signed gint.
    const Case cases[] = {
        {25, 1, true, false, 25, 1},      {60, 1, false, false, 60, 2},         {60, 1, true, false, 60, 1},
        {120, 1, true, false, 0, 1},      {0, 1, true, false, 0, 1},            {25, 0, true, false, 0, 1},
        {1, 2, true, false, 0, 1},        {30000, 1001, false, false, 30000, 1001}, {50, 1, false, false, 50, 2},
        {23, 1, true, true, 24000, 1001}, {29, 1, true, true, 30000, 1001},     {23, 1, true, false, 23, 1},
        {100, 1, true, false, 100, 1},    {0xFFFFFFFF, 0xFFFFFFF, true, false, 0, 1},
    };
    for (const Case& c : cases)
    {
        // Starting from -1 shows that both results are written even when the rate is refused.
        gint num = -1;
        gint den = -1;
        VideoDecoderImpl::frameRate(c.rate, c.base, c.progressive, c.realVideo, num, den);
        EXPECT_EQ(c.num, num) << c.rate << "/" << c.base << (c.progressive ? " p" : " i") << (c.realVideo ? " rv" : "");
        EXPECT_EQ(c.den, den) << c.rate << "/" << c.base << (c.progressive ? " p" : " i") << (c.realVideo ? " rv" : "");
    }
}

// The rows are the smaller of the picture's lines and the frame's plane height, the bytes per row
// the smaller of pitch and stride. Plane heights round up when subsampled, so 49 lines at a shift
// of 1 give (49 + 1) >> 1 = 25. One copy is possible only when pitch and stride are equal;
// otherwise each row is copied on its own.
TEST_F(VLCVideoDecoderTest, PlaneCopyRowsAndBytes)
{
    struct Case
    {
        // lines and pitch describe the picture's plane; height, subsampling and stride describe
        // the frame it is copied into, with subsampling as a shift.
        int lines, pitch, height, subsampling, stride;
        int rows, bytes;
        bool oneCopy;
    };
    const Case cases[] = {
        {48, 64, 48, 0, 64, 48, 64, true},   // same layout: one copy
        {30, 40, 48, 1, 32, 24, 32, false},  // rows by the frame's chroma height, bytes by its stride
        {25, 32, 49, 1, 48, 25, 32, false},  // an odd height's last chroma row counts
        {10, 64, 48, 0, 64, 10, 64, true},   // fewer visible lines than the frame has
        {48, 0, 48, 0, 64, 0, 0, false},     // no pitch: nothing
        {48, 64, 48, 0, -4, 0, 0, false},
    };
    for (const Case& c : cases)
    {
        const VideoDecoderImpl::PlaneCopy copy = VideoDecoderImpl::planeCopy(c.lines, c.pitch, c.height, c.subsampling, c.stride);
        EXPECT_EQ(c.rows, copy.rows) << c.lines << " " << c.pitch << " " << c.height;
        EXPECT_EQ(c.bytes, copy.bytesPerRow) << c.lines << " " << c.pitch << " " << c.height;
        EXPECT_EQ(c.oneCopy, copy.oneCopy) << c.lines << " " << c.pitch << " " << c.height;
    }
}

// Hostile module output: more planes than the frame's format has, and a chroma it does not know.
TEST_F(VLCVideoDecoderTest, PicturesThatDoNotFitTheFrameAreBoundedOrRefused)
{
    Harness gray("video/x-h264,stream-format=avc,parsed=true,alignment=au", [](FakeCore& core) {
        core.decodeVideo = [](FakeObject&, const VLCTests::Received&) {
            std::vector<VLC::PicturePtr> pictures;
            // Five planes of 4096 bytes claimed for a one-plane GREY frame, and a plane count past the array.
            auto picture = std::make_unique<FakePicture>(fourccLowFirst("GREY"), 16, 16,
                                                         std::vector<std::pair<int, int>>(5, {64, 64}));
            // More than the five planes the picture was given, so the copy must not take this
            // count as its limit.
            picture->planeCount = 9;
            pictures.push_back(std::move(picture));
            return pictures;
        };
    });
    gray.push(newFrame(1, 0));
    // The first push only stored the frame, so the module is first called by this drain.
    EXPECT_EQ(std::vector<guint32>{1}, gray.push(nullptr));
    ASSERT_EQ(1u, gray.outputs.size());
    // A 16x16 GRAY8 frame takes 256 bytes, while each claimed plane has 64 * 64 = 4096.
    EXPECT_EQ(GST_VIDEO_INFO_SIZE(&gray.delegate->state->info), gst_buffer_get_size(gray.outputs[0]));
    GstMapInfo map;
    ASSERT_TRUE(gst_buffer_map(gray.outputs[0], &map, GST_MAP_READ));
    // The last byte comes from plane 0 only if its rows filled the frame and no later plane, which
    // would carry a higher number, was written over it.
    EXPECT_EQ(1, map.data[map.size - 1]) << "16 of the 64 lines, 16 of the 64 bytes";
    gst_buffer_unmap(gray.outputs[0], &map);
    gst_buffer_unref(gray.outputs[0]);

    VLCTests::LogCapture log;
    // The counter is static and carries over from earlier tests, so only the difference means
    // anything.
    const int releasedBefore = FakePicture::released;
    Harness unknown("video/x-h264,stream-format=avc,parsed=true,alignment=au", [](FakeCore& core) {
        core.decodeVideo = [](FakeObject&, const VLCTests::Received&) {
            std::vector<VLC::PicturePtr> pictures;
            pictures.push_back(std::make_unique<FakePicture>(fourccLowFirst("RGB8"), 16, 16,
                                                             std::vector<std::pair<int, int>>{{16, 16}}));
            pictures.push_back(std::make_unique<FakePicture>(fourccLowFirst("XYZW"), 16, 16,
                                                             std::vector<std::pair<int, int>>{{16, 16}}));
            return pictures;
        };
    });
    unknown.push(newFrame(1, 0));
    EXPECT_TRUE(unknown.push(nullptr).empty());
    EXPECT_EQ(0, unknown.delegate->statesSet) << "no output state for a format GStreamer does not have";
    // Both refused pictures must still be given back, or the module would run out of them.
    EXPECT_EQ(releasedBefore + 2, FakePicture::released);
    EXPECT_TRUE(log.contains("Unsupported pixel format XYZW"));
    EXPECT_FALSE(log.contains("Unsupported pixel format RGB8"));
}

TEST_F(VLCVideoDecoderTest, RealVideoTimesAreSpreadOverTheFramesWithout)
{
    Harness h("video/x-pn-realvideo,rmversion=4");
    ASSERT_TRUE(h.decoder->isInitialized());
    h.push(newFrame(0, 0));
    // Frame 0 has its own time and comes out as soon as frame 1 follows it.
    EXPECT_EQ(std::vector<guint32>{0}, h.push(newFrame(1, GST_CLOCK_TIME_NONE)));
    EXPECT_TRUE(h.push(newFrame(2, GST_CLOCK_TIME_NONE)).empty());
    EXPECT_TRUE(h.push(newFrame(3, GST_CLOCK_TIME_NONE)).empty());
    // Frame 4 is the first with a time again, yet frames 1 to 4 come out together only with the
    // drain.
    EXPECT_TRUE(h.push(newFrame(4, 120 * GST_MSECOND)).empty());
    EXPECT_EQ((std::vector<guint32>{1, 2, 3, 4}), h.push(nullptr));
    // The 120 ms between frames 0 and 4 are divided over four steps of 30 ms, which gives the
    // three frames without a time 30, 60 and 90 ms.
    const std::vector<std::pair<guint32, GstClockTime>> expected = {{0, 0},
                                                                    {1, 30 * GST_MSECOND},
                                                                    {2, 60 * GST_MSECOND},
                                                                    {3, 90 * GST_MSECOND},
                                                                    {4, 120 * GST_MSECOND}};
    EXPECT_EQ(expected, h.finished);
    for (GstBuffer* buffer : h.outputs)
        gst_buffer_unref(buffer);
}

TEST_F(VLCVideoDecoderTest, InterlacedVc1IsRefusedAndFlushForgetsThePendingFrame)
{
    Harness interlaced("video/x-wmv,wmvversion=3,format=WVC1,parsed=true,interlaced=true");
    EXPECT_FALSE(interlaced.decoder->isInitialized());
    // The caps are refused before the core is asked for any object.
    EXPECT_EQ(0, interlaced.core->objectsMade);
    Harness progressive("video/x-wmv,wmvversion=3,format=WVC1,parsed=true,interlaced=false");
    EXPECT_TRUE(progressive.decoder->isInitialized());

    Harness h("video/x-h264,stream-format=avc,parsed=true,alignment=au");
    h.push(newFrame(1, 0));
    h.decoder->flush();
    // The flush itself sends a block to the module, marked as a discontinuity.
    EXPECT_EQ(VLC::Block::eFlagDiscontinuity, h.decoderObject()->received.back().flags);
    EXPECT_TRUE(h.push(newFrame(2, 40 * GST_MSECOND)).empty()) << "the frame before the flush is not decoded";
    // Only the block from the flush was received. Had frame 1 been kept, pushing frame 2 would
    // have sent it as a second one.
    EXPECT_EQ(1u, h.decoderObject()->received.size());
}

} // namespace
