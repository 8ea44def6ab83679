/*
 * Serializes a jsoncpp value tree by appending to one string. appendValue recurses through arrays
 * and objects, and sends string values and member names alike through appendQuoted, so both are
 * escaped the same way. The public write adds the line feed once, after the whole tree, so nested
 * values carry none.
 */
#include "Server/Foundation/CompactJsonWriter.h"

#include <json/writer.h>

namespace Ombrik::Foundation {

namespace {

void appendQuoted(const char* begin, const char* end, std::string& out)
{
    static const char hexDigits[] = "0123456789ABCDEF";
    out += '"';
    // Runs of characters that need no escape go out in one piece.
    const char* run = begin;
    for (const char* p = begin; p != end; ++p)
    {
        // Where char is signed, UTF-8 bytes from 0x80 up would be negative without this cast,
        // compare below 0x20 and be escaped.
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c >= 0x20 && c != '"' && c != '\\')
            continue;
        out.append(run, p);
        // The next run starts after the escaped character: for a"b, the loop appends a and \", and
        // the append after the loop adds b.
        run = p + 1;
        switch (c)
        {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            out += "\\u00";
            out += hexDigits[c >> 4];
            out += hexDigits[c & 0x0F];
        }
    }
    out.append(run, end);
    out += '"';
}

// Appends without a line feed and calls itself for each element or member, so stack use grows with
// the depth of nesting.
void appendValue(const Json::Value& value, std::string& out)
{
    switch (value.type())
    {
    case Json::nullValue:
        out += "null";
        break;
    case Json::intValue:
        out += Json::valueToString(value.asLargestInt());
        break;
    case Json::uintValue:
        out += Json::valueToString(value.asLargestUInt());
        break;
    case Json::realValue:
        out += Json::valueToString(value.asDouble());
        break;
    case Json::booleanValue:
        out += value.asBool() ? "true" : "false";
        break;
    case Json::stringValue:
    {
        const char* begin = nullptr;
        const char* end = nullptr;
        // The explicit end pointer keeps a string with embedded zero bytes whole.
        if (value.getString(&begin, &end))
            appendQuoted(begin, end, out);
        else
            out += "\"\"";
        break;
    }
    case Json::arrayValue:
    {
        // In index order; the iterator spares a look-up of each index.
        out += '[';
        bool first = true;
        for (auto it = value.begin(); it != value.end(); ++it)
        {
            if (!first)
                out += ',';
            first = false;
            appendValue(*it, out);
        }
        out += ']';
        break;
    }
    case Json::objectValue:
    {
        // jsoncpp keeps members in a map ordered by the bytes of their names.
        out += '{';
        bool first = true;
        for (auto it = value.begin(); it != value.end(); ++it)
        {
            if (!first)
                out += ',';
            first = false;
            const char* nameEnd = nullptr;
            const char* name = it.memberName(&nameEnd);
            appendQuoted(name, nameEnd, out);
            out += ':';
            appendValue(*it, out);
        }
        out += '}';
        break;
    }
    }
}

} // namespace

String CompactJsonWriter::write(const Json::Value& value)
{
    std::string text;
    write(value, text);
    return String(text);
}

void CompactJsonWriter::writeString(const char* begin, const char* end, std::string& out)
{
    appendQuoted(begin, end, out);
}

void CompactJsonWriter::write(const Json::Value& value, std::string& out)
{
    appendValue(value, out);
    out += '\n';
}

} // namespace Ombrik::Foundation
