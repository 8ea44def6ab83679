/*
 * Supplies the JSON list and id keys for the inherited record handling, and the class name that
 * publish uses as the key in ManagerState.
 */
#include "Server/Core/State/LiveTranscodingSessions.h"

namespace Ombrik {
namespace Talveen {
namespace Network {

LiveTranscodingSessions::LiveTranscodingSessions() : ClientRecordsItem("sessions", "sessionId") {}

Foundation::String LiveTranscodingSessions::staticClassName()
{
    static const Foundation::String name("LiveTranscodingSessions");
    return name;
}

Foundation::String LiveTranscodingSessions::className() const
{
    return staticClassName();
}

} // namespace Network
} // namespace Talveen
} // namespace Ombrik
