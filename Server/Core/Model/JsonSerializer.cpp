/*
 * Turns single property values into JSON and back. Strings, numbers, booleans and empty values map
 * to the plain JSON kinds, while buffers, fractions and timestamps become objects whose "__type__"
 * tells deserializeValue how to read them. Writing has two routes, one that builds a Json::Value
 * and one that appends text directly, and both have to yield the same text for a value. Nothing is
 * kept between calls; with an attachment map the bytes of a buffer travel outside the JSON.
 */
#include "Server/Core/Model/JsonSerializer.h"

#include "Server/Core/Model/ValidUtf8.h"
#include "Server/Foundation/CompactJsonWriter.h"

#include <Poco/DateTime.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/DateTimeParser.h>
#include <Poco/Exception.h>
#include <Poco/UUIDGenerator.h>

#include <json/writer.h>

#include <regex>

namespace Ombrik {
namespace Talveen {
namespace Model {

using Foundation::Buffer;
using Foundation::String;

namespace {

// Used for writing and for parsing, so that both directions agree. The shape check in
// deserializeValue has to accept whatever this format produces, for instance Tue, 2 Jan 2024
// 11:00:00 GMT.
const char* const kTimestampFormat = "%w, %e %b %Y %H:%M:%S %Z";

std::string text(const String& s)
{
    return validUtf8(s.str());
}

// A string value up to its first NUL.
std::string stringText(const String& s, bool keepBytes)
{
    // Going through c_str() ends the text at the first NUL: the bytes a, b, NUL, c are written as
    // ab.
    const std::string bytes(s.c_str());
    return keepBytes ? bytes : validUtf8(bytes);
}

} // namespace

void JsonSerializer::serializeValue(const Value& value, Json::Value& out, AttachmentMap* attachments)
{
    writeValue(value, out, attachments, false);
}

void JsonSerializer::writeValue(const Value& value, Json::Value& out, AttachmentMap* attachments, bool keepBytes)
{
    switch (value.type())
    {
    case Value::eEmpty:
        out = Json::Value(Json::nullValue);
        break;
    case Value::eString:
        out = Json::Value(stringText(value.stringValue(), keepBytes));
        break;
    case Value::eNumber:
        out = Json::Value(value.numberValue());
        break;
    case Value::eBoolean:
        out = Json::Value(value.boolValue());
        break;
    case Value::eBuffer:
        out = Json::Value(Json::objectValue);
        out["__type__"] = "buffer";
        out["mimeType"] = keepBytes ? value.mimeType().str() : text(value.mimeType());
        if (attachments)
        {
            // A fresh UUID per buffer keeps the entries apart when several values or items are
            // written into one map.
            String reference(Poco::UUIDGenerator::defaultGenerator().createOne().toString());
            (**attachments)[reference] = value.bufferValue();
            out["reference"] = reference.str();
        }
        else
            out["value"] = value.bufferValue().toBase64().str();
        break;
    case Value::eFraction:
        out = Json::Value(Json::objectValue);
        out["__type__"] = "fraction";
        out["num"] = Json::Int64(value.numerator());
        out["den"] = Json::Int64(value.denominator());
        break;
    case Value::eTimestamp:
        out = Json::Value(Json::objectValue);
        out["__type__"] = "timestamp";
        out["value"] = Poco::DateTimeFormatter::format(value.timestampValue(), kTimestampFormat);
        break;
    // An unknown kind leaves out as the caller passed it.
    default:
        break;
    }
}

// Matches writeValue with keepBytes false. A false result comes from the default branch, before
// anything is appended, so a caller has only its own text to undo.
bool JsonSerializer::writeValueText(const Value& value, std::string& out)
{
    const auto quoted = [&out](const std::string& text) {
        Foundation::CompactJsonWriter::writeString(text.data(), text.data() + text.size(), out);
    };
    switch (value.type())
    {
    case Value::eEmpty:
        out += "null";
        return true;
    case Value::eString:
        quoted(stringText(value.stringValue(), false));
        return true;
    case Value::eNumber:
        out += Json::valueToString(value.numberValue());
        return true;
    case Value::eBoolean:
        out += value.boolValue() ? "true" : "false";
        return true;
    case Value::eFraction:
        // The members stand in the sorted order in which a Json::Value object keeps them, not in
        // the order in which writeValue assigns them: 1/25 gives
        // {"__type__":"fraction","den":25,"num":1}.
        out += "{\"__type__\":\"fraction\",\"den\":";
        out += Json::valueToString(Json::Int64(value.denominator()));
        out += ",\"num\":";
        out += Json::valueToString(Json::Int64(value.numerator()));
        out += '}';
        return true;
    case Value::eTimestamp:
        out += "{\"__type__\":\"timestamp\",\"value\":";
        quoted(Poco::DateTimeFormatter::format(value.timestampValue(), kTimestampFormat));
        out += '}';
        return true;
    default:
        return false;
    }
}

Foundation::Pick<Value> JsonSerializer::deserializeValue(const Json::Value& json, AttachmentMap* attachments)
{
    Value result;
    if (json.isNull())
        return Foundation::Pick<Value>(result);
    // Integers and reals alike become a double, so an integer beyond 2^53 can lose its last
    // digits.
    if (json.isNumeric())
        result = Value(json.asDouble());
    else if (json.isString())
        result = Value(String(json.asString()));
    else if (!json.isBool())
    {
        // Anything else is read as a typed object; an array fails in the JSON library.
        const Json::Value tag = json.get("__type__", Json::Value());
        // A missing tag, one that is not text and one not known below all leave the result empty
        // instead of failing.
        std::string type = tag.isString() ? tag.asString() : std::string();
        if (type == "fraction")
        {
            const Json::Int64 denominator = json.get("den", 0).asInt64();
            const Json::Int64 numerator = json.get("num", 0).asInt64();
            result = Value(numerator, denominator);
        }
        else if (type == "timestamp")
        {
            // Poco's parser skips what does not fit the format; only the RFC 1123 shape is a
            // date. The empty text is left to Poco, which names it.
            static const std::regex shape("[A-Za-z]{3}, +[0-9]{1,2} [A-Za-z]{3} [0-9]{4} [0-9]{1,2}:[0-9]{2}:[0-9]{2} "
                                          "([A-Za-z]{1,5}|[+-][0-9]{4})");
            std::string timeText = json.get("value", "").asString();
            if (!timeText.empty() && !std::regex_match(timeText, shape))
                throw Poco::SyntaxException("Not a timestamp", timeText);
            int timeZone = 0;
            Poco::DateTime time = Poco::DateTimeParser::parse(kTimestampFormat, timeText, timeZone);
            // The parser gives the clock time as written and the offset of its zone in seconds;
            // makeUTC subtracts that offset. With +0100 it is 3600, and 12:00:00 becomes 11:00:00.
            time.makeUTC(timeZone);
            result = Value(time.timestamp());
        }
        else if (type == "buffer")
        {
            String mimeType(json.get("mimeType", "").asString());
            if (attachments)
            {
                // Given a map, only the reference is looked at and an inline "value" is ignored,
                // so reading needs a map when writing had one. A reference that the map lacks
                // gives an empty buffer that still carries its MIME type.
                String reference(json.get("reference", "").asString());
                Buffer bytes(0);
                if (attachments->contains(reference))
                    bytes = attachments->at(reference);
                result = Value(bytes, mimeType);
            }
            else
                result = Value(Buffer::fromBase64(String(json.get("value", "").asString())), mimeType);
        }
    }
    else
        result = Value(json.asBool());
    return Foundation::Pick<Value>(result);
}

} // namespace Model
} // namespace Talveen
} // namespace Ombrik
