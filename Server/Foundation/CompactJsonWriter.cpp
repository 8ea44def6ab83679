#include "Server/Foundation/CompactJsonWriter.h"

#include <json/writer.h>

namespace Ombrik::Foundation {

namespace {

void appendQuoted(const char* begin, const char* end, std::string& out)
{
    static const char hexDigits[] = "0123456789ABCDEF";
    out += '"';
    for (const char* p = begin; p != end; ++p)
    {
        const unsigned char c = static_cast<unsigned char>(*p);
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
            if (c < 0x20)
            {
                out += "\\u00";
                out += hexDigits[c >> 4];
                out += hexDigits[c & 0x0F];
            }
            else
            {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
}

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
        if (value.getString(&begin, &end))
            appendQuoted(begin, end, out);
        else
            out += "\"\"";
        break;
    }
    case Json::arrayValue:
    {
        out += '[';
        const Json::ArrayIndex size = value.size();
        for (Json::ArrayIndex i = 0; i < size; ++i)
        {
            if (i > 0)
                out += ',';
            appendValue(value[i], out);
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

void CompactJsonWriter::write(const Json::Value& value, std::string& out)
{
    appendValue(value, out);
    out += '\n';
}

} // namespace Ombrik::Foundation
