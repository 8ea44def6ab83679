/*
 * Tests SAMI files in the two steps in which they are used: listing one subtitle reference per
 * paragraph class, then loading the cues of a chosen reference. sami() wraps a style sheet and a
 * body into a document, and the fixture writes it to movie.smi and hands back plain strings or
 * items to compare. Further tests cover style sheets that are long or split, the runs inside a
 * cue's buffer, and very large or deeply nested files, which must finish within a bound of
 * processor time.
 */
#include "Server/Subtitles/SMILoader.h"
#include "Server/Subtitles/SMISubtitleLoader.h"
#include "Server/Subtitles/SubtitleLoader.h"
#include "SubtitleTestSupport.h"

#include <json/reader.h>
#include <json/value.h>

using namespace Ombrik::Talveen::Subtitles;
using Ombrik::Foundation::AutoPtr;
using Ombrik::Foundation::String;

namespace {

// GStreamer counts time in nanoseconds, SAMI in milliseconds.
constexpr GstClockTime kMs = 1000000;

std::string sami(const std::string& style, const std::string& body)
{
    // The style sheet sits in an HTML comment that is opened and closed here; a test that passes
    // "-->" inside its style therefore splits it into several comments.
    return "<SAMI>\n<HEAD>\n<TITLE>Test</TITLE>\n<STYLE TYPE=\"text/css\">\n<!--\n" + style +
           "\n-->\n</STYLE>\n</HEAD>\n<BODY>\n" + body + "\n</BODY>\n</SAMI>\n";
}

const std::string kStyle = "P { margin-left:8pt; font-family:arial, sans-serif; color:white; }\n"
                           ".ENCC { Name:English; lang:en-US; SAMIType:CC; }\n"
                           ".KRCC { Name:Korean; lang:ko-KR; SAMIType:CC; }";

// One reference as "class code/name", the raw stored name read back from the JSON form.
std::string describe(const SubtitleReference& reference)
{
    Json::Value root;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    Json::Reader().parse(reference.serialize().str(), root);
#pragma GCC diagnostic pop
    const auto properties = reference.getLoaderProperties();
    // "-" stands for a reference without the class property, as opposed to one whose class is
    // empty. "encc en/" is a recognised language with no stored name; "xxcc /xx" has no recognised
    // code and keeps the text as its name.
    const auto found = properties->find("class");
    return (found == properties->end() ? std::string("-") : found->second.str()) + " " +
           reference.getLanguageCode().str() + "/" + root.get("language-name", "").asString();
}

class SMISubtitleLoaderTest : public SubtitleFilesTest
{
protected:
    // Returns the descriptions in the loader's order. Each call overwrites movie.smi, so results
    // of earlier calls must not depend on the file any more.
    std::vector<std::string> references(const std::string& content)
    {
        const std::string path = write("movie.smi", content);
        std::vector<std::string> found;
        for (const SubtitleReference& reference : SMISubtitleLoader().referencesForFile(path))
        {
            EXPECT_EQ(SMISubtitleLoader::kMimeType, reference.getMimeType().str());
            EXPECT_EQ(path, reference.getPath().str());
            found.push_back(describe(reference));
        }
        return found;
    }

    std::vector<SubtitleItem> load(const std::string& content, const char* className)
    {
        SubtitleReference reference;
        reference.setType(SubtitleReference::ExternalFile);
        reference.setMimeType(SMISubtitleLoader::kMimeType);
        reference.setPath(write("movie.smi", content));
        // A null className leaves the property out altogether, which selects the paragraphs of
        // every class.
        if (className)
            reference.setLoaderProperty("class", className);
        AutoPtr<SubtitleData> data = loadSubtitleData(reference, "UTF-8");
        EXPECT_TRUE(data);
        // The fatal ASSERT macros work just in functions returning void, so a null result is
        // reported above and answered with an empty list here.
        if (!data)
            return {};
        EXPECT_EQ(AttributedText::kMediaType, data->getMediaType().str());
        EXPECT_TRUE(data->isTimeBased());
        return itemsOf(*data);
    }
};

using Items = std::vector<SubtitleItem>;
using Names = std::vector<std::string>;

// The duration a cue gets up to the next one's start.
GstClockTime until(GstClockTime from, GstClockTime to)
{
    // One nanosecond short of the next start, so that neighbouring cues do not overlap:
    // until(1500, 3000) is 1499999999. The type is unsigned, so "to" must lie after "from".
    return (to - from) * kMs - 1;
}

} // namespace

