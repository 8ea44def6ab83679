#pragma once

#include "Server/Core/Logging/Category.h"
#include "Server/Core/Logging/CategoryRegistry.h"
#include "Server/Core/Logging/Message.h"
#include "Server/Core/Logging/Sink.h"
#include "Server/Core/MediaInfo/MediaInfoCreator.h"
#include "Server/Transcoding/GstMediaAnalyzer.h"
#include "Server/Transcoding/Image.h"
#include "tests/support/WaitFor.h"

#include <atomic>
#include <string>

namespace MediaInfoTests {

// GStreamer analyzers are destroyed on executor threads after their last release. A program
// that exits while one is on its way out meets the static destructors, so it waits until
// every analyzer made by factory() is gone.
class AnalyzerLifetimes : public Ombrik::Talveen::Logging::Sink
{
public:
    // The process-wide counter, its sink added on first use.
    static AnalyzerLifetimes& instance()
    {
        static AnalyzerLifetimes* lifetimes = [] {
            auto* created = new AnalyzerLifetimes;
            Ombrik::Talveen::Logging::CategoryRegistry::instance()->addSink(created);
            return created;
        }();
        return *lifetimes;
    }

    void log(const Ombrik::Talveen::Logging::Category* category,
             const Ombrik::Talveen::Logging::Message& message) override
    {
        if (std::string(category->name().c_str()) == "transcoding.analyzer" &&
            std::string(message.text().c_str()) == "Destroying MediaAnalyser")
            ++destroyed;
    }

    // The creator's own analyzer, counted.
    Ombrik::Talveen::Model::MediaInfoCreator::AnalyzerFactory factory()
    {
        return [this](const Ombrik::Foundation::String& path) {
            ++created;
            return Ombrik::Talveen::Transcoding::MediaAnalyzer::create(path, false, true,
                                                                     Ombrik::Talveen::Transcoding::kImageFormatBGRx);
        };
    }

    bool waitUntilAllDestroyed() const
    {
        // The log line comes at the start of a destruction; the count of live analyzers drops at its end.
        return Ombrik::TestSupport::waitFor(
            [this] {
                return destroyed == created && Ombrik::Talveen::Transcoding::GstMediaAnalyzer::instancesAlive() == 0;
            },
            60000);
    }

    std::atomic<int> created{0};
    std::atomic<int> destroyed{0};
};

} // namespace MediaInfoTests
