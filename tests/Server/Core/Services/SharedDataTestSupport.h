#pragma once

// JSON helpers of the shared-data tests: entries as clients send them.

#include <json/json.h>

#include <initializer_list>
#include <string>

namespace SharedDataTests {

inline Json::Value parse(const std::string& text)
{
    Json::Value value;
    Json::Reader().parse(text, value);
    return value;
}

inline std::string compact(const Json::Value& value)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

// An entry of the user and client at the time, of the type, data version 1.
inline Json::Value entry(const std::string& user, const std::string& client, Json::Int64 time, int type = 1)
{
    Json::Value e(Json::objectValue);
    e["userId"] = user;
    e["clientId"] = client;
    e["timestamp"] = time;
    e["type"] = type;
    e["dataVersion"] = 1;
    return e;
}

inline Json::Value list(std::initializer_list<Json::Value> elements)
{
    Json::Value array(Json::arrayValue);
    for (const Json::Value& element : elements)
        array.append(element);
    return array;
}

} // namespace SharedDataTests
