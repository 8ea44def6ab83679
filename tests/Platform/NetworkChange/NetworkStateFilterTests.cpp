/*
 * Checks the two halves of change detection without a network: NetworkStateFilter, which decides
 * whether a notification alters the configuration, and NetlinkMonitor::parse, which turns raw
 * rtnetlink bytes into the events the filter takes. Small helpers build events directly for the
 * filter test, which plays them in order through one filter. For the parser, MessageBuilder lays
 * out messages as the kernel sends them, back to back in one buffer, and the tests compare the
 * resulting events or damage the header and expect none.
 */
#include "Platform/NetworkChange/NetlinkMonitor.h"
#include "Platform/NetworkChange/NetworkStateFilter.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <cstring>
#include <vector>

using Ombrik::Platform::NetlinkMonitor;
using Ombrik::Platform::NetworkEvent;
using Ombrik::Platform::NetworkStateFilter;

namespace {

// Returns the address in network byte order, 4 bytes for IPv4 and 16 for IPv6. The length is
// passed explicitly because an address may contain zero bytes, which would end a C string.
std::string ip(int family, const char* text)
{
    unsigned char bytes[16] = {};
    EXPECT_EQ(inet_pton(family, text, bytes), 1) << text;
    return std::string(reinterpret_cast<char*>(bytes), family == AF_INET ? 4 : 16);
}

NetworkEvent link(NetworkEvent::Kind kind, int index, unsigned flags)
{
    NetworkEvent event;
    event.kind = kind;
    event.interfaceIndex = index;
    event.flags = flags;
    return event;
}

NetworkEvent address(NetworkEvent::Kind kind, int index, int family, const char* text, int prefix, unsigned flags = 0)
{
    NetworkEvent event;
    event.kind = kind;
    event.interfaceIndex = index;
    event.family = family;
    event.address = ip(family, text);
    event.prefixLength = prefix;
    event.flags = flags;
    return event;
}

// The defaults describe a plain unicast route in the main table; with prefix 0 that is a default
// route. A null gateway gives an empty address.
NetworkEvent route(NetworkEvent::Kind kind, int index, int family, const char* gateway, int prefix,
                   unsigned table = RT_TABLE_MAIN, unsigned type = RTN_UNICAST)
{
    NetworkEvent event;
    event.kind = kind;
    event.interfaceIndex = index;
    event.family = family;
    event.address = gateway ? ip(family, gateway) : std::string();
    event.prefixLength = prefix;
    event.table = table;
    event.routeType = type;
    return event;
}

// IFF_RUNNING tells that the link has carrier; IFF_UP alone, used further down, is a link that is
// enabled without it.
constexpr unsigned kUp = IFF_UP | IFF_RUNNING | IFF_MULTICAST;

struct Step
{
    const char* what;
    NetworkEvent event;
    // The value apply must return for this event at this point of the sequence.
    bool changes;
};

} // namespace