TEST_F(SMISubtitleLoaderTest, OneReferencePerParagraphClass)
{
    // References come sorted by lower-case class name, not in file order: KRCC stands first in the
    // first body, yet encc leads. Classes come from the paragraphs; the style sheet merely adds
    // language and name, so an unused rule set yields nothing and a class without one is named
    // after itself. With no class found, one reference without class remains.
    const struct
    {
        const char* name;
        std::string content;
        Names references;
    } cases[] = {
        {"two classes, encc first", sami(kStyle, "<SYNC Start=1000><P Class=KRCC>An<P Class=ENCC>Hi"), {"encc en/", "krcc ko/"}},
        {"unknown code, no name", sami(".XXCC { lang: xx; }", "<SYNC Start=1><P Class=XXCC>x"), {"xxcc /xx"}},
        {"unknown code with name", sami(".XXCC { Name: Klingon; lang: xx-YY }", "<SYNC Start=1><P Class=xxcc>x"), {"xxcc /Klingon"}},
        {"class without rule set", sami(kStyle, "<SYNC Start=1><P Class=FRCC>x<P Class=ENCC>y"), {"encc en/", "frcc /FRCC"}},
        {"rule sets unused", sami(kStyle, "<SYNC Start=1><P Class=ENCC>x"), {"encc en/"}},
        {"no classed paragraph", sami(kStyle, "<SYNC Start=1><P>x"), {"- /"}},
        {"class after a bare attribute", sami(kStyle, "<SYNC Start=1><P nowrap Class=ENCC>x"), {"- /"}},
        {"unreadable style sheet", sami("} { ; ENCC", "<SYNC Start=1><P Class=ENCC>x"), {"encc /ENCC"}},
        {"later rule set wins, last class of a list", sami(".A { lang: fr } .B, .ENCC { lang: de } .ENCC { Name: English; lang: en }",
                                                         "<SYNC Start=1><P Class=ENCC>x<P Class=B>y"), {"b /B", "encc en/"}},
        {"not SAMI at all", "just text", {"- /"}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.references, references(c.content));
    }
    EXPECT_EQ(Names{"- /"}, references("")) << "an empty file";
    // The extension decides before the content does: a valid document named .srt gives no
    // reference.
    EXPECT_TRUE(SMISubtitleLoader().referencesForFile(write("movie.srt", sami(kStyle, ""))).isEmpty());
    // The extension counts in any case, and the file need not exist to get a reference.
    EXPECT_EQ(1u, SMISubtitleLoader().referencesForFile(folder + "/missing.SAMI").size());
}

// The style sheet reaches the parser whole, however libxml2 hands it over.
TEST_F(SMISubtitleLoaderTest, LongAndCommentedStyleSheets)
{
    std::string filler;
    // Distinct classes that no paragraph uses, so they must not show up in the references. A text
    // this long may reach a SAX handler in several pieces, and a rule cut between two of them has
    // to be joined again.
    for (int i = 0; filler.size() < 6000; ++i)
        filler += ".F" + std::to_string(i) + " { margin-left: 8pt; font-family: arial, sans-serif; }\n";
    const std::string body = "<SYNC Start=1><P Class=ENCC>x<P Class=KRCC>y";
    EXPECT_EQ((Names{"encc en/", "krcc ko/"}), references(sami(filler + kStyle, body)));
    // The wanted rules now lie in the middle, with filler on both sides.
    EXPECT_EQ((Names{"encc en/", "krcc ko/"}), references(sami(filler + kStyle + filler, body)));
    // The text closes the comment opened by sami() and starts a second one, so the two rule sets
    // arrive in separate comments. The CSS comments inside and in front of a rule must not disturb
    // it either.
    const std::string split = ".ENCC { Name:English; /* one */ lang:en-US; }\n-->\n<!-- Generated by KMPlayer\n"
                              ".KRCC /* two */ { Name:Korean; lang:ko-KR; }";
    EXPECT_EQ((Names{"encc en/", "krcc ko/"}), references(sami(filler + split, body)));
    // Here the rules come first and the filler follows in a third comment, so later pieces must
    // not replace earlier ones.
    EXPECT_EQ((Names{"encc en/", "krcc ko/"}), references(sami(split + "\n-->\n<!--\n" + filler, body)));
}

