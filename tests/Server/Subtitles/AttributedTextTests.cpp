/*
 * Checks the binary form in which AttributedText stores a list of text runs in a GstBuffer: a
 * four-byte count, then for each run a block of attributes and its text. Runs go through
 * toBuffer() and back through fromBuffer(), and the bytes are compared as well as the values. The
 * remaining tests cut or alter the bytes and require reading to stop at the end of the buffer.
 * Buffers made by toBuffer() or bufferOf() belong to the test, which must unref each one.
 */
#include "GStreamerForTests.h"
#include "Server/Subtitles/AttributedText.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

using namespace Ombrik::Talveen::Subtitles;
using Ombrik::Foundation::List;
using Ombrik::Foundation::String;
using TextRun = AttributedText::Run;

namespace {

class AttributedTextTest : public ::testing::Test
{
protected:
    void SetUp() override { initGStreamerForTests(); }
};

std::vector<std::uint8_t> bytesOf(GstBuffer* buffer)
{
    std::vector<std::uint8_t> bytes(gst_buffer_get_size(buffer));
    gst_buffer_extract(buffer, 0, bytes.data(), bytes.size());
    return bytes;
}

GstBuffer* bufferOf(const std::vector<std::uint8_t>& bytes)
{
    // Copies the bytes, so the vector may go away while the buffer lives on.
    return gst_buffer_new_memdup(bytes.data(), bytes.size());
}

TextRun makeRun(const char* text, const TextAttributes& attributes)
{
    TextRun run;
    run.setText(text);
    run.setAttributes(attributes);
    return run;
}

// Two runs with every field away from its default, flags on some only.
List<TextRun> sampleRuns()
{
    // The varied true and false arguments make a flag that is lost or mixed up with its neighbour
    // visible. The list also has an empty default run in the middle and non-ASCII text.
    TextAttributes all;
    all.setFontDescription("Sans Bold 12", true);
    all.setFontFamily("DejaVu Sans", false);
    all.setFontSizeRelative(-2, true);
    all.setFontSizeAbsolute(14336, false);
    all.setFontStyle(2, true);
    all.setFontWeight(700, true);
    all.setFontVariant(1, false);
    all.setFontStretch(-4, true);
    all.setForegroundColor(Color(1, 2, 3), true);
    all.setBackgroundColor(Color(4, 5, 6), false);
    all.setUnderline(2, true);
    all.setUnderlineColor(Color(7, 8, 9), true);
    all.setRise(-1000, false);
    all.setStrikeThrough(true, true);
    all.setStrikeThroughColor(Color(10, 11, 12), false);
    all.setFallback(false, true);
    all.setLanguage("fi-FI", true);
    all.setLetterSpacing(2048, true);
    all.setGravity(4, false);
    all.setGravityHint(2, true);
    List<TextRun> runs;
    runs.append(makeRun("Hyvää päivää\n", all));
    runs.append(makeRun("", TextAttributes()));
    TextAttributes bold;
    bold.setFontWeight(700, true);
    runs.append(makeRun("<b>", bold));
    return runs;
}

} // namespace

TEST_F(AttributedTextTest, EmptyAndDefaultRunLayout)
{
    GstBuffer* empty = AttributedText::toBuffer(List<TextRun>());
    // An empty list is still four bytes, a count of zero.
    EXPECT_EQ((std::vector<std::uint8_t>{0, 0, 0, 0}), bytesOf(empty));
    EXPECT_FALSE(GST_BUFFER_PTS_IS_VALID(empty));
    EXPECT_FALSE(GST_BUFFER_DURATION_IS_VALID(empty));
    EXPECT_TRUE(AttributedText::fromBuffer(empty).isEmpty());
    gst_buffer_unref(empty);

    List<TextRun> one;
    one.append(TextRun());
    GstBuffer* buffer = AttributedText::toBuffer(one);
    // Count 1; in the block (from byte 4): flags, three empty strings (description at 4,
    // family at 8, language at 58), weight 400 at 24, fallback 1 at 57; then the text length.
    std::vector<std::uint8_t> expected(4 + 78, 0);
    expected[0] = 1;
    // The weight 400 is 0x190, stored low byte first: 0x90 at byte 28 and 0x01 at byte 29.
    expected[4 + 24] = 400 & 0xFF;
    expected[4 + 24 + 1] = 400 >> 8;
    expected[4 + 57] = 1;
    EXPECT_EQ(expected, bytesOf(buffer));
    List<TextRun> back = AttributedText::fromBuffer(buffer);
    ASSERT_EQ(1u, back.size());
    EXPECT_EQ(TextRun(), back->front());
    gst_buffer_unref(buffer);
}

TEST_F(AttributedTextTest, RoundTripKeepsFlagsValuesAndTexts)
{
    const List<TextRun> runs = sampleRuns();
    GstBuffer* buffer = AttributedText::toBuffer(runs);
    const List<TextRun> back = AttributedText::fromBuffer(buffer);
    EXPECT_EQ(runs, back);
    GstBuffer* again = AttributedText::toBuffer(back);
    // Writing the result again and comparing bytes also catches differences that the equality of
    // runs might overlook.
    EXPECT_EQ(bytesOf(buffer), bytesOf(again));
    gst_buffer_unref(again);
    gst_buffer_unref(buffer);
}

