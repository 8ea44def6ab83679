#include "Server/Subtitles/StyleSheet.h"
#include "SubtitleTestSupport.h"
#include "tests/support/Logging/WarningSink.h"

#include <random>
#include <sstream>

using namespace Ombrik::Talveen::Subtitles;
using Ombrik::TestSupport::warningsOf;

namespace {

// The sheet in a compact form: rule sets as "selectors{declarations}" joined by " | ", the
// declarations outside rule sets last as "root{...}". Segments are written as in CSS, a
// number's unit in brackets, texts quoted.
std::string dumpValue(const StyleSheet::Value& value)
{
    std::ostringstream out;
    switch (value.kind)
    {
    case StyleSheet::Value::RGBA:
        out << "rgba(" << int(value.red) << "," << int(value.green) << "," << int(value.blue) << "," << int(value.alpha) << ")";
        break;
    case StyleSheet::Value::HSVA:
        out << "hsva(" << int(value.hue) << "," << int(value.saturation) << "," << int(value.value) << "," << int(value.alpha) << ")";
        break;
    case StyleSheet::Value::Number:
        out << value.number;
        if (!value.unit.isEmpty())
            out << "[" << value.unit.str() << "]";
        break;
    case StyleSheet::Value::Percentage:
        out << value.percentage << "%";
        break;
    case StyleSheet::Value::Text:
        if (value.functionName.isEmpty())
            out << "'" << value.text.str() << "'";
        else
            out << value.functionName.str() << "(" << value.text.str() << ")";
        break;
    default:
        out << "?";
    }
    return out.str();
}

std::string dumpProperties(const Ombrik::Foundation::Vector<StyleSheet::Property>& properties)
{
    std::string text;
    for (const StyleSheet::Property& property : properties)
    {
        text += (text.empty() ? "" : ";") + property.name.str() + ":";
        bool first = true;
        for (const StyleSheet::Value& value : property.values)
        {
            text += (first ? "" : " ") + dumpValue(value);
            first = false;
        }
    }
    return "{" + text + "}";
}

std::string dump(const StyleSheet& sheet)
{
    std::string text;
    for (const StyleSheet::RuleSet& ruleSet : sheet.ruleSets)
    {
        std::string selectors;
        for (const StyleSheet::Selector& selector : ruleSet.selectors)
        {
            std::string segments;
            for (const StyleSheet::SelectorSegment& segment : selector.segments)
            {
                std::string part = segment.name.str();
                if (!segment.id.isEmpty())
                    part += "#" + segment.id.str();
                for (const auto& name : segment.classes)
                    part += "." + name.str();
                for (const auto& name : segment.pseudoClasses)
                    part += ":" + name.str();
                for (const auto& attribute : segment.attributes)
                    part += "[" + attribute.str() + "]";
                segments += (segments.empty() ? "" : " ") + part;
            }
            selectors += (selectors.empty() ? "" : ",") + segments;
        }
        text += (text.empty() ? "" : " | ") + selectors + dumpProperties(ruleSet.properties);
    }
    if (!sheet.properties.isEmpty())
        text += (text.empty() ? "" : " | ") + std::string("root") + dumpProperties(sheet.properties);
    return text;
}

std::string parsed(const std::string& css)
{
    StyleSheet sheet;
    parseStyleSheet(sheet, css.c_str());
    return dump(sheet);
}

} // namespace

