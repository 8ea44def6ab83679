#pragma once

#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/RefCountedObject.h"
#include "Server/Foundation/String.h"

#include <Poco/Net/SocketAddress.h>

#include <json/value.h>

namespace Ombrik::Korvellink {

// What a client tells in its hello; immutable, shared by the session's attributes and the
// services that read it.
class ClientInfo : public Foundation::RefCountedObject {
public:
    ClientInfo(const Foundation::String& clientId, const Foundation::String& displayName,
               const Foundation::String& deviceName, const Foundation::String& userAgent,
               double version, const Poco::Net::SocketAddress& address);

    // Reads body["clientInfo"]; null when it is missing or null. Members of the wrong JSON
    // type raise Json::LogicError.
    static Foundation::AutoPtr<ClientInfo> fromHelloBody(const Json::Value& body,
                                                         const Poco::Net::SocketAddress& address);

    const Foundation::String& clientId() const { return _clientId; }
    const Foundation::String& displayName() const { return _displayName; }
    const Foundation::String& deviceName() const { return _deviceName; }
    const Foundation::String& userAgent() const { return _userAgent; }
    double version() const { return _version; }
    const Poco::Net::SocketAddress& address() const { return _address; }

protected:
    ~ClientInfo() override = default;

private:
    const Foundation::String _clientId;
    const Foundation::String _displayName;
    const Foundation::String _deviceName;
    const Foundation::String _userAgent;
    const double _version;
    const Poco::Net::SocketAddress _address;
};

} // namespace Ombrik::Korvellink
