/*
 * Collects the warnings of one category for tests: warningsOf finds or creates the category's
 * sink, log fills it, and take hands the lines over.
 */
#include "tests/support/Logging/WarningSink.h"

#include "Server/Core/Logging/Category.h"
#include "Server/Core/Logging/CategoryRegistry.h"
#include "Server/Core/Logging/Message.h"

#include <map>

namespace Ombrik::TestSupport {

void WarningSink::log(const Talveen::Logging::Category* category, const Talveen::Logging::Message& message)
{
    if (category->name() != _category || message.priority() != Talveen::Logging::Message::Warning)
        return;
    std::lock_guard<std::mutex> guard(_mutex);
    _lines.push_back(message.text().str());
}

std::vector<std::string> WarningSink::take()
{
    std::lock_guard<std::mutex> guard(_mutex);
    // The result is move-constructed before guard is released, which leaves _lines empty while
    // still under the lock.
    return std::move(_lines);
}

WarningSink& warningsOf(const char* category)
{
    static std::mutex mutex;
    static std::map<std::string, WarningSink*> sinks;
    WarningSink* sink;
    {
        std::lock_guard<std::mutex> guard(mutex);
        WarningSink*& slot = sinks[category];
        if (!slot) {
            slot = new WarningSink(category);
            Talveen::Logging::CategoryRegistry::instance()->addSink(slot);
        }
        sink = slot;
    }
    // Runs on each call, not just the first, so a test calls warningsOf before the action it
    // checks and keeps the reference; calling it again drops the lines.
    sink->take();
    return *sink;
}

} // namespace Ombrik::TestSupport
