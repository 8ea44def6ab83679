#pragma once

#include "Server/Core/Logging/Sink.h"

#include <Poco/Mutex.h>

#include <string>
#include <vector>

namespace Ombrik::TestSupport {

// Keeps the priority and text of every message of one category.
class CapturingSink : public Talveen::Logging::Sink
{
public:
    struct Line
    {
        int priority;
        std::string text;
    };

    // The process's sink for the category (created and added to the registry on first use).
    static CapturingSink& forCategory(const std::string& category);

    void log(const Talveen::Logging::Category* category, const Talveen::Logging::Message& message) override;
    std::vector<Line> lines() const;
    int count(int priority, const std::string& textPart) const;
    void clear();

private:
    explicit CapturingSink(std::string category) : category(std::move(category)) {}
    std::string category;
    mutable Poco::FastMutex mutex;
    std::vector<Line> captured;
};

} // namespace Ombrik::TestSupport
