/*
 * Decides from an address's raw network-order bytes whether it is loopback, branching on the
 * family first.
 */
#include "Server/Core/Network/LoopbackAddress.h"

#include <cstring>

namespace Ombrik::Talveen::Network {

bool isLoopbackAddress(const Poco::Net::IPAddress& address)
{
    const auto* bytes = static_cast<const unsigned char*>(address.addr());
    if (address.family() == Poco::Net::IPAddress::IPv4)
        return address.length() == 4 && bytes[0] == 127;
    if (address.family() != Poco::Net::IPAddress::IPv6 || address.length() != 16)
        return false;

    static const unsigned char loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const unsigned char mappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(bytes, loopback, sizeof(loopback)) == 0)
        return true;
    // Bytes 0 to 11 must match the mapped prefix and byte 12 is the first IPv4 octet, so a mapped
    // address passes with 127 there and fails with 10.
    return std::memcmp(bytes, mappedPrefix, sizeof(mappedPrefix)) == 0 && bytes[12] == 127;
}

} // namespace Ombrik::Talveen::Network
