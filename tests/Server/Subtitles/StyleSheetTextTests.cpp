/*
 * Checks the CSS text that toString writes for properties and whole sheets. The first two tests
 * build their input by hand, with helpers that go from values over properties and segments to
 * selectors, so they don't depend on the parser. The last one takes the shared case table through
 * parser, text, parser and text again and expects both texts to be equal.
 */
#include "Server/Subtitles/StyleSheet.h"
#include "StyleSheetCases.h"
#include "tests/support/Logging/WarningSink.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

using namespace Ombrik::Talveen::Subtitles;
using Ombrik::Foundation::String;

namespace {

using Value = StyleSheet::Value;

// Makes a value of the given kind and lets fill set its fields. The fill step comes after reset(),
// so that its settings are the ones that stay.
Value value(std::int32_t kind, const std::function<void(Value&)>& fill = {})
{
    Value made;
    made.reset(kind);
    // An empty std::function tests false; calling it would throw std::bad_function_call.
    if (fill)
        fill(made);
    return made;
}

StyleSheet::Property property(const char* name, std::initializer_list<Value> values)
{
    StyleSheet::Property made;
    made.name = name;
    for (const Value& each : values)
        made.values->push_back(each);
    return made;
}

// The defaults let a caller give only the parts it needs. An empty name is allowed: segment("",
// "", {"c"}) is written as ".c".
StyleSheet::SelectorSegment segment(const char* name, const char* id = "", std::initializer_list<const char*> classes = {},
                                    std::initializer_list<const char*> pseudoClasses = {},
                                    std::initializer_list<const char*> attributes = {})
{
    StyleSheet::SelectorSegment made;
    made.name = name;
    made.id = id;
    for (const char* each : classes)
        made.classes->push_back(String(each));
    for (const char* each : pseudoClasses)
        made.pseudoClasses->push_back(String(each));
    for (const char* each : attributes)
        made.attributes->push_back(String(each));
    return made;
}

// Segments are kept in the order given and written with a blank between them, as in "div .c".
StyleSheet::Selector selector(std::initializer_list<StyleSheet::SelectorSegment> segments)
{
    StyleSheet::Selector made;
    for (const auto& each : segments)
        made.segments->push_back(each);
    return made;
}

// Capturing by reference is fine here, as value() runs the lambda before it returns.
Value number(double x, const char* unit = "")
{
    return value(Value::Number, [&](Value& v) {
        v.number = x;
        v.unit = unit;
    });
}

// The function name decides how the text is written: "a b" alone comes out in quotes, with "url"
// it becomes url(a b).
Value text(const std::string& t, const char* function = "")
{
    return value(Value::Text, [&](Value& v) {
        v.text = String(t);
        v.functionName = function;
    });
}

std::string textOf(const char* css)
{
    StyleSheet sheet;
    parseStyleSheet(sheet, css);
    return sheet.toString().str();
}

} // namespace

