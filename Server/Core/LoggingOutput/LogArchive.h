#pragma once

#include "Server/Core/Logging/Logging.h"
#include "Server/Foundation/String.h"

namespace Ombrik::Talveen::Logging {

// Packs the Logs folder into one Zip file on the desktop for support.
class LogArchive
{
public:
    OMBRIK_DECLARE_LOGGER();

    // The path of the archive written (product name, "Logs-", the UTC time, ".zip"), or the
    // empty string when it could not be made. Never throws.
    static Foundation::String createLogArchive();
};

} // namespace Ombrik::Talveen::Logging
