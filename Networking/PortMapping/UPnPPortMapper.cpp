/*
 * Finds an internet gateway by an SSDP search and keeps one TCP port mapping on it through
 * miniupnpc. init() has to succeed before mapPort() can work, since it fills the control URL,
 * service type and local address that the later requests use. The long operations run one at a
 * time under mutex, while valuesMutex is held briefly around the values that getters read, so a
 * getter need not wait for the router. close() sets the cancel event before it takes mutex, which
 * makes the search and the table walk give up early. Then it removes the mapping if asked and
 * frees the URLs.
 */
#include "Networking/PortMapping/UPnPPortMapper.h"

#include <Poco/Exception.h>
#include <Poco/Net/DNS.h>
#include <Poco/Net/NetworkInterface.h>
#include <Poco/String.h>
#include <Poco/Timestamp.h>
#include <Poco/URI.h>

#include <miniupnpc/upnpcommands.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <set>

OMBRIK_DEFINE_LOGGER(Ombrik::Talveen::Networking::PortMapping::UPnPPortMapper, "portmapper.upnp")

namespace Ombrik::Talveen::Networking::PortMapping {

namespace {

// Shared by all mappers and read once at the start of init(), so a change takes effect with the
// next search.
std::atomic<long> discoveryDelayMs{5000};

// Bounds of what one search collects from the network.
constexpr int kMaxDevices = 32;
// A longer datagram is cut off at this size by recv, and headers beyond it are lost.
constexpr size_t kMaxDatagram = 1536;

// Each type goes out as a request of its own, so a device that matches several of them may answer
// more than once. discover() drops the repeats.
const char* const kSearchTypes[] = {"urn:schemas-upnp-org:device:InternetGatewayDevice:1",
                                    "urn:schemas-upnp-org:service:WANIPConnection:1",
                                    "urn:schemas-upnp-org:service:WANPPPConnection:1", "upnp:rootdevice"};

// Gives 0 for anything that is no usable port: "0", "70000" and "abc" all become 0. Text after the
// digits is ignored, so "80x" gives 80.
int toPort(const char* text)
{
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    return end != text && value > 0 && value < 65536 ? static_cast<int>(value) : 0;
}

std::string description(const std::string& prefix, const std::string& address, int port)
{
    return prefix + " at " + address + ":" + std::to_string(port);
}

// The value of one header of an SSDP answer, empty when missing.
std::string header(const std::string& answer, const char* name)
{
    size_t start = 0;
    const size_t length = std::strlen(name);
    while (start < answer.size()) {
        size_t end = answer.find("\r\n", start);
        if (end == std::string::npos)
            end = answer.size();
        const std::string line = answer.substr(start, end - start);
        // The size check comes first because line[length] is read next. Only the colon right after
        // the name splits the line, so the colons of a URL stay in the value.
        if (line.size() > length && line[length] == ':' && Poco::icompare(line.substr(0, length), name) == 0)
            return Poco::trim(line.substr(length + 1));
        start = end + 2;
    }
    return std::string();
}

// One list node in a single malloc block with its strings, as freeUPNPDevlist frees it.
UPNPDev* makeDevice(const std::string& location, const std::string& type, const std::string& usn)
{
    // The 3 is for the terminating zeros of the three strings.
    const size_t size = sizeof(UPNPDev) + location.size() + type.size() + usn.size() + 3;
    auto* device = static_cast<UPNPDev*>(std::malloc(size));
    if (!device)
        return nullptr;
    // Clearing the block also sets pNext to null, which discover() relies on when it appends the
    // node as the new end of the list.
    std::memset(device, 0, size);
    char* at = device->buffer;
    device->descURL = at;
    std::memcpy(at, location.c_str(), location.size() + 1);
    at += location.size() + 1;
    device->st = at;
    std::memcpy(at, type.c_str(), type.size() + 1);
    at += type.size() + 1;
    device->usn = at;
    std::memcpy(at, usn.c_str(), usn.size() + 1);
    return device;
}

} // namespace

UPnPPortMapper::UPnPPortMapper(const Foundation::AutoPtr<PortMappingState>& state, const Poco::Net::SocketAddress& searchTarget)
    : state(state), searchTarget(searchTarget)
{
}

// Leaves a mapping on the router; only close(true) removes it.
UPnPPortMapper::~UPnPPortMapper()
{
    close(false);
}

void UPnPPortMapper::setDiscoveryDelay(long milliseconds)
{
    discoveryDelayMs = milliseconds;
}

// Collects answers until the delay is over, the device limit is reached or cancel is set, and
// returns what it has by then. The caller owns the list and frees it with freeUPNPDevlist. Null
// means that no usable answer came or that the search could not be sent.
UPNPDev* UPnPPortMapper::discover(long delayMs)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        OMBRIK_LOG(Error, "upnpDiscover failed\n");
        return nullptr;
    }
    const unsigned char ttl = 2;
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl));
    // The MX header takes whole seconds and must be at least 1: 5000 ms gives 5, and 300 ms still
    // gives 1.
    const int seconds = static_cast<int>(delayMs / 1000 > 0 ? delayMs / 1000 : 1);
    bool sent = false;
    for (const char* type : kSearchTypes) {
        const std::string request = "M-SEARCH * HTTP/1.1\r\nHOST: " + searchTarget.toString() + "\r\nST: " + type +
                                    "\r\nMAN: \"ssdp:discover\"\r\nMX: " + std::to_string(seconds) + "\r\n\r\n";
        // One request that got out is enough to wait for answers; the search fails only when all
        // of them failed.
        sent |= ::sendto(fd, request.data(), request.size(), 0, searchTarget.addr(), searchTarget.length()) >= 0;
    }
    if (!sent) {
        OMBRIK_LOG(Error, "upnpDiscover failed\n");
        ::close(fd);
        return nullptr;
    }
    UPNPDev* devices = nullptr;
    int count = 0;
    // Poco timestamps count microseconds, so 5000 ms becomes 5000000.
    const Poco::Timestamp deadline = Poco::Timestamp() + delayMs * 1000;
    while (count < kMaxDevices) {
        const Poco::Timestamp::TimeDiff left = deadline - Poco::Timestamp();
        // Rounds up to whole milliseconds: 1 microsecond left still waits 1 ms. Rounding down
        // would spin with waits of 0 until the deadline.
        if (left <= 0 || cancel.wait(fd, static_cast<long>((left + 999) / 1000)) != CancelEvent::Readable)
            break;
        char buffer[kMaxDatagram];
        const ssize_t size = ::recv(fd, buffer, sizeof(buffer), 0);
        // An empty or failed read does not end the search; the deadline still bounds the loop.
        if (size <= 0)
            continue;
        const std::string answer(buffer, static_cast<size_t>(size));
        if (answer.compare(0, 12, "HTTP/1.1 200") != 0 && answer.compare(0, 12, "HTTP/1.0 200") != 0)
            continue;
        const std::string location = header(answer, "LOCATION");
        if (location.compare(0, 7, "http://") != 0)
            continue;
        // Devices are told apart by their description URL alone, so a second answer for another
        // search type adds no node and does not count towards kMaxDevices.
        bool known = false;
        for (UPNPDev* device = devices; device; device = device->pNext)
            known |= location == device->descURL;
        if (known)
            continue;
        UPNPDev* device = makeDevice(location, header(answer, "ST"), header(answer, "USN"));
        if (!device)
            break;
        // Keep the order of the answers: the first gateway that answered is tried first.
        UPNPDev** tail = &devices;
        while (*tail)
            tail = &(*tail)->pNext;
        *tail = device;
        ++count;
    }
    ::close(fd);
    return devices;
}

