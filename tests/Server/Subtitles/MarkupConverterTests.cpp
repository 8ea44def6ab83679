/*
 * Tests the conversions between subtitle notations and runs of styled text: ASS events, Pango
 * markup and plain text into runs, and runs into WebVTT. dump() flattens a run list into one
 * string, so that a table of input and expected text is enough for each direction; run() builds
 * single runs for the way out. One test feeds markup with external entities, deep nesting and
 * megabyte texts, and bounds the output and the processor time.
 */
#include "Server/Subtitles/MarkupConverter.h"
#include "SubtitleTestSupport.h"

#include <Poco/Net/ServerSocket.h>

#include <sstream>

using namespace Ombrik::Talveen::Subtitles;
using Ombrik::Foundation::String;
using Runs = Ombrik::Foundation::List<AttributedText::Run>;

namespace {

// Runs as "[marks]text|…": w weight, s style, u underline, x strike-through, r relative size,
// a absolute size, ^ rise, f family, # foreground colour.
std::string dump(const Runs& runs)
{
    std::ostringstream out;
    bool first = true;
    for (const AttributedText::Run& run : runs)
    {
        // An attribute is printed if its flag is set, whatever its value, so "[r0]b" (a relative
        // size of zero) differs from a bare "b". The marks come in a fixed order, which the
        // expected strings must follow.
        const TextAttributes a = run.getAttributes();
        std::ostringstream marks;
        if (a.hasFlags(TextAttributes::FONT_WEIGHT))
            marks << "w" << a.getFontWeight();
        if (a.hasFlags(TextAttributes::FONT_STYLE))
            marks << "s" << a.getFontStyle();
        if (a.hasFlags(TextAttributes::UNDERLINE))
            marks << "u" << a.getUnderline();
        if (a.hasFlags(TextAttributes::STRIKE_THROUGH))
            marks << "x";
        if (a.hasFlags(TextAttributes::FONT_SIZE_RELATIVE))
            marks << "r" << a.getFontSizeRelative();
        if (a.hasFlags(TextAttributes::FONT_SIZE_ABSOLUTE))
            marks << "a" << a.getFontSizeAbsolute();
        if (a.hasFlags(TextAttributes::RISE))
            marks << "^" << a.getRise();
        if (a.hasFlags(TextAttributes::FONT_FAMILY))
            marks << "f" << a.getFontFamily().str();
        // The text form of a colour begins with "#" itself, so it needs no letter in front.
        if (a.hasFlags(TextAttributes::FOREGROUND_COLOR))
            marks << a.getForegroundColor().toString().str();
        // The bar goes before every run but the first. An empty list and a list with one empty,
        // unstyled run both give an empty string, so tests that care must check the size as well.
        out << (first ? "" : "|") << (marks.str().empty() ? "" : "[" + marks.str() + "]") << run.getText().str();
        first = false;
    }
    return out.str();
}

AttributedText::Run run(const char* text, TextAttributes attributes = TextAttributes())
{
    AttributedText::Run result;
    result.setText(text);
    result.setAttributes(attributes);
    return result;
}

} // namespace