TEST_F(AttributedTextTest, NegativeOrZeroCountReadsAsEmpty)
{
    for (std::int32_t count : {-1, 0, INT32_MIN})
    {
        // The 200 zero bytes after the count would hold two runs of 78 bytes, so an empty result
        // comes from the count and not from a lack of data.
        std::vector<std::uint8_t> bytes(4 + 200, 0);
        std::memcpy(bytes.data(), &count, 4);
        GstBuffer* buffer = bufferOf(bytes);
        EXPECT_TRUE(AttributedText::fromBuffer(buffer).isEmpty()) << count;
        gst_buffer_unref(buffer);
    }
}

// A valid buffer cut at every length gives the whole runs that fit, never more.
TEST_F(AttributedTextTest, TruncatedBuffersStopAtTheirEnd)
{
    GstBuffer* whole = AttributedText::toBuffer(sampleRuns());
    const std::vector<std::uint8_t> bytes = bytesOf(whole);
    gst_buffer_unref(whole);
    std::vector<std::size_t> runEnds;
    {
        // The ends of the runs in the full buffer: the prefix holding them reads back whole.
        List<TextRun> prefix;
        // The count field has a fixed size, so the size of a buffer with the first n runs is also
        // the offset where run n ends in the full one.
        for (const TextRun& run : sampleRuns())
        {
            prefix.append(run);
            GstBuffer* part = AttributedText::toBuffer(prefix);
            runEnds.push_back(gst_buffer_get_size(part));
            gst_buffer_unref(part);
        }
    }
    // Starts at zero, where even the count is missing. From four bytes on the count still promises
    // three runs, though fewer fit.
    for (std::size_t length = 0; length < bytes.size(); ++length)
    {
        GstBuffer* buffer = bufferOf(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + length));
        const List<TextRun> runs = AttributedText::fromBuffer(buffer);
        std::size_t complete = 0;
        // A cut exactly at the end of a run still includes that run.
        while (complete < runEnds.size() && runEnds[complete] <= length)
            ++complete;
        EXPECT_EQ(complete, runs.size()) << length;
        gst_buffer_unref(buffer);
    }
}

// Counts and string lengths of 2^31 - 1 and random bytes: reading stops at the end and
// holds no more than the bytes allow.
TEST_F(AttributedTextTest, HostileCountsLengthsAndRandomBytes)
{
    GstBuffer* whole = AttributedText::toBuffer(sampleRuns());
    const std::vector<std::uint8_t> valid = bytesOf(whole);
    gst_buffer_unref(whole);

    const auto check = [](const std::vector<std::uint8_t>& bytes) {
        GstBuffer* buffer = bufferOf(bytes);
        const List<TextRun> runs = AttributedText::fromBuffer(buffer);
        std::size_t text = 0;
        for (const TextRun& run : runs)
            text += run.getText().length() + run.getAttributes().getFontDescription().length() +
                    run.getAttributes().getFontFamily().length() + run.getAttributes().getLanguage().length();
        // A run takes at least 78 bytes even with all its strings empty, and its strings come on
        // top. More runs or text than this would mean reading past the end or inventing data.
        EXPECT_LE(runs.size() * 78 + text, bytes.size());
        gst_buffer_unref(buffer);
    };

    std::vector<std::uint8_t> hugeCount = valid;
    const std::int32_t max = INT32_MAX;
    std::memcpy(hugeCount.data(), &max, 4);
    check(hugeCount);
    {
        GstBuffer* buffer = bufferOf(hugeCount);
        // The three real runs are still returned; the false count only means that reading ends
        // with the data.
        EXPECT_EQ(3u, AttributedText::fromBuffer(buffer).size());
        gst_buffer_unref(buffer);
    }
    // Each string length field of the first run in turn (description at 8, family after it).
    for (std::size_t offset : {std::size_t(8), std::size_t(8 + 4 + 12)})
    {
        for (std::int32_t length : {INT32_MAX, INT32_MIN, -1, 1 << 30})
        {
            std::vector<std::uint8_t> bytes = valid;
            std::memcpy(bytes.data() + offset, &length, 4);
            check(bytes);
        }
    }
    // Filled with 0xFF, each length field reads as -1, while the size would allow 1000 minimal
    // runs and the count claims far more.
    std::vector<std::uint8_t> runsOfHugeStrings(4 + 78 * 1000, 0xFF);
    std::memcpy(runsOfHugeStrings.data(), &max, 4);
    check(runsOfHugeStrings);

    // The fixed seed repeats the same bytes on every run, so a failure can be reproduced.
    std::mt19937 random(66);
    for (int round = 0; round < 2000; ++round)
    {
        std::vector<std::uint8_t> bytes(random() % 400);
        for (auto& byte : bytes)
            byte = static_cast<std::uint8_t>(random());
        // Gives half the rounds a count from 1 to 8, so that reading gets past the count and into
        // the runs; a purely random count is often negative and ends at once.
        if (bytes.size() >= 4 && round % 2 == 0)
            bytes[0] = static_cast<std::uint8_t>(1 + random() % 8), bytes[1] = bytes[2] = bytes[3] = 0;
        check(bytes);
        std::vector<std::uint8_t> flipped = valid;
        // The value is 1 to 255, never 0, so the XOR changes the chosen byte in every round.
        flipped[random() % flipped.size()] ^= static_cast<std::uint8_t>(1 + random() % 255);
        check(flipped);
    }
}
