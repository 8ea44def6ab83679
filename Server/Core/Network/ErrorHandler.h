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

    // A client that closed its TCP connection without a TLS close_notify (OpenSSL 3: "unexpected
    // eof while reading"). Clients do that all the time: the normal end of a connection, logged
    // at debug.
    static bool isPeerEndWithoutCloseNotify(const Poco::Exception& exc);

    OMBRIK_DECLARE_LOGGER();
};

} // namespace Ombrik::Talveen::Network