TEST(StyleSheetTextTest, DeclarationsAndValues)
{
    // Only red and alpha are set; the zeros expected for green and blue have to come from reset().
    const Value red = value(Value::RGBA, [](Value& v) {
        v.red = 255;
        v.alpha = 255;
    });
    // Four different numbers, so that two swapped channels would show.
    const Value hsva = value(Value::HSVA, [](Value& v) {
        v.hue = 1;
        v.saturation = 2;
        v.value = 3;
        v.alpha = 4;
    });
    const Value percentage = value(Value::Percentage, [](Value& v) { v.percentage = 50; });
    const Value fraction = value(Value::Percentage, [](Value& v) { v.percentage = -2.5; });
    // A number within a tiny distance of a whole one is written as whole: 3 - 1e-8 gives 3, while
    // 2.9999 keeps its fraction. 1e20 is larger than a 64-bit integer can hold and must still come
    // out in plain digits. Rows using String::fromNumber ask for the same format as that function,
    // whatever it is.
    const struct
    {
        StyleSheet::Property property;
        // A blank goes before each value, not after the colon as such: without values the text is
        // "none:", and two values that write nothing leave two blanks in "odd:  ".
        std::string text;
    } cases[] = {
        {property("color", {red}), "color: rgba(255,0,0,255)"},
        {property("c", {hsva}), "c: hsva(1,2,3,4)"},
        {property("size", {number(12, "px")}), "size: 12px"},
        {property("size", {number(1.5, "em")}), "size: " + String::fromNumber(1.5).str() + "em"},
        {property("n", {number(3 - 1e-8)}), "n: 3"},
        {property("n", {number(-7 + 5e-8), number(0.25)}), "n: -7 0.25"},
        {property("n", {number(2.9999)}), "n: " + String::fromNumber(2.9999).str()},
        {property("n", {number(1e20)}), "n: 100000000000000000000"},
        {property("n", {number(std::nan(""))}), "n: " + String::fromNumber(std::nan("")).str()},
        {property("w", {percentage, fraction}), "w: 50% " + String::fromNumber(-2.5).str() + "%"},
        {property("font", {text("Arial")}), "font: Arial"},
        {property("font", {text("Times New Roman")}), "font: \"Times New Roman\""},
        {property("lang", {text("en-US"), text("x_y")}), "lang: en-US \"x_y\""},
        {property("q", {text("say \"hi\"")}), "q: \"say \\\"hi\\\"\""},
        {property("q", {text("a\\b")}), "q: \"a\\\\b\""},
        {property("q", {text("\a\b\t\n\v\f\r'\xC3\xA9")}), "q: \"\\a\\b\\t\\n\\v\\f\\r'\xC3\xA9\""},
        {property("q", {text("")}), "q: "},
        {property("x", {text("a b", "url"), text("1,2", "f")}), "x: url(a b) f(1,2)"},
        {property("none", {}), "none:"},
        {property("odd", {value(Value::None), value(9)}), "odd:  "},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.text, c.property.toString().str());
    }
}

TEST(StyleSheetTextTest, RuleSetsSelectorsAndOuterDeclarations)
{
    StyleSheet sheet;
    StyleSheet::RuleSet rules;
    rules.selectors->push_back(selector({segment("p", "", {"en"})}));
    rules.selectors->push_back(selector({segment("h1", "top")}));
    rules.properties->push_back(property("color", {value(Value::RGBA, [](Value& v) {
                                             v.red = 255;
                                             v.alpha = 255;
                                         })}));
    sheet.ruleSets->push_back(rules);
    // Selectors are parted by a comma and a line feed, and a declaration gets its own line with a
    // tab before it and a semicolon after it.
    EXPECT_EQ("p.en,\nh1#top {\n\tcolor: rgba(255,0,0,255);\n}\n", sheet.toString().str());

    // This rule set gets no declarations, and its braces are written all the same.
    StyleSheet::RuleSet more;
    more.selectors->push_back(selector({segment("p", "", {"a", "b"}, {"first-child"})}));
    more.selectors->push_back(selector({segment("*", "x", {}, {}, {"lang=en", "y"}), segment("div"), segment("", "", {"c"})}));
    sheet.ruleSets->push_back(more);
    // The outer declarations are expected after the rule sets, without a tab. The sheet is the one
    // written above, so the expected text begins with the same lines.
    sheet.properties->push_back(property("a", {text("b")}));
    sheet.properties->push_back(property("n", {number(1), number(2)}));
    EXPECT_EQ("p.en,\nh1#top {\n\tcolor: rgba(255,0,0,255);\n}\n"
              "p.a.b:first-child,\n*#x[lang=en][y] div .c {\n}\n"
              "a: b;\nn: 1 2;\n",
              sheet.toString().str());
    EXPECT_EQ("", StyleSheet().toString().str());
}

// The text of a parsed sheet reads back as the same sheet, without warnings.
TEST(StyleSheetTextTest, ParsedSheetsReadBackFromTheirText)
{
    auto& warnings = Ombrik::TestSupport::warningsOf("subtitle.parser");
    for (const auto& c : kStyleSheetCases)
    {
        SCOPED_TRACE(c.css);
        const std::string once = textOf(c.css);
        // Some cases are faulty CSS and log warnings on the first parse, such as "p { a: b > c } q
        // { d: e }" with one. These are dropped here, so that the count below covers only the
        // second parse.
        warnings.take();
        EXPECT_EQ(once, textOf(once.c_str()));
        EXPECT_EQ(0u, warnings.take().size());
    }
    // The loop only compares two outputs with each other and would also pass if both were empty,
    // so one text is spelled out. The double blank and the comment shrink to single blanks.
    EXPECT_EQ("div p.x,\np q r {\n\ta: b;\n}\n", textOf("div p.x, p  q /* c */ r { a: b }"));
}
