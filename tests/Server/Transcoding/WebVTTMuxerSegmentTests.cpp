/*
 * Feeds hand-made subtitle buffers to two WebVTT muxers and compares the text they deliver, byte
 * for byte, with what is expected. A muxer test builds its muxer with make(), pushes cues through
 * the source pad, then moves the time with advance() or ends the source. Finished pieces collect
 * in the recording delegate, from which document() reads them. The segmented muxer cuts its output
 * by time, while the simple one is expected to give one piece per cue. Some results are also read
 * back with ffmpeg and ffprobe.
 */
#include "Server/Transcoding/WebVTTMuxerSegment.h"

#include "MuxerTestSupport.h"
#include "tests/support/CommandOutput.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

using namespace Ombrik::Talveen::Transcoding;
using namespace TranscodingTests;
using Ombrik::Foundation::AutoPtr;

namespace {

// LOCAL time zero is tied to MPEG-TS tick 324000000, which is 3600 s at 90 kHz. The segmented
// tests expect this header at the head of later documents too, not just the first.
const std::string kHeader = "WEBVTT\nX-TIMESTAMP-MAP=LOCAL:00:00:00.000,MPEGTS:324000000\n\n";

class WebVTTMuxerTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { initMuxerTests(); }
    void SetUp() override
    {
        setUpMuxerTest("webvtt-muxer-test", "live", folder, pipeline);
        delegate = new RecordingDelegate();
    }
    void TearDown() override
    {
        // The source goes first. Both muxer pointers are dropped in the callback, so the shared
        // teardown decides at which point of its own work they are released.
        source.reset();
        tearDownMuxerTest(folder, pipeline, [this] { segment = nullptr; simple = nullptr; });
    }
    // The pipeline is set playing before the source is linked and started, so the branch joins a
    // running pipeline. The seek time is in nanoseconds. A successful call replaces the fixture's
    // source, so cue() feeds the muxer made last.
    template <class Segment>
    AutoPtr<Segment> make(const OneMuxerTopology& topology, std::uint64_t seek)
    {
        AutoPtr<Segment> made(new Segment(GST_BIN(pipeline), topology.muxer,
                                          Ombrik::Foundation::WeakPtr<Transcoder::Delegate>(delegate), lock, seek));
        gst_element_set_state(pipeline, GST_STATE_PLAYING);
        source = std::make_unique<ManualSource>("subtitles");
        GstCaps* caps = gst_caps_from_string("text/x-web-vtt");
        made->linkBranch(source->pad, caps);
        gst_caps_unref(caps);
        source->start("text/x-web-vtt");
        return made;
    }
    void cue(double start, double duration, const std::string& text)
    {
        // The text is copied with its explicit size, so it may contain a NUL byte. gst_pad_push
        // takes over the buffer even when it fails, so nothing is unreferenced here.
        GstBuffer* buffer = gst_buffer_new_memdup(text.data(), text.size());
        GST_BUFFER_PTS(buffer) = static_cast<GstClockTime>(start * GST_SECOND);
        GST_BUFFER_DURATION(buffer) = static_cast<GstClockTime>(duration * GST_SECOND);
        ASSERT_EQ(gst_pad_push(source->pad, buffer), GST_FLOW_OK);
    }
    void advance(double seconds)
    {
        // This is the mutex handed to the muxer in make(), held around advanceTo(). The segment
        // member must be set, so a test of the simple muxer can't call this.
        Poco::Mutex::ScopedLock guard(*lock);
        segment->advanceTo(static_cast<std::uint64_t>(seconds * GST_SECOND));
    }
    std::string document(std::size_t i) { return std::string(delegate->pieces[i].begin(), delegate->pieces[i].end()); }
    // ffmpeg accepts the document, and ffprobe finds one packet per timing line in it.
    static void expectReadable(const std::string& path, const std::string& text)
    {
        EXPECT_EQ(std::system(("ffmpeg -v error -nostdin -i '" + path + "' -map 0 -c copy -f null - 2>/dev/null").c_str()), 0) << text;
        // With csv=p=0 ffprobe prints one line per packet, so a document with two "-->" lines must
        // give two newlines. This catches cues dropped without an error, which the exit status
        // alone would miss.
        std::string packets = Ombrik::TestSupport::commandOutput("ffprobe -v error -show_entries packet=pts -of csv=p=0 '" + path + "'");
        std::size_t timings = 0;
        for (std::size_t at = text.find("-->"); at != std::string::npos; at = text.find("-->", at + 1))
            ++timings;
        EXPECT_EQ(static_cast<std::size_t>(std::count(packets.begin(), packets.end(), '\n')), timings) << text;
    }
    // Whether ffmpeg reads every delivered document as WebVTT.
    void expectFfmpegReadsAll()
    {
        for (std::size_t i = 0; i < delegate->pieces.size(); ++i)
        {
            std::string path = folder + "/seg" + std::to_string(i) + ".vtt";
            // The unnamed stream is closed at the end of this statement, so the whole document is
            // on disk before ffmpeg opens it.
            std::ofstream(path) << document(i);
            expectReadable(path, document(i));
        }
    }

