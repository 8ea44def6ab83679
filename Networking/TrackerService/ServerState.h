#pragma once

#include "Networking/TrackerService/AddressAndPort.h"
#include "Networking/TrackerService/ServerStateProperty.h"
#include "Networking/TrackerService/TrackerSerializableObject.h"
#include "Server/Core/Logging/Logging.h"
#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/List.h"
#include "Server/Foundation/String.h"

namespace Ombrik::Talveen::Networking::TrackerService {

// What the server tells the tracker about itself: its pin and ids, the hash of its
// certificate, the addresses it can be reached under and optional public properties. Used by
// one thread at a time.
class ServerState : public TrackerSerializableObject
{
public:
    bool serialize(Json::Value& out) const override;
    bool deserialize(const Json::Value& in) override;
    // Empties the strings and the addresses; the public properties stay.
    void clear();

    const Foundation::String& getServerPin() const { return serverPin; }
    void setServerPin(const Foundation::String& pin) { serverPin = pin; }
    const Foundation::String& getServerId() const { return serverId; }
    void setServerId(const Foundation::String& id) { serverId = id; }
    // The state's encrypted form takes its key from the remote id.
    const Foundation::String& getRemoteId() const { return remoteId; }
    void setRemoteId(const Foundation::String& id) { remoteId = id; }
    const Foundation::String& getCertificateHash() const { return certificateHash; }
    void setCertificateHash(const Foundation::String& hash) { certificateHash = hash; }
    const Foundation::List<Foundation::AutoPtr<AddressAndPort>>& getAddresses() const { return addresses; }
    void addAddress(const Foundation::AutoPtr<AddressAndPort>& address) { addresses.append(address); }
    const Foundation::String& getAddressesHash() const { return addressesHash; }
    void setAddressesHash(const Foundation::String& hash) { addressesHash = hash; }
    // Null when the server has none; written under the property's own name.
    const Foundation::AutoPtr<ServerStateProperty>& getPublicProperties() const { return publicProperties; }
    void setPublicProperties(const Foundation::AutoPtr<ServerStateProperty>& properties) { publicProperties = properties; }

    OMBRIK_DECLARE_LOGGER();

private:
    Foundation::String serverPin;
    Foundation::String serverId;
    Foundation::String remoteId;
    Foundation::String certificateHash;
    Foundation::List<Foundation::AutoPtr<AddressAndPort>> addresses;
    Foundation::String addressesHash;
    Foundation::AutoPtr<ServerStateProperty> publicProperties;
};

} // namespace Ombrik::Talveen::Networking::TrackerService
