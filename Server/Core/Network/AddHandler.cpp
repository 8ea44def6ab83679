/*
 * Adds two integers from a JSON request and returns the sum, for callers without a login and from
 * other machines too.
 */
#include "Server/Core/Network/AddHandler.h"

#include "Server/Core/Logging/EscapedText.h"

#include <cstdint>

OMBRIK_DEFINE_LOGGER(Ombrik::Talveen::Network::AddHandler, "core.json")

namespace Ombrik::Talveen::Network {

Json::Value AddHandler::handleMethod(const Foundation::String&, const Json::Value& params, Foundation::String&,
                                     const ClientInfo& clientInfo)
{
    // Escaped so that a line break in the client's id cannot split the log entry.
    OMBRIK_LOG(Debug, "Client Id: %s, Client version: %f",
               Logging::escapeControlCharacters(clientInfo.clientId.str()).c_str(), clientInfo.version);

    // Added as unsigned so that overflow wraps instead of being undefined: 2147483647 + 1 gives
    // -2147483648.
    const std::uint32_t left = static_cast<std::uint32_t>(params.get("left", 0).asInt());
    const std::uint32_t right = static_cast<std::uint32_t>(params.get("right", 0).asInt());
    Json::Value result(Json::objectValue);
    result["res"] = static_cast<std::int32_t>(left + right);
    return result;
}

bool AddHandler::requiresAuthentication()
{
    return false;
}

bool AddHandler::isLocalhostOnly()
{
    return false;
}

} // namespace Ombrik::Talveen::Network