// Holds mutex for the whole search, so mapPort(), unmapPort() and the second half of close() wait
// for it. Returns true once a gateway is stored, even if the external address could not be read.
bool UPnPPortMapper::init()
{
    Poco::Mutex::ScopedLock lock(mutex);
    state->setStatus(PortMappingState::LOOKING_FOR_GATEWAY, "Looking for UPnP gateway");
    UPNPDev* devices = discover(discoveryDelayMs.load());
    // Checked before the list, because an interrupted search may still return the devices found so
    // far.
    if (cancel.isSet()) {
        OMBRIK_LOG(Debug, "UPNP_GetValidIGD failed\n");
        OMBRIK_LOG(Debug, "Operation has been interrupted\n");
        freeUPNPDevlist(devices);
        return false;
    }
    if (!devices) {
        OMBRIK_LOG(Debug, "UPnPPortMapper initialization failed, no gateway detected!\n");
        return false;
    }
    UPNPUrls found{};
    IGDdatas foundData{};
    char address[40] = {};
    const int valid = UPNP_GetValidIGD(devices, &found, &foundData, address, sizeof(address));
    freeUPNPDevlist(devices);
    // Only 1, a connected gateway, is accepted. Other nonzero results may have filled the URL
    // strings, so these are freed before giving up.
    if (valid != 1) {
        if (valid != 0)
            FreeUPNPUrls(&found);
        OMBRIK_LOG(Debug, "UPNP_GetValidIGD failed\n");
        OMBRIK_LOG(Debug, "If your router supports UPnP, please make sure UPnP is enabled!\n");
        return false;
    }
    state->setStatus(PortMappingState::GATEWAY_LOCATED, "Internet Gateway Device found.");
    OMBRIK_LOG(Info, "Found Internet Gateway Device \"%s\"\n", found.controlURL ? found.controlURL : "");
    OMBRIK_LOG(Info, "Local Address is \"%s\"\n", address);

    try {
        // A loopback address would make the router forward to itself, so an address of a real
        // interface takes its place. The first IPv4 address of each interface is a candidate, and
        // the one closest to the gateway's address wins.
        if (Poco::Net::IPAddress(address).isLoopback()) {
            OMBRIK_LOG(Info, "Local address is a loopback address. We will use one of local interfaces instead of it.");
            std::string gateway;
            resolveDomain(Poco::URI(found.controlURL ? found.controlURL : "").getHost(), gateway);
            std::vector<Poco::Net::IPAddress> candidates;
            for (const Poco::Net::NetworkInterface& network : Poco::Net::NetworkInterface::list(true, true))
                for (const auto& entry : network.addressList())
                    if (entry.get<Poco::Net::NetworkInterface::IP_ADDRESS>().family() == Poco::Net::IPAddress::IPv4) {
                        candidates.push_back(entry.get<Poco::Net::NetworkInterface::IP_ADDRESS>());
                        break;
                    }
            const std::string chosen = chooseLocalAddress(Poco::Net::IPAddress(gateway), candidates).toString();
            std::snprintf(address, sizeof(address), "%s", chosen.c_str());
            OMBRIK_LOG(Info, "A new local IP address candidate found: %s.", address);
        }
    } catch (const Poco::Exception& e) {
        // Not fatal: address keeps the text it had, and init() goes on with it.
        OMBRIK_LOG(Error, "Exception while parsing localIp: %s", e.displayText().c_str());
    }

    {
        // The copy is shallow, so urls now owns the strings of found and resetLocked() frees them.
        // The block ends before the next check because resetLocked() takes valuesMutex itself, and
        // that lock is not recursive.
        Poco::FastMutex::ScopedLock values(valuesMutex);
        urls = found;
        data = foundData;
        std::memcpy(lanAddress, address, sizeof(lanAddress));
        gatewayDetected = true;
    }
    if (cancel.isSet()) {
        OMBRIK_LOG(Debug, "Operation has been interrupted\n");
        resetLocked();
        return false;
    }
    char external[40] = {};
    // Runs without valuesMutex, so getters are not held up by a slow router. Reading urls here
    // needs no more than mutex, since it is only written while mutex is held. If the request
    // fails, external stays empty.
    UPNP_GetExternalIPAddress(urls.controlURL, data.first.servicetype, external);
    if (std::strcmp(external, "0.0.0.0") == 0)
        OMBRIK_LOG(Warning, "UPNP_GetExternalIPAdress returned 0.0.0.0. Your router's UPnP implementation is horribly "
                            "broken. Try updating your router firmware");
    Poco::FastMutex::ScopedLock values(valuesMutex);
    std::memcpy(externalIPAddress, external, sizeof(externalIPAddress));
    return true;
}

