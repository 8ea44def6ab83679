/*
 * Parses CSS texts and compares a compact dump of the sheet, and the number of warnings logged,
 * with the shared case table. The dump is built from the inside out: dump writes the selectors of
 * a rule set, dumpProperties its declarations and dumpValue the single values, so a whole sheet is
 * compared as one string. A second test feeds random and very long texts to the parser and limits
 * the CPU time. Warnings gather in a sink shared by the tests, which has to be emptied between
 * cases for the counts to be right.
 */
#include "Server/Subtitles/StyleSheet.h"
#include "StyleSheetCases.h"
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
        // The casts make the channels print as numbers; a one-byte type would be written as a
        // character.
        out << "rgba(" << int(value.red) << "," << int(value.green) << "," << int(value.blue) << "," << int(value.alpha) << ")";
        break;
    case StyleSheet::Value::HSVA:
        out << "hsva(" << int(value.hue) << "," << int(value.saturation) << "," << int(value.value) << "," << int(value.alpha) << ")";
        break;
    case StyleSheet::Value::Number:
        out << value.number;
        // The brackets keep a unit from reading as part of the number: "1.5e3" parses to 1.5 with
        // the unit e3 and is dumped as 1.5[e3], not as 1500.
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
    // A value of another kind shows up as "?" in the compared string instead of vanishing from it.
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
        // A flag is needed here, as text already holds the property's name and can't tell whether
        // a value has been written.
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
                // The parts are written in a fixed order, whatever their order in the source, so
                // the dump doesn't show how classes, pseudo-classes and attributes were mixed.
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
    // Outer declarations come last even if they stood first in the text: "a:b;c { d: e }" gives
    // "c{d:'e'} | root{a:'b'}". An empty sheet dumps to an empty string.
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
    auto& warnings = warningsOf("subtitle.parser");
    for (const auto& c : kStyleSheetCases)
    {
        SCOPED_TRACE(c.css);
        EXPECT_EQ(c.sheet, parsed(c.css));
        // Has to follow the parse above: take() hands over the warnings logged so far and empties
        // the sink, so the next case counts from zero.
        EXPECT_EQ(c.warnings, warnings.take().size());
    }
    StyleSheet untouched;
    parseStyleSheet(untouched, nullptr);
    EXPECT_EQ("", dump(untouched));
}

TEST(StyleSheetParserTest, EveryInputEnds)
{
    // Openers and closers are separate pieces, so that unclosed blocks, strings, comments and
    // functions come up often. "\xFF" can't occur in valid UTF-8.
    const char* const pieces[] = {"p", ".a", "#x", "#fff", "{", "}", ";", ":", "::", ",", " ", "\n", "/*", "*/", "/",
                                  "'", "\"", "(", ")", "\\", "\\41 ", "rgb(", "url(", "1", "-", ".", "%", "[", "]",
                                  ">", "!", "\xC3\xA9", "b", "*", "@", "\xFF"};
    // A fixed seed gives the same texts on each run with the same standard library, so a failure
    // can be repeated.
    std::mt19937 random(20261227);
    // Both ends of the distribution are included, hence the minus one.
    std::uniform_int_distribution<std::size_t> piece(0, std::size(pieces) - 1);
    std::uniform_int_distribution<int> count(1, 120);
    double slowest = 0;
    for (int round = 0; round < 20000; ++round)
    {
        std::string css;
        for (int n = count(random); n > 0; --n)
            css += pieces[piece(random)];
        // CPU time of this thread, so that waiting for a busy machine doesn't count.
        const double began = threadCpuSeconds();
        StyleSheet sheet;
        parseStyleSheet(sheet, css.c_str());
        slowest = std::max(slowest, threadCpuSeconds() - began);
        // Stops at the first slow text and prints it, rather than going on through the remaining
        // rounds.
        ASSERT_LT(slowest, 1.0) << css;
    }
    // Long texts built to make rule sets read again inside one another.
    for (const std::string unit : {"x[;", "a:b;", "p { a: b };", "p{}}", ".a:b; ;"})
    {
        // "a:b;" is repeated 250,000 times to fill 1,000,000 bytes. At that length, work growing
        // with the square of the text would go far beyond 3 s.
        std::string css;
        while (css.size() < 1000000)
            css += unit;
        const double began = threadCpuSeconds();
        StyleSheet sheet;
        parseStyleSheet(sheet, css.c_str());
        EXPECT_LT(threadCpuSeconds() - began, 3.0) << unit;
    }
    // Drops what these texts logged, so that it isn't counted by a later test reading the same
    // sink.
    warningsOf("subtitle.parser").take();
}
