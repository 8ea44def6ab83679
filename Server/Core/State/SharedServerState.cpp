/*
 * Collects the newest entry times by user and client and publishes them as one JSON object.
 * Callers fill it through setLastTimestamp, take the JSON from toJson and pass that to publish,
 * which needs no instance.
 */
#include "Server/Core/State/SharedServerState.h"

#include "Server/Core/State/ManagerState.h"

#include <Poco/UUIDGenerator.h>

namespace Ombrik {
namespace Talveen {
namespace Model {

const char* const SharedServerState::kItemName = "SharedServerState";

// Creates the user and client entries when they are missing and overwrites an existing time, even
// with an older one.
void SharedServerState::setLastTimestamp(const Foundation::String& userId, const Foundation::String& clientId,
                                         Poco::Int64 microseconds)
{
    (*(*users)[userId])[clientId] = microseconds;
}

Json::Value SharedServerState::toJson() const
{
    Json::Value state(Json::objectValue);
    for (const auto& [user, clients] : users)
    {
        Json::Value& times = state[user.str()];
        for (const auto& [client, microseconds] : clients)
            times[client.str()] = static_cast<Json::Int64>(microseconds);
    }
    // A generator of its own: the process-wide one is shared with every other caller.
    Poco::UUIDGenerator generator;
    // The new tag makes the value differ from the stored one even when all times are equal, so
    // setItem raises the change count and the feed delivers it.
    state["tag"] = generator.createOne().toString();
    return state;
}

std::int64_t SharedServerState::publish(const Json::Value& value)
{
    return ManagerState::instance().setItem(kItemName, value, false);
}

} // namespace Model
} // namespace Talveen
} // namespace Ombrik