    std::string folder;
    GstElement* pipeline = nullptr;
    AutoPtr<RecordingDelegate> delegate;
    LiveMuxerSegment::SharedLock lock{new Poco::Mutex()};
    AutoPtr<WebVTTMuxerSegment> segment;
    AutoPtr<SimpleWebVTTMuxerSegment> simple;
    std::unique_ptr<ManualSource> source;
};

TEST(WebVTTTextTest, TimesAndOverlappingCues)
{
    // 3723.004 s is 1 h, 2 min and 3.004 s. The hours are written only when they are not zero, so
    // 65 s gives "01:05.000".
    EXPECT_EQ(WebVTTMuxerSegment::formatTime(3723004000000ULL), "01:02:03.004");
    EXPECT_EQ(WebVTTMuxerSegment::formatTime(65 * GST_SECOND), "01:05.000");
    EXPECT_EQ(WebVTTMuxerSegment::formatTime(0), "00:00.000");

    Ombrik::Foundation::List<WebVTTMuxerSegment::Entry> cues;
    // The cues run from 1 to 4 s and from 2 to 3 s. The output is cut at each start and end,
    // giving three spans that don't overlap, and the middle one carries both texts.
    cues->push_back({1 * GST_SECOND, 3 * GST_SECOND, "\nfirst"});
    cues->push_back({2 * GST_SECOND, 1 * GST_SECOND, "\nsecond"});
    EXPECT_EQ(WebVTTMuxerSegment::writeCues(cues, 0, 5 * GST_SECOND),
              "00:01.000 --> 00:02.000 \nfirst\n\n"
              "00:02.000 --> 00:03.000 \nfirst\nsecond\n\n"
              "00:03.000 --> 00:04.000 \nfirst\n\n");
}

TEST_F(WebVTTMuxerTest, CuesAreRepeatedInEverySegmentTheyReach)
{
    OneMuxerTopology topology("vtt", 1, 3.0);
    segment = make<WebVTTMuxerSegment>(topology, 0);
    EXPECT_EQ(segment->getSegmentIndex(), 0);
    advance(4); // before any cue: nothing
    // The length of 14 takes in the NUL and the bytes after it; the documents below must stop at
    // "Hello".
    cue(1.0, 2.5, std::string("\nHello\0garbage", 14));
    EXPECT_EQ(delegate->deliveries(), 0u);
    advance(8.5); // 5 s behind: up to 3.5 s
    ASSERT_EQ(delegate->deliveries(), 1u);
    // Segment 0 covers 0 to 3 s, yet the cue keeps its full end of 3.5 s. It reaches into segment
    // 1, which repeats it with the same times.
    EXPECT_EQ(document(0), kHeader + "00:01.000 --> 00:03.500 \nHello\n\n");
    EXPECT_EQ(delegate->indexes[0], 0);
    advance(11.5);
    ASSERT_EQ(delegate->deliveries(), 2u);
    EXPECT_EQ(document(1), kHeader + "00:01.000 --> 00:03.500 \nHello\n\n");
    EXPECT_EQ(delegate->indexes[1], 1);
    // 20 - 5 = 15 s completes five segments of 3 s, so the last index is 4.
    advance(20); // up to 15 s
    EXPECT_EQ(delegate->indexes.back(), 4);
    expectFfmpegReadsAll();
}

