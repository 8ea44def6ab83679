/*
 * Checks isLoopbackAddress against a table of literals in plain IPv4, plain IPv6 and IPv4-mapped
 * form, with addresses just outside each accepted range.
 */
#include "Server/Core/Network/LoopbackAddress.h"

#include <gtest/gtest.h>

using Ombrik::Talveen::Network::isLoopbackAddress;
using Poco::Net::IPAddress;

TEST(LoopbackAddressTest, AcceptsOnlyTheLoopbackRanges)
{
    const struct
    {
        const char* address;
        bool loopback;
    } cases[] = {
        {"127.0.0.1", true},
        {"127.255.3.4", true},
        {"127.0.0.0", true},
        {"::1", true},
        {"::ffff:127.0.0.1", true},
        {"::ffff:127.8.9.10", true},
        {"128.0.0.1", false},
        {"126.255.255.255", false},
        {"10.0.0.1", false},
        {"0.0.0.0", false},
        {"::", false},
        {"::2", false},
        {"::ffff:10.0.0.1", false},
        {"::ffff:128.0.0.1", false},
        {"::127.0.0.1", false},        // IPv4-compatible form, not mapped
        {"::fffe:127.0.0.1", false},
        {"fe80::1", false},
        {"1::1", false},
        {"2001:db8::7f00:1", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isLoopbackAddress(IPAddress(c.address)), c.loopback) << c.address;
}
