/*
 * Runs the DirectShow video decoder elements inside a GStreamer harness, with a scripted filter in
 * place of a real decoder. The fixture installs a store whose search yields that one filter, and
 * the element pushes each input into it and gets a picture back through the renderer. The store
 * owns the offered output type, the picture bytes and the log of received inputs, and the filter
 * refers to them directly. A test sets the output type before it creates the harness, and must
 * tear the harness down before the store goes away.
 */
#include "Server/Transcoding/Plugins/DirectShow/Decoders/DShowDecoders.h"
#include "Server/Transcoding/Plugins/DirectShow/Decoders/DShowVideoDecoder.h"

#include <gst/check/gstharness.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace DirectShow;

namespace {

// What the scripted decoder received: the input's start time (-1 without), and whether it was
// marked discontinuous.
struct Received
{
    ReferenceTime start;
    bool discontinuity;
};

// A video decoder filter that takes every input, offers one output type and renders one sample
// per input with the input's times and the bytes the test gives.
class ScriptedVideoFilter : public Filter
{
public:
    ScriptedVideoFilter(MediaTypePtr& output, std::vector<uint8_t>& picture, std::vector<Received>& received)
        : output(output), picture(picture), received(received)
    {
    }
    Guid classId() const override { return Guid{0x5C, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}}; }
    // Success alone is not enough to accept a type: S_FALSE is also a non-error result and means
    // no here.
    HRESULT queryAccept(const MediaType& type) override { return type.majortype == MEDIATYPE_Video ? S_OK : S_FALSE; }
    HRESULT connectInput(const MediaType&) override { return S_OK; }
    HRESULT connectOutput(Renderer& target) override
    {
        renderer = &target;
        // The output type is read at connection time, so a change to it reaches only an element
        // that connects later.
        return target.checkMediaType(output.get());
    }
    void disconnect() override { renderer = nullptr; }
    HRESULT run() override { return S_OK; }
    HRESULT stop() override { return S_OK; }
    HRESULT newSegment(ReferenceTime, ReferenceTime, double) override { return S_OK; }
    HRESULT receive(const MediaSample& sample) override
    {
        ReferenceTime start = -1, stop = -1;
        const bool timed = sample.getTime(&start, &stop) >= 0;
        // Logged before rendering, so an input counts as received whatever happens to its picture.
        received.push_back({timed ? start : -1, sample.isDiscontinuity()});
        // The sample takes the current size of the picture. A test can therefore shorten the
        // picture between two pushes without a new harness, and an empty one still renders a
        // sample of length zero.
        MediaSample out(picture.size());
        if (!picture.empty())
            std::memcpy(out.pointer(), picture.data(), picture.size());
        out.setActualDataLength(picture.size());
        if (timed)
            out.setTime(start, stop);
        return renderer ? renderer->render(out) : S_OK;
    }
    HRESULT beginFlush() override { return S_OK; }
    HRESULT endFlush() override { return S_OK; }
    HRESULT endOfStream() override { return S_OK; }
    Allocator& inputAllocator() override { return allocator; }

private:
    Allocator allocator;
    MediaTypePtr& output;
    std::vector<uint8_t>& picture;
    std::vector<Received>& received;
    Renderer* renderer = nullptr;
};

// Offers the same single filter for every search, whatever types are asked for. Direct creation by
// class gives null, so the filter can only be reached through the moniker.
class ScriptedVideoStore : public FilterStore
{
public:
    std::unique_ptr<Filter> create(const Guid&) override { return nullptr; }
    std::unique_ptr<Filter> createMediaObject(const Guid&, const Guid&) override { return nullptr; }
    bool findMatching(uint32_t, const std::vector<TypePair>&, const std::vector<TypePair>&,
                      std::vector<std::unique_ptr<FilterMoniker>>* found) override
    {
        found->clear();
        found->push_back(std::make_unique<Moniker>(*this));
        return true;
    }

