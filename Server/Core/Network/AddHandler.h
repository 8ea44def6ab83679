#pragma once

#include "Server/Core/Logging/Logging.h"
#include "Server/Core/Network/JsonHandler.h"

namespace Ombrik::Talveen::Network {

/// The built-in method "add", by which the JSON endpoint can be tried out: answers
/// {"res": left + right} for the integer params "left" and "right" (missing counts as 0).
class AddHandler : public JsonHandler
{
public:
    OMBRIK_DECLARE_LOGGER();

    Json::Value handleMethod(const Foundation::String& method, const Json::Value& params,
                             Foundation::String& errorMessage, const ClientInfo& clientInfo) override;
    bool requiresAuthentication() override;
    bool isLocalhostOnly() override;
};

} // namespace Ombrik::Talveen::Network
