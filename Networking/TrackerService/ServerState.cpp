/*
 * Converts the server's state to the tracker's JSON object and back, leaving each address to
 * AddressAndPort and the optional properties to ServerStateProperty. Both directions return false
 * at the first address that fails, and the target is then partly filled, so a caller should use
 * the result only after true.
 */
#include "Networking/TrackerService/ServerState.h"

OMBRIK_DEFINE_LOGGER(Ombrik::Talveen::Networking::TrackerService::ServerState, "core.trackerService")

namespace Ombrik::Talveen::Networking::TrackerService {

bool ServerState::serialize(Json::Value& out) const
{
    out["serverPin"] = serverPin.str();
    out["serverId"] = serverId.str();
    out["remoteId"] = remoteId.str();
    out["certificateHash"] = certificateHash.str();
    Json::Value array(Json::arrayValue);
    for (const Foundation::AutoPtr<AddressAndPort>& address : addresses)
    {
        Json::Value value(Json::objectValue);
        // A null entry counts as a failure, like an address that can't be written. The four texts
        // above are in the output by then, but the addresses are not.
        if (!address || !address->serialize(value))
        {
            OMBRIK_LOG(Error, "Failed to serialize address!");
            return false;
        }
        array.append(value);
    }
    out["addresses"] = array;
    out["addressesHash"] = addressesHash.str();
    if (publicProperties)
        out[publicProperties->name.str()] = ServerStateProperty::toJson(*publicProperties);
    return true;
}

bool ServerState::deserialize(const Json::Value& in)
{
    // Clearing first keeps addresses from an earlier read from mixing with the new ones, since the
    // loop below appends.
    clear();
    if (!in.isObject())
        return false;
    for (const char* key : {"serverPin", "serverId", "remoteId", "certificateHash", "addresses"})
        if (in[key].isNull())
            return false;
    // Text members of another type would throw in jsoncpp: they make the state unreadable.
    for (const char* key : {"serverPin", "serverId", "remoteId", "certificateHash"})
        if (!in[key].isString())
            return false;
    serverPin = Foundation::String(in["serverPin"].asString());
    serverId = Foundation::String(in["serverId"].asString());
    remoteId = Foundation::String(in["remoteId"].asString());
    certificateHash = Foundation::String(in["certificateHash"].asString());
    // The fixed name given here is the member name serialize uses, so properties read from JSON
    // are written back under the same key. A missing member gives null and drops the old
    // properties.
    publicProperties = ServerStateProperty::fromJson(Foundation::String("publicProperties"), in["publicProperties"]);

    const Json::Value& array = in["addresses"];
    if (!array.isArray())
        return false;
    for (const Json::Value& element : array)
    {
        Foundation::AutoPtr<AddressAndPort> address = new AddressAndPort;
        if (!address->deserialize(element))
        {
            OMBRIK_LOG(Error, "Failed to deserialize address object");
            return false;
        }
        addresses.append(address);
    }
    // The hash is optional: when it is missing or no string, it becomes empty and the state still
    // counts as read.
    const Json::Value& hash = in["addressesHash"];
    addressesHash = Foundation::String(hash.isString() ? hash.asString() : std::string());
    return true;
}

void ServerState::clear()
{
    serverPin = Foundation::String();
    serverId = Foundation::String();
    remoteId = Foundation::String();
    certificateHash = Foundation::String();
    addresses->clear();
    addressesHash = Foundation::String();
}

} // namespace Ombrik::Talveen::Networking::TrackerService
