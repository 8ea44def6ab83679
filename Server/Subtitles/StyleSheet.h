#pragma once

#include "Server/Foundation/String.h"
#include "Server/Foundation/Vector.h"

#include <cstdint>

namespace Ombrik::Talveen::Subtitles {

// A parsed CSS style sheet: every rule set and declaration the parser could read, with typed
// values and no meaning given to them. Plain values throughout, copied deeply.
class StyleSheet
{
public:
    // One property value. Setting a kind through reset clears every other field first.
    class Value
    {
    public:
        enum Kind : std::int32_t
        {
            None = 0,
            RGBA = 1,
            HSVA = 2,
            Number = 3,
            Percentage = 4,
            Text = 5
        };

        void reset(std::int32_t newKind)
        {
            *this = Value();
            kind = newKind;
        }

        std::int32_t kind = None;
        double number = 0;
        double percentage = 0;
        // A string, an identifier or a function's argument text.
        Foundation::String text;
        Foundation::String unit;
        // Empty unless the value is a function call.
        Foundation::String functionName;
        std::uint8_t red = 0;
        std::uint8_t green = 0;
        std::uint8_t blue = 0;
        std::uint8_t hue = 0;
        std::uint8_t saturation = 0;
        std::uint8_t value = 0;
        std::uint8_t alpha = 0;
    };

    // One declaration.
    class Property
    {
    public:
        // "name:" and each value after a blank, without the final ";".
        Foundation::String toString() const;

        Foundation::String name;
        Foundation::Vector<Value> values;
    };

    // One compound selector: element name or "*", id, classes, pseudo-classes (a "::" name
    // keeps one ":" in front) and the texts between attribute brackets.
    class SelectorSegment
    {
    public:
        Foundation::String name;
        Foundation::String id;
        Foundation::Vector<Foundation::String> classes;
        Foundation::Vector<Foundation::String> pseudoClasses;
        Foundation::Vector<Foundation::String> attributes;
    };

    // Compound selectors joined by white space, in text order.
    class Selector
    {
    public:
        Foundation::Vector<SelectorSegment> segments;
    };

    class RuleSet
    {
    public:
        Foundation::Vector<Selector> selectors;
        Foundation::Vector<Property> properties;
    };

    // The sheet as CSS text for logs and for checking the parser: each rule set's selectors
    // one to a line, its declarations indented by a tab, then the declarations outside any
    // rule set. A sheet parsed from this text gives the same text again.
    Foundation::String toString() const;

    Foundation::Vector<RuleSet> ruleSets;
    // Declarations outside any rule set.
    Foundation::Vector<Property> properties;
};

// Parses the NUL-terminated UTF-8 text into styleSheet, which the caller makes empty; a null
// text does nothing. Never fails: what cannot be read inside a rule set is skipped with a
// warning, an unexpected character outside one ends the parse, and what was read stays.
// Every input ends, in time linear in its length.
void parseStyleSheet(StyleSheet& styleSheet, const char* text);

} // namespace Ombrik::Talveen::Subtitles
