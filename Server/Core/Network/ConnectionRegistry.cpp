/*
 * Keeps one entry per admitted socket and one counter per peer group, both under the same mutex so
 * that they stay in step. admit() creates the entry with its first deadline, setDeadline() and
 * clearDeadline() arm and disarm it, and expire() shuts down the overdue ones. An expired entry
 * stays, so the connection's own thread can ask expired() and must still call remove() to give its
 * place back.
 */
#include "Server/Core/Network/ConnectionRegistry.h"

#include "Server/Core/Network/LoopbackAddress.h"
#include "Server/Core/Network/SocketShutdown.h"

#include <Poco/Exception.h>

namespace Ombrik::Talveen::Network {

namespace {

// The peer group of a connected socket; empty when the peer is this machine (never bounded)
// or cannot be read.
std::string groupOf(const Poco::Net::StreamSocket& socket)
{
    try
    {
        const Poco::Net::IPAddress peer = socket.peerAddress().host();
        return isLoopbackAddress(peer) ? std::string() : ConnectionRegistry::peerGroup(peer);
    }
    catch (const Poco::Exception&)
    {
        return std::string();
    }
}

} // namespace

ConnectionRegistry::ConnectionRegistry(int maxPerPeer, const Poco::Timespan& firstRequest)
    : maxPerPeer(maxPerPeer), firstRequest(firstRequest)
{
}

std::string ConnectionRegistry::peerGroup(const Poco::Net::IPAddress& address)
{
    if (address.family() == Poco::Net::IPAddress::IPv4)
        return address.toString();
    if (address.isIPv4Mapped())
    {
        // The IPv4 address is the last 4 of the 16 bytes, so a peer has the same group whether it
        // arrives on an IPv4 or a dual-stack socket.
        const auto* bytes = static_cast<const unsigned char*>(address.addr());
        return Poco::Net::IPAddress(bytes + 12, 4).toString();
    }
    // The mask clears the lower 64 bits: peers that differ only there share one count.
    return (address & Poco::Net::IPAddress(64, Poco::Net::IPAddress::IPv6)).toString() + "/64";
}

bool ConnectionRegistry::admit(const Poco::Net::StreamSocket& socket)
{
    const std::string group = groupOf(socket);
    Poco::FastMutex::ScopedLock lock(mutex);
    if (!group.empty())
    {
        int& count = perGroup[group];
        // With a limit of 32, the 32nd connection finds 31 and raises it to 32; the 33rd finds 32
        // and is refused before the count or an entry changes.
        if (count >= maxPerPeer)
            return false;
        ++count;
    }
    // The socket copy stored in the entry shares the SocketImpl and keeps it alive, so the pointer
    // used as key can't be reused by another connection meanwhile.
    Entry& entry = entries[socket.impl()];
    entry.socket = socket;
    entry.group = group;
    entry.deadline = Poco::Timestamp() + firstRequest;
    entry.due = true;
    ++changes;
    return true;
}

void ConnectionRegistry::remove(const Poco::Net::StreamSocket& socket)
{
    Poco::FastMutex::ScopedLock lock(mutex);
    const auto found = entries.find(socket.impl());
    if (found == entries.end())
        return;
    if (!found->second.group.empty())
    {
        // Uses the group stored at admission, as a disconnected socket may no longer tell its
        // peer. A counter that reaches 0 is dropped, so the map doesn't grow with every peer ever
        // seen.
        const auto group = perGroup.find(found->second.group);
        if (group != perGroup.end() && --group->second <= 0)
            perGroup.erase(group);
    }
    entries.erase(found);
    ++changes;
}

void ConnectionRegistry::setDeadline(const Poco::Net::StreamSocket& socket, const Poco::Timestamp& deadline)
{
    Poco::FastMutex::ScopedLock lock(mutex);
    const auto found = entries.find(socket.impl());
    if (found == entries.end())
        return;
    found->second.deadline = deadline;
    found->second.due = true;
}

void ConnectionRegistry::clearDeadline(const Poco::Net::StreamSocket& socket)
{
    Poco::FastMutex::ScopedLock lock(mutex);
    const auto found = entries.find(socket.impl());
    if (found != entries.end())
        found->second.due = false;
}

int ConnectionRegistry::expire(const Poco::Timestamp& now)
{
    int count = 0;
    Poco::FastMutex::ScopedLock lock(mutex);
    for (auto& [impl, entry] : entries)
    {
        // A deadline equal to now has passed. The lock is held during the shutdown, so a
        // connection's remove() waits and its descriptor stays open until then.
        if (!entry.due || entry.expired || now < entry.deadline)
            continue;
        // Only the descriptor: the connection's own thread may be inside a TLS call on it.
        entry.expired = true;
        shutdownDescriptor(entry.socket);
        ++count;
    }
    return count;
}

bool ConnectionRegistry::expired(const Poco::Net::StreamSocket& socket) const
{
    Poco::FastMutex::ScopedLock lock(mutex);
    const auto found = entries.find(socket.impl());
    return found != entries.end() && found->second.expired;
}

int ConnectionRegistry::connectionsOf(const Poco::Net::IPAddress& address) const
{
    Poco::FastMutex::ScopedLock lock(mutex);
    const auto found = perGroup.find(peerGroup(address));
    return found == perGroup.end() ? 0 : found->second;
}

int ConnectionRegistry::takeChanges()
{
    Poco::FastMutex::ScopedLock lock(mutex);
    // Read and reset under one lock, so no change is lost or reported twice. Refused connections
    // don't count.
    const int taken = changes;
    changes = 0;
    return taken;
}

} // namespace Ombrik::Talveen::Network
