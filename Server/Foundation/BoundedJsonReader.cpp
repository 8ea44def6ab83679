/*
 * Reads JSON in two passes: the raw text is first scanned for its count of values and its nesting,
 * and a document over either limit is refused before the JSON parser builds anything. When parse
 * returns false, root is null.
 */
#include "Server/Foundation/BoundedJsonReader.h"

#include <json/reader.h>

#include <exception>
#include <memory>

namespace Ombrik::Foundation {

bool BoundedJsonReader::withinBounds(const char* begin, const char* end, std::size_t maxValues, std::size_t maxDepth)
{
    // Starts at one for the root; each opening bracket or comma outside strings adds one, so [1,2]
    // counts 3 and [] counts 2.
    std::size_t values = 1;
    std::size_t depth = 0;
    bool inString = false;
    for (const char* p = begin; p != end; ++p)
    {
        const char c = *p;
        if (inString)
        {
            if (c == '\\')
            {
                // Skips the escaped character, so \" does not end the string; a trailing backslash
                // stops the scan before p passes end.
                if (++p == end)
                    break;
            }
            else if (c == '"')
            {
                inString = false;
            }
            continue;
        }
        switch (c)
        {
        case '"':
            inString = true;
            break;
        case '[':
        case '{':
            if (++depth > maxDepth)
                return false;
            [[fallthrough]];
        case ',':
            if (++values > maxValues)
                return false;
            break;
        case ']':
        case '}':
            // An unmatched closing bracket would wrap the unsigned depth.
            if (depth > 0)
                --depth;
            break;
        default:
            break;
        }
    }
    return true;
}

bool BoundedJsonReader::parse(const char* begin, const char* end, Json::Value& root)
{
    root = Json::Value();
    if (!withinBounds(begin, end))
        return false;
    try
    {
        // One reader per thread: building the settings and the reader cost more than reading a
        // small document, and a reader keeps no state from one document to the next.
        thread_local const std::unique_ptr<Json::CharReader> reader = [] {
            Json::CharReaderBuilder builder;
            builder["collectComments"] = false;
            // JsonCpp throws when this limit is passed; the catch below turns that into false.
            builder["stackLimit"] = static_cast<int>(kMaxDepth) + 1;
            return std::unique_ptr<Json::CharReader>(builder.newCharReader());
        }();
        if (reader->parse(begin, end, &root, nullptr))
            return true;
    }
    catch (const std::exception&)
    {
    }
    // A failed parse can leave part of the document in root.
    root = Json::Value();
    return false;
}

} // namespace Ombrik::Foundation
