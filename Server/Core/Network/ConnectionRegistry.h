#pragma once

#include <Poco/Mutex.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Timespan.h>
#include <Poco/Timestamp.h>

#include <map>
#include <string>

namespace Ombrik::Talveen::Network {

// The live connections of one HTTP server. It bounds how many connections one peer outside
// this machine may hold at once, so a single address cannot take every thread of the pool, and
// it keeps for each connection the total deadline of its TLS handshake and next request header,
// so a peer that trickles bytes cannot hold a thread by restarting a per-read time-out.
// The accept loop admits each connection and calls expire(); each connection sets and clears
// its deadline and removes itself before its socket is closed.
class ConnectionRegistry
{
public:
    // Enough for a household's devices behind one router, a third of the public pool.
    static constexpr int kDefaultMaxPerPeer = 32;

    // firstRequest: how long a new connection may take for its handshake and first header.
    ConnectionRegistry(int maxPerPeer, const Poco::Timespan& firstRequest);

    // Counts the connection for its peer, due by now + firstRequest; false, counting nothing,
    // when a peer outside this machine already holds maxPerPeer connections.
    bool admit(const Poco::Net::StreamSocket& socket);
    // Forgets the connection; nothing when it is not counted.
    void remove(const Poco::Net::StreamSocket& socket);
    // The connection must have sent its next request header by the deadline.
    void setDeadline(const Poco::Net::StreamSocket& socket, const Poco::Timestamp& deadline);
    // The header has arrived: no deadline until the next one is set.
    void clearDeadline(const Poco::Net::StreamSocket& socket);
    // Shuts down every connection whose deadline has passed (a read blocked on it fails at
    // once) and returns how many; each is shut down once.
    int expire(const Poco::Timestamp& now = Poco::Timestamp());
    // True when expire() has shut the connection down.
    bool expired(const Poco::Net::StreamSocket& socket) const;
    // Connections counted for the peer group of the address.
    int connectionsOf(const Poco::Net::IPAddress& address) const;
    // Connections admitted or removed since the last call.
    int takeChanges();

    // The group whose connections are bounded together: an IPv4 address (also in its mapped
    // IPv6 form), or the /64 network of an IPv6 address, which one host usually owns whole.
    static std::string peerGroup(const Poco::Net::IPAddress& address);

private:
    struct Entry
    {
        Poco::Net::StreamSocket socket;
        std::string group;
        Poco::Timestamp deadline;
        bool due = false;
        bool expired = false;
    };

    const int maxPerPeer;
    const Poco::Timespan firstRequest;
    mutable Poco::FastMutex mutex;
    std::map<const Poco::Net::SocketImpl*, Entry> entries;
    std::map<std::string, int> perGroup;
    int changes = 0;
};

} // namespace Ombrik::Talveen::Network