TEST_F(SMISubtitleLoaderTest, CuesOfTheChosenClass)
{
    const std::string bold = "[b]";
    // Items are start, duration and text. A cue lasts until the next SYNC of its class, even one
    // that just clears the screen and gives no item itself; the last lasts 5000 ms. A SYNC with a
    // missing, negative or non-numeric start is dropped with its text. Line breaks of the file
    // vanish without leaving a blank, a tab becomes one, and a new paragraph in the same cue
    // starts a new line.
    const struct
    {
        const char* name;
        std::string body;
        const char* className;
        Items items;
    } cases[] = {
        {"a cue cleared by a no-break space", "<SYNC Start=1500><P Class=ENCC>Hello\n<SYNC Start=3000><P Class=ENCC>&nbsp;",
         "encc", {{1500 * kMs, until(1500, 3000), "Hello"}}},
        {"the last cue lasts 5 s", "<SYNC Start=1500><P Class=ENCC>Hello", "encc", {{1500 * kMs, 5000 * kMs, "Hello"}}},
        {"other classes give nothing", "<SYNC Start=1000><P Class=KRCC>An\n<SYNC Start=2000><P Class=ENCC>Hi\n<SYNC Start=3000><P Class=KRCC>Bye",
         "encc", {{2000 * kMs, 5000 * kMs, "Hi"}}},
        {"the class in any case", "<SYNC Start=1000><P Class=encc>Hi", "ENCC", {{1000 * kMs, 5000 * kMs, "Hi"}}},
        {"without class every paragraph", "<SYNC Start=1000><P Class=KRCC>An<P Class=ENCC>Hi", nullptr,
         {{1000 * kMs, 5000 * kMs, "An\nHi"}}},
        {"two paragraphs of one cue", "<SYNC Start=1000><P Class=ENCC>One <b>a</b><P Class=ENCC>Two", "encc",
         {{1000 * kMs, 5000 * kMs, "One " + bold + "a\nTwo"}}},
        {"escaped brackets are text", "<SYNC Start=1><P Class=ENCC>Hello&lt;b&gt; <b>big</b> world", "encc",
         {{1 * kMs, 5000 * kMs, "Hello<b> " + bold + "big world"}}},
        {"line breaks of the file join words", "<SYNC Start=1><P Class=ENCC>Hello\r\nworld\tagain<br>next", "encc",
         {{1 * kMs, 5000 * kMs, "Helloworld again\nnext"}}},
        {"bold outlives an inner italic", "<SYNC Start=1><P Class=ENCC><b>x<i>y</i>z</b>", "encc",
         {{1 * kMs, 5000 * kMs, "[b]x[bi]y[b]z"}}},
        {"underline and strike-through", "<SYNC Start=1><P Class=ENCC><u>a</u><s>b</s>", "encc",
         {{1 * kMs, 5000 * kMs, "[u]ab"}}},
        {"no start, no cue", "<SYNC Start=abc><P Class=ENCC>Lost\n<SYNC Start=-5><P Class=ENCC>Lost\n<SYNC><P Class=ENCC>Lost\n"
                             "<SYNC Start=9000><P Class=ENCC>Kept", "encc", {{9000 * kMs, 5000 * kMs, "Kept"}}},
        {"a closed SYNC ends its cue", "<SYNC Start=1000><P Class=ENCC>Hi</P></SYNC>outside<SYNC Start=4000><P Class=ENCC>Yo",
         "encc", {{1000 * kMs, until(1000, 4000), "Hi"}, {4000 * kMs, 5000 * kMs, "Yo"}}},
        {"cues sorted by time", "<SYNC Start=5000><P Class=ENCC>B<SYNC Start=2000><P Class=ENCC>A", "encc",
         {{2000 * kMs, until(2000, 5000), "A"}, {5000 * kMs, 5000 * kMs, "B"}}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.items, load(sami(kStyle, c.body), c.className));
    }
}

