#include "Server/Core/Network/ErrorHandler.h"

#include <Poco/Exception.h>

OMBRIK_DEFINE_LOGGER(Ombrik::Talveen::Network::ErrorHandler, "core.errorHandler")

namespace Ombrik::Talveen::Network {

ErrorHandler::~ErrorHandler() = default;

void ErrorHandler::exception(const Poco::Exception& exc)
{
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
