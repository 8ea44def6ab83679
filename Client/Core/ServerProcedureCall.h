#pragma once

#include "Server/Core/Logging/Logging.h"
#include "Server/Foundation/String.h"

#include <json/value.h>

#include <string>

namespace Ombrik::Talveen::Networking {

class ServerConnectionConfiguration;

// Calls one JSON method of the local server, as the tray application's client, with the
// connection settings installed once at start-up.
class ServerProcedureCall
{
public:
    // Installs the process-wide settings (not copied; they must outlive every call).
    static void setServerConnectionConfiguration(ServerConnectionConfiguration* settings);

    // The endpoint's whole reply object, error replies included; null without settings, when
    // the call fails or times out, or when the reply is not a JSON object. Never throws.
    static Json::Value callProcedure(const std::string& method, const Json::Value& params = Json::Value());

    // Copies "version", "id", "name" and "serverPasswordSalt" as text where present; the
    // other outputs stay as they are. Always true.
    static bool parseServerInfo(const Json::Value& serverInfo, Foundation::String& version, Foundation::String& id,
                                Foundation::String& name, Foundation::String& salt);

    OMBRIK_DECLARE_LOGGER();
};

} // namespace Ombrik::Talveen::Networking
