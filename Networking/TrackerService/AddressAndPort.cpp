/*
 * Turns an address with its port and remote flag into the tracker's JSON object and back. Both
 * directions work through Poco's numeric text form, and reading assigns the members last, so a
 * refused object leaves the previous values in place.
 */
#include "Networking/TrackerService/AddressAndPort.h"

#include "Server/Core/Logging/EscapedText.h"

#include <Poco/Net/IPAddress.h>

OMBRIK_DEFINE_LOGGER(Ombrik::Talveen::Networking::TrackerService::AddressAndPort, "core.trackerService")

namespace Ombrik::Talveen::Networking::TrackerService {

AddressAndPort::AddressAndPort(const Poco::Net::SocketAddress& socketAddress, bool isRemote)
    : address(socketAddress), remote(isRemote)
{
}

bool AddressAndPort::serialize(Json::Value& out) const
{
    std::string text = address.host().toString();
    const std::size_t zone = text.find('%');
    // A scoped IPv6 address such as fe80::1%eth0 becomes [fe80::1]: the zone has a meaning on this
    // host alone. Text without a zone is written as Poco gives it.
    if (zone != std::string::npos)
    {
        text.erase(zone);
        if (!text.empty() && text.front() == '[')
            text.erase(0, 1);
        text = "[" + text + "]";
    }
    out["address"] = text;
    out["port"] = static_cast<int>(address.port());
    out["remote"] = remote;
    return true;
}

bool AddressAndPort::deserialize(const Json::Value& in)
{
    if (!in.isObject())
        return false;
    const Json::Value& addressValue = in["address"];
    const Json::Value& portValue = in["port"];
    const Json::Value& remoteValue = in["remote"];
    // A missing member reads as null here, so absent and null are refused alike, without a log
    // line.
    if (addressValue.isNull() || portValue.isNull() || remoteValue.isNull())
        return false;
    const std::string text = addressValue.isString() ? addressValue.asString() : std::string();
    // A port that is no integer becomes -1, which the range check below refuses just as it does
    // 70000.
    const int port = portValue.isInt() ? portValue.asInt() : -1;
    std::string host = text;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    Poco::Net::IPAddress ip;
    if (!addressValue.isString() || port < 0 || port > 65535 || !Poco::Net::IPAddress::tryParse(host, ip) ||
        !remoteValue.isConvertibleTo(Json::booleanValue))
    {
        OMBRIK_LOG(Error, "couldn't parse address: %s:%d", Logging::escapeControlCharacters(text).c_str(), port);
        return false;
    }
    address = Poco::Net::SocketAddress(ip, static_cast<Poco::UInt16>(port));
    remote = remoteValue.asBool();
    return true;
}

} // namespace Ombrik::Talveen::Networking::TrackerService
