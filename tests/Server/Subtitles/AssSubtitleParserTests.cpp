/*
 * Feeds ASS and SSA scripts to parseAssSubtitles() and compares the header, kept as codec data,
 * and the timed items that come out; a second table checks assTime() by itself. Both tests walk a
 * table of cases, so a new rule is usually one more entry.
 */
#include "Server/Subtitles/AssSubtitleParser.h"
#include "SubtitleTestSupport.h"

using namespace Ombrik::Talveen::Subtitles;
using Ombrik::Foundation::String;

namespace {

// Clock times are in nanoseconds, so a millisecond is 1000000.
constexpr GstClockTime kMs = 1000000;
constexpr GstClockTime kS = 1000 * kMs;
constexpr GstClockTime kNone = GST_CLOCK_TIME_NONE;

const std::string kFormat = "[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";

class AssParserTest : public ::testing::Test
{
protected:
    void SetUp() override { initGStreamerForTests(); }
};

} // namespace

TEST_F(AssParserTest, HeaderAndEvents)
{
    const struct
    {
        const char* name;
        std::string text;
        // The text before the events section, unchanged, with CRLF kept. Without that section it
        // is the whole script plus one line feed, which turns an empty script into a single line
        // feed.
        std::string header;
        // Start, duration and text. An event from 1.00 to 2.50 lasts 1500 ms; an end before the
        // start leaves the duration unset. The text is a read order from 0, then the layer and the
        // other fields without the times, blanks kept: "0, 0,Default" from "Dialogue: 0". Absent
        // fields stay empty between their commas, and an event with an unreadable start is dropped
        // without using up a number.
        std::vector<SubtitleItem> items;
    } cases[] = {
        {"header lines", "[Script Info]\nTitle: x\n\n" + kFormat, "[Script Info]\nTitle: x\n\n", {}},
        {"one event", "[Script Info]\n" + kFormat + "Dialogue: 0,0:00:01.00,0:00:02.50,Default,,0,0,0,,Hello, world\n",
         "[Script Info]\n",
         {{kS, 1500 * kMs, "0, 0,Default,,0,0,0,,Hello, world"}}},
        {"SSA Marked instead of Layer",
         "[Events]\nFormat: Marked, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
         "Dialogue: Marked=0,0:00:01.00,0:00:02.00,Default,,0000,0000,0000,,Hi\n",
         "",
         {{kS, kS, "0,,Default,,0000,0000,0000,,Hi"}}},
        {"end before start", kFormat + "Dialogue: 0,0:00:03.00,0:00:02.00,Default,,0,0,0,,x\n", "", {{3 * kS, kNone, "0, 0,Default,,0,0,0,,x"}}},
        {"start no time keeps the read order",
         kFormat + "Dialogue: 0,x,0:00:02.00,Default,,0,0,0,,a\nDialogue: 0,0:00:04.00,0:00:05.00,Default,,0,0,0,,b\n", "",
         {{4 * kS, kS, "0, 0,Default,,0,0,0,,b"}}},
        {"case and blanks, comments ignored",
         kFormat + "Comment: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,no\n  DIALOGUE: 1,0:00:01.00,0:00:02.00,Top,,0,0,0,,a\n"
                   "Style: Default,Arial\n\tDialogue:2,0:00:03.00,0:00:04.00,Default,Bob,1,2,3,Fx,b\n",
         "",
         {{kS, kS, "0, 1,Top,,0,0,0,,a"}, {3 * kS, kS, "1,2,Default,Bob,1,2,3,Fx,b"}}},
        {"override tags pass", kFormat + "Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,{\\i1}x{\\i0}\\Ny\n", "",
         {{kS, kS, "0, 0,Default,,0,0,0,,{\\i1}x{\\i0}\\Ny"}}},
        {"fewer values than names", kFormat + "Dialogue: 0,0:00:01.00,0:00:02.00\n", "", {{kS, kS, "0, 0,,,,,,,"}}},
        {"format without text", "[Events]\nFormat: Start, End\nDialogue: 0:00:01.00,0:00:02.00\n", "", {{kS, kS, "0,,,,,,,,"}}},
        {"CRLF", "[Script Info]\r\n[Events]\r\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\r\n"
                 "Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,crlf\r\n",
         "[Script Info]\r\n", {{kS, kS, "0, 0,Default,,0,0,0,,crlf"}}},
        {"no format line", "[Events]\nDialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,x\n", "", {}},
        {"empty script", "", "\n", {}},
        {"no events section", "[Script Info]\nTitle: y\n", "[Script Info]\nTitle: y\n\n", {}},
        {"no events section, no final line feed", "[Script Info]\nTitle: y", "[Script Info]\nTitle: y\n", {}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Ombrik::Foundation::AutoPtr<SubtitleData> data = parseAssSubtitles(String(c.text));
        EXPECT_EQ("application/x-ass", data->getMediaType());
        EXPECT_TRUE(data->isTimeBased());
        // Fatal, because the next line reads the bytes behind this pointer.
        ASSERT_NE(nullptr, data->getCodecData());
        EXPECT_EQ(c.header, bytesText(data->getCodecData()));
        EXPECT_EQ(c.items, itemsOf(*data));
    }
}

TEST_F(AssParserTest, Times)
{
    // The fraction is a decimal one, so .5 and .50 are both 500 ms; it is required, and digits
    // after the ninth are cut, not rounded. 1:02:03.456 is 3723 seconds and 456 ms. Hours too
    // large to hold give no time, and stray bytes around the time are skipped. The ull suffix
    // matters: 600000 * 3600 exceeds a 32-bit int.
    const struct
    {
        const char* text;
        GstClockTime time;
    } cases[] = {
        {"0:00:05.1", 5100 * kMs},
        {"1:02:03.456", 3723456 * kMs},
        {"0:00:01.50", 1500 * kMs},
        {"0:00:01.5", 1500 * kMs},
        {"0:00:01,05", 1050 * kMs},
        {"0:00:01.123456789999", 1123456789},
        {"0:00:01", kNone},
        {"x", kNone},
        {"", kNone},
        {"600000:00:00.00", 600000ull * 3600 * kS},
        {"123456789012345678901234567890:00:00.00", kNone},
        {"\xff" "0:00:02.00\xfe", 2 * kS},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.time, assTime(String(c.text)));
    }
}
