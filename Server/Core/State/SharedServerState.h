#pragma once

#include "Server/Foundation/Map.h"
#include "Server/Foundation/String.h"

#include <Poco/Types.h>

#include <json/value.h>

#include <cstdint>

namespace Ombrik {
namespace Talveen {
namespace Model {

// The published "SharedServerState": for every user that has shared entries, the time of the
// newest entry of each of its clients, and a "tag" new with every publication, so that a
// client tells one publication from the next. Delivered to every client of the feed.
class SharedServerState
{
public:
    static const char* const kItemName;

    using ClientTimes = Foundation::Map<Foundation::String, Poco::Int64>;

    // Sets the time of the user's client (microseconds since 1970).
    void setLastTimestamp(const Foundation::String& userId, const Foundation::String& clientId,
                          Poco::Int64 microseconds);

    // One member per user, an object of client ids to times, and "tag": the text of a new
    // UUID from a new generator.
    Json::Value toJson() const;

    // Publishes the value under kItemName; returns the manager-state version of the write.
    static std::int64_t publish(const Json::Value& value);

private:
    Foundation::Map<Foundation::String, ClientTimes> users;
};

} // namespace Model
} // namespace Talveen
} // namespace Ombrik
