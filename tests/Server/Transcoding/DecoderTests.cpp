/*
 * These tests run a decoder over small media files through a harness and compare what its recorder
 * kept with exact expectations. A test builds a topology, or passes none, hands it to the harness,
 * plays, and reads the recorder only after waitForEos has succeeded, because pads and buffer
 * counts are still growing until then. Two of the tests never play: they read properties or call a
 * method on a decoder that has only been built. Times are in GStreamer nanoseconds throughout.
 */
#include "DecoderHarness.h"
#include "DecoderMedia.h"

#include "Server/Transcoding/LiveTopology.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

using namespace DecoderTests;
using Ombrik::Talveen::Transcoding::LiveTopology;

namespace {

class DecoderTest : public ::testing::Test
{
protected:
    // GoogleTest runs this once, before the first fixture object exists, so the environment is
    // started before the media member's initialiser runs for any test.
    static void SetUpTestSuite()
    {
        startEnvironment();
        DecoderMedia::get();
    }
    const DecoderMedia& media = DecoderMedia::get();
};

// Cuts the caps at the first comma, so "video/x-raw, format=I420" gives "video/x-raw". Without a
// comma find returns npos and the whole text comes back.
std::string structureName(const std::string& caps)
{
    return caps.substr(0, caps.find(','));
}

TEST_F(DecoderTest, RequestedStreamsGetPadsAndOthersAreDropped)
{
    for (const std::string& file : {media.mkv, media.mp4})
    {
        SCOPED_TRACE(file);
        AutoPtr<Topology> topology(new Topology);
        addStream(*topology, "video_0", {videoBranch(false)});
        Harness harness("filesrc", file, topology);
        harness.play();

        // The audio stream is not asked for: no pad, no decoder, and no not-linked error.
        ASSERT_TRUE(harness.waitForEos()) << harness.errorTexts();
        EXPECT_EQ(harness.recorder.sequence(), (std::vector<std::string>{"padAdded", "noMorePads"}));
        auto sinks = harness.recorder.currentSinks();
        ASSERT_EQ(sinks.size(), 1u);
        EXPECT_EQ(structureName(sinks[0].caps), "video/x-raw");
        EXPECT_EQ(sinks[0].buffers, 300);
        // Compares addresses: the sink must carry the topology's own branch object, not an equal
        // copy.
        EXPECT_EQ(sinks[0].branch, topology->getStreams()[0]->getBranches()[0].get());
        EXPECT_EQ(harness.recorder.count("setEndTime"), 1);
        // Twelve seconds with 100 ms of tolerance either way; with the 300 buffers above that is
        // 25 frames a second.
        EXPECT_NEAR(static_cast<double>(harness.recorder.endTime), 12e9, 0.1e9);
        EXPECT_EQ(harness.recorder.streamsReady, 1);
        EXPECT_TRUE(harness.decoder->getMissingCodecs().isEmpty());
        EXPECT_FALSE(harness.decoder->isSeekInProgress());
    }
}

// Counts the segment's elements made by decoder factories and by the named factory.
int countElements(Decoder& decoder, bool decoders, const std::string& factory = "")
{
    int n = 0;
    for (GstElement* element : decoder.getElements())
    {
        GstElementFactory* made = gst_element_get_factory(element);
        const std::string name = GST_OBJECT_NAME(made);
        const char* klass = gst_element_factory_get_metadata(made, GST_ELEMENT_METADATA_KLASS);
        // The conditional covers both whole tests: with decoders set, factory is ignored.
        // decodebin is left out by name because its own class text contains "Decoder" as well.
        if (decoders ? name != "decodebin" && std::string(klass).find("Decoder") != std::string::npos : name == factory)
            ++n;
    }
    return n;
}

TEST_F(DecoderTest, PassthroughAndTranscodingBranchesShareOneDecoder)
{
    AutoPtr<Topology> topology(new Topology);
    addStream(*topology, "video_0", {videoBranch(true), videoBranch(false), videoBranch(false)});
    addStream(*topology, "audio_0", {audioBranch(true), audioBranch(false)});
    Harness harness("filesrc", media.mkv, topology);
    harness.play();
    ASSERT_TRUE(harness.waitForEos()) << harness.errorTexts();

    auto sinks = harness.recorder.currentSinks();
    // One sink for each branch: three video and two audio.
    ASSERT_EQ(sinks.size(), 5u);
    std::vector<std::string> kinds;
    for (const auto& sink : sinks)
    {
        kinds.push_back(structureName(sink.caps));
        EXPECT_GT(sink.buffers, 0) << sink.caps;
        if (kinds.back() == "video/x-h264")
        {
            EXPECT_NE(sink.caps.find("stream-format=(string)avc"), std::string::npos) << sink.caps;
            EXPECT_NE(sink.caps.find("alignment=(string)au"), std::string::npos) << sink.caps;
        }
    }
    // Sorting makes the comparison independent of the order in which the pads appeared, while
    // still counting duplicates such as the two raw video sinks.
    std::sort(kinds.begin(), kinds.end());
    EXPECT_EQ(kinds, (std::vector<std::string>{"audio/mpeg", "audio/x-raw", "video/x-h264", "video/x-raw", "video/x-raw"}));
    // Both streams leave decodebin undecoded; one decoder each behind the split.
    EXPECT_EQ(countElements(*harness.decoder, true), 2);
    // The exact counts pin the layout of the segment: an additional tee or queue fails here even
    // if the five sinks still receive the right data.
    EXPECT_EQ(countElements(*harness.decoder, false, "tee"), 4);
    EXPECT_EQ(countElements(*harness.decoder, false, "multiqueue"), 2);
    EXPECT_EQ(countElements(*harness.decoder, false, "h264parse"), 1);
    EXPECT_EQ(harness.recorder.sequence(),
              (std::vector<std::string>{"padAdded", "padAdded", "padAdded", "padAdded", "padAdded", "noMorePads"}));
}

TEST_F(DecoderTest, QueueLimitsAndCaps)
{
    struct Case
    {
        const char* what;
        AutoPtr<Topology> topology;
        guint bytes;
    };
    // 31457280 is 30 MiB and 104857600 is 100 MiB. A missing topology gets the same limit as a
    // live one.
    const Case cases[] = {
        {"offline topology", new Topology, 31457280},
        {"live topology", new LiveTopology(LiveTopology::eRegular, 6.0, 12.0, "live"), 104857600},
        {"no topology", nullptr, 104857600},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        Harness harness("filesrc", media.mkv, c.topology);
        GstElement* decodeBin = harness.decoder->getDecodeBin();
        guint buffers = 0, bytes = 0;
        guint64 time = 0;
        gboolean exposeAll = TRUE;
        GstCaps* caps = nullptr;
        // g_object_get writes through untyped pointers, so each variable must have exactly the
        // width of its property: guint64 for the time, guint for the other two limits. The caps
        // come back as a reference owned here, hence the unref below.
        g_object_get(decodeBin, "max-size-buffers", &buffers, "max-size-bytes", &bytes, "max-size-time", &time, "expose-all-streams",
                     &exposeAll, "caps", &caps, nullptr);
        EXPECT_EQ(buffers, 150u);
        EXPECT_EQ(bytes, c.bytes);
        // Five minutes.
        EXPECT_EQ(time, 300000000000ULL);
        EXPECT_FALSE(exposeAll);
        gchar* text = gst_caps_to_string(caps);
        // rfind with position 0 can only match at the start, so this is a prefix test: the order
        // of the first caps matters, and more may follow them.
        EXPECT_EQ(std::string(text).rfind("video/x-raw; video/x-raw(format:Interlaced); audio/x-raw; application/x-ass; application/x-srt;", 0), 0u) << text;
        EXPECT_NE(std::string(text).find("application/x-kate"), std::string::npos) << text;
        g_free(text);
        gst_caps_unref(caps);
    }
}

TEST_F(DecoderTest, AdjustPosition)
{
    Harness harness("filesrc", media.mkv, nullptr);
    struct Case
    {
        std::int64_t offset;
        std::uint64_t position;
        std::int64_t expected;
    };
    // The 100 ms threshold applies to the position before the offset is taken off: with an offset
    // of 40 ms, 99999999 gives 0 but 100000000 gives 60000000. A result below zero becomes 0, as
    // for 1.5 s less 2 s, and a negative offset adds, so 5 s becomes 6 s.
    const Case cases[] = {
        {0, 99999999, 0},
        {0, 100000000, 100000000},
        {40000000, 99999999, 0},
        {40000000, 100000000, 60000000},
        {2000000000, 1500000000, 0},
        {-1000000000, 5000000000, 6000000000},
    };
    for (const auto& c : cases)
    {
        // Each call replaces the previous offset. The two rows with 40 ms show it: the second
        // expects 60 ms, not 20 ms.
        harness.decoder->setStartOffset(c.offset);
        EXPECT_EQ(harness.decoder->adjustPosition(c.position), c.expected) << c.offset << " " << c.position;
    }
}

TEST_F(DecoderTest, WithoutTopologyEveryStreamIsOffered)
{
    for (bool autoPlug : {false, true})
    {
        SCOPED_TRACE(autoPlug ? "auto-plug delegate" : "plain delegate");
        Harness harness("filesrc", media.mkv, nullptr, autoPlug);
        harness.play();
        ASSERT_TRUE(harness.waitForEos()) << harness.errorTexts();
        auto sinks = harness.recorder.currentSinks();
        ASSERT_EQ(sinks.size(), 2u);
        EXPECT_EQ(sinks[0].branch, nullptr);
        EXPECT_EQ(harness.recorder.count("noMorePads"), 1);
    }
}

TEST_F(DecoderTest, StartOffsetShiftsEveryStream)
{
    Harness harness("filesrc", media.mkv, nullptr);
    // The offset moves timestamps forward, so the first buffer of both streams starts at exactly
    // two seconds; adjustPosition goes the other way and subtracts it.
    harness.decoder->setStartOffset(2000000000);
    harness.play();
    ASSERT_TRUE(harness.waitForEos()) << harness.errorTexts();
    auto sinks = harness.recorder.currentSinks();
    ASSERT_EQ(sinks.size(), 2u);
    for (const auto& sink : sinks)
        EXPECT_EQ(sink.firstPts, 2000000000u) << sink.caps;
}

} // namespace
