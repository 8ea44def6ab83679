#pragma once

#include "Platform/CrashHandler/CrashHandler.h"
#include "Server/Core/Logging/Logging.h"
#include "Server/Foundation/WideString.h"

#include <Poco/Mutex.h>

#include <memory>
#include <string>

namespace Ombrik::Talveen::CrashHandling {

// The main program's crash reporting: crashes of any thread, and reports requested while the
// program goes on ("forced"), go to the crash-report service listening on pipeName(), with the
// named values "prod", "ver" and "forced".
class CrashClient
{
public:
    // Fills the named values (each cut to 63 UTF-16 units); installs nothing.
    CrashClient(const Foundation::WideString& product, const Foundation::WideString& version);
    // Removes crash reporting from the process.
    virtual ~CrashClient();
    CrashClient(const CrashClient&) = delete;
    CrashClient& operator=(const CrashClient&) = delete;

    // Installs the crash handler; once, right after construction.
    void install();
    // Writes a report now with "forced" "yes", the program going on. Serialised: concurrent
    // requests give one report each. Nothing without install.
    void writeDump();

    // "$XDG_RUNTIME_DIR/MyrtaskServer/CrashService" (the runtime folder falls back to
    // "/run/user/" and the user id).
    static std::string pipeName();

    OMBRIK_DECLARE_LOGGER();

private:
    static void fill(Platform::CrashHandler::CustomInfoEntry& entry, const char16_t* name,
                     const Foundation::WideString& value);
    void setForced(const char16_t* value);

    Platform::CrashHandler::CustomInfoEntry customInfo[3];
    std::unique_ptr<Platform::CrashHandler> handler;
    Poco::FastMutex dumpMutex;
};

} // namespace Ombrik::Talveen::CrashHandling
