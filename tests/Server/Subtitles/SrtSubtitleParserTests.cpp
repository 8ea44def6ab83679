/*
 * Runs short SRT and MicroDVD texts through their parsers and compares start, duration and text of
 * the resulting items with expected lists. The rows of a table go one by one through the parser
 * and then through itemsOf, which turns the returned SubtitleData into comparable values. SRT rows
 * are counted in nanoseconds and MicroDVD rows in frame numbers, so the two tables can't share
 * their units. The fixture starts GStreamer first, because the parsed items are held in GStreamer
 * buffers.
 */
#include "Server/Subtitles/SrtSubtitleParser.h"
#include "SubtitleTestSupport.h"

using namespace Ombrik::Talveen::Subtitles;
using Ombrik::Foundation::String;

namespace {

// GstClockTime counts nanoseconds, so 1500 * kMs stands for 1.5 s.
constexpr GstClockTime kMs = 1000000;
constexpr GstClockTime kS = 1000 * kMs;

// SetUp runs before both tests of this fixture, so initGStreamerForTests has to stand repeated
// calls in one process.
class SrtParserTest : public ::testing::Test
{
protected:
    void SetUp() override { initGStreamerForTests(); }
};

} // namespace

TEST_F(SrtParserTest, CuesTimesAndText)
{
    // The digits after the separator count as whole milliseconds, not as a decimal fraction:
    // "00:00:01.5" is 1 s and 5 ms, so the item starts at 1005 ms and lasts 995 ms up to
    // 00:00:02,000. A cue that can't be used, for example one whose end isn't after its start,
    // gives no item, and the cue after it is still read.
    const struct
    {
        const char* name;
        std::string text;
        // Items are given as start, duration and text. The duration is end minus start: 1,000 to
        // 2,500 gives 1500 ms.
        std::vector<SubtitleItem> items;
    } cases[] = {
        {"plain cue", "1\n00:00:01,000 --> 00:00:02,500\nHello\n\n", {{kS, 1500 * kMs, "Hello"}}},
        {"CRLF line ends", "1\r\n00:00:01,000 --> 00:00:02,000\r\nHello\r\nthere\r\n\r\n2\r\n00:00:03,000 --> 00:00:04,000\r\nBye\r\n",
         {{kS, kS, "Hello\nthere"}, {3 * kS, kS, "Bye"}}},
        {"dot separator, short fraction", "00:00:01.5 --> 00:00:02,000\nx\n", {{1005 * kMs, 995 * kMs, "x"}}},
        {"dot separators, no blanks", "00:00:01.500-->00:00:04.000\nx\n", {{1500 * kMs, 2500 * kMs, "x"}}},
        {"position suffix", "00:00:01,000 --> 00:00:02,000 X1:100 X2:200 Y1:5 Y2:9\nx\n", {{kS, kS, "x"}}},
        {"no fractions", "00:00:01 --> 00:00:04\nx\n", {}},
        {"end equal to start", "00:00:01,000 --> 00:00:01,000\nx\n\n00:00:02,000 --> 00:00:03,000\ny\n", {{2 * kS, kS, "y"}}},
        {"end before start", "00:00:05,000 --> 00:00:01,000\nx\n", {}},
        {"only tags", "00:00:01,000 --> 00:00:02,000\n<i></i>\n\n", {}},
        {"no blank line at the end", "1\n00:00:01,000 --> 00:00:02,000\nLast", {{kS, kS, "Last"}}},
        {"final timing line without line feed", "00:00:01,000 --> 00:00:02,000\na\n\n00:00:05,000 --> 00:00:06,000",
         {{kS, kS, "a"}}},
        {"two dialogue lines", "00:00:01,000 --> 00:00:02,000\n- Hi\n- Ho\n\n", {{kS, kS, "- Hi\n- Ho"}}},
        {"text lines trimmed", "00:00:01,000 --> 00:00:02,000\n   spaced\t \n\n", {{kS, kS, "spaced"}}},
        {"markup", "00:00:01,000 --> 00:00:02,000\n<b>Bold</b> and <font color=\"#ff0000\">red</font>\n",
         {{kS, kS, "[b]Bold and [#FF0000]red"}}},
        {"stray text skipped", "garbage\n\n7\n00:00:10,000 --> 00:00:11,000\nok\n", {{10 * kS, kS, "ok"}}},
        {"hours of 600,000", "600000:00:00,000 --> 600000:00:01,000\nfar\n",
         {{600000ull * 3600 * kS, kS, "far"}}},
        {"hours of 30 digits", "123456789012345678901234567890:00:00,000 --> 123456789012345678901234567891:00:00,000\nx\n"
                               "\n00:00:01,000 --> 00:00:02,000\ny\n",
         {{kS, kS, "y"}}},
        {"milliseconds of 30 digits", "00:00:01,123456789012345678901234567890 --> 00:00:02,000\nx\n", {}},
        {"invalid UTF-8 on a timing line", "00:00:01,000 --> 00:00:02,000 \xff\xfe\nx\n\n00:00:03,000 --> 00:00:04,000\ny\n",
         {{3 * kS, kS, "y"}}},
        {"invalid UTF-8 in text", "00:00:01,000 --> 00:00:02,000\na\xff" "b\n", {{kS, kS, "a\xEF\xBF\xBD" "b"}}},
        {"empty text", "", {}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Ombrik::Foundation::AutoPtr<SubtitleData> data = parseSrtSubtitles(String(c.text));
        // These checks run for rows without items too: a text with no usable cue still has to give
        // a SubtitleData, just an empty one.
        EXPECT_EQ(AttributedText::kMediaType, data->getMediaType());
        EXPECT_TRUE(data->isTimeBased());
        EXPECT_EQ(nullptr, data->getCodecData());
        EXPECT_EQ(c.items, itemsOf(*data));
    }
}

TEST_F(SrtParserTest, MicroDVDLines)
{
    // {100}{250} gives start 100 and duration 150. With the end left empty or before the start the
    // duration is 0. A style code covers its own line only, so in "style per line" the item at
    // frame 3 is plain again.
    const struct
    {
        const char* name;
        std::string text;
        std::vector<SubtitleItem> items;
    } cases[] = {
        {"line break", "{100}{250}Hello|World\n", {{100, 150, "Hello\nWorld"}}},
        {"duration", "{100}{200}Hello|World", {{100, 100, "Hello\nWorld"}}},
        {"no end", "{100}{}Text\n", {{100, 0, "Text"}}},
        {"end before start", "{100}{50}Text\n", {{100, 0, "Text"}}},
        {"italic code", "{1}{2}{y:i}Ita\n", {{1, 1, "[i]Ita"}}},
        {"upper-case bold code", "{1}{2}{Y:b}Bold\n", {{1, 1, "[b]Bold"}}},
        {"underline code", "{1}{2}{y:u}Under\n", {{1, 1, "[u]Under"}}},
        {"colour code dropped", "{1}{2}{c:$0000FF}Blue\n", {{1, 1, "Blue"}}},
        {"combined code dropped", "{1}{2}{y:bi}x\n", {{1, 1, "x"}}},
        {"style per line", "{1}{2}{y:i}a|b\n{3}{4}c\n", {{1, 1, "[i]a\nb"}, {3, 1, "c"}}},
        {"CRLF keeps the CR", "{1}{2}a\r\n{3}{4}b\r\n", {{1, 1, "a\r"}, {3, 1, "b\r"}}},
        {"unanchored", "xx {5}{6}a\n", {{5, 1, "a"}}},
        {"blanks between", "{1} {2} x\n", {{1, 1, "x"}}},
        {"no text", "{10}{20}\n", {{10, 10, ""}}},
        {"square brackets", "[1][2]a\n", {}},
        {"huge frame number", "{123456789012345678901234567890}{5}a\n", {{0, 5, "a"}}},
        {"invalid UTF-8 line skipped", "{1}{2}\xff\n{3}{4}b\n", {{3, 1, "b"}}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // With -1 the rows of two lines give both their items; the call with 2 below keeps two of
        // five.
        Ombrik::Foundation::AutoPtr<SubtitleData> data = parseMicroDVDSubtitles(String(c.text), -1);
        // Start and duration are still frame numbers here; the parser gets no frame rate to turn
        // them into time.
        EXPECT_FALSE(data->isTimeBased());
        EXPECT_EQ(c.items, itemsOf(*data));
    }
    EXPECT_EQ(2u, parseMicroDVDSubtitles("{1}{2}a\n{3}{4}b\n{5}{6}c\n{7}{8}d\n{9}{10}e\n", 2)->bufferCount());
}