// One table played in order: the filter is stateful, so each row sees what the rows before it
// left behind.
TEST(NetworkStateFilter, ReportsOnlyNotificationsThatChangeTheConfiguration)
{
    const Step steps[] = {
        {"link comes up", link(NetworkEvent::LinkChanged, 2, kUp), true},
        {"link notification without a flag change", link(NetworkEvent::LinkChanged, 2, kUp), false},
        {"IPv4 address", address(NetworkEvent::AddressAdded, 2, AF_INET, "192.168.1.10", 24), true},
        {"IPv4 address repeated", address(NetworkEvent::AddressAdded, 2, AF_INET, "192.168.1.10", 24), false},
        {"stable IPv6 address, tentative", address(NetworkEvent::AddressAdded, 2, AF_INET6, "2001:db8::10", 64, IFA_F_TENTATIVE), true},
        {"end of duplicate-address detection", address(NetworkEvent::AddressAdded, 2, AF_INET6, "2001:db8::10", 64), false},
        {"IPv6 lifetime refresh", address(NetworkEvent::AddressAdded, 2, AF_INET6, "2001:db8::10", 64), false},
        {"IPv6 address deprecated", address(NetworkEvent::AddressAdded, 2, AF_INET6, "2001:db8::10", 64, IFA_F_DEPRECATED), false},
        {"new temporary address", address(NetworkEvent::AddressAdded, 2, AF_INET6, "2001:db8::a1b2", 64, IFA_F_TEMPORARY), false},
        {"old temporary address deprecated", address(NetworkEvent::AddressAdded, 2, AF_INET6, "2001:db8::c3d4", 64, IFA_F_TEMPORARY | IFA_F_DEPRECATED), false},
        {"old temporary address removed", address(NetworkEvent::AddressRemoved, 2, AF_INET6, "2001:db8::c3d4", 64, IFA_F_TEMPORARY), false},
        {"IPv4 default route", route(NetworkEvent::RouteAdded, 2, AF_INET, "192.168.1.1", 0), true},
        {"IPv6 default route from an advertisement", route(NetworkEvent::RouteAdded, 2, AF_INET6, "fe80::1", 0), true},
        {"advertisement refreshes the default route", route(NetworkEvent::RouteAdded, 2, AF_INET6, "fe80::1", 0), false},
        {"prefix route", route(NetworkEvent::RouteAdded, 2, AF_INET, nullptr, 24), false},
        {"local-table route", route(NetworkEvent::RouteAdded, 2, AF_INET, nullptr, 0, RT_TABLE_LOCAL), false},
        {"unreachable default route", route(NetworkEvent::RouteAdded, 1, AF_INET6, nullptr, 0, RT_TABLE_MAIN, RTN_UNREACHABLE), false},
        {"removal of an unknown route", route(NetworkEvent::RouteRemoved, 2, AF_INET, "192.168.1.254", 0), false},
        {"default route moves to another gateway", route(NetworkEvent::RouteAdded, 2, AF_INET, "192.168.1.254", 0), true},
        {"old default route removed", route(NetworkEvent::RouteRemoved, 2, AF_INET, "192.168.1.1", 0), true},
        {"IPv4 address removed", address(NetworkEvent::AddressRemoved, 2, AF_INET, "192.168.1.10", 24), true},
        {"removal of an unknown address", address(NetworkEvent::AddressRemoved, 2, AF_INET, "192.168.1.10", 24), false},
        {"new link, down", link(NetworkEvent::LinkChanged, 3, IFF_UP), false},
        {"down link removed", link(NetworkEvent::LinkRemoved, 3, 0), false},
        {"link loses carrier", link(NetworkEvent::LinkChanged, 2, IFF_UP), true},
        {"link with addresses and routes removed", link(NetworkEvent::LinkRemoved, 2, 0), true},
        {"its default route's removal afterwards", route(NetworkEvent::RouteRemoved, 2, AF_INET6, "fe80::1", 0), false},
    };
    // One filter serves all rows and starts empty, so the first link is a change.
    NetworkStateFilter filter;
    // A mismatch does not end the loop, and the label names the row that failed.
    for (const Step& step : steps)
        EXPECT_EQ(filter.apply(step.event), step.changes) << step.what;
}

namespace {

// Appends one rtnetlink message with its attributes to buffer.
class MessageBuilder
{
public:
    // Starts a message with its header and fixed body. Calls go in the order begin, attribute as
    // often as needed, end; the length field stays zero until end fills it in.
    template <class Body>
    void begin(std::uint16_t type, const Body& body)
    {
        start = buffer.size();
        buffer.resize(start + NLMSG_LENGTH(sizeof(Body)));
        // The pointer is taken after the resize, which may move the storage, and is not used after
        // the next one.
        auto* header = reinterpret_cast<nlmsghdr*>(&buffer[start]);
        header->nlmsg_type = type;
        std::memcpy(NLMSG_DATA(header), &body, sizeof(Body));
        // Pads to the four-byte boundary on which the first attribute must start.
        buffer.resize(start + NLMSG_ALIGN(NLMSG_LENGTH(sizeof(Body))));
    }

    // The stored length leaves out the padding, while the buffer includes it: one byte of data
    // gives rta_len 5 and takes up 8 bytes.
    void attribute(std::uint16_t type, const void* data, std::size_t length)
    {
        const std::size_t at = buffer.size();
        buffer.resize(at + RTA_ALIGN(RTA_LENGTH(length)));
        auto* attribute = reinterpret_cast<rtattr*>(&buffer[at]);
        attribute->rta_type = type;
        attribute->rta_len = static_cast<unsigned short>(RTA_LENGTH(length));
        std::memcpy(RTA_DATA(attribute), data, length);
    }

    // Covers everything since begin, attributes included, so it must come after the last attribute
    // and before the next begin. The address message below comes to 24 + 20 + 20 + 8 = 72 bytes.
    void end() { reinterpret_cast<nlmsghdr*>(&buffer[start])->nlmsg_len = static_cast<std::uint32_t>(buffer.size() - start); }

    std::vector<char> buffer;

private:
    // Kept as an index because a pointer would not survive the growth of the buffer.
    std::size_t start = 0;
};

} // namespace

