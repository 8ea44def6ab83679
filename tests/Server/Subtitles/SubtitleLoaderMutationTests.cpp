/*
 * Spoils small valid subtitle files in random ways and sends each through the loaders' probing and
 * through loadSubtitleData. A generator with a fixed seed drives both the kind of damage and its
 * place, so the same build meets the same files on each run. What the text says afterwards is not
 * checked, only that data comes back, that each buffer has a start and a duration, and that the
 * time limit holds.
 */
#include "Server/Subtitles/SubtitleLoader.h"
#include "SubtitleTestSupport.h"

#include <random>

using namespace Ombrik::Talveen::Subtitles;
using Ombrik::Foundation::AutoPtr;

namespace {

// Has tags, a colour, a two-line cue, letters outside ASCII and a time above one hour, so damage
// can hit each of these.
const char* const kSrt = "1\n00:00:01,000 --> 00:00:02,500\n<b>Hello</b> <i>there</i>\n\n"
                         "2\n00:00:03,000 --> 00:00:04,000\n<font color=\"#ff8800\">Colour</font> and <u>line</u>\nsecond\n\n"
                         "3\n01:02:03,456 --> 01:02:05,000\nPäivää\n\n";
// The opening {1}{1} line gives a frame rate in the usual MicroDVD way, and the cue at 200 has no
// end frame.
const char* const kMicroDVD = "{1}{1}23.976\n{25}{75}Hello|World\n{100}{150}{y:i}Second{c:$0000FF}\n{200}{}Third|{Y:b}bold\n";
// Includes a Comment event and a text with a comma, which must not be taken for another field
// separator.
const char* const kAss =
    "[Script Info]\nScriptType: v4.00+\n\n[V4+ Styles]\nFormat: Name, Fontname, Fontsize\nStyle: Default,Arial,20\n\n"
    "[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
    "Dialogue: 0,0:00:01.00,0:00:02.50,Default,,0,0,0,,One\n"
    "Comment: 0,0:00:02.00,0:00:03.00,Default,,0,0,0,,no\n"
    "Dialogue: 0,0:00:03.20,0:00:04.00,Default,,0,0,0,,{\\i1}Two, with a comma\n";

// One way of spoiling a valid file.
std::string mutate(std::string text, std::mt19937& random)
{
    // Gives an index from 0 to size - 1, or 0 for an empty text, which avoids a modulo by zero
    // when a second round of damage meets an empty file.
    const auto at = [&](std::size_t size) { return size ? random() % size : 0; };
    switch (random() % 8)
    {
    case 0: // truncated
        text.resize(at(text.size()));
        break;
    case 1: // bytes flipped
        // The mask lies between 1 and 255, never 0, so each flip really changes its byte.
        for (int i = 0; i < 8 && !text.empty(); ++i)
            text[at(text.size())] ^= static_cast<char>(1 + random() % 255);
        break;
    case 2: // invalid UTF-8
        // Alternates bytes that cannot start a character with a lone lead byte that lacks its
        // continuation.
        for (int i = 0; i < 4; ++i)
            text.insert(at(text.size()), i % 2 ? "\xC3" : "\xFF\xFE\x80");
        break;
    case 3: // numbers of 30 digits in place of digits
        // About one digit in four becomes 30 digits. Adding 29, plus the loop's own step, moves
        // past the inserted digits; otherwise they could be replaced again and the text could keep
        // growing.
        for (std::size_t i = 0; i < text.size(); ++i)
            if (text[i] >= '0' && text[i] <= '9' && random() % 4 == 0)
                text.replace(i, 1, std::string(30, static_cast<char>('1' + random() % 9))), i += 29;
        break;
    case 4: // a line of 1 MiB
    {
        const char fill[] = {'x', '<', '{', ',', '0', ':', '>', '"'};
        std::string line(1u << 20, fill[random() % sizeof(fill)]);
        // The timing text is 30 characters long and replaces 30, so the line keeps its length but
        // now starts like a SubRip timing line.
        if (random() % 2)
            line.replace(0, 30, "00:00:01,000 --> 00:00:02,000 ");
        // Inserts at the start of a line. When no line feed comes before the chosen place, npos +
        // 1 wraps to 0, the start of the text.
        text.insert(text.rfind('\n', at(text.size())) + 1, line + "\n");
        break;
    }
    case 5: // no final line feed
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        break;
    case 6: // CRLF line ends
        // The step of 2 passes both the new carriage return and the line feed; a step of 1 would
        // find the same line feed for ever.
        for (std::size_t i = 0; (i = text.find('\n', i)) != std::string::npos; i += 2)
            text.insert(i, "\r");
        break;
    default: // cut in the middle of a line, twice
        text.erase(at(text.size()), at(64));
        text.erase(at(text.size()), at(64));
        break;
    }
    return text;
}

// Adds nothing to its base and only gives these tests a suite name of their own.
class SubtitleLoaderMutationTest : public SubtitleFilesTest
{
};

} // namespace

// Spoilt SRT, MicroDVD and ASS files go through discovery and loading (detected and declared
// encodings) without a crash, each within 2 s.
TEST_F(SubtitleLoaderMutationTest, SpoiltFilesLoadOrGiveNothing)
{
    const struct
    {
        const char* extension;
        const char* mimeType;
        const char* text;
    } formats[] = {{"srt", "application/x-srt", kSrt}, {"sub", "application/x-micro-dvd-sub", kMicroDVD}, {"ass", "application/x-ass", kAss}};
    std::mt19937 random(67);
    for (int round = 0; round < 24; ++round)
    {
        for (const auto& format : formats)
        {
            std::string text = mutate(format.text, random);
            // Rounds 0, 3, 6 and so on spoil the text twice, so kinds of damage can combine.
            if (round % 3 == 0)
                text = mutate(text, random);
            const std::string path = write("movie." + std::string(format.extension), text);
            SCOPED_TRACE(std::string(format.extension) + " round " + std::to_string(round));
            const double start = threadCpuSeconds();
            // All loaders probe the file, not just the one for its extension. The results are
            // dropped, since a spoilt file may rightly give none.
            for (const SubtitleLoader* loader : subtitleLoaders())
                loader->referencesForFile(path);
            // Filled in by hand, so the file is loaded even when the damage keeps the loaders from
            // recognising it.
            SubtitleReference reference;
            reference.setType(SubtitleReference::ExternalFile);
            reference.setMimeType(format.mimeType);
            reference.setPath(path);
            for (const char* encoding : {"", "UTF-8"})
            {
                AutoPtr<SubtitleData> data = loadSubtitleData(reference, encoding);
                // Even a file without a usable cue must give data, perhaps with no buffers.
                ASSERT_TRUE(data);
                for (GstBuffer* buffer : data->getBuffers())
                {
                    EXPECT_TRUE(GST_BUFFER_PTS_IS_VALID(buffer));
                    EXPECT_TRUE(GST_BUFFER_DURATION_IS_VALID(buffer));
                    // Only attributed text holds runs to read; reading them walks the buffer's
                    // whole content.
                    if (data->getMediaType() == AttributedText::kMediaType)
                        runsText(buffer);
                }
            }
            // The limit covers the probing, both loads and the reading of the buffers together.
            EXPECT_LT(threadCpuSeconds() - start, 2.0);
        }
    }
}