TEST(MarkupConverterTest, AssEventsToRuns)
{
    // Eight comma-separated fields precede the text, and later commas belong to it, as in "Hi,
    // there, you". With fewer fields there is no text. Weights 500 and 700 both come out as 700,
    // while 400, 0 and 1 set none. Two overrides in one pair of braces give no styling, and a
    // stray byte in the text becomes U+FFFD.
    const struct
    {
        const char* line;
        const char* runs;
    } cases[] = {
        {"0,0,Default,,0000,0000,0000,,Hello\\Nworld", "Hello\nworld"},
        {"0,0,Default,,0000,0000,0000,,one\\ntwo\\hthree", "one\ntwo\xC2\xA0three"},
        {"0,0,Default,,0000,0000,0000,,{\\i1}A{\\i0}B", "[s2]A|B"},
        {"0,0,Default,,0000,0000,0000,,{\\b1}A", "A"},
        {"0,0,Default,,0000,0000,0000,,{\\b700}A{\\b0}B{\\b500}C{\\b400}D", "[w700]A|B|[w700]C|D"},
        // The tagged-text parser has no strike-through: "<s>" is dropped there.
        {"0,0,Default,,0000,0000,0000,,{\\u1}A{\\u0}{\\s1}B{\\s0}", "[u1]A|B"},
        {"0,0,Default,,0000,0000,0000,,{\\i1\\b1}A{\\pos(1,2)}B", "AB"},
        {"0,0,Default,,0000,0000,0000,,Hi, there, you", "Hi, there, you"},
        {"0,0,Default,,0000,0000,0000,,{\\p1}m 0 0 l 10 10", ""},
        {"0,0,Default,,0000,0000,0000", ""},
        {"0,0,Default,,0000,0000,0000,,", ""},
        {"0,0,Default,,0000,0000,0000,,{\xFF}x\xFE", "x\xEF\xBF\xBD"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(c.runs, dump(MarkupConverter::runsFromASS(c.line)));
    }
}

TEST(MarkupConverterTest, PangoMarkupAndPlainTextToRuns)
{
    // Nested size steps add up and stop at 3 and -3, so four times "larger" gives r3, and small
    // inside big gives 1 - 1 = r0. Of two attributes for the same property the first wins. Unknown
    // elements, "B" in capitals among them, lose their tags but keep their text, and markup that
    // is cut off or closed wrongly still yields what was read.
    const struct
    {
        const char* markup;
        const char* runs;
    } cases[] = {
        {"a<b>b</b>c", "a|[w700]b|c"},
        {"<b>x</b> <i>y</i>", "[w700]x|[s2]y"},
        {"<span size='larger'><span size='larger'>x</span></span>", "[r2]x"},
        {"<span size='larger'><span size='larger'><span size='larger'><span size='larger'>x</span></span></span></span>", "[r3]x"},
        {"<small><small><small><small>x</small></small></small></small>", "[r-3]x"},
        {"<big>a<small>b</small></big>", "[r1]a|[r0]b"},
        {"<span size='12'>a</span><span font_size='x-large'>b</span><span size='huge'>c</span>", "[a12]a|[r2]b|[r0]c"},
        {"<sub>a</sub><sup>b</sup><tt>c</tt><s>d</s><u>e</u>", "[r-1^-5000]a|[r-1^5000]b|[fMonospace]c|[x]d|[u1]e"},
        {"<span foreground='nosuchcolour'>x</span>", "x"},
        {"<span color='red' weight='bold' style='italic' underline='double'>x</span>", "[w700s2u2#FF0000]x"},
        {"<span weight='300' font_weight='bold'>x</span>", "[w300]x"},
        {"<B>x</B>", "x"},
        {"<b>a<i>b</i>c</b>", "[w700]a|[w700s2]b|[w700]c"},
        {"<b/>x<q>y</q>", "xy"},
        {"a &amp; &lt;b&gt; &#65;", "a & <b> A"},
        {"one\r\ntwo", "one\ntwo"},
        {"a<b>b", "a|[w700]b"},
        {"<i>a</b>", "[s2]a"},
        {"", ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.markup);
        EXPECT_EQ(c.runs, dump(MarkupConverter::runsFromPangoMarkup(c.markup)));
    }
    EXPECT_EQ("<b>x</b> & y", dump(MarkupConverter::runsFromPlainText("<b>x</b> & y")));
    // dump() can't tell one empty run from none, hence the count.
    EXPECT_EQ(1u, MarkupConverter::runsFromPlainText("").size());
}

// Entities of the markup stay inside it: nothing is read from a file or the network, and
// text built to cost converts in bounded time.
TEST(MarkupConverterTest, HostileMarkup)
{
    // Port 0 lets the system pick a free one. Nobody accepts on this socket, but the kernel would
    // still queue a connection, which the poll below would see.
    Poco::Net::ServerSocket listening(Poco::Net::SocketAddress("127.0.0.1", 0));
    const std::string url = "http://127.0.0.1:" + std::to_string(listening.address().port()) + "/x";
    // The process id keeps test programs that run at the same time from sharing the file.
    const std::string secretFile = "/tmp/ombrik-markup-secret-" + std::to_string(::getpid());
    // The stream is a temporary, destroyed at the end of the statement, so the content is on file
    // before the markup is converted.
    std::ofstream(secretFile) << "SECRET";
    const std::string external[] = {
        "<!DOCTYPE root [<!ENTITY x SYSTEM \"file://" + secretFile + "\">]><b>&x;</b>",
        "<!DOCTYPE root [<!ENTITY x SYSTEM \"" + url + "\">]><b>&x;</b>",
        "<b>&x;</b>",
    };
    for (const std::string& markup : external)
    {
        SCOPED_TRACE(markup);
        EXPECT_EQ(std::string::npos, dump(MarkupConverter::runsFromPangoMarkup(markup)).find("SECRET"));
    }
    // A zero timeout is enough, because a connection made during the conversions would already be
    // waiting.
    EXPECT_FALSE(listening.poll(Poco::Timespan(0), Poco::Net::Socket::SELECT_READ)) << "a connection was opened";
    std::remove(secretFile.c_str());

    std::string bomb = "<!DOCTYPE root [<!ENTITY a \"aaaaaaaaaa\">";
    for (char c = 'b'; c <= 'k'; ++c)
        bomb += std::string("<!ENTITY ") + c + " \"" + std::string(10, '&') + "\">";
    std::string nested;
    // Ten thousand open elements around a single letter; the letter has to come through.
    for (int i = 0; i < 10000; ++i)
        nested += "<span weight='bold'>";
    nested += "x";
    for (int i = 0; i < 10000; ++i)
        nested += "</span>";
    const std::string big = "0,0,Default,,0000,0000,0000,," + std::string(1024 * 1024, 'x') + "{\\i1}y";
    // Taken after the inputs are built, so that the limit covers the conversions and dumps alone.
    // Thread processor time, unlike the wall clock, does not grow when the machine is busy.
    const double began = threadCpuSeconds();
    EXPECT_LT(dump(MarkupConverter::runsFromPangoMarkup(bomb + "]>&k;")).size(), 100000u);
    EXPECT_NE(std::string::npos, dump(MarkupConverter::runsFromPangoMarkup(nested)).find("x"));
    // The megabyte of x, one bar, and the five characters of "[s2]y".
    EXPECT_EQ(1024u * 1024 + 1 + 5, dump(MarkupConverter::runsFromASS(big)).size());
    EXPECT_LT(dump(MarkupConverter::runsFromPangoMarkup(std::string(1024 * 1024, 'y'))).size(), 1024u * 1024 + 1);
    EXPECT_LT(threadCpuSeconds() - began, 3.0);
}

TEST(MarkupConverterTest, RunsToWebVTT)
{
    TextAttributes bold;
    bold.setFontWeight(700, true);
    TextAttributes light;
    light.setFontWeight(300, true);
    TextAttributes italicUnderline;
    italicUnderline.setFontStyle(2, true);
    italicUnderline.setUnderline(1, true);
    const auto list = [](std::initializer_list<AttributedText::Run> runs) {
        Runs result;
        for (const auto& r : runs)
            result.append(r);
        return result;
    };
    // Each non-empty result opens with a newline, and a left-to-right mark starts every line and
    // every run. A blank line would end a WebVTT cue, so an empty line is filled with a no-break
    // space. The ampersand, the no-break space and the direction marks turn into entities once,
    // without the new ampersands being escaped again. Weight 300 gets no bold tag.
    const struct
    {
        const char* name;
        Runs runs;
        const char* text;
    } cases[] = {
        {"escaped", list({run("a<b")}), "\n&lrm;a&lt;b"},
        {"bold in the middle", list({run("x"), run("y", bold), run("z")}), "\n&lrm;x<b>&lrm;y</b>&lrm;z"},
        {"an empty line", list({run("a\n\nb")}), "\n&lrm;a\n&lrm;&nbsp;\n&lrm;b"},
        {"entities once", list({run("&\xC2\xA0\xE2\x80\x8E\xE2\x80\x8F>")}), "\n&lrm;&amp;&nbsp;&lrm;&rlm;&gt;"},
        {"light is no bold", list({run("a", bold), run("b", light)}), "\n<b>&lrm;a</b>&lrm;b"},
        {"italic and underline", list({run("a", italicUnderline), run("b")}), "\n<i><u>&lrm;a</i></u>&lrm;b"},
        {"nothing", list({}), ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.text, MarkupConverter::runsToWebVTT(c.runs).str());
    }
}
