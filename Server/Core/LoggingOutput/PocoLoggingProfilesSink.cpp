/*
 * Chooses the profile class by the start of the file name; the profile name is only passed on, and
 * PocoLoggingProfile then uses it to decide between console and file.
 */
#include "Server/Core/LoggingOutput/PocoLoggingProfilesSink.h"

#include "Server/Core/LoggingOutput/MemoryLoggingProfile.h"
#include "Server/Core/LoggingOutput/PocoLoggingProfile.h"

namespace Ombrik::Talveen::Logging {

LoggingProfile* PocoLoggingProfilesSink::createProfile(const Foundation::String& name,
                                                       const Foundation::String& fileName)
{
    if (fileName.startsWith("memory.")) {
        return new MemoryLoggingProfile(name, 1000);
    }
    return new PocoLoggingProfile(name);
}

} // namespace Ombrik::Talveen::Logging
