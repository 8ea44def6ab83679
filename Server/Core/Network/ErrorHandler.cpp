/*
 * Sorts the exceptions that reach the handler by log level: a TLS peer that simply hung up goes to
 * debug, everything else to error.
 */
#include "Server/Core/Network/ErrorHandler.h"

#include <Poco/Exception.h>
#include <Poco/Net/SSLException.h>

#include <string>

OMBRIK_DEFINE_LOGGER(Ombrik::Talveen::Network::ErrorHandler, "core.errorHandler")

namespace Ombrik::Talveen::Network {

ErrorHandler::~ErrorHandler() = default;

bool ErrorHandler::isPeerEndWithoutCloseNotify(const Poco::Exception& exc)
{
    if (dynamic_cast<const Poco::Net::SSLConnectionUnexpectedlyClosedException*>(&exc))
        return true;
    // The text is examined only for SSL exceptions, so the same words in another Poco exception
    // are still logged as an error. The match is case-sensitive.
    return dynamic_cast<const Poco::Net::SSLException*>(&exc)
           && exc.message().find("unexpected eof") != std::string::npos;
}

void ErrorHandler::exception(const Poco::Exception& exc)
{
    if (isPeerEndWithoutCloseNotify(exc))
        OMBRIK_LOG(Debug, "Connection ended by the peer: %s", exc.displayText().c_str());
    else
        OMBRIK_LOG(Error, "Exception caught: %s", exc.displayText().c_str());
}

void ErrorHandler::exception(const std::exception& exc)
{
    OMBRIK_LOG(Error, "Exception caught: %s", exc.what());
}

void ErrorHandler::exception()
{
    OMBRIK_LOG(Error, "Unknown exception caught");
}

} // namespace Ombrik::Talveen::Network