// Runs of styled text keep their attributes in the buffer.
TEST_F(SMISubtitleLoaderTest, BoldRunIsWeight700)
{
    SMILoader loader(false);
    // The second SYNC holds nothing but a no-break space and so clears the first cue.
    loader.parseText(sami(kStyle, "<SYNC Start=1><P Class=ENCC>Hello <b>big</b> world<SYNC Start=2><P Class=ENCC>&nbsp;"));
    Ombrik::Foundation::List<GstBuffer*> cues = loader.takeCues();
    ASSERT_EQ(2u, cues.size());
    const auto runs = AttributedText::fromBuffer(cues->front());
    // The runs are "Hello ", "big" and " world", with the blanks kept on the unstyled side. The
    // item texts above mark where bold begins but not where it ends, so the split is checked here.
    ASSERT_EQ(3u, runs.size());
    auto run = runs.begin();
    EXPECT_FALSE((run++)->getAttributes().hasFlags(TextAttributes::FONT_WEIGHT));
    // Both this line and the next look at the second run; the iterator moves on after the flag
    // check.
    EXPECT_EQ(700, run->getAttributes().getFontWeight());
    EXPECT_TRUE((run++)->getAttributes().hasFlags(TextAttributes::FONT_WEIGHT));
    EXPECT_EQ(" world", run->getText().str());
    EXPECT_EQ(0u, gst_buffer_get_size(cues->back())) << "the clearing cue before the finish step";
    // takeCues() leaves the buffers to the caller, who has to release them.
    for (GstBuffer* buffer : cues)
        gst_buffer_unref(buffer);
}

// Files built to cost: each is read only up to the loaders' limit and in bounded time.
TEST_F(SMISubtitleLoaderTest, HostileFilesStayBounded)
{
    std::string cues;
    // Starts are 10 ms apart, and a line is 33 characters plus the digits of its two numbers.
    for (int i = 0; cues.size() < 50u * 1024 * 1024; ++i)
        cues += "<SYNC Start=" + std::to_string(i * 10) + "><P Class=ENCC>line " + std::to_string(i) + "\n";
    std::string style;
    while (style.size() < 1024 * 1024)
        style += ".F { margin: 0 1px 2em; color: rgb(1, 2, 3); x: url( a  b ) }\n";
    const struct
    {
        const char* name;
        std::string content;
    } files[] = {
        {"50 MiB of cues", sami(kStyle, cues)},
        {"1 MiB style sheet", sami(style + kStyle, "<SYNC Start=1><P Class=ENCC>x<P Class=KRCC>y")},
        {"100,000 unclosed tags", sami(kStyle, "<SYNC Start=1><P Class=ENCC>" + [] {
             std::string tags;
             for (int i = 0; i < 100000; ++i)
                 tags += i % 2 ? "<b>" : "<font color=red>";
             return tags + "deep";
         }())},
        {"unmatched end tags under deep nesting", sami(kStyle, "<SYNC Start=1><P Class=ENCC>x" + [] {
             std::string tags;
             // A parser that searched all open elements for each stray end tag would need 100,000
             // times 1,000,000 steps, which the time limit below would expose.
             for (int i = 0; i < 100000; ++i)
                 tags += "<div>";
             for (int i = 0; i < 1000000; ++i)
                 tags += "</i>";
             return tags;
         }())},
    };
    for (const auto& file : files)
    {
        SCOPED_TRACE(file.name);
        const std::string path = write("hostile.smi", file.content);
        // Listing and loading share the limit of 20 seconds; writing the file is not counted.
        const double began = threadCpuSeconds();
        const auto references = SMISubtitleLoader().referencesForFile(path);
        EXPECT_FALSE(references.isEmpty());
        // The first reference is the one for encc in all four files, the class their cues use.
        SubtitleReference reference = references->front();
        AutoPtr<SubtitleData> data = loadSubtitleData(reference, "");
        ASSERT_TRUE(data);
        EXPECT_LT(threadCpuSeconds() - began, 20.0);
        // This holds for the 50 MiB file alone. At cue 100,000 a line has grown to 46 characters,
        // so 8 MiB hold some 180,000 cues, well between the two bounds. The other files have a
        // single SYNC and so must give exactly one buffer.
        if (file.content.size() > static_cast<std::size_t>(SubtitleLoader::kTextLimit))
        {
            // Only cues of the first 8 MiB: each line is well over 30 bytes.
            ASSERT_GT(data->bufferCount(), 100000u);
            EXPECT_LT(data->bufferCount(), static_cast<std::size_t>(SubtitleLoader::kTextLimit / 30));
        }
        else
            EXPECT_EQ(1u, data->bufferCount());
    }
    // The wanted rules stand behind a megabyte of others, so finding both languages shows that the
    // style sheet was read to its end.
    EXPECT_EQ((Names{"encc en/", "krcc ko/"}), references(sami(style + kStyle, "<SYNC Start=1><P Class=ENCC>x<P Class=KRCC>y")));
}
