#pragma once

#include "Server/Core/Conversion/ConversionService.h"
#include "Server/Core/Network/JsonHandler.h"

#include <cstddef>

namespace Ombrik::Talveen::Network {
class JsonRequestHandlerFactory;
}

namespace Ombrik::Talveen::Model {

// "initConversion", "stopConversion", "pauseConversion", "resumeConversion" and
// "reorderConversionQueue" for logged-in callers on any interface. Holds no state; the
// service serialises the calls. Clients follow the conversions in the manager state: only
// "initConversion" answers with more than null.
//
// The order's source is the caller's to see: its id goes through the checked door with the
// caller's user, and the resource hash, the user and the client come from the file and the
// connection, never from params. A parameter of the wrong JSON kind or out of range throws
// Poco::InvalidArgumentException, which the endpoint reports.
class ConversionService::JsonHandler : public Network::JsonHandler
{
public:
    // The most ids "reorderConversionQueue" takes in one call.
    static constexpr std::size_t kMaxReorderedIds = 10000;
    // The longest item id or subtitle reference text that is parsed.
    static constexpr std::size_t kMaxTextBytes = 64 * 1024;

    // Registers one handler under the five method names, in order.
    static void install(Network::JsonRequestHandlerFactory& factory);

    Json::Value handleMethod(const Foundation::String& method, const Json::Value& params, Foundation::String& errorMessage,
                             const ClientInfo& clientInfo) override;
    bool requiresAuthentication() override { return true; }
    bool isLocalhostOnly() override { return false; }
};

} // namespace Ombrik::Talveen::Model