int UPnPPortMapper::commonPrefixLength(std::uint32_t a, std::uint32_t b)
{
    int length = 0;
    for (std::uint32_t bit = 0x80000000u; bit && (a & bit) == (b & bit); bit >>= 1)
        ++length;
    return length;
}

Poco::Net::IPAddress UPnPPortMapper::chooseLocalAddress(const Poco::Net::IPAddress& gateway,
                                                        const std::vector<Poco::Net::IPAddress>& candidates)
{
    auto hostOrder = [](const Poco::Net::IPAddress& address) {
        return address.family() == Poco::Net::IPAddress::IPv4 ? ntohl(*static_cast<const std::uint32_t*>(address.addr())) : 0u;
    };
    auto isPrivate = [&](const Poco::Net::IPAddress& address) {
        const std::uint32_t value = hostOrder(address);
        return (value >> 24) == 10 || (value >> 20) == 0xac1 || (value >> 16) == 0xc0a8;
    };
    Poco::Net::IPAddress best;
    // Starts below 0 so that a candidate with no bit in common with the gateway can still be
    // chosen.
    int bestLength = -1;
    for (const Poco::Net::IPAddress& candidate : candidates) {
        if (candidate.family() != Poco::Net::IPAddress::IPv4 || candidate.isLoopback() || !isPrivate(candidate))
            continue;
        const int length = commonPrefixLength(hostOrder(candidate), hostOrder(gateway));
        if (length > bestLength) {
            bestLength = length;
            best = candidate;
        }
    }
    return best;
}

