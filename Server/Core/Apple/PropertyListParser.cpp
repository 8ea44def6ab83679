/*
 * Walks an XML stream once and hands its values to a tree of receiver objects. The methods share
 * one forward-only reader, so each value must be consumed up to its end tag, or left on the
 * element itself when self-closing, before the enclosing container continues. Containers ask their
 * receiver for a child parser, and parseValue picks the way of reading by that child's class,
 * recursing for nested containers. Once reading fails, a flag that is never reset makes further
 * steps fail too, so the open loops unwind.
 */
#include "Server/Core/Apple/PropertyListParser.h"

#include "Server/Core/Apple/ArrayParser.h"
#include "Server/Core/Apple/BooleanParser.h"
#include "Server/Core/Apple/DataParser.h"
#include "Server/Core/Apple/DictionaryParser.h"
#include "Server/Core/Apple/FloatParser.h"
#include "Server/Core/Apple/IntegerParser.h"
#include "Server/Core/Apple/PropertyListParseException.h"
#include "Server/Core/Apple/StringParser.h"
#include "Server/Core/Apple/TimestampParser.h"

#include <Poco/DateTime.h>
#include <Poco/DateTimeParser.h>

namespace Ombrik::Talveen::Apple {

namespace {

// libxml2's reader node types.
constexpr int kElement = 1;
// The reader sends no end node for a self-closing element, which is why isEmptyElement() is tested
// before waiting for one.
constexpr int kEndElement = 15;

const char kEndTagExpected[] = "End tag expected.";

} // namespace

PropertyListParser::PropertyListParser(const Foundation::AutoPtr<Parser>& rootParser,
                                       const Foundation::XMLReader& documentReader)
    : root(rootParser), reader(documentReader)
{
}

bool PropertyListParser::advance()
{
    // Validity is tested before and after the read, so a node from a reader that has turned
    // invalid counts as the end.
    if (halted || !reader.isValid() || !reader.read())
        halted = true;
    return !stopped();
}

bool PropertyListParser::stopped() const
{
    return halted || !reader.isValid();
}

// Steps before it tests, so the element the reader stands on is not returned again; whitespace and
// comments are passed over.
bool PropertyListParser::nextElement()
{
    do
    {
        if (!advance())
            return false;
    } while (reader.nodeType() != kElement);
    return true;
}

void PropertyListParser::parse()
{
    while (advance())
    {
        if (reader.nodeType() != kElement || reader.getName() != "plist")
            continue;
        const Foundation::String version = reader.getAttribute(Foundation::String("version"));
        if (version != "1.0")
            throw PropertyListParseException("Unsupported property list version " + version.str());
        // The first element inside "plist" goes to the root parser; the loop then runs on to the
        // end of the stream.
        if (nextElement())
            parseValue(root.get());
    }
}

PropertyType PropertyListParser::currentType() const
{
    static const struct
    {
        const char* name;
        PropertyType type;
    } names[] = {{"dict", eDictionary}, {"array", eArray}, {"string", eString}, {"integer", eInteger},
                 {"real", eReal},       {"date", eDate},   {"true", eBoolean},  {"false", eBoolean},
                 {"data", eData}};
    const Foundation::String name = reader.getName();
    for (const auto& entry : names)
        if (name == entry.name)
            return entry.type;
    throw PropertyListParseException("Unkown property type " + name.str());
}

// Finds the matching end tag by counting open elements. For <dict><key>a</key></dict> the depth
// goes 1, 2, 1, 0, and the text changes nothing.
void PropertyListParser::skipElement()
{
    if (reader.isEmptyElement())
        return;
    int depth = 1;
    while (advance())
    {
        const int type = reader.nodeType();
        if (type == kElement && !reader.isEmptyElement())
            ++depth;
        else if (type == kEndElement && --depth == 0)
            return;
    }
}

// Allows at most one node between the tags: <integer>42</integer> steps to the text, then to the
// end tag, and yields "42". A second node there throws the given error.
bool PropertyListParser::readElementText(Foundation::String& text, const char* error)
{
    // An element without text (self-closing or with nothing between its tags) has an empty one.
    text = Foundation::String();
    if (reader.isEmptyElement())
        return true;
    if (!advance())
        return false;
    if (reader.nodeType() == kEndElement)
        return true;
    text = reader.getValue();
    if (!advance())
        return false;
    if (reader.nodeType() != kEndElement)
        throw PropertyListParseException(error);
    return true;
}

void PropertyListParser::parseValue(Parser* parser)
{
    if (!parser)
    {
        // The element must be consumed even when unwanted, or the enclosing loop would take its
        // contents for its own entries.
        skipElement();
        return;
    }
    // Chosen by class in a fixed order; the element's name is not checked against it.
    if (auto* array = dynamic_cast<ArrayParser*>(parser))
        parseArray(*array);
    else if (auto* dictionary = dynamic_cast<DictionaryParser*>(parser))
        parseDictionary(*dictionary);
    else if (auto* integer = dynamic_cast<IntegerParser*>(parser))
    {
        Foundation::String text;
        // Nothing is delivered when the stream ends inside the element. As the class decides,
        // <string>12</string> reaches an integer parser as 12.
        if (readElementText(text, kEndTagExpected))
            integer->value(text.toInt64(0));
    }
    else if (auto* real = dynamic_cast<FloatParser*>(parser))
    {
        Foundation::String text;
        if (readElementText(text, kEndTagExpected))
            real->value(static_cast<float>(text.toDouble(0)));
    }
    else if (auto* date = dynamic_cast<TimestampParser*>(parser))
    {
        Foundation::String text;
        if (readElementText(text, kEndTagExpected))
        {
            int zone = 0;
            Poco::DateTime time = Poco::DateTimeParser::parse("%Y-%m-%dT%H:%M:%S%z", text.str(), zone);
            // Subtracts the parsed offset in seconds: 12:00:00+02:00 gives a zone of 7200 and
            // becomes 10:00:00.
            time.makeUTC(zone);
            date->value(time.timestamp());
        }
    }
    else if (auto* string = dynamic_cast<StringParser*>(parser))
    {
        Foundation::String text;
        if (readElementText(text, kEndTagExpected))
            string->value(text);
    }
    else if (auto* boolean = dynamic_cast<BooleanParser*>(parser))
        parseBoolean(*boolean);
    else if (auto* data = dynamic_cast<DataParser*>(parser))
    {
        Foundation::String text;
        if (readElementText(text, kEndTagExpected))
            data->value(Foundation::Buffer::fromBase64(text));
    }
    else
        throw PropertyListParseException("Invalid parser class");
}

void PropertyListParser::parseDictionary(DictionaryParser& parser)
{
    parser.begin();
    // Waiting for the end tag of <dict/> would swallow the siblings that follow it.
    if (reader.isEmptyElement())
    {
        parser.end();
        return;
    }
    // Keys and values consume their own end tags, so the one met here closes the dictionary.
    while (advance() && reader.nodeType() != kEndElement)
    {
        if (reader.nodeType() != kElement || reader.getName() != "key")
            continue;
        Foundation::String key;
        // Leaves the loop rather than the method, so that end() is still called.
        if (!readElementText(key, "Close tag 'key' expected") || !nextElement())
            break;
        // Worked out before the receiver is asked, so an unknown element name throws even where
        // the value would be skipped.
        const PropertyType type = currentType();
        Foundation::AutoPtr<Parser> child = parser.parserForKey(key, type);
        parseValue(child.get());
    }
    parser.end();
}

void PropertyListParser::parseArray(ArrayParser& parser)
{
    parser.begin();
    if (reader.isEmptyElement())
    {
        parser.end();
        return;
    }
    int index = 0;
    while (advance() && reader.nodeType() != kEndElement)
    {
        if (reader.nodeType() != kElement)
            continue;
        const PropertyType type = currentType();
        Foundation::AutoPtr<Parser> child = parser.parserForElement(index, type);
        parseValue(child.get());
        // Skipped elements count too: after a null parser for index 0, the next element is still
        // 1.
        ++index;
    }
    parser.end();
}

void PropertyListParser::parseBoolean(BooleanParser& parser)
{
    // The element's name is the value. Both <true/> and <true></true> are accepted, while content
    // between the tags throws.
    const bool value = reader.getName() == "true";
    if (!reader.isEmptyElement())
    {
        if (!advance())
            return;
        if (reader.nodeType() != kEndElement)
            throw PropertyListParseException("Expected end tag for boolean value.");
    }
    parser.value(value);
}

} // namespace Ombrik::Talveen::Apple
