/*
 * Prints a property list to standard error while the property-list parser walks it. Containers
 * raise a shared depth when they begin and lower it when they end, and each key or element asks
 * one factory for the next dump parser, so the tree of parsers grows with the document. The scalar
 * parsers print one line at the current depth.
 */
#include "Server/Core/Apple/DumpParser.h"

#include "Server/Core/Apple/DumpArrayParser.h"
#include "Server/Core/Apple/DumpBooleanParser.h"
#include "Server/Core/Apple/DumpDataParser.h"
#include "Server/Core/Apple/DumpDictionaryParser.h"
#include "Server/Core/Apple/DumpFloatParser.h"
#include "Server/Core/Apple/DumpIntegerParser.h"
#include "Server/Core/Apple/DumpStringParser.h"
#include "Server/Core/Apple/DumpTimestampParser.h"

#include <Poco/DateTimeFormatter.h>

#include <cstdio>
#include <string>

namespace Ombrik::Talveen::Apple {

namespace {

// Counts the open containers, so begin and end must stay paired. The outermost dictionary prints
// at depth 1, two spaces in, and an array inside it at four.
int depth = 0;

void line(const std::string& text)
{
    // The test keeps a negative depth from turning into a huge unsigned count.
    std::string out(static_cast<std::size_t>(depth > 0 ? depth * 2 : 0), ' ');
    out += text;
    out += '\n';
    std::fwrite(out.data(), 1, out.size(), stderr);
}

} // namespace

// Takes a plain int, so a value outside PropertyType can arrive; its null result makes the
// property-list parser skip the element.
Foundation::AutoPtr<Parser> dumpParserForType(int type)
{
    switch (type)
    {
    case eDictionary: return new DumpDictionaryParser;
    case eArray: return new DumpArrayParser;
    case eString: return new DumpStringParser;
    case eInteger: return new DumpIntegerParser;
    case eReal: return new DumpFloatParser;
    case eDate: return new DumpTimestampParser;
    case eBoolean: return new DumpBooleanParser;
    case eData: return new DumpDataParser;
    default: return nullptr;
    }
}

void DumpDictionaryParser::begin()
{
    ++depth;
    line("Begin Dictionary");
}

void DumpDictionaryParser::end()
{
    // Printed before the depth drops, so that it lines up with the begin line.
    line("End Dictionary");
    --depth;
}

Foundation::AutoPtr<Parser> DumpDictionaryParser::parserForKey(const Foundation::String& key, PropertyType type)
{
    line("Dictionary Key: " + key.str());
    return dumpParserForType(type);
}

void DumpArrayParser::begin()
{
    ++depth;
    line("Begin Array");
}

void DumpArrayParser::end()
{
    line("End Array");
    --depth;
}

Foundation::AutoPtr<Parser> DumpArrayParser::parserForElement(int, PropertyType type)
{
    return dumpParserForType(type);
}

void DumpStringParser::value(const Foundation::String& text)
{
    line("String Value: " + text.str());
}

void DumpIntegerParser::value(std::int64_t value)
{
    line("Integer Value: " + std::to_string(value));
}

void DumpFloatParser::value(float value)
{
    line("Float Value: " + Foundation::String::fromNumber(value).str());
}

void DumpTimestampParser::value(const Poco::Timestamp& time)
{
    // The formatter assumes UTC unless given an offset, so %z comes out as "Z".
    line("DateTime Value: " + Poco::DateTimeFormatter::format(time, "%Y-%m-%dT%H:%M:%S%z"));
}

void DumpBooleanParser::value(bool value)
{
    line(value ? "Boolean Value: true" : "Boolean Value: false");
}

void DumpDataParser::value(const Foundation::Buffer& data)
{
    line("Data Value: " + std::to_string(data.getSize()) + " bytes");
}

} // namespace Ombrik::Talveen::Apple
