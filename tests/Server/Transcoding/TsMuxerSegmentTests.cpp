/*
 * Runs a transport stream muxer segment inside real GStreamer pipelines and checks the timing,
 * lane handling, table intervals and logging of what it delivers. The fixture builds a pipeline
 * and a recording delegate, makeTs() puts the segment in, link() attaches encoded branches, and
 * run() plays until the delegate sees the end. Where exact timestamps matter, feedAppSink()
 * bypasses the muxer so that handmade buffers reach the appsink directly. The segment knows the
 * delegate only weakly, so the fixture's handle keeps it alive. A last test checks the bitrate and
 * print interval arithmetic without a pipeline.
 */
#include "Server/Transcoding/TsMuxerSegment.h"

#include "tests/support/CommandOutput.h"
#include "MuxerTestSupport.h"
#include "tests/support/WaitFor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

using namespace Ombrik::Talveen::Transcoding;
using namespace TranscodingTests;
using Ombrik::Foundation::AutoPtr;
using Ombrik::TestSupport::waitFor;

namespace {

// The sink is registered for good and never removed, so this should be called once per category; a
// further call would record each message in one more sink.
RecordingSink* sinkFor(const char* category)
{
    auto* sink = new RecordingSink(category);
    Ombrik::Talveen::Logging::CategoryRegistry::instance()->addSink(sink);
    return sink;
}

class MuxerTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { initMuxerTests(); }
    void SetUp() override
    {
        // Function-local statics keep one sink per category for the whole process, however often
        // SetUp() runs. Each run only empties them, so that counts start at zero.
        static RecordingSink* muxerLog = sinkFor("transcoding.muxer");
        static RecordingSink* tsLog = sinkFor("transcoding.tsmuxer");
        muxerSink = muxerLog;
        tsSink = tsLog;
        muxerSink->take();
        tsSink->take();
        setUpMuxerTest("muxer-test", "live", folder, pipeline);
        delegate = new RecordingDelegate();
    }
    void TearDown() override
    {
        // Releasing the segment is passed in as a callback, so the helper that takes the pipeline
        // down also picks the moment at which the segment goes.
        tearDownMuxerTest(folder, pipeline, [this] { segment = nullptr; });
    }

    void makeTs(const OneMuxerTopology& topology, std::uint64_t initialSeekTime = GST_CLOCK_TIME_NONE)
    {
        segment = new TsMuxerSegment(GST_BIN(pipeline), topology.muxer, Ombrik::Foundation::WeakPtr<Transcoder::Delegate>(delegate),
                                     lock, initialSeekTime);
    }
    // The muxer's source unlinked and the source linked straight to the appsink in its place.
    void feedAppSink(ManualSource& source)
    {
        GstPad* muxSrc = gst_element_get_static_pad(segment->getMux(), "src");
        // The peer has to be fetched before unlinking, as the pad no longer knows it afterwards.
        // Both getters return a reference that must be given back.
        GstPad* appsinkPad = gst_pad_get_peer(muxSrc);
        gst_pad_unlink(muxSrc, appsinkPad);
        gst_object_unref(muxSrc);
        ASSERT_EQ(gst_pad_link(source.pad, appsinkPad), GST_PAD_LINK_OK);
        gst_object_unref(appsinkPad);
    }

