/*
 * Captures log messages in memory so that a test can ask what was logged. The first call of
 * instance() registers the sink with the category registry, so it keeps nothing that was logged
 * before that call. One mutex guards the captured lines, as messages and queries may come from
 * different threads.
 */
#pragma once

#include "Server/Core/Logging/Category.h"
#include "Server/Core/Logging/CategoryRegistry.h"
#include "Server/Core/Logging/Message.h"
#include "Server/Core/Logging/Sink.h"

#include <Poco/Mutex.h>

#include <string>
#include <vector>

namespace Ombrik::Talveen::StateTesting {

// Keeps every logged message with its category; one per test process.
class StateLogSink : public Logging::Sink
{
public:
    struct Line
    {
        std::string category;
        int priority;
        std::string text;
    };

    static StateLogSink& instance()
    {
        // The static initialiser runs once even when threads race here, so the sink is registered
        // once. It is never deleted, which keeps the registered pointer valid until the process
        // ends.
        static StateLogSink* sink = [] {
            auto* created = new StateLogSink;
            Logging::CategoryRegistry::instance()->addSink(created);
            return created;
        }();
        return *sink;
    }

    void log(const Logging::Category* category, const Logging::Message& message) override
    {
        Poco::FastMutex::ScopedLock lock(mutex);
        captured.push_back({category->name().c_str(), static_cast<int>(message.priority()), message.text().c_str()});
    }

    // Messages of the category that contain textPart (any priority when priority is 0).
    int count(const std::string& category, const std::string& textPart, int priority = 0) const
    {
        Poco::FastMutex::ScopedLock lock(mutex);
        int n = 0;
        for (const Line& line : captured)
            if (line.category == category && line.text.find(textPart) != std::string::npos &&
                (priority == 0 || line.priority == priority))
                ++n;
        return n;
    }

    // Returns a copy, so a test can walk the lines without the lock while logging goes on.
    std::vector<Line> lines() const
    {
        Poco::FastMutex::ScopedLock lock(mutex);
        return captured;
    }

    void clear()
    {
        Poco::FastMutex::ScopedLock lock(mutex);
        captured.clear();
    }

private:
    mutable Poco::FastMutex mutex;
    std::vector<Line> captured;
};

} // namespace Ombrik::Talveen::StateTesting
