#pragma once

#include "Server/Core/Logging/Sink.h"
#include "Server/Foundation/String.h"

#include <mutex>
#include <string>
#include <vector>

namespace Ombrik::TestSupport {

// Keeps the warnings logged under one category.
class WarningSink : public Talveen::Logging::Sink
{
public:
    explicit WarningSink(const char* category) : _category(category) {}

    void log(const Talveen::Logging::Category* category, const Talveen::Logging::Message& message) override;
    // The warnings kept so far; the sink starts empty again.
    std::vector<std::string> take();

private:
    const Foundation::String _category;
    std::mutex _mutex;
    std::vector<std::string> _lines;
};

// The sink of category's warnings, added to the registry on first use (and kept to the end of
// the process), emptied of what earlier tests left.
WarningSink& warningsOf(const char* category);

} // namespace Ombrik::TestSupport
