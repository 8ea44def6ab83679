/*
 * Holds early log messages in memory and replays them once to the other registered sinks.
 * install() publishes one buffer, log() fills it and handOver() empties it; the mutex guards both
 * the list and the flag.
 */
#include "Server/Core/Logging/StartupLogBuffer.h"

#include "Server/Core/Logging/CategoryRegistry.h"

#include <atomic>

namespace Ombrik::Talveen::Logging {

namespace {

std::atomic<StartupLogBuffer*> installed{nullptr};

} // namespace

void StartupLogBuffer::install()
{
    StartupLogBuffer* buffer = new StartupLogBuffer;
    StartupLogBuffer* expected = nullptr;
    // If this fails, a buffer is already installed and the new one is dropped.
    if (!installed.compare_exchange_strong(expected, buffer)) {
        buffer->release();
        return;
    }
    // The registry holds the buffer for the rest of the process.
    CategoryRegistry::instance()->addSink(buffer);
    buffer->release();
}

void StartupLogBuffer::handOver()
{
    if (StartupLogBuffer* buffer = installed.load())
        buffer->replay();
}

void StartupLogBuffer::log(const Category* category, const Message& message)
{
    Poco::FastMutex::ScopedLock lock(mutex);
    // Once full, it keeps the first 256 messages and drops later ones.
    if (!handedOver && kept.size() < kMaxMessages)
        kept.emplace_back(category, message);
}

void StartupLogBuffer::replay()
{
    std::vector<std::pair<const Category*, Message>> messages;
    {
        Poco::FastMutex::ScopedLock lock(mutex);
        if (handedOver)
            return;
        // Flag and swap share one lock, so nothing is kept after the swap. The sinks run unlocked:
        // one that logs could otherwise re-enter log() and block on this non-recursive mutex.
        handedOver = true;
        messages.swap(kept);
    }
    for (const auto& [category, message] : messages) {
        for (Sink* sink : CategoryRegistry::instance()->sinks()) {
            if (sink != this)
                sink->log(category, message);
        }
    }
}

} // namespace Ombrik::Talveen::Logging