TEST_F(WebVTTMuxerTest, FirstIndexAfterASeek)
{
    OneMuxerTopology topology("vtt", 1, 3.0);
    segment = make<WebVTTMuxerSegment>(topology, 7 * GST_SECOND);
    // 7 s lies in segment 2, which covers 6 to 9 s, but numbering is expected to start one segment
    // earlier.
    EXPECT_EQ(segment->getSegmentIndex(), 1);
    try
    {
        make<WebVTTMuxerSegment>(topology, GST_CLOCK_TIME_NONE);
        FAIL();
    }
    catch (const Poco::IllegalStateException& e)
    {
        EXPECT_EQ(e.message(), "Invalid initial seek time");
    }
    OneMuxerTopology two("vtt", 2, 3.0);
    EXPECT_THROW(make<WebVTTMuxerSegment>(two, 0), Poco::IllegalStateException);
}

TEST_F(WebVTTMuxerTest, LastSegmentGetsAFillerCue)
{
    OneMuxerTopology topology("vtt", 1, 3.0, LiveTopology::eRegular, 6.0); // two segments
    segment = make<WebVTTMuxerSegment>(topology, 0);
    cue(0.5, 1.0, "\nonly");
    advance(12);
    ASSERT_EQ(delegate->deliveries(), 2u);
    EXPECT_EQ(document(0), kHeader + "00:00.500 --> 00:01.500 \nonly\n\n");
    // No cue reaches the span from 3 to 6 s, so its last second is filled with a no-break space,
    // written here as its two UTF-8 bytes.
    EXPECT_EQ(document(1), kHeader + "00:05.000 --> 00:06.000 \n\xc2\xa0\n\n");
    expectFfmpegReadsAll();
}

TEST_F(WebVTTMuxerTest, EndOfStreamWritesTenSecondsPastTheEndTime)
{
    OneMuxerTopology topology("vtt", 1, 3.0);
    segment = make<WebVTTMuxerSegment>(topology, 0);
    segment->setEndTime(60 * GST_SECOND);
    cue(1.0, 1.0, "\nstart");
    source->end();
    ASSERT_FALSE(delegate->indexes.empty());
    // The limit is 60 + 10 = 70 s. Segment 22 covers 66 to 69 s and is the last that fits whole.
    EXPECT_EQ(delegate->indexes.back(), 22); // ends at 69 s
    EXPECT_EQ(delegate->ends(), 0);
    advance(70); // 10 s ahead once finished
    // The limit is now 70 + 10 = 80 s, and segment 25 ends at 78 s.
    EXPECT_EQ(delegate->indexes.back(), 25);
}

TEST_F(WebVTTMuxerTest, SimpleMuxerStartsOnlyTheFirstPieceWithTheHeader)
{
    OneMuxerTopology topology("vtt", 1, 0.0, LiveTopology::eSimple);
    simple = make<SimpleWebVTTMuxerSegment>(topology, 0);
    cue(1.0, 2.0, "\none");
    cue(65.0, 1.5, "\ntwo");
    source->end();
    ASSERT_EQ(delegate->deliveries(), 2u);
    EXPECT_EQ(document(0), "WEBVTT\n\n00:01.000 --> 00:03.000 \none\n\n");
    EXPECT_EQ(document(1), "01:05.000 --> 01:06.500 \ntwo\n\n");
    // Pieces of the simple muxer carry no segment number, and unlike the segmented one it reports
    // its end to the delegate.
    EXPECT_EQ(delegate->indexes[0], -1);
    EXPECT_EQ(delegate->ends(), 1);
    std::string path = folder + "/simple.vtt";
    delegate->save(path);
    expectReadable(path, document(0) + document(1));
}

} // namespace
