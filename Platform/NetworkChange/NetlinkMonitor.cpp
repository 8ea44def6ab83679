/*
 * Turns rtnetlink messages into events and feeds them to one filter, whose verdict decides whether
 * a wait ends. Opening subscribes first and then dumps links, addresses and routes over separate
 * short-lived sockets, so the filter knows the present state before the first wait. The same
 * reading code serves both: blocking until the end mark for a dump, draining without blocking for
 * notifications. The socket and the filter are used without a lock, so opening and waiting belong
 * to one thread; stopping touches only the eventfd.
 */
#include "Platform/NetworkChange/NetlinkMonitor.h"

#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace Ombrik {
namespace Platform {

namespace {

// Room for one recv. A datagram longer than the buffer would be cut and its tail lost.
constexpr std::size_t kBufferSize = 65536;

std::string attributeBytes(const rtattr* attribute)
{
    return std::string(static_cast<const char*>(RTA_DATA(attribute)), RTA_PAYLOAD(attribute));
}

void parseAddress(const nlmsghdr* header, std::vector<NetworkEvent>& events)
{
    // The fixed part must be complete before it is read; a shorter message yields no event.
    if (header->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg)))
        return;
    const auto* message = static_cast<const ifaddrmsg*>(NLMSG_DATA(header));
    NetworkEvent event;
    event.kind = header->nlmsg_type == RTM_NEWADDR ? NetworkEvent::AddressAdded : NetworkEvent::AddressRemoved;
    event.interfaceIndex = static_cast<int>(message->ifa_index);
    event.family = message->ifa_family;
    event.prefixLength = message->ifa_prefixlen;
    event.flags = message->ifa_flags;
    std::string local;
    std::string address;
    // RTA_NEXT lowers length as it advances, and RTA_OK ends the loop when the rest cannot hold a
    // whole attribute.
    int length = static_cast<int>(IFA_PAYLOAD(header));
    for (const rtattr* attribute = IFA_RTA(message); RTA_OK(attribute, length); attribute = RTA_NEXT(attribute, length)) {
        if (attribute->rta_type == IFA_LOCAL)
            local = attributeBytes(attribute);
        else if (attribute->rta_type == IFA_ADDRESS)
            address = attributeBytes(attribute);
        else if (attribute->rta_type == IFA_FLAGS && RTA_PAYLOAD(attribute) >= sizeof(std::uint32_t))
            std::memcpy(&event.flags, RTA_DATA(attribute), sizeof(std::uint32_t));
    }
    // On point-to-point links IFA_ADDRESS is the peer; IFA_LOCAL is ours when present.
    event.address = local.empty() ? address : local;
    events.push_back(event);
}

void parseRoute(const nlmsghdr* header, std::vector<NetworkEvent>& events)
{
    if (header->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg)))
        return;
    const auto* message = static_cast<const rtmsg*>(NLMSG_DATA(header));
    NetworkEvent event;
    event.kind = header->nlmsg_type == RTM_NEWROUTE ? NetworkEvent::RouteAdded : NetworkEvent::RouteRemoved;
    event.family = message->rtm_family;
    event.prefixLength = message->rtm_dst_len;
    event.table = message->rtm_table;
    event.routeType = message->rtm_type;
    int length = static_cast<int>(RTM_PAYLOAD(header));
    for (const rtattr* attribute = RTM_RTA(message); RTA_OK(attribute, length); attribute = RTA_NEXT(attribute, length)) {
        // The header's table field has eight bits, so a table number above 255 is found only in
        // this attribute. The filter compares the table, hence the full value is preferred.
        if (attribute->rta_type == RTA_TABLE && RTA_PAYLOAD(attribute) >= sizeof(std::uint32_t))
            std::memcpy(&event.table, RTA_DATA(attribute), sizeof(std::uint32_t));
        else if (attribute->rta_type == RTA_OIF && RTA_PAYLOAD(attribute) >= sizeof(int))
            std::memcpy(&event.interfaceIndex, RTA_DATA(attribute), sizeof(int));
        else if (attribute->rta_type == RTA_GATEWAY)
            event.address = attributeBytes(attribute);
    }
    events.push_back(event);
}

void parseLink(const nlmsghdr* header, std::vector<NetworkEvent>& events)
{
    if (header->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg)))
        return;
    const auto* message = static_cast<const ifinfomsg*>(NLMSG_DATA(header));
    NetworkEvent event;
    event.kind = header->nlmsg_type == RTM_NEWLINK ? NetworkEvent::LinkChanged : NetworkEvent::LinkRemoved;
    event.interfaceIndex = message->ifi_index;
    event.flags = message->ifi_flags;
    events.push_back(event);
}

} // namespace