// Takes the first address of the host. On failure it returns false and leaves address untouched;
// no exception gets out.
bool UPnPPortMapper::resolveDomain(const std::string& host, std::string& address)
{
    try {
        const Poco::Net::HostEntry entry =
            Poco::Net::DNS::hostByName(host, Poco::Net::DNS::DNS_HINT_AI_CANONNAME | Poco::Net::DNS::DNS_HINT_AI_ADDRCONFIG);
        if (entry.addresses().empty())
            return false;
        address = entry.addresses().front().toString();
        return true;
    } catch (...) {
        OMBRIK_SLOG(Error, "resolveDomain(): exception while resolving host name");
        return false;
    }
}

// Walks the router's table for an entry of this machine under either prefix. True means one was
// found and the ports are those of that entry, so the caller must compare localPort with the port
// it asked for. False means none was found, and both ports are then the first free ones counting
// up from the wanted port.
bool UPnPPortMapper::isMapped(const char* protocol, const std::string& prefixA, const std::string& prefixB,
                              const std::string& localAddress, int& localPort, int& remotePort)
{
    const int wanted = localPort;
    remotePort = 0;
    std::set<int> internalPorts;
    std::set<int> externalPorts;
    for (int index = 0;; ++index) {
        if (index >= kMaxTableEntries) {
            OMBRIK_LOG(Warning, "Port mapping table walk stopped after %d entries", index);
            break;
        }
        if (cancel.isSet()) {
            OMBRIK_LOG(Info, "Port mapping table walk interrupted after %d entries", index);
            break;
        }
        // The library writes into these buffers without being told their sizes, so they must not
        // be smaller than it expects. They are cleared in each round so that no text of the
        // previous entry remains.
        char externalText[6] = {}, client[40] = {}, internalText[6] = {}, entryProtocol[4] = {}, desc[80] = {},
             enabled[6] = {}, remoteHost[64] = {}, duration[16] = {};
        const int result = UPNP_GetGenericPortMappingEntry(urls.controlURL, data.first.servicetype,
                                                           std::to_string(index).c_str(), externalText, client,
                                                           internalText, entryProtocol, desc, enabled, remoteHost, duration);
        // The end of the table is also reported as an error, so every error just ends the walk and
        // the entries read so far count.
        if (result != 0) {
            OMBRIK_LOG(Debug, "GetGenericPortMappingEntry() returned %d (%s)\n", result, errorText(result).c_str());
            break;
        }
        OMBRIK_LOG(Info, "UPNP entry %2d: %s, %5s->%s:%-5s, desc = '%s', remote host = '%s', duration = %s", index,
                   entryProtocol, externalText, client, internalText, desc, remoteHost, duration);
        const int internalPort = toPort(internalText);
        const int externalPort = toPort(externalText);
        // Some entries may come without a client; for these the address inside the description has
        // to decide.
        if (Poco::icompare(std::string(entryProtocol), protocol) == 0 &&
            (client[0] == 0 || Poco::icompare(std::string(client), localAddress) == 0)) {
            const std::string text(desc);
            const bool current = Poco::icompare(text, description(prefixA, localAddress, internalPort)) == 0 ||
                                 Poco::icompare(text, description(prefixB, localAddress, internalPort)) == 0;
            if (current && (internalPort == 0 || internalPort == wanted)) {
                OMBRIK_LOG(Info, "UPNP_GetGenericPortMappingEntry(): port %d is already mapped", internalPort);
                localPort = internalPort;
                remotePort = externalPort;
                if (externalPort != 0)
                    return true;
                deletePortMapping("TCP", 0);
            } else if ((text.find(prefixA + " at " + localAddress) != std::string::npos ||
                        text.find(prefixB + " at " + localAddress) != std::string::npos) &&
                       internalPort > 0) {
                // An entry of this machine for another local port. mapPort() sees that the port
                // differs, deletes the entry and uses its external port again.
                OMBRIK_LOG(Info, "UPNP_GetGenericPortMappingEntry(): port %d is already mapped", internalPort);
                localPort = internalPort;
                remotePort = externalPort;
                if (externalPort != 0)
                    return true;
                break;
            }
        }
        internalPorts.insert(internalPort);
        externalPorts.insert(externalPort);
    }
    localPort = wanted;
    while (internalPorts.count(localPort))
        ++localPort;
    // With external ports 7000 and 7001 taken and 7000 wanted, this ends at 7002. The ports of all
    // entries passed on the way count, whatever their client or protocol.
    remotePort = wanted;
    while (externalPorts.count(remotePort))
        ++remotePort;
    return false;
}

