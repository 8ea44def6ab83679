#pragma once

#include "Networking/TrackerService/TrackerSerializableObject.h"
#include "Server/Core/Logging/Logging.h"

#include <Poco/Net/SocketAddress.h>

namespace Ombrik::Talveen::Networking::TrackerService {

// An address under which the server can be reached, with its port, as the tracker keeps it:
// {"address": text, "port": integer, "remote": bool}. IPv6 addresses are written between
// square brackets without their zone when they have one.
class AddressAndPort : public TrackerSerializableObject
{
public:
    // The wildcard address, port 0, not remote: to be read with deserialize.
    AddressAndPort() = default;
    AddressAndPort(const Poco::Net::SocketAddress& address, bool remote);

    bool serialize(Json::Value& out) const override;
    // Takes numeric addresses only (with or without brackets); a host name is refused rather
    // than looked up.
    bool deserialize(const Json::Value& in) override;

    const Poco::Net::SocketAddress& getAddress() const { return address; }
    bool isRemote() const { return remote; }

    OMBRIK_DECLARE_LOGGER();

private:
    Poco::Net::SocketAddress address;
    bool remote = false;
};

} // namespace Ombrik::Talveen::Networking::TrackerService