TEST(StyleSheetParserTest, RuleSetsValuesAndRecovery)
{
    const struct
    {
        const char* css;
        const char* sheet;
        std::size_t warnings;
    } cases[] = {
        // Selectors.
        {".ENCC { Name: English; lang: en-US; }", ".ENCC{Name:'English';lang:'en-US'}", 0},
        {"p, h1.big { color: #f00; margin: 0 1.5em 10% }", "p,h1.big{color:rgba(255,0,0,255);margin:0 1.5[em] 10%}", 0},
        {"a:hover, p::first-line, q:!x, .!y { a: b }", "a:hover,p::first-line,q:!x,.!y{a:'b'}", 0},
        {"*#top.a.b:first-child[x=\"1\" /* c */] { a: b }", "*#top.a.b:first-child[x=\"1\" ]{a:'b'}", 0},
        {"-1x { a: b }", "-1x{a:'b'}", 0},
        {"div p.x, p  q /* c */ r { a: b }", "div p.x,p q r{a:'b'}", 0},
        {"[lang] { a: b }", "root{a:'b'}", 0},
        {"p { a: b }q { c: d }", "p{a:'b'} | q{c:'d'}", 0},
        {"p { }", "p{}", 0},
        {"p { a: ; ; }", "p{}", 0},
        {"/* c */ p /* d */ { /* e */ a /* f */ : /* g */ b /* h */ c; }", "p{a:'b' 'c'}", 0},
        // Typed values.
        {"p { c: #AbC; d: #abcdef }", "p{c:rgba(170,187,204,255);d:rgba(171,205,239,255)}", 0},
        {"p { color: rgba(255, 0, 0, 50%) }", "p{color:rgba(255,0,0,128)}", 0},
        {"p { c: RGB(1,2); d: rgb(300, -4, 2.5, 1%) }", "p{c:rgba(1,2,0,255);d:rgba(255,0,3,3)}", 0},
        {"p { c: hsva(10%, 300, -5, 0.5); d: hsv(1, 2, 3) }", "p{c:hsva(26,255,0,1);d:hsva(1,2,3,255)}", 0},
        {"p { a: -1.5px .5 -.25em 1.5e3 7 }", "p{a:-1.5[px] 0.5 -0.25[em] 1.5[e3] 7}", 0},
        {"p { w: 50%, -2.5% }", "p{w:50% -2.5%}", 0},
        {"p { font-family: 'Times New Roman', serif }", "p{font-family:'Times New Roman' 'serif'}", 0},
        {"p { a: \"x;y}\"; b: 'two\nlines' }", "p{a:'x;y}';b:'two\nlines'}", 0},
        {"p { a: '' b }", "p{a:'b'}", 0},
        // Function arguments.
        {"p { x: url( a  b ) }", "p{x:url(a b)}", 0},
        {"p { x: f( x , y ) }", "p{x:f(x ,y)}", 0},
        {"p { x: f(g(1, 2) \"x ) y\") }", "p{x:f(g(1,2)\"x ) y\")}", 0},
        {"p { x: f(a/* c */b), g(a\\b) }", "p{x:f(a b) g(a\\b)}", 0},
        // Escapes.
        {".a\\62 c { n: 'x\\'y\\tz\\q' }", ".ac{n:'x'y\tz?'}", 0},
        {"p\\41\r\nx { a: b }", "px{a:'b'}", 0},
        {"p { a: 'x\\\ny'; b: c }", "p{b:'c'}", 1},
        // Rule 1: a declaration that cannot be read is skipped up to ";" or "}".
        {"p { a: #abcd; b: #abcde; c: #AbC }", "p{c:rgba(170,187,204,255)}", 2},
        {"p { a: 1.; b: c }", "p{b:'c'}", 1},
        {"p { a: \"s\"x; b: 1%x; c: f(1)x; d: e }", "p{a:'s';b:1%;c:f(1);d:'e'}", 3},
        {"p { a b: c; d: e }", "p{d:'e'}", 1},
        {"p { a: b > c } q { d: e }", "p{a:'b'} | q{d:'e'}", 1},
        // Rule 2: a rule set whose selectors cannot be read is read again as a declaration.
        {"p > q { color: red }", "", 1},
        {"p/x { a: b }", "", 1},
        {"p, q", "", 1},
        {"color: red;", "root{color:'red'}", 0},
        {"a:b;c { d: e }", "c{d:'e'} | root{a:'b'}", 0},
        {"a: b", "root{a:'b'}", 0},
        // Rule 2 after a complete rule set, then rule 4: these once read the same text again
        // without end.
        {"p { a: b };", "", 1},
        {"p { a: b } }", "p{a:'b'}", 0},
        {"p { a: b }}q { c: d }", "", 1},
        {".a:b; ;", "", 1},
        {"a:b;} p { c: d }", "root{a:'b'}", 0},
        {"x[;x[;x[;", "", 3},
        // Rules 4 and 5: a stray character at the top ends the parse, the end of the text
        // inside a block drops the rule set.
        {"p { a: b } ;", "p{a:'b'}", 0},
        {"p { a: b } @media q { c: d }", "p{a:'b'}", 0},
        {"p { a: b } /x q { c: d }", "p{a:'b'}", 0},
        {"x { a: b", "", 1},
        {"x { a: f(1", "", 0},
        {"x { a: b /* open", "", 1},
        {"", "", 0},
    };
    auto& warnings = warningsOf("subtitle.parser");
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.css);
        EXPECT_EQ(c.sheet, parsed(c.css));
        EXPECT_EQ(c.warnings, warnings.take().size());
    }
    StyleSheet untouched;
    parseStyleSheet(untouched, nullptr);
    EXPECT_EQ("", dump(untouched));
}

TEST(StyleSheetParserTest, EveryInputEnds)
{
    const char* const pieces[] = {"p", ".a", "#x", "#fff", "{", "}", ";", ":", "::", ",", " ", "\n", "/*", "*/", "/",
                                  "'", "\"", "(", ")", "\\", "\\41 ", "rgb(", "url(", "1", "-", ".", "%", "[", "]",
                                  ">", "!", "\xC3\xA9", "b", "*", "@", "\xFF"};
    std::mt19937 random(20261227);
    std::uniform_int_distribution<std::size_t> piece(0, std::size(pieces) - 1);
    std::uniform_int_distribution<int> count(1, 120);
    double slowest = 0;
    for (int round = 0; round < 20000; ++round)
    {
        std::string css;
        for (int n = count(random); n > 0; --n)
            css += pieces[piece(random)];
        const double began = threadCpuSeconds();
        StyleSheet sheet;
        parseStyleSheet(sheet, css.c_str());
        slowest = std::max(slowest, threadCpuSeconds() - began);
        ASSERT_LT(slowest, 1.0) << css;
    }
    // Long texts built to make rule sets read again inside one another.
    for (const std::string unit : {"x[;", "a:b;", "p { a: b };", "p{}}", ".a:b; ;"})
    {
        std::string css;
        while (css.size() < 1000000)
            css += unit;
        const double began = threadCpuSeconds();
        StyleSheet sheet;
        parseStyleSheet(sheet, css.c_str());
        EXPECT_LT(threadCpuSeconds() - began, 3.0) << unit;
    }
    warningsOf("subtitle.parser").take();
}