    MediaTypePtr output;
    std::vector<uint8_t> picture;
    std::vector<Received> received;

private:
    struct Moniker : FilterMoniker
    {
        explicit Moniker(ScriptedVideoStore& store) : store(store) {}
        bool readClassId(Guid* clsid) const override
        {
            *clsid = Guid{0x5C, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
            return true;
        }
        // Each bind makes a new filter, but all of them share the store's output type, picture and
        // log.
        std::unique_ptr<Filter> bind() override
        {
            return std::make_unique<ScriptedVideoFilter>(store.output, store.picture, store.received);
        }
        ScriptedVideoStore& store;
    };
};

// An output type as a decoder offers it.
MediaTypePtr outputType(const Guid& subtype, int32_t width, int32_t height, ReferenceTime frameTime,
                        uint32_t aspectX = 0, uint32_t aspectY = 0)
{
    MediaTypePtr type(media_type_new(sizeof(VideoInfoHeader2)));
    type->majortype = MEDIATYPE_Video;
    type->subtype = subtype;
    type->formattype = FORMAT_VideoInfo2;
    VideoInfoHeader2 info{};
    info.AvgTimePerFrame = frameTime;
    info.dwPictAspectRatioX = aspectX;
    info.dwPictAspectRatioY = aspectY;
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = height;
    // RGB32 has 32 bits per pixel; everything else here is I420 with 12, a full luma plane plus
    // two quarter-size chroma planes.
    info.bmiHeader.biBitCount = subtype == MEDIASUBTYPE_RGB32 ? 32 : 12;
    std::memcpy(type->pbFormat, &info, sizeof info);
    return type;
}

// The payload is the same for every frame, since the scripted filter does not read it. A frame
// counts as a key frame when the delta flag is absent. The push takes over the returned buffer.
GstBuffer* frame(GstClockTime pts, GstClockTime dts, bool delta)
{
    GstBuffer* buffer = gst_buffer_new_memdup("\0\0\0\1\x65\x88", 6);
    GST_BUFFER_PTS(buffer) = pts;
    GST_BUFFER_DTS(buffer) = dts;
    if (delta)
        GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
    return buffer;
}

class DirectShowVideoElementTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        gst_init(nullptr, nullptr);
        gst_plugin_dshowdecwrapper_register();
    }
    void SetUp() override
    {
        // Saved before the possible skip, because TearDown also runs for a skipped test and puts
        // this store back.
        installed = FilterStore::installed();
        if (!gst_element_factory_find("dshowvideodec_rv1"))
            GTEST_SKIP() << "the DirectShow decoders are not registered in this process";
        FilterStore::setInstalledForTesting(&store);
        store.output = outputType(MEDIASUBTYPE_I420, 64, 48, 0);
        // One I420 picture of 64 by 48: 3072 luma bytes and half as many for chroma, 4608 in all.
        store.picture.assign(64 * 48 * 3 / 2, 0x80);
    }
    void TearDown() override { FilterStore::setInstalledForTesting(installed); }

    GstHarness* harness(const char* element, const char* caps)
    {
        GstHarness* made = gst_harness_new(element);
        gst_harness_set_src_caps_str(made, caps);
        return made;
    }

    // The PTS of every buffer the harness has received so far, in milliseconds.
    static std::vector<GstClockTime> outputTimes(GstHarness* h)
    {
        std::vector<GstClockTime> times;
        // Pulling removes the buffers, so a second call returns just those that arrived in
        // between.
        while (GstBuffer* buffer = gst_harness_try_pull(h))
        {
            times.push_back(GST_BUFFER_PTS(buffer) / GST_MSECOND);
            gst_buffer_unref(buffer);
        }
        return times;
    }

    // Reads a field of the negotiated output caps as text, so fractions, numbers and format names
    // can all be compared as strings. It needs at least one decoded picture, since caps are set by
    // then.
    static std::string field(GstHarness* h, const char* name)
    {
        GstCaps* caps = gst_pad_get_current_caps(h->sinkpad);
        if (!caps)
            return "no caps";
        gchar* text = gst_value_serialize(gst_structure_get_value(gst_caps_get_structure(caps, 0), name));
        std::string value = text ? text : "";
        g_free(text);
        gst_caps_unref(caps);
        return value;
    }

    FilterStore* installed = nullptr;
    ScriptedVideoStore store;
};