// Returns the external port, or -1 when the router refuses. The two null arguments stand for any
// remote host and a lease without end, so the entry stays until it is deleted.
int UPnPPortMapper::addPortMapping(const char* protocol, const std::string& prefix, int localPort, int remotePort)
{
    const std::string text = description(prefix, lanAddress, localPort);
    const int result = UPNP_AddPortMapping(urls.controlURL, data.first.servicetype, std::to_string(remotePort).c_str(),
                                           std::to_string(localPort).c_str(), lanAddress, text.c_str(), protocol,
                                           nullptr, nullptr);
    if (result != 0) {
        OMBRIK_LOG(Error, "%s Port forwarding failed with error %d (%s)\n", protocol, result, errorText(result).c_str());
        return -1;
    }
    return remotePort;
}

// Leaves mappedRemotePort alone; callers that drop the current mapping clear it themselves.
bool UPnPPortMapper::deletePortMapping(const char* protocol, int externalPort)
{
    if (!urls.controlURL || !urls.controlURL[0])
        return false;
    OMBRIK_LOG(Info, "Stopping UPnP port mapping on: %s with service type %s", urls.controlURL, data.first.servicetype);
    const int result = UPNP_DeletePortMapping(urls.controlURL, data.first.servicetype,
                                              std::to_string(externalPort).c_str(), protocol, nullptr);
    if (result == 0)
        return true;
    OMBRIK_LOG(Error, "%s Port forwarding deletion failed with error %d (%s)\n", protocol, result, errorText(result).c_str());
    return false;
}

