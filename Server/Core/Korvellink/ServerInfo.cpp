/*
 * Builds the JSON body of the server's hello, which Session::connect queues before it enters the
 * session's loop.
 */
#include "Server/Core/Korvellink/ServerInfo.h"

#include "Server/Core/Korvellink/Bytes.h"

namespace Ombrik::Korvellink {

Json::Value ServerInfo::toHelloBody() const
{
    auto text = [](const Foundation::String& s) { return Json::Value(std::string(Bytes::of(s))); };
    Json::Value info(Json::objectValue);
    info["serverId"] = text(serverId);
    info["displayName"] = text(displayName);
    info["serverName"] = text(serverName);
    // Goes in as a JSON number, while the other fields are text.
    info["version"] = version;
    info["operatingSystemName"] = text(operatingSystemName);
    info["operatingSystemVersion"] = text(operatingSystemVersion);
    Json::Value body(Json::objectValue);
    body["serverInfo"] = info;
    return body;
}

} // namespace Ombrik::Korvellink