    // "videotestsrc ! x264enc ! h264parse" of the given seconds, linked as one branch.
    GstElement* addVideoBranch(int seconds)
    {
        // At 25 frames per second, seconds * 25 buffers give the asked length: 4 s are 100 frames.
        // A key frame comes at least once a second, and without B-frames decoding order equals
        // display order. TRUE turns the unlinked end of the chain into the bin's "src" pad, which
        // link() looks up.
        GstElement* bin = gst_parse_bin_from_description(
            ("videotestsrc num-buffers=" + std::to_string(seconds * 25) +
             " ! video/x-raw,width=160,height=120,framerate=25/1 ! x264enc speed-preset=ultrafast key-int-max=25 bframes=0 "
             "! h264parse config-interval=-1 ! video/x-h264,stream-format=byte-stream,alignment=au")
                .c_str(),
            TRUE, nullptr);
        gst_bin_add(GST_BIN(pipeline), bin);
        return bin;
    }
    GstElement* addAudioBranch(int seconds)
    {
        // 43 buffers of 1024 samples are 44032 samples, just under one second at 44100 Hz, so 3 s
        // of audio end about 5 ms before 3 s of video.
        GstElement* bin = gst_parse_bin_from_description(
            ("audiotestsrc num-buffers=" + std::to_string(seconds * 43) + " samplesperbuffer=1024 ! audio/x-raw,rate=44100,channels=2 "
             "! avenc_aac ! aacparse ! audio/mpeg,stream-format=adts")
                .c_str(),
            TRUE, nullptr);
        gst_bin_add(GST_BIN(pipeline), bin);
        return bin;
    }
    void link(GstElement* branch)
    {
        GstPad* src = gst_element_get_static_pad(branch, "src");
        // Pad and caps are references owned here and are given back once linkBranch() has
        // returned.
        GstCaps* caps = gst_pad_query_caps(src, nullptr);
        segment->linkBranch(src, caps);
        gst_caps_unref(caps);
        gst_object_unref(src);
    }
    // Runs to the end; "" or the error's text.
    std::string run(bool seekTo10 = false)
    {
        GstBus* bus = gst_element_get_bus(pipeline);
        if (seekTo10)
        {
            // The seek needs a prerolled pipeline, so it is paused and the asynchronous state
            // change is waited for, up to 60 s, before seeking and playing.
            gst_element_set_state(pipeline, GST_STATE_PAUSED);
            gst_element_get_state(pipeline, nullptr, nullptr, 60 * GST_SECOND);
            EXPECT_TRUE(gst_element_seek_simple(pipeline, GST_FORMAT_TIME,
                                                static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE),
                                                10 * GST_SECOND));
        }
        gst_element_set_state(pipeline, GST_STATE_PLAYING);
        // Starts as the failure text and is cleared once the delegate sees an end. An error on the
        // bus replaces either result, so even a run that ended is reported as failed if an element
        // posted one.
        std::string result = "timeout";
        if (waitFor([&] { return delegate->ends() > 0; }))
            result = "";
        // Does not block; it returns null when no error is queued and otherwise a message that
        // must be released.
        if (GstMessage* error = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR))
        {
            GError* e = nullptr;
            gst_message_parse_error(error, &e, nullptr);
            result = e->message;
            g_error_free(e);
            gst_message_unref(error);
        }
        gst_object_unref(bus);
        return result;
    }
    std::string saved()
    {
        std::string path = folder + "/out.ts";
        delegate->save(path);
        return path;
    }
    // Stream time in s of the first video packet as ffprobe reads it.
    double firstVideoPts(const std::string& path)
    {
        std::string out = Ombrik::TestSupport::commandOutput(
            "ffprobe -v error -select_streams v:0 -show_entries packet=pts_time -of csv=p=0 '" + path + "' | head -1");
        // No output means ffprobe found no video packet; -1 lies far from the expected times
        // around 3600.
        return out.empty() ? -1 : std::atof(out.c_str());
    }
    // The TS packets of the PID in the file.
    static int countPid(const std::vector<unsigned char>& ts, int pid)
    {
        int count = 0;
        // Assumes the data starts on a packet boundary and steps in whole 188-byte packets; a
        // trailing partial packet is ignored.
        for (std::size_t i = 0; i + 188 <= ts.size(); i += 188)
        {
            // 0x47 is the sync byte. The PID has 13 bits, the low five of the second byte and all
            // of the third: bytes 0x01 0x00 give 0x100, or 256.
            if (ts[i] == 0x47 && (((ts[i + 1] & 0x1f) << 8) | ts[i + 2]) == pid)
                ++count;
        }
        return count;
    }
    bool logged(RecordingSink* sink, int priority, const std::string& text)
    {
        for (const auto& [p, t] : sink->messages)
        {
            if (p == priority && t == text)
                return true;
        }
        return false;
    }
    int count(RecordingSink* sink, const std::string& text)
    {
        int n = 0;
        // Tests poll this while streaming threads may still be logging, so the sink's own mutex
        // has to be held during the scan.
        Poco::FastMutex::ScopedLock guard(sink->mutex);
        for (const auto& [p, t] : sink->messages)
            n += t == text;
        return n;
    }

    std::string folder;
    GstElement* pipeline = nullptr;
    // The segment gets only a weak pointer, so setting this to null ends the delegate even while
    // the segment lives on.
    AutoPtr<RecordingDelegate> delegate;
    // Handed to each segment the fixture makes, and kept when a test calls TearDown() and SetUp()
    // again.
    LiveMuxerSegment::SharedLock lock{new Poco::Mutex()};
    AutoPtr<TsMuxerSegment> segment;
    RecordingSink* muxerSink = nullptr;
    RecordingSink* tsSink = nullptr;
};

