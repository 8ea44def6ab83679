/*
 * Builds the client description from the JSON body of a hello and the address passed in with it. A
 * body without usable client info gives null instead of an object, so callers must check the
 * result.
 */
#include "Server/Core/Korvellink/ClientInfo.h"

namespace Ombrik::Korvellink {

ClientInfo::ClientInfo(const Foundation::String& clientId, const Foundation::String& displayName,
                       const Foundation::String& deviceName, const Foundation::String& userAgent,
                       double version, const Poco::Net::SocketAddress& address)
    : _clientId(clientId)
    , _displayName(displayName)
    , _deviceName(deviceName)
    , _userAgent(userAgent)
    , _version(version)
    , _address(address)
{
}

Foundation::AutoPtr<ClientInfo> ClientInfo::fromHelloBody(const Json::Value& body,
                                                          const Poco::Net::SocketAddress& address)
{
    if (!body.isObject())
        return nullptr;
    const Json::Value& info = body["clientInfo"];
    if (info.isNull())
        return nullptr;
    // Missing members do not fail: JsonCpp reads a null value as an empty string or 0.0, so an
    // empty clientInfo object still gives a ClientInfo.
    const Foundation::String userAgent(info["userAgent"].asString());
    const Foundation::String deviceName(info["deviceName"].asString());
    const Foundation::String displayName(info["displayName"].asString());
    const Foundation::String clientId(info["clientId"].asString());
    const double version = info["version"].asDouble();
    // Four neighbouring parameters share one type, so a swapped pair would still compile.
    return new ClientInfo(clientId, displayName, deviceName, userAgent, version, address);
}

} // namespace Ombrik::Korvellink
