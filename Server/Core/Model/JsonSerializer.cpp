#include "Server/Core/Model/JsonSerializer.h"

#include <Poco/DateTime.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/DateTimeParser.h>
#include <Poco/Exception.h>
#include <Poco/UUIDGenerator.h>

#include <regex>

namespace Ombrik {
namespace Talveen {
namespace Model {

using Foundation::Buffer;
using Foundation::String;

namespace {

const char* const kTimestampFormat = "%w, %e %b %Y %H:%M:%S %Z";

std::string text(const String& s)
{
    return std::string(s.c_str(), s.length());
}

} // namespace

void JsonSerializer::serializeValue(const Value& value, Json::Value& out, AttachmentMap* attachments)
{
    switch (value.type())
    {
    case Value::eEmpty:
        out = Json::Value(Json::nullValue);
        break;
    case Value::eString:
        out = Json::Value(text(value.stringValue()));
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
        out["mimeType"] = text(value.mimeType());
        if (attachments)
        {
            String reference(Poco::UUIDGenerator::defaultGenerator().createOne().toString());
            (**attachments)[reference] = value.bufferValue();
            out["reference"] = text(reference);
        }
        else
            out["value"] = text(value.bufferValue().toBase64());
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
    default:
        break;
    }
}

Foundation::Pick<Value> JsonSerializer::deserializeValue(const Json::Value& json, AttachmentMap* attachments)
{
    Value result;
    if (json.isNumeric())
        result = Value(json.asDouble());
    else if (json.isString())
        result = Value(String(json.asString()));
    else if (json.isBool())
        result = Value(json.asBool());
    else if (json.isObject())
    {
        const Json::Value& tag = json["__type__"];
        std::string type = tag.isString() ? tag.asString() : std::string();
        if (type == "fraction")
            result = Value(json["num"].asInt64(), json["den"].asInt64());
        else if (type == "timestamp")
        {
            // Poco's parser skips what does not fit the format; only the RFC 1123 shape is a date.
            static const std::regex shape("[A-Za-z]{3}, +[0-9]{1,2} [A-Za-z]{3} [0-9]{4} [0-9]{1,2}:[0-9]{2}:[0-9]{2} "
                                          "([A-Za-z]{1,5}|[+-][0-9]{4})");
            std::string timeText = json["value"].asString();
            if (!std::regex_match(timeText, shape))
                throw Poco::SyntaxException("Not a timestamp", timeText);
            int timeZone = 0;
            Poco::DateTime time = Poco::DateTimeParser::parse(kTimestampFormat, timeText, timeZone);
            time.makeUTC(timeZone);
            result = Value(time.timestamp());
        }
        else if (type == "buffer")
        {
            String mimeType(json["mimeType"].asString());
            if (attachments)
            {
                String reference(json["reference"].asString());
                Buffer bytes(0);
                if (attachments->contains(reference))
                    bytes = attachments->at(reference);
                result = Value(bytes, mimeType);
            }
            else
                result = Value(Buffer::fromBase64(String(json["value"].asString())), mimeType);
        }
    }
    return Foundation::Pick<Value>(result);
}

} // namespace Model
} // namespace Talveen
} // namespace Ombrik