NetlinkMonitor::NetlinkMonitor()
{
    // Non-blocking, so that stop cannot hang in its write. The descriptor lives as long as the
    // object, across repeated calls of open.
    stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

NetlinkMonitor::~NetlinkMonitor()
{
    close();
    if (stopFd >= 0)
        ::close(stopFd);
}

void NetlinkMonitor::close()
{
    if (socketFd >= 0)
        ::close(socketFd);
    socketFd = -1;
    // The state belongs to the subscription: changes made while no socket listens go unseen, so
    // the next open must start from an empty filter.
    filter.clear();
}

bool NetlinkMonitor::open()
{
    close();
    if (stopFd < 0)
        return false;
    socketFd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (socketFd < 0)
        return false;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    // nl_pid stays 0, which lets the kernel choose a unique port id for the socket. Subscribing
    // has to come before the dumps, or a change between the two would be missed.
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    if (::bind(socketFd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) < 0) {
        // close may overwrite errno, which the caller of open is to see.
        const int error = errno;
        close();
        errno = error;
        return false;
    }
    // The starting point; notifications that arrive meanwhile wait in the subscribed socket
    // and are matched against it.
    if (!dump(RTM_GETLINK) || !dump(RTM_GETADDR) || !dump(RTM_GETROUTE)) {
        const int error = errno;
        close();
        errno = error;
        return false;
    }
    return true;
}

// Uses a socket of its own, so the replies do not mix with the notifications queued in socketFd.
// The entries pass through the filter like notifications; one that is already known changes
// nothing there.
bool NetlinkMonitor::dump(int requestType)
{
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0)
        return false;
    struct
    {
        nlmsghdr header;
        rtgenmsg body;
    } request{};
    // The length counts the header and the one-byte body, 16 + 1 = 17, without the padding at the
    // end of the struct.
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtgenmsg));
    request.header.nlmsg_type = static_cast<std::uint16_t>(requestType);
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    // AF_UNSPEC asks for the entries of all families, so one request covers both IPv4 and IPv6.
    request.body.rtgen_family = AF_UNSPEC;
    bool ok = ::send(fd, &request, request.header.nlmsg_len, 0) >= 0 && readChanges(fd, true) >= 0;
    const int error = errno;
    ::close(fd);
    errno = error;
    return ok;
}

int NetlinkMonitor::readChanges(int fd, bool untilDone)
{
    std::vector<char> buffer(kBufferSize);
    bool changed = false;
    for (;;) {
        // A dump blocks for the next part until NLMSG_DONE arrives. Notifications are drained
        // until the queue is empty, so a burst of them ends only one wait.
        const ssize_t received = ::recv(fd, buffer.data(), buffer.size(), untilDone ? 0 : MSG_DONTWAIT);
        if (received < 0) {
            if (errno == EINTR)
                continue;
            if (!untilDone && (errno == EAGAIN || errno == EWOULDBLOCK))
                return changed ? 1 : 0;
            // Notifications were lost: the caller reads the configuration again.
            if (errno == ENOBUFS)
                return 2;
            return -1;
        }
        bool done = false;
        int length = static_cast<int>(received);
        // This pass over the headers runs before anything is applied, so a datagram with an error
        // message leaves the filter as it was. The kernel's own error code is replaced by EPROTO.
        for (const auto* header = reinterpret_cast<const nlmsghdr*>(buffer.data()); NLMSG_OK(header, length);
             header = NLMSG_NEXT(header, length)) {
            if (header->nlmsg_type == NLMSG_DONE)
                done = true;
            if (header->nlmsg_type == NLMSG_ERROR) {
                errno = EPROTO;
                return -1;
            }
        }
        // apply has to stand on the left of ||: the other way round, events after the first change
        // would be skipped and the filter would fall behind.
        for (const NetworkEvent& event : parse(buffer.data(), static_cast<std::size_t>(received)))
            changed = filter.apply(event) || changed;
        if (untilDone && done)
            return changed ? 1 : 0;
    }
}

NetlinkMonitor::WaitResult NetlinkMonitor::waitForChange()
{
    if (socketFd < 0)
        return Failed;
    for (;;) {
        // The stop descriptor is tested first, so a stop wins over changes that are ready at the
        // same time; those stay queued in the socket.
        pollfd fds[2] = {{stopFd, POLLIN, 0}, {socketFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return Failed;
        }
        if (fds[0].revents & POLLIN) {
            std::uint64_t count = 0;
            // Reading sets the counter back to 0, so the next wait blocks again. Several stops
            // before this read add up in the counter and end one wait together.
            [[maybe_unused]] ssize_t ignored = ::read(stopFd, &count, sizeof(count));
            return Stopped;
        }
        if (fds[1].revents & (POLLERR | POLLHUP | POLLNVAL))
            return Failed;
        if (fds[1].revents & POLLIN) {
            const int result = readChanges(socketFd, false);
            if (result < 0)
                return Failed;
            if (result == 2) {
                // A dump only reports what exists. Entries whose removal was among the lost
                // notifications would stay in the filter for good if it were not emptied first.
                // The wait then ends with Changed, whatever the new dump contains.
                filter.clear();
                if (!dump(RTM_GETLINK) || !dump(RTM_GETADDR) || !dump(RTM_GETROUTE))
                    return Failed;
            }
            // With 0 the messages were mere repetitions, and the loop waits on.
            if (result > 0)
                return Changed;
        }
    }
}

void NetlinkMonitor::stop()
{
    // The counter keeps its value until it is read, which is why a stop that comes before the wait
    // still ends it.
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t ignored = ::write(stopFd, &one, sizeof(one));
}

std::vector<NetworkEvent> NetlinkMonitor::parse(const void* data, std::size_t length)
{
    std::vector<NetworkEvent> events;
    // Signed, because NLMSG_NEXT subtracts the aligned message length and may take it below zero
    // on the last message; NLMSG_OK then ends the loop.
    int remaining = static_cast<int>(length);
    for (const auto* header = static_cast<const nlmsghdr*>(data); NLMSG_OK(header, remaining);
         header = NLMSG_NEXT(header, remaining)) {
        switch (header->nlmsg_type) {
        case RTM_NEWADDR:
        case RTM_DELADDR:
            parseAddress(header, events);
            break;
        case RTM_NEWROUTE:
        case RTM_DELROUTE:
            parseRoute(header, events);
            break;
        case RTM_NEWLINK:
        case RTM_DELLINK:
            parseLink(header, events);
            break;
        default:
            break;
        }
    }
    return events;
}

} // namespace Platform
} // namespace Ombrik