TEST(NetlinkMonitor, ParsesAddressRouteAndLinkMessages)
{
    MessageBuilder builder;

    ifaddrmsg addressBody{};
    addressBody.ifa_family = AF_INET6;
    addressBody.ifa_prefixlen = 64;
    addressBody.ifa_index = 7;
    builder.begin(RTM_NEWADDR, addressBody);
    const std::string peer = ip(AF_INET6, "2001:db8::99");
    const std::string local = ip(AF_INET6, "2001:db8::1");
    // The peer is written first, so a parser that simply took the first address attribute would
    // fail.
    builder.attribute(IFA_ADDRESS, peer.data(), peer.size());
    builder.attribute(IFA_LOCAL, local.data(), local.size());
    // IFA_F_MANAGETEMPADDR is 0x100 and does not fit the 8-bit field of the body, so the sum 0x101
    // can come from the attribute alone. The body's own flags stay zero.
    const std::uint32_t extendedFlags = IFA_F_TEMPORARY | IFA_F_MANAGETEMPADDR;
    builder.attribute(IFA_FLAGS, &extendedFlags, sizeof(extendedFlags));
    builder.end();

    rtmsg routeBody{};
    routeBody.rtm_family = AF_INET;
    routeBody.rtm_table = RT_TABLE_MAIN;
    routeBody.rtm_type = RTN_UNICAST;
    builder.begin(RTM_DELROUTE, routeBody);
    // Table 1000 is too large for the 8-bit rtm_table, which says RT_TABLE_MAIN here; the
    // attribute must win.
    const std::uint32_t table = 1000;
    const int outputInterface = 3;
    const std::string gateway = ip(AF_INET, "10.0.0.1");
    builder.attribute(RTA_TABLE, &table, sizeof(table));
    builder.attribute(RTA_OIF, &outputInterface, sizeof(outputInterface));
    builder.attribute(RTA_GATEWAY, gateway.data(), gateway.size());
    builder.end();

    // A link message carries its index and flags in the body, so it needs no attributes.
    ifinfomsg linkBody{};
    linkBody.ifi_index = 4;
    linkBody.ifi_flags = IFF_UP;
    builder.begin(RTM_NEWLINK, linkBody);
    builder.end();

    // A neighbour message is not ours to read.
    ndmsg neighbourBody{};
    builder.begin(RTM_NEWNEIGH, neighbourBody);
    builder.end();

    const std::vector<NetworkEvent> events = NetlinkMonitor::parse(builder.buffer.data(), builder.buffer.size());
    // Four messages give three events, in the order of the buffer.
    ASSERT_EQ(events.size(), 3u);

    EXPECT_EQ(events[0].kind, NetworkEvent::AddressAdded);
    EXPECT_EQ(events[0].interfaceIndex, 7);
    EXPECT_EQ(events[0].family, AF_INET6);
    EXPECT_EQ(events[0].prefixLength, 64);
    EXPECT_EQ(events[0].address, local) << "the local address, not the peer";
    EXPECT_EQ(events[0].flags, extendedFlags) << "the 32-bit flags attribute wins over the 8-bit field";

    EXPECT_EQ(events[1].kind, NetworkEvent::RouteRemoved);
    EXPECT_EQ(events[1].table, table);
    EXPECT_EQ(events[1].interfaceIndex, 3);
    EXPECT_EQ(events[1].address, gateway);
    // The body's destination length was left at zero, which marks a default route.
    EXPECT_EQ(events[1].prefixLength, 0);

    EXPECT_EQ(events[2].kind, NetworkEvent::LinkChanged);
    EXPECT_EQ(events[2].interfaceIndex, 4);
    EXPECT_EQ(events[2].flags, static_cast<unsigned>(IFF_UP));
}

TEST(NetlinkMonitor, TruncatedMessagesAreSkipped)
{
    MessageBuilder builder;
    // The intact message is 24 bytes: 16 for the header and 8 for the body.
    ifaddrmsg body{};
    builder.begin(RTM_NEWADDR, body);
    builder.end();
    // A header that claims more bytes than the buffer holds.
    reinterpret_cast<nlmsghdr*>(builder.buffer.data())->nlmsg_len = 4096;
    // The claimed 4096 bytes exceed the 24 in the buffer, so parsing must stop without an event.
    EXPECT_TRUE(NetlinkMonitor::parse(builder.buffer.data(), builder.buffer.size()).empty());
    // A header too short for its body.
    reinterpret_cast<nlmsghdr*>(builder.buffer.data())->nlmsg_len = NLMSG_LENGTH(2);
    // NLMSG_LENGTH(2) is 18 bytes, which fits the buffer but leaves two of the eight body bytes,
    // so the size of the body has to be checked separately.
    EXPECT_TRUE(NetlinkMonitor::parse(builder.buffer.data(), builder.buffer.size()).empty());
}
