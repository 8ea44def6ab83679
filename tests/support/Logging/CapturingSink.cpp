/*
 * Records the log messages of one category so that tests can look at them. forCategory hands out
 * one sink per category name and registers it with the logging registry; log then drops what
 * belongs to other categories and appends the rest to a buffer that lines, count and clear share
 * under the sink's mutex.
 */
#include "tests/support/Logging/CapturingSink.h"

#include "Server/Core/Logging/Category.h"
#include "Server/Core/Logging/CategoryRegistry.h"
#include "Server/Core/Logging/Message.h"

#include <map>

namespace Ombrik::TestSupport {

CapturingSink& CapturingSink::forCategory(const std::string& category)
{
    static Poco::FastMutex sinksMutex;
    static std::map<std::string, CapturingSink*> sinks;
    Poco::FastMutex::ScopedLock lock(sinksMutex);
    // A reference into the map, so that assigning the new sink fills the entry and the next call
    // finds it.
    CapturingSink*& sink = sinks[category];
    if (!sink) {
        sink = new CapturingSink(category);
        Talveen::Logging::CategoryRegistry::instance()->addSink(sink);
    }
    return *sink;
}

void CapturingSink::log(const Talveen::Logging::Category* from, const Talveen::Logging::Message& message)
{
    if (std::string(from->name().c_str()) != category)
        return;
    Poco::FastMutex::ScopedLock lock(mutex);
    captured.push_back({static_cast<int>(message.priority()), message.text().c_str()});
}

std::vector<CapturingSink::Line> CapturingSink::lines() const
{
    Poco::FastMutex::ScopedLock lock(mutex);
    // Copied while the lock is held, so logging can go on while the caller reads the result.
    return captured;
}

int CapturingSink::count(int priority, const std::string& textPart) const
{
    Poco::FastMutex::ScopedLock lock(mutex);
    // The priority must match exactly; an empty textPart is found in any text and so counts all
    // lines of that priority.
    int n = 0;
    for (const Line& line : captured)
        if (line.priority == priority && line.text.find(textPart) != std::string::npos)
            ++n;
    return n;
}

void CapturingSink::clear()
{
    Poco::FastMutex::ScopedLock lock(mutex);
    captured.clear();
}

} // namespace Ombrik::TestSupport
