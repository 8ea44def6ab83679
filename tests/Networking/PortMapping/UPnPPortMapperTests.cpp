/*
 * Tests the UPnP mapper on its own and behind the controller. The first test checks the pure
 * helpers that pick a local address and name errors. The second stops a controller during a search
 * that nobody answers, and the third maps a port through a gateway whose port table has no end.
 * The discovery delay and the mapper factory are static, so the tests that change them set them
 * back at the end.
 */
#include "Networking/PortMapping/NatPMPPortMapper.h"
#include "Networking/PortMapping/PortMappingController.h"
#include "Networking/PortMapping/UPnPPortMapper.h"
#include "tests/Networking/PortMapping/EndlessTableGateway.h"
#include "tests/Networking/PortMapping/Publications.h"
#include "tests/support/WaitFor.h"

#include <gtest/gtest.h>

#include <Poco/Timestamp.h>

#include <random>
#include <thread>

using namespace Ombrik::Talveen;
using Networking::PortMapping::IPortMapper;
using Networking::PortMapping::NatPMPPortMapper;
using Networking::PortMapping::PortMappingController;
using Networking::PortMapping::UPnPPortMapper;
using Poco::Net::IPAddress;

namespace {

// A loopback address where nothing listens.
std::string silentLoopbackAddress()
{
    // Nothing is probed: with 250 * 250 * 250 possible addresses, meeting one in use is merely
    // unlikely.
    std::random_device seed;
    std::mt19937 random(seed());
    return "127." + std::to_string(1 + random() % 250) + "." + std::to_string(random() % 250) + "." +
           std::to_string(1 + random() % 250);
}

} // namespace

TEST(UPnPPortMapper, LocalAddressCandidateSharesTheLongestPrefixWithTheGateway)
{
    struct Case
    {
        const char* gateway;
        std::vector<const char*> candidates;
        const char* chosen;
    };
    const Case cases[] = {
        {"192.168.1.1", {"10.0.0.5", "192.168.1.20"}, "192.168.1.20"},
        {"192.168.1.1", {"127.0.0.1", "203.0.113.5", "fe80::1"}, "0.0.0.0"},
        {"10.1.2.3", {"10.9.0.1", "10.8.0.1", "172.16.0.1"}, "10.9.0.1"},
        {"172.20.0.1", {"172.32.0.1", "172.31.255.1", "192.168.0.1"}, "172.31.255.1"},
    };
    for (const Case& entry : cases) {
        std::vector<IPAddress> candidates;
        for (const char* text : entry.candidates)
            candidates.emplace_back(text);
        EXPECT_EQ(UPnPPortMapper::chooseLocalAddress(IPAddress(entry.gateway), candidates).toString(), entry.chosen)
            << entry.gateway;
    }
    EXPECT_EQ(UPnPPortMapper::commonPrefixLength(0xc0a80101u, 0xc0a80101u), 32);
    EXPECT_EQ(UPnPPortMapper::commonPrefixLength(0x80000000u, 0u), 0);
    // The first three bytes agree, which gives 24 bits. The last ones, 00000001 and 00010100,
    // agree in three more, so 27.
    EXPECT_EQ(UPnPPortMapper::commonPrefixLength(0xc0a80101u, 0xc0a80114u), 27);
    EXPECT_EQ(UPnPPortMapper::errorText(718),
              "The port mapping entry specified conflicts with a mapping assigned previously to another client");
    EXPECT_EQ(UPnPPortMapper::errorText(713), "unknown error");
}

// A stop from another thread ends the SSDP search at once, long before its own limit.
TEST(UPnPPortMapper, StopFromAnotherThreadEndsTheSearch)
{
    const std::string natPmpGateway = silentLoopbackAddress();
    const std::string searchTarget = silentLoopbackAddress();
    // Two minutes, against the 60 s allowed for the stop below.
    UPnPPortMapper::setDiscoveryDelay(120000);
    // The addresses are captured by reference, so the factory must be cleared before they go out
    // of scope. NAT-PMP is tried first, gets no answer and gives way to the UPnP search.
    PortMappingController::setMapperFactory([&](IPortMapper::Protocol protocol, const auto& shared) -> IPortMapper* {
        if (protocol == IPortMapper::NatPmp)
            return new NatPMPPortMapper(shared, IPAddress(natPmpGateway));
        return new UPnPPortMapper(shared, Poco::Net::SocketAddress(searchTarget, 1900));
    });
    Publications publications;
    {
        PortMappingController controller;
        std::thread configuring([&] {
            int port = 45640;
            EXPECT_FALSE(controller.configure(port));
        });
        // The description is compared too, because the NAT-PMP attempt before it also publishes
        // LOOKING_FOR_GATEWAY and the status alone could match too early.
        ASSERT_TRUE(Ombrik::TestSupport::waitFor([&] {
            const auto seen = publications.all();
            return !seen.empty() && seen.back() == "LOOKING_FOR_GATEWAY/Looking for UPnP gateway/0/";
        }));
        const Poco::Timestamp start;
        controller.stop(false);
        const Poco::Timestamp::TimeDiff took = start.elapsed();
        configuring.join();
        EXPECT_LT(took, 60 * Poco::Timespan::SECONDS) << "the stop waited for the search's time limit";
        const auto seen = publications.all();
        ASSERT_GE(seen.size(), 3u);
        // Counted from the end, since the NAT-PMP attempt has already published entries of its
        // own.
        EXPECT_EQ(seen[seen.size() - 3], "MAPPING_FAILED/Port mapping has been interrupted/0/");
        EXPECT_EQ(seen.back(), "MAPPING_STOPPED/Port mapping disabled/0/");
    }
    PortMappingController::setMapperFactory(nullptr);
    UPnPPortMapper::setDiscoveryDelay(5000);
}

// A gateway whose table never rejects an index: the walk stops after its bound and the
// mapping is still made, on the local port as external port (no entry used it).
TEST(UPnPPortMapper, TableWalkOfAnEndlessTableIsBounded)
{
    EndlessTableGateway gateway;
    if (!gateway.ready())
        GTEST_SKIP() << "python3 could not start the UPnP gateway stand-in on a loopback address";
    UPnPPortMapper::setDiscoveryDelay(2000);
    // The mapper is built without a controller, so no NAT-PMP attempt comes first and the gateway
    // sees only this mapper's requests.
    Ombrik::Foundation::AutoPtr<Networking::PortMapping::PortMappingState> state(new Networking::PortMapping::PortMappingState);
    UPnPPortMapper mapper(state, Poco::Net::SocketAddress(gateway.address(), 1900));
    ASSERT_TRUE(mapper.init());
    int port = 45641;
    EXPECT_TRUE(mapper.mapPort(port));
    // Equality shows both that the walk ends at the bound and that it does not give up earlier.
    EXPECT_EQ(gateway.entriesAsked(), UPnPPortMapper::kMaxTableEntries);
    EXPECT_EQ(mapper.getExternalAddress().toString(), "1.2.3.4:45641");
    UPnPPortMapper::setDiscoveryDelay(5000);
}
