#pragma once

#include <json/value.h>

#include <string>

namespace Ombrik {
namespace Talveen {
namespace Model {

// Lenient readers of received item members: a missing member or one of another type reads as
// 0, false or the empty string instead of throwing.
namespace JsonFields {

inline std::string stringOf(const Json::Value& object, const char* name)
{
    const Json::Value& value = object[name];
    return value.isString() ? value.asString() : std::string();
}

inline int intOf(const Json::Value& object, const char* name)
{
    const Json::Value& value = object[name];
    return value.isInt() ? value.asInt() : 0;
}

inline bool boolOf(const Json::Value& object, const char* name)
{
    const Json::Value& value = object[name];
    return value.isBool() ? value.asBool() : false;
}

} // namespace JsonFields

} // namespace Model
} // namespace Talveen
} // namespace Ombrik
