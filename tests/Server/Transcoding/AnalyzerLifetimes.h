#pragma once

#include "Server/Core/Logging/Category.h"
#include "Server/Core/Logging/CategoryRegistry.h"
#include "Server/Core/Logging/Message.h"
#include "Server/Core/Logging/Sink.h"
#include "Server/Transcoding/GstMediaAnalyzer.h"

#include <atomic>
#include <string>

namespace TranscodingTests {

// Analyzers are destroyed on executor threads, and a test waits until every analyzer is gone:
// one still on its way out when the program exits meets the static destructors. The tests
// count the analyzers they make, the log counts every destruction in the program, so the count
// is one for the whole program: a fixture's own count would take another fixture's late
// destruction for one of its own.
class AnalyzerLifetimes : public Ombrik::Talveen::Logging::Sink
{
public:
    void log(const Ombrik::Talveen::Logging::Category* category, const Ombrik::Talveen::Logging::Message& message) override
    {
        if (std::string(category->name().c_str()) == "transcoding.analyzer" &&
            std::string(message.text().c_str()) == "Destroying MediaAnalyser")
            ++destroyed;
    }
    // The log line comes at the start of a destruction; the count of live analyzers drops at its end.
    bool allGone() const
    {
        return destroyed == created && Ombrik::Talveen::Transcoding::GstMediaAnalyzer::instancesAlive() == 0;
    }

    std::atomic<int> created{0};
    std::atomic<int> destroyed{0};
};

// The program's count, registered as a sink at the first call, before any analyzer is made.
inline AnalyzerLifetimes& analyzerLifetimes()
{
    static AnalyzerLifetimes* const lifetimes = [] {
        auto* sink = new AnalyzerLifetimes;
        Ombrik::Talveen::Logging::CategoryRegistry::instance()->addSink(sink);
        return sink;
    }();
    return *lifetimes;
}

} // namespace TranscodingTests
