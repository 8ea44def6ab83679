#pragma once

#include "Server/Core/Logging/Message.h"
#include "Server/Core/Logging/Sink.h"

#include <Poco/Mutex.h>

#include <utility>
#include <vector>

namespace Ombrik::Talveen::Logging {

// Keeps the messages that the program entry logs before the server has loaded its logging
// profiles, and hands them once to the sinks that exist by then; after that it keeps nothing.
class StartupLogBuffer : public Sink
{
public:
    static constexpr std::size_t kMaxMessages = 256;

    // Adds a buffer to the process-wide registry; once per process.
    static void install();
    // Replays what the installed buffer kept to the registry's other sinks; nothing when no
    // buffer is installed or it was handed over already.
    static void handOver();

    void log(const Category* category, const Message& message) override;

private:
    void replay();

    Poco::FastMutex mutex;
    std::vector<std::pair<const Category*, Message>> kept;
    bool handedOver = false;
};

} // namespace Ombrik::Talveen::Logging