// Asks the router where an external port leads. The outputs are reset first, so they are empty and
// 0 after a failure. The caller must not hold valuesMutex, which isGatewayDetected() takes.
bool UPnPPortMapper::getSpecificPortMappingEntry(const char* protocol, int externalPort, std::string& internalClient,
                                                 int& internalPort)
{
    internalClient.clear();
    internalPort = 0;
    if (!isGatewayDetected()) {
        OMBRIK_LOG(Error, "getSpecificPortMappingEntry() failed, gateway has not been detected!\n");
        return false;
    }
    char client[40] = {}, port[16] = {}, desc[80] = {}, enabled[6] = {}, lease[16] = {};
    const int result = UPNP_GetSpecificPortMappingEntry(urls.controlURL, data.first.servicetype,
                                                        std::to_string(externalPort).c_str(), protocol, nullptr, client,
                                                        port, desc, enabled, lease);
    if (result != 0)
        return false;
    internalPort = toPort(port);
    internalClient = client;
    OMBRIK_LOG(Debug, "getSpecificPortMappingEntry(): remote %s:%d mapped to local %s:%d\n", externalIPAddress, externalPort,
               client, internalPort);
    return true;
}

// Reuses a fitting entry or replaces an old one, then asks the router to confirm the result.
// localPort is only read; the external port ends up in mappedRemotePort.
bool UPnPPortMapper::mapPort(int& localPort)
{
    Poco::Mutex::ScopedLock lock(mutex);
    if (!isGatewayDetected() || cancel.isSet()) {
        {
            Poco::FastMutex::ScopedLock values(valuesMutex);
            mappedRemotePort = 0;
        }
        OMBRIK_LOG(Error, "Port forwarding failed! Gateway has not been detected\n");
        return false;
    }
    // A mapper keeps one mapping at a time, so the one from an earlier call goes first.
    if (hasMapping())
        unmapLocked();
    int local = localPort;
    int remote = localPort;
    state->setStatus(PortMappingState::MAPPING_VERIFICATION, "Verification of current port mapping configuration.");
    if (isMapped("TCP", "KELDO", "MyrtaskServer", lanAddress, local, remote)) {
        if (local == localPort) {
            {
                Poco::FastMutex::ScopedLock values(valuesMutex);
                mappedRemotePort = remote;
            }
            OMBRIK_LOG(Info, "Port forwarding not needed, there is already mapped local port %d to remote port %d", local,
                       remote);
            return true;
        }
        OMBRIK_LOG(Info, "Deleting old port mapping (remote port: %d, local port: %d)", remote, local);
        deletePortMapping("TCP", remote);
    }
    state->setStatus(PortMappingState::MAPPING_CONFIGURATION, "Setting up port mapping on UPnP gateway.");
    OMBRIK_LOG(Info, "Setting up port forwarding through gateway \"%s\", service \"%s\". Local address is: %s:%d)",
               urls.controlURL, data.first.servicetype, lanAddress, localPort);
    // remote is either the external port of the entry just deleted or the first free one from
    // localPort up. An old entry from 7001 to 6000 thus becomes 7001 to 7000.
    const int added = addPortMapping("TCP", "KELDO", localPort, remote);
    {
        Poco::FastMutex::ScopedLock values(valuesMutex);
        mappedRemotePort = added > 0 ? added : 0;
    }
    if (added <= 0) {
        OMBRIK_LOG(Error, "Port forwarding failed. Make sure UPnP is enabled on your router!\n");
        return false;
    }
    std::string client;
    int internalPort = 0;
    // A successful add is not taken as proof; the entry is read back and must lead to localPort.
    // If this query fails, the table walk has to find the entry under the same external port.
    if (getSpecificPortMappingEntry("TCP", added, client, internalPort)) {
        if (internalPort == localPort) {
            OMBRIK_LOG(Info, "Port forwarding successful! External address %s:%d is now forwarded to %s:%d\n",
                       externalIPAddress, added, lanAddress, internalPort);
            return true;
        }
        OMBRIK_LOG(Error, "Port forwarding failed! Gateway returned invalid local port (%d instead of %d) via reverse check!\n",
                   internalPort, localPort);
    } else {
        local = localPort;
        if (isMapped("TCP", "KELDO", "MyrtaskServer", lanAddress, local, remote) && remote == added)
            return true;
        OMBRIK_LOG(Error, "Port forwarding failed! Gateway returned invalid local port!\n");
    }
    Poco::FastMutex::ScopedLock values(valuesMutex);
    // An unconfirmed port does not count as mapped: hasMapping() turns false and
    // getExternalAddress() carries port 0.
    mappedRemotePort = 0;
    return false;
}

