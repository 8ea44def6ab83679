#pragma once

#include "Server/Core/State/ClientRecordsItem.h"

namespace Ombrik {
namespace Talveen {
namespace Network {

// The live playback sessions, by session id; published local-only.
class LiveTranscodingSessions : public ClientRecordsItem
{
public:
    // path is the played item as the playback request names it; active is set once a segment was requested.
    using Session = Record;

    LiveTranscodingSessions();

    static Foundation::String staticClassName();
    Foundation::String className() const override;

    void updateSession(const Foundation::String& id, const Session& record) { setRecord(id, record); }
    void removeSession(const Foundation::String& id) { removeRecord(id); }
    void setSessionFlag(const Foundation::String& id, bool active) { setRecordFlag(id, active); }
    Foundation::Map<Foundation::String, Session> sessions() const { return activeRecords(); }
};

} // namespace Network
} // namespace Talveen
} // namespace Ombrik
