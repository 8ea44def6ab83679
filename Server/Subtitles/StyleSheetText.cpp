/*
 * Turns a parsed style sheet back into text, walking from rule sets down to selectors, segments,
 * properties and values. The helpers append to one string passed by reference and never clear it,
 * so the order of calls is the order of the output. StyleSheet::toString writes the rule sets
 * first and the properties outside them last, using Property::toString for each declaration.
 */
#include "Server/Subtitles/StyleSheet.h"

#include <cmath>
#include <cstdio>
#include <string>

namespace Ombrik::Talveen::Subtitles {

using Foundation::String;

namespace {

// Whole numbers (within the error of a parsed decimal) without a fraction; the rest in the
// shortest form that reads back as the same value.
void appendNumber(std::string& out, double number)
{
    // Adding a half before rounding down also works for negatives: -2 gives floor(-1.5) = -2.
    // Infinity and NaN fail the comparison below and go to String::fromNumber.
    const double nearest = std::floor(number + 0.5);
    if (std::fabs(number - nearest) < 1e-7)
    {
        // Exact decimal digits of a whole double: at most 309 of them and a sign.
        char digits[320];
        std::snprintf(digits, sizeof(digits), "%.0f", nearest);
        out += digits;
        return;
    }
    out += String::fromNumber(number).str();
}

// A blank, an underscore or a byte of a non-ASCII UTF-8 character makes the text need quotes.
// Empty text passes, so appendQuoted handles it first.
bool isPlainWord(const std::string& text)
{
    for (const char c : text)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'))
            return false;
    return true;
}

void appendQuoted(std::string& out, const std::string& text)
{
    if (text.empty())
        return;
    if (isPlainWord(text))
    {
        out += text;
        return;
    }
    out += '"';
    // Works byte by byte; no byte of a multi-byte UTF-8 character equals an escaped one, so such
    // characters come through unchanged.
    for (const char c : text)
    {
        switch (c)
        {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\v': out += "\\v"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        default: out += c; break;
        }
    }
    out += '"';
}

void appendColor(std::string& out, const char* function, int a, int b, int c, int alpha)
{
    out += function;
    out += '(' + std::to_string(a) + ',' + std::to_string(b) + ',' + std::to_string(c) + ',' + std::to_string(alpha) + ')';
}

void appendValue(std::string& out, const StyleSheet::Value& value)
{
    switch (value.kind)
    {
    case StyleSheet::Value::RGBA:
        appendColor(out, "rgba", value.red, value.green, value.blue, value.alpha);
        break;
    case StyleSheet::Value::HSVA:
        appendColor(out, "hsva", value.hue, value.saturation, value.value, value.alpha);
        break;
    case StyleSheet::Value::Number:
        appendNumber(out, value.number);
        out += value.unit.str();
        break;
    case StyleSheet::Value::Percentage:
        appendNumber(out, value.percentage);
        out += '%';
        break;
    case StyleSheet::Value::Text:
        // With a function name the text is written as its raw argument, without quotes or escapes:
        // name "url" and text "a.png" give url(a.png).
        if (value.functionName.isEmpty())
            appendQuoted(out, value.text.str());
        else
            out += value.functionName.str() + '(' + value.text.str() + ')';
        break;
    default:
        break;
    }
}

// The parts follow one another without blanks, as in p#a.b:c[d], because a blank would start a new
// segment.
void appendSegment(std::string& out, const StyleSheet::SelectorSegment& segment)
{
    out += segment.name.str();
    if (!segment.id.isEmpty())
        out += '#' + segment.id.str();
    for (const String& name : segment.classes)
        out += '.' + name.str();
    for (const String& name : segment.pseudoClasses)
        out += ':' + name.str();
    for (const String& attribute : segment.attributes)
        out += '[' + attribute.str() + ']';
}

void appendSelector(std::string& out, const StyleSheet::Selector& selector)
{
    bool first = true;
    for (const StyleSheet::SelectorSegment& segment : selector.segments)
    {
        // The blank keeps "div p" apart from "divp".
        if (!first)
            out += ' ';
        first = false;
        appendSegment(out, segment);
    }
}

} // namespace

// Ends without a semicolon, which the sheet adds; two values give "name: a b", and none gives
// "name:".
String StyleSheet::Property::toString() const
{
    std::string out = name.str() + ':';
    for (const Value& value : values)
    {
        out += ' ';
        appendValue(out, value);
    }
    return String(out);
}

String StyleSheet::toString() const
{
    std::string out;
    for (const RuleSet& ruleSet : ruleSets)
    {
        bool first = true;
        for (const Selector& selector : ruleSet.selectors)
        {
            // The separator goes before each selector but the first, so no comma precedes the
            // brace.
            if (!first)
                out += ",\n";
            first = false;
            appendSelector(out, selector);
        }
        out += " {\n";
        for (const Property& property : ruleSet.properties)
            out += '\t' + property.toString().str() + ";\n";
        out += "}\n";
    }
    for (const Property& property : properties)
        out += property.toString().str() + ";\n";
    return String(out);
}

} // namespace Ombrik::Talveen::Subtitles