bool UPnPPortMapper::unmapPort()
{
    Poco::Mutex::ScopedLock lock(mutex);
    return unmapLocked();
}

// Needs mutex held and valuesMutex free. Returns false without a gateway or a mapping.
bool UPnPPortMapper::unmapLocked()
{
    if (!isGatewayDetected()) {
        OMBRIK_LOG(Error, "Port unmapping failed, gateway has not been detected!\n");
        return false;
    }
    if (mappedRemotePort <= 0) {
        OMBRIK_LOG(Error, "Port unmapping failed, remote port is invalid!\n");
        return false;
    }
    state->setStatus(PortMappingState::MAPPING_DEREGISTRATION, "Stopping port mapping on UPnP gateway.");
    // The result is only logged. The port is forgotten either way, and the method returns true.
    deletePortMapping("TCP", mappedRemotePort);
    OMBRIK_LOG(Debug, "Stopping port forwarding through gateway \"%s\", service \"%s\"\n", urls.controlURL,
               data.first.servicetype);
    Poco::FastMutex::ScopedLock values(valuesMutex);
    mappedRemotePort = 0;
    return true;
}

// Needs mutex held. Emptying urls after the free keeps a second close(), such as the one in the
// destructor, from freeing the same strings again.
void UPnPPortMapper::resetLocked()
{
    Poco::FastMutex::ScopedLock values(valuesMutex);
    if (gatewayDetected || urls.controlURL)
        FreeUPNPUrls(&urls);
    urls = UPNPUrls{};
    data = IGDdatas{};
    mappedRemotePort = 0;
    gatewayDetected = false;
    lanAddress[0] = 0;
    externalIPAddress[0] = 0;
}

void UPnPPortMapper::close(bool unmap)
{
    // Ends a running search at once; the lock is free once the running call has returned.
    cancel.set();
    Poco::Mutex::ScopedLock lock(mutex);
    // Has to come before resetLocked(), which drops the control URL and the port that the deletion
    // needs.
    if (unmap && hasMapping())
        unmapLocked();
    resetLocked();
}

// A gateway without a control URL counts as not detected, as no request could be sent to it.
bool UPnPPortMapper::isGatewayDetected()
{
    Poco::FastMutex::ScopedLock values(valuesMutex);
    return gatewayDetected && urls.controlURL && urls.controlURL[0];
}

bool UPnPPortMapper::hasMapping()
{
    Poco::FastMutex::ScopedLock values(valuesMutex);
    return mappedRemotePort != 0;
}

Poco::Net::SocketAddress UPnPPortMapper::getExternalAddress()
{
    Poco::FastMutex::ScopedLock values(valuesMutex);
    Poco::Net::IPAddress address;
    if (!Poco::Net::IPAddress::tryParse(externalIPAddress, address))
        return Poco::Net::SocketAddress();
    // The port is 0 as long as nothing is mapped, even when the address is known.
    return Poco::Net::SocketAddress(address, static_cast<Poco::UInt16>(mappedRemotePort));
}

// Used for log lines only, which print the number as well, so an unlisted code can still be
// identified.
Foundation::String UPnPPortMapper::errorText(int code)
{
    switch (code) {
    case 0: return "success";
    case 402: return "invalid arguments";
    case 501: return "action failed";
    case 714: return "no such entry in array";
    case 715: return "The source IP address cannot be wild-carded";
    case 716: return "The external port cannot be wild-carded";
    case 718: return "The port mapping entry specified conflicts with a mapping assigned previously to another client";
    case 724: return "Internal and External port values must be the same";
    case 725: return "The NAT implementation only supports permanent lease times on port mappings";
    case 726: return "RemoteHost must be a wildcard and cannot be a specific IP address or DNS name";
    case 727: return "ExternalPort must be a wildcard and cannot be a specific port value";
    default: return "unknown error";
    }
}

} // namespace Ombrik::Talveen::Networking::PortMapping
