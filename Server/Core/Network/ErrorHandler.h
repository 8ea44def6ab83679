#pragma once

#include "Server/Core/Logging/Logging.h"

#include <Poco/ErrorHandler.h>

namespace Ombrik::Talveen::Network {

// Poco's process-wide error handler while the server runs: logs what threads could not handle
// and lets the calling thread go on.
class ErrorHandler : public Poco::ErrorHandler
{
public:
    ErrorHandler() = default;
    ~ErrorHandler() override;

    void exception(const Poco::Exception& exc) override;
    void exception(const std::exception& exc) override;
    void exception() override;

    OMBRIK_DECLARE_LOGGER();
};

} // namespace Ombrik::Talveen::Network
