#pragma once

#include "Server/Core/State/ManagerStateSessions.h"
#include "Server/Foundation/Map.h"
#include "Server/Foundation/String.h"

#include <Poco/Condition.h>
#include <Poco/Mutex.h>

#include <json/value.h>

#include <cstdint>
#include <functional>

namespace Ombrik {
namespace Talveen {
namespace Model {

// The published state of the server: JSON values by name, each with a change counter and a
// local-only flag, and a version raised by every write. Waiting state-feed requests sleep on
// `changed`. One process-wide instance.
class ManagerState
{
public:
    struct ValueEntry
    {
        Json::Value value;
        std::int32_t changeCount = 0;
        // Delivered only to clients on a loopback address.
        bool localOnly = false;
    };

    // The factory of the "/managerState" feed (ManagerStateRequestHandlerFactory.h).
    class RequestHandlerFactory;

    static ManagerState& instance();
    // Destroys the store; instance throws from then on.
    static void releaseInstance();

    // Publishes value under name and returns the version this write produced. The entry's
    // change count rises only when the value (deep, type-exact JSON equality) or the flag changed.
    std::int64_t setItem(const Foundation::String& name, const Json::Value& value, bool localOnly);
    // Publishes a change made in place: edit gets the stored value (null for a new name) and
    // returns whether it changed it. For long values that change a little at a time, whose
    // publication then costs the change rather than a comparison and copy of the whole. The
    // edit runs under mutex and must not publish.
    std::int64_t editItem(const Foundation::String& name, const std::function<bool(Json::Value&)>& edit, bool localOnly);

    std::int64_t version();

    // The feed reads items and the version and waits on changed while it holds mutex.
    Poco::Mutex mutex;
    Poco::Condition changed;
    Foundation::Map<Foundation::String, ValueEntry> items;
    // The clients of the feed on other computers, published as "ManagerStateSessions".
    Network::ManagerStateSessions sessions;

    ManagerState();
    ManagerState(const ManagerState&) = delete;
    ManagerState& operator=(const ManagerState&) = delete;

    // The version; the caller holds mutex.
    std::int64_t versionLocked() const { return _version; }

private:
    std::int64_t _version = 0;
};

} // namespace Model
} // namespace Talveen
} // namespace Ombrik
