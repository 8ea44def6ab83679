#pragma once

#include "Server/Core/LoggingOutput/LoggingProfilesSink.h"

namespace Ombrik::Talveen::Logging {

// The system's sink: files named "memory.*" become memory profiles keeping 1000 messages,
// every other file a console or file output.
class PocoLoggingProfilesSink : public LoggingProfilesSink
{
protected:
    LoggingProfile* createProfile(const Foundation::String& name, const Foundation::String& fileName) override;
};

} // namespace Ombrik::Talveen::Logging