// At 25 frames per second a frame lasts 40 ms. The two repeats of 0 are moved on to 40 and 80, and
// the real timestamps 120 and 160 then pass unchanged.
TEST_F(DirectShowVideoElementTest, RealVideoSpreadsRepeatedTimestamps)
{
    GstHarness* h = harness("dshowvideodec_rv1", "video/x-pn-realvideo,rmversion=1,width=64,height=48,framerate=25/1");
    for (GstClockTime pts : {0, 0, 0, 120, 160})
        EXPECT_EQ(GST_FLOW_OK, gst_harness_push(h, frame(pts * GST_MSECOND, GST_CLOCK_TIME_NONE, false)));
    EXPECT_EQ((std::vector<GstClockTime>{0, 40, 80, 120, 160}), outputTimes(h));
    gst_harness_teardown(h);
}

// Follows the wait for a key frame at the start and again after a flush, and the times and
// discontinuity marks that reach the filter.
TEST_F(DirectShowVideoElementTest, KeyFramesAfterFlushesAndTimestamps)
{
    GstHarness* h = harness("dshowvideodec_wmv3", "video/x-wmv,wmvversion=3,format=WMV3,width=64,height=48,framerate=25/1");
    gst_harness_push(h, frame(0, 0, true));
    EXPECT_TRUE(store.received.empty()) << "no key frame seen yet";
    gst_harness_push(h, frame(100 * GST_MSECOND, 60 * GST_MSECOND, false));
    gst_harness_push(h, frame(GST_CLOCK_TIME_NONE, GST_CLOCK_TIME_NONE, true));
    ASSERT_EQ(2u, store.received.size());
    // Times are in units of 100 ns, so the DTS of 60 ms is 600000. The PTS of 100 ms would have
    // given 1000000.
    EXPECT_EQ(600000, store.received[0].start) << "WMV is timed by its DTS";
    EXPECT_EQ(-1, store.received[1].start) << "no time at all";

    gst_harness_push_event(h, gst_event_new_flush_start());
    gst_harness_push_event(h, gst_event_new_flush_stop(TRUE));
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_TIME);
    // The flush has reset the stream's timing, so a new segment must come before the next buffer.
    gst_harness_push_event(h, gst_event_new_segment(&segment));
    gst_harness_push(h, frame(200 * GST_MSECOND, 200 * GST_MSECOND, true));
    EXPECT_EQ(2u, store.received.size()) << "delta frames wait for a key frame after a flush";
    gst_harness_push(h, frame(240 * GST_MSECOND, 240 * GST_MSECOND, false));
    ASSERT_EQ(3u, store.received.size());
    // The first input after the flush is marked, and the one after it no longer is.
    EXPECT_TRUE(store.received[2].discontinuity);
    gst_harness_push(h, frame(280 * GST_MSECOND, 280 * GST_MSECOND, true));
    ASSERT_EQ(4u, store.received.size());
    EXPECT_FALSE(store.received[3].discontinuity);
    gst_harness_teardown(h);
}