using Priority = Ombrik::Talveen::Logging::Message::Priority;

TEST_F(MuxerTest, OneBranchHasNoMultiqueueAndTsStartsAtOneHour)
{
    // A single lane has nothing to be aligned with, so no multiqueue is created. The muxer puts
    // stream time 0 at one hour, which is why the first packet is expected near 3600 s.
    OneMuxerTopology topology("ts", 1);
    makeTs(topology);
    EXPECT_EQ(segment->getMultiqueue(), nullptr);
    link(addVideoBranch(4));
    ASSERT_EQ(run(), "");
    EXPECT_EQ(delegate->ends(), 1);
    ASSERT_EQ(delegate->names->size(), 1u);
    EXPECT_EQ(*delegate->names->begin(), "mx0-pl0");
    for (std::uint64_t time : delegate->streamTimes)
        ASSERT_TRUE(GST_CLOCK_TIME_IS_VALID(time));
    EXPECT_FALSE(delegate->forwarded.empty());
    EXPECT_NEAR(firstVideoPts(saved()), 3600.0, 0.2);
}

// Debian's mpegtsmux stamps running time; the pad offset makes it stream time again.
TEST_F(MuxerTest, TsPtsFollowsStreamTimeAfterAFlushingSeek)
{
    OneMuxerTopology topology("ts", 1);
    makeTs(topology);
    // 14 s of video leave 4 s to play after the seek to 10 s.
    link(addVideoBranch(14));
    ASSERT_EQ(run(true), "");
    ASSERT_GT(delegate->deliveries(), 0u);
    for (std::uint64_t time : delegate->streamTimes)
    {
        ASSERT_TRUE(GST_CLOCK_TIME_IS_VALID(time));
        // One second below the seek target, which leaves room for packets stamped slightly early.
        EXPECT_GE(time, 9 * GST_SECOND);
    }
    std::string path = saved();
    // 3600 s of muxer offset plus the 10 s sought to. A stamp taken from running time, which
    // restarts at zero after the flush, would read about 3600.
    EXPECT_NEAR(firstVideoPts(path), 3610.0, 0.2);
    EXPECT_NE(Ombrik::TestSupport::commandOutput("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + path + "'")
                  .find("h264"),
              std::string::npos);
}

TEST_F(MuxerTest, TwoLanesAreReleasedTogetherOnce)
{
    OneMuxerTopology topology("ts", 2);
    makeTs(topology);
    ASSERT_NE(segment->getMultiqueue(), nullptr);
    link(addVideoBranch(3));
    // The audio bin joins the pipeline before it plays but is linked only later, so the video lane
    // arrives alone and has to wait.
    GstElement* audio = addAudioBranch(3);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    // The only linked lane passes its caps and then holds its data.
    ASSERT_TRUE(waitFor([&] { return count(muxerSink, "Muxer::padProbe blocking pad src_0") > 0; }));
    EXPECT_EQ(delegate->deliveries(), 0u);
    EXPECT_EQ(count(muxerSink, "Muxer - Unblocking"), 0);
    // Linking the second lane while the pipeline runs is what lets both go, and the unblocking
    // must be logged exactly once.
    link(audio);
    ASSERT_EQ(run(), "");
    EXPECT_EQ(count(muxerSink, "Muxer - Unblocking"), 1);
    // Sorting with -u removes repeats and fixes the order, grep drops empty lines, and tr turns
    // each newline into a space, hence the trailing space in the expected text.
    std::string streams = Ombrik::TestSupport::commandOutput(
        "ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + saved() + "' | sort -u | grep . | tr '\\n' ' '");
    EXPECT_EQ(streams, "aac h264 ");
}

TEST_F(MuxerTest, ALaneThatEndsWhileHeldFinishesAtOnce)
{
    OneMuxerTopology topology("ts", 2);
    makeTs(topology);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    // The second lane never starts, so the container cannot end on its own.
    ManualSource ending("ending"), silent("silent");
    GstCaps* caps = gst_caps_from_string("video/x-h264,stream-format=byte-stream,alignment=au");
    segment->linkBranch(ending.pad, caps);
    segment->linkBranch(silent.pad, caps);
    gst_caps_unref(caps);
    ending.start("video/x-h264,stream-format=byte-stream,alignment=au");
    // Ends the first lane before the other has sent anything, so the lanes are still held; the
    // delegate must hear of the end without any unblocking.
    ending.end();
    EXPECT_TRUE(waitFor([&] { return delegate->ends() == 1; }));
    EXPECT_EQ(count(muxerSink, "Muxer - Unblocking"), 0);
}

// PAT packets counted over 4 s of output, against the interval the topology asks for.
TEST_F(MuxerTest, PatAndPmtIntervalsFollowTheTopology)
{
    struct Case
    {
        double segmentDuration;
        std::int32_t type;
        // In ticks of the 90 kHz clock: 9000 is 0.1 s, 90000 is one second, and 1 is shorter than
        // any gap between frames.
        guint interval;
    };
    for (const Case& c : {Case{3.0, LiveTopology::eRegular, 9000}, Case{5.0, LiveTopology::eRegular, 90000},
                          Case{5.0, LiveTopology::eIFrame, 1}})
    {
        SCOPED_TRACE(c.interval);
        // Swaps the pipeline, segment and delegate for new ones, so that the payload counted below
        // belongs to this case alone. The framework's own TearDown() then handles the last set.
        TearDown();
        SetUp();
        OneMuxerTopology topology("ts", 1, c.segmentDuration, c.type);
        makeTs(topology);
        guint pat = 0, pmt = 0;
        g_object_get(segment->getMux(), "pat-interval", &pat, "pmt-interval", &pmt, nullptr);
        EXPECT_EQ(pat, c.interval);
        EXPECT_EQ(pmt, c.interval);
        link(addVideoBranch(4));
        ASSERT_EQ(run(), "");
        // PID 0 carries the PAT. Over 4 s, 0.1 s apart makes about 40 and one second apart about
        // 4, while an interval of one tick allows one for each of the 100 frames. The limits of
        // 30, 8 and 95 leave slack on each side.
        int pats = countPid(delegate->payload, 0);
        if (c.interval == 9000)
            EXPECT_GE(pats, 30);
        else if (c.interval == 90000)
            EXPECT_LE(pats, 8);
        else
            EXPECT_GE(pats, 95);
    }
}

// Samples pushed straight into the appsink: a DTS going back is warned about and delivered.
TEST_F(MuxerTest, DtsGoingBackIsWarnedAboutAndDelivered)
{
    OneMuxerTopology topology("ts", 1);
    makeTs(topology);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    ManualSource source("ts");
    feedAppSink(source);
    source.start("video/mpegts,systemstream=true,packetsize=188");
    // The first argument is the PTS and the second the DTS. Only the step from 10 s to 9 s goes
    // back; the third buffer carries no DTS to compare, so a single warning is expected.
    EXPECT_EQ(source.push(GST_CLOCK_TIME_NONE, 10 * GST_SECOND), GST_FLOW_OK);
    EXPECT_EQ(source.push(GST_CLOCK_TIME_NONE, 9 * GST_SECOND), GST_FLOW_OK);
    EXPECT_EQ(source.push(12 * GST_SECOND, GST_CLOCK_TIME_NONE), GST_FLOW_OK);
    source.end();
    ASSERT_TRUE(waitFor([&] { return delegate->ends() == 1; }));
    EXPECT_EQ(delegate->deliveries(), 3u);
    EXPECT_EQ(count(tsSink, "Received non-monotonous DTS (previous: 0:00:10.000000000, current: 0:00:09.000000000"), 1);
    // DTS-only samples are placed by their DTS.
    EXPECT_EQ(delegate->streamTimes[1], 9 * GST_SECOND);
}

// One transport-stream packet of the video PID, opening a PES with a decoding time (stream
// time, on the muxer's clock that puts 0 at one hour) or, without one, continuing the last.
GstBuffer* videoPacket(GstClockTime stamp, GstClockTime decoding)
{
    guint8 packet[188];
    // Whatever is not overwritten below stays 0xff and serves as payload.
    std::memset(packet, 0xff, sizeof packet);
    const bool opens = GST_CLOCK_TIME_IS_VALID(decoding);
    packet[0] = 0x47;
    // 0x40 marks a packet in which a PES starts. The low bits, together with the next byte, form
    // PID 0x100.
    packet[1] = static_cast<guint8>((opens ? 0x40 : 0) | 0x01);
    packet[2] = 0x00;
    // Payload only, with no adaptation field, so the PES header starts right at byte 4.
    packet[3] = 0x10;
    if (opens)
    {
        // Decoding time 0 becomes 3600 * 90000 = 324000000 ticks, and 3 s become 324270000, both
        // well within the 33 bits of the field.
        const guint64 ticks = gst_util_uint64_scale(decoding + 3600 * GST_SECOND, 90000, GST_SECOND);
        // Start code 00 00 01 and a video stream id, then a length of 0, which leaves the size
        // open. 0xc0 announces both PTS and DTS, and the final 10 is their size, two fields of
        // five bytes.
        const guint8 header[9] = {0, 0, 1, 0xe0, 0, 0, 0x80, 0xc0, 10};
        std::memcpy(packet + 4, header, sizeof header);
        // The presentation time first, then the decoding time: both the same here.
        for (int field = 0; field < 2; ++field)
        {
            // The fields follow the 4-byte packet header and the 9-byte PES header, at offsets 13
            // and 18. This pointer hides the parameter of the same name inside the loop; after it,
            // stamp is the buffer time again.
            guint8* stamp = packet + 13 + 5 * field;
            // The 33 bits are split into 3, 15 and 15, each group followed by a marker bit of 1,
            // and the top nibble is 3 for the PTS and 1 for the DTS. For 324000000 the PTS bytes
            // are 31 4d 3f b2 01.
            stamp[0] = static_cast<guint8>((field == 0 ? 0x30 : 0x10) | ((ticks >> 29) & 0x0e) | 1);
            stamp[1] = static_cast<guint8>(ticks >> 22);
            stamp[2] = static_cast<guint8>(((ticks >> 14) & 0xfe) | 1);
            stamp[3] = static_cast<guint8>(ticks >> 7);
            stamp[4] = static_cast<guint8>(((ticks << 1) & 0xfe) | 1);
        }
    }
    // Copies the bytes, so the local array may go out of scope.
    GstBuffer* buffer = gst_buffer_new_memdup(packet, sizeof packet);
    GST_BUFFER_PTS(buffer) = stamp;
    return buffer;
}

// Packets are placed at the decoding time their PES headers carry, the muxer's shift of its
// output times taken off the packets that follow a header. A packet stamped earlier than that
// shift (a table or the rest of the first frame, at the start) is placed at the start, never at a
// wrapped-around time past the end that would finish the first segment after a few packets.
TEST_F(MuxerTest, PacketsArePlacedAtTheDecodingTimeOfTheirPesHeader)
{
    struct Case
    {
        GstClockTime stamp;
        GstClockTime decoding; // NONE: no PES header in the packet
        GstClockTime placed;
    };
    const GstClockTime ms = GST_MSECOND;
    // The first header sets the shift to 206 - 0 = 206 ms. Stamps of 0 and 150 ms lie below it and
    // go to 0, since the unsigned subtraction would wrap; 256 ms goes to 50 ms. The header at 1000
    // ms makes the shift 0, so 1040 ms stays. The one at 3206 ms sets it to 206 ms again, placing
    // 3246 ms at 3040 ms.
    const Case cases[] = {{206 * ms, 0, 0},
                          {0, GST_CLOCK_TIME_NONE, 0},
                          {150 * ms, GST_CLOCK_TIME_NONE, 0},
                          {256 * ms, GST_CLOCK_TIME_NONE, 50 * ms},
                          {1000 * ms, 1000 * ms, 1000 * ms},
                          {1040 * ms, GST_CLOCK_TIME_NONE, 1040 * ms},
                          {3206 * ms, 3000 * ms, 3000 * ms},
                          {3206 * ms, GST_CLOCK_TIME_NONE, 3000 * ms},
                          {3246 * ms, GST_CLOCK_TIME_NONE, 3040 * ms}};
    OneMuxerTopology topology("ts", 1);
    makeTs(topology, 0);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    ManualSource source("ts");
    feedAppSink(source);
    source.start("video/mpegts,systemstream=true,packetsize=188");
    for (const Case& c : cases)
        ASSERT_EQ(gst_pad_push(source.pad, videoPacket(c.stamp, c.decoding)), GST_FLOW_OK);
    source.end();
    ASSERT_TRUE(waitFor([&] { return delegate->ends() == 1; }));
    // Has to stop the test on a mismatch, because the loop below indexes streamTimes by case
    // number.
    ASSERT_EQ(delegate->deliveries(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(delegate->streamTimes[i], cases[i].placed) << "packet " << i;
}

TEST_F(MuxerTest, DeadDelegateDropsAndTimeNeedsATimeSegment)
{
    OneMuxerTopology topology("ts", 1);
    makeTs(topology);
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, 10, nullptr);
    GST_BUFFER_PTS(buffer) = GST_SECOND;
    GstSegment bytes;
    // A byte segment cannot turn a PTS into a stream time, so reporting this sample must forward
    // nothing.
    gst_segment_init(&bytes, GST_FORMAT_BYTES);
    GstSample* byteSample = gst_sample_new(buffer, nullptr, &bytes, nullptr);
    segment->reportTime(byteSample);
    EXPECT_TRUE(delegate->forwarded.empty());
    GstSegment time;
    gst_segment_init(&time, GST_FORMAT_TIME);
    GstSample* timeSample = gst_sample_new(buffer, nullptr, &time, nullptr);
    segment->reportTime(timeSample);
    ASSERT_EQ(delegate->forwarded.size(), 1u);
    // A freshly initialised time segment starts at 0, so stream time equals the buffer's PTS of 1
    // s.
    EXPECT_EQ(delegate->forwarded[0], GST_SECOND);

    // Drops the fixture's handle, so the segment's weak pointer no longer leads to a delegate.
    // Reporting, delivering and finishing must then all pass quietly.
    delegate = nullptr;
    segment->reportTime(timeSample);
    LiveMuxerSegment::SampleData data(segment.get(), timeSample);
    EXPECT_NO_THROW(segment->deliver(data));
    EXPECT_NO_THROW(segment->finish());
    // Each sample holds its own reference to the buffer, so the two samples and the buffer are
    // released separately.
    gst_sample_unref(byteSample);
    gst_sample_unref(timeSample);
    gst_buffer_unref(buffer);
}

} // namespace

namespace {

TEST(MuxerStatisticsTest, RatesAndPrintIntervals)
{
    MuxerStatistics statistics;
    EXPECT_EQ(statistics.bitrate(), 0);
    statistics.addSample(GST_SECOND, 64 * 1024);
    EXPECT_EQ(statistics.bitrate(), 0); // one time spans nothing
    statistics.addSample(3 * GST_SECOND, 64 * 1024);
    // 131072 bytes are 1048576 bits; over the 2 s between the first and last time that is 524288
    // per second, or 512 in units of 1024 bits.
    EXPECT_DOUBLE_EQ(statistics.bitrate(), 512.0); // 128 KiB over 2 s
    // Two seconds of media within one second of wall time; Poco timestamps count microseconds.
    EXPECT_NEAR(statistics.realtimeFactor(statistics.firstWallTime + 1000000), 2.0, 1e-9);

    MuxerStatisticsPrinter printer;
    Poco::Timestamp start = printer.lastPrint;
    EXPECT_FALSE(printer.due(statistics, start + 1000000)); // not more than 1 s
    Poco::Timestamp now = start;
    // The first six lines need just over one second each. A true answer also moves lastPrint and
    // raises printCount, so each step is measured from the line before it.
    for (int line = 0; line < 6; ++line)
    {
        now += 1000001;
        EXPECT_TRUE(printer.due(statistics, now));
    }
    // After six lines the interval grows to five seconds, so a step of one second no longer
    // suffices.
    EXPECT_FALSE(printer.due(statistics, now + 1000001));
    EXPECT_TRUE(printer.due(statistics, now + 5000001));
    // With accurate turned off the interval becomes ten seconds, so a step that was enough before
    // is refused now.
    statistics.accurate = false;
    now += 5000001;
    EXPECT_FALSE(printer.due(statistics, now + 5000001));
    EXPECT_TRUE(printer.due(statistics, now + 10000001));
    // Six early lines, one after five seconds and one after ten; refused calls are not counted.
    EXPECT_EQ(printer.printCount, 8);
}

} // namespace
