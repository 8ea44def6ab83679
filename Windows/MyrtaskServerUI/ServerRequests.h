#pragma once

namespace Ombrik::Talveen::UI {

// Server-control calls that a page makes after a change: handed to the process-wide executor
// and never waited for; the procedure-call client logs a failure.
class ServerRequests
{
public:
    // "ReloadSharingConfiguration": the server re-reads "Sharing.prefs".
    static void reloadSharingConfiguration();
    // "InvalidatePasswords": the server drops its password salt.
    static void invalidatePasswords();
};

} // namespace Ombrik::Talveen::UI