TEST_F(DirectShowVideoElementTest, FrameRateAndAspectOfTheOutputType)
{
    struct Case
    {
        const char* what;
        ReferenceTime frameTime;
        int32_t height;
        uint32_t aspectX, aspectY;
        const char* caps;
        const char* framerate;
        const char* aspect;
    };
    // A frame time of 333667 is about 29.97 frames per second and gives way to the 25/1 of the
    // caps, whereas 200000 is far enough off to count: 10000000 / 200000 = 50. A 16 to 9 picture
    // of 64 by 48 has pixels of 16 * 48 to 9 * 64, about 1.3333. The fraction expected for it
    // differs from the exact 4/3 of the last row, so the two sources can be told apart.
    const Case cases[] = {
        {"close to the caps' rate", 333667, 48, 0, 0, "framerate=25/1", "25/1", "1/1"},
        {"20 ms frames", 200000, 48, 0, 0, "framerate=25/1", "50/1", "1/1"},
        {"the picture's aspect", 0, 48, 16, 9, "pixel-aspect-ratio=0/1", "0/1", "53333/40000"},
        {"a top-down picture's aspect", 0, -48, 16, 9, "pixel-aspect-ratio=0/1", "0/1", "53333/40000"},
        {"the caps' aspect wins", 0, 48, 16, 9, "pixel-aspect-ratio=4/3", "0/1", "4/3"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Has to come before the harness is created, since the filter offers this type when it
        // connects.
        store.output = outputType(MEDIASUBTYPE_I420, 64, c.height, c.frameTime, c.aspectX, c.aspectY);
        GstHarness* h = harness("dshowvideodec_wmv3",
                                (std::string("video/x-wmv,wmvversion=3,format=WMV3,width=64,height=48,") + c.caps).c_str());
        gst_harness_push(h, frame(0, 0, false));
        EXPECT_EQ(c.framerate, field(h, "framerate"));
        EXPECT_EQ(c.aspect, field(h, "pixel-aspect-ratio"));
        // The top-down row has a height of -48, and its sign must not reach the caps.
        EXPECT_EQ("48", field(h, "height"));
        gst_harness_teardown(h);
    }
}

// A positive height on an RGB type means that the rows are stored bottom-up, so the element has to
// turn them over. After that the same element gets samples that are too short.
TEST_F(DirectShowVideoElementTest, RgbRowsTurnOverAndShortSamplesAreBounded)
{
    const int width = 8, height = 6;
    store.output = outputType(MEDIASUBTYPE_RGB32, width, height, 0);
    store.picture.clear();
    for (int row = 0; row < height; ++row)
        store.picture.insert(store.picture.end(), width * 4, static_cast<uint8_t>(row + 1));
    GstHarness* h = harness("dshowvideodec_wmv3", "video/x-wmv,wmvversion=3,format=WMV3,width=8,height=6,framerate=25/1");
    gst_harness_push(h, frame(0, 0, false));
    EXPECT_EQ("BGRx", field(h, "format"));
    GstBuffer* out = gst_harness_pull(h);
    ASSERT_TRUE(out);
    GstMapInfo map;
    gst_buffer_map(out, &map, GST_MAP_READ);
    for (int row = 0; row < height; ++row)
        EXPECT_EQ(height - row, map.data[row * width * 4]) << row;
    gst_buffer_unmap(out, &map);
    gst_buffer_unref(out);

    // Samples shorter than the picture they claim, down to none.
    for (std::size_t size : {std::size_t(100), std::size_t(3), std::size_t(0)})
    {
        store.picture.resize(size);
        store.picture.shrink_to_fit();
        EXPECT_EQ(GST_FLOW_OK, gst_harness_push(h, frame(40 * GST_MSECOND, 40 * GST_MSECOND, false)));
    }
    gst_harness_teardown(h);

    // Odd sizes for a planar format, with 10 bytes where the luma alone needs at least 35. A
    // second harness is needed because the first has already connected with the RGB type.
    store.output = outputType(MEDIASUBTYPE_I420, 7, 5, 0);
    store.picture.assign(10, 1);
    GstHarness* odd = harness("dshowvideodec_wmv3", "video/x-wmv,wmvversion=3,format=WMV3,width=7,height=5,framerate=25/1");
    EXPECT_EQ(GST_FLOW_OK, gst_harness_push(odd, frame(0, 0, false)));
    gst_harness_teardown(odd);
}

} // namespace
