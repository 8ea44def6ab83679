#pragma once

#include <Poco/Channel.h>

namespace Ombrik::Talveen::Logging {

// Writes each message's text and a line feed to standard error.
class ConsoleChannel2 : public Poco::Channel
{
public:
    void log(const Poco::Message& message) override;
};

} // namespace Ombrik::Talveen::Logging
