/*
 * Runs the NAT-PMP mapper over real UDP against a scripted gateway on loopback, then compares what
 * the gateway received, what was published and what the mapper reports. A test sets the gateway's
 * answer switches, calls init and then mapPort, and reads the recorded requests back. The first
 * four tests hold the mapper directly; the last two reach it through the controller, whose factory
 * is replaced, to check a stop from a second thread. The time limits and the factory are static
 * settings that outlast a test, so they are put back at the end.
 */
#include "Networking/PortMapping/NatPMPPortMapper.h"
#include "Networking/PortMapping/PortMappingController.h"
#include "tests/Networking/PortMapping/NatPmpStandIn.h"
#include "tests/Networking/PortMapping/Publications.h"
#include "tests/support/WaitFor.h"

#include <gtest/gtest.h>

#include <Poco/Timestamp.h>

#include <thread>

using namespace Ombrik::Talveen;
using Networking::PortMapping::IPortMapper;
using Networking::PortMapping::NatPMPPortMapper;
using Networking::PortMapping::PortMappingController;
using Networking::PortMapping::PortMappingState;

namespace {

class NatPMPPortMapperTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A skip in SetUp keeps the test body from running, but TearDown still runs.
        if (!gateway.ok())
            GTEST_SKIP() << "no loopback address with a free UDP port 5351 for the NAT-PMP stand-in";
        NatPMPPortMapper::setTimeLimits(Poco::Timespan(5, 0), Poco::Timespan(30, 0));
    }
    // Some tests shorten the limits to 1 s or stretch them to 120 s; without this reset the next
    // test would inherit them.
    void TearDown() override { NatPMPPortMapper::setTimeLimits(Poco::Timespan(5, 0), Poco::Timespan(30, 0)); }

    std::unique_ptr<NatPMPPortMapper> makeMapper()
    {
        return std::make_unique<NatPMPPortMapper>(state, Poco::Net::IPAddress(gateway.address()));
    }
    // A deletion is a mapping request (opcode 2) with lifetime 0. The count covers the whole life
    // of the gateway, resends included, so tests that map several times compare it with an earlier
    // value.
    int deletions()
    {
        int count = 0;
        for (const auto& request : gateway.requests())
            count += request.opcode == 2 && request.lifetime == 0;
        return count;
    }

    // Members are destroyed in reverse order, so the gateway outlives the observer and the state.
    // The observer is also in place before the state is created, so whatever that creation
    // published would appear in the lists the tests compare.
    NatPmpStandIn gateway;
    Publications publications;
    Ombrik::Foundation::AutoPtr<PortMappingState> state{new PortMappingState};
};

} // namespace

TEST_F(NatPMPPortMapperTest, MapsTheGrantedPortAndDeletesTheOldMappingBeforeANewOne)
{
    // Differs from the 45633 asked for, so the external address below can only be right if the
    // mapper takes the port from the answer.
    gateway.grantedPort = 50001;
    auto mapper = makeMapper();
    ASSERT_TRUE(mapper->init());
    EXPECT_TRUE(mapper->isGatewayDetected());
    int port = 45633;
    ASSERT_TRUE(mapper->mapPort(port));
    EXPECT_TRUE(mapper->hasMapping());
    EXPECT_EQ(mapper->getExternalAddress().toString(), "198.51.100.20:50001");
    EXPECT_EQ(publications.statuses(), (std::vector<std::string>{"LOOKING_FOR_GATEWAY", "MAPPING_CONFIGURATION"}));

    // The mapper still holds 50001 here. A second mapPort has to delete that mapping first, which
    // shows both in the publications and in the order of the requests.
    publications.clear();
    gateway.grantedPort = 50002;
    ASSERT_TRUE(mapper->mapPort(port));
    EXPECT_EQ(publications.all(), (std::vector<std::string>{"MAPPING_DEREGISTRATION/Unmapping port/0/",
                                                            "MAPPING_CONFIGURATION/Configuring NAT-PMP port mapping/0/"}));
    EXPECT_EQ(mapper->getExternalAddress().toString(), "198.51.100.20:50002");

    // The four requests are the address query from init, the first mapping, its deletion and the
    // second mapping. The second mapPort does not ask for the public address again.
    const auto requests = gateway.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].opcode, 0);
    for (int index : {1, 3}) {
        EXPECT_EQ(requests[index].opcode, 2);
        EXPECT_EQ(requests[index].internalPort, 45633);
        EXPECT_EQ(requests[index].externalPort, 45633) << "the external port asked for is the local one";
        EXPECT_EQ(requests[index].lifetime, 99000000u);
    }
    EXPECT_EQ(requests[2].internalPort, 45633) << "the deletion names the mapping";
    // The deletion carries the granted port 50001, not the 45633 that was asked for.
    EXPECT_EQ(requests[2].externalPort, 50001);
    EXPECT_EQ(requests[2].lifetime, 0u);
}

TEST_F(NatPMPPortMapperTest, CloseDeletesTheMappingOnlyWhenAskedTo)
{
    // Each round builds a new mapper on the same gateway, whose request list keeps growing; hence
    // the difference from the count taken just before close. Either way the mapper forgets its
    // mapping, gateway and address.
    for (bool unmap : {false, true}) {
        auto mapper = makeMapper();
        ASSERT_TRUE(mapper->init());
        int port = 45634;
        ASSERT_TRUE(mapper->mapPort(port));
        const int before = deletions();
        mapper->close(unmap);
        EXPECT_EQ(deletions() - before, unmap ? 1 : 0) << "unmap " << unmap;
        EXPECT_FALSE(mapper->hasMapping());
        EXPECT_FALSE(mapper->isGatewayDetected());
        EXPECT_EQ(mapper->getExternalAddress().toString(), "0.0.0.0:0");
    }
}

// A late copy of the mapping answer is not the deletion's answer: the deletion is sent again
// and only its own answer removes the mapping.
TEST_F(NatPMPPortMapperTest, ALateMappingAnswerIsNotTakenForTheDeletionAnswer)
{
    // With 1 s in place of 30 s, the round in which the deletion never gets its own answer ends
    // quickly.
    NatPMPPortMapper::setTimeLimits(Poco::Timespan(5, 0), Poco::Timespan(1, 0));
    // With 1, the first deletion draws the stale copy, the counter drops to 0 and the second
    // deletion is answered properly, so the mapping goes. With -1 both deletions draw the stale
    // copy, so unmapPort fails and the mapping is kept. Two deletions are sent in both rounds.
    for (int stale : {1, -1}) {
        gateway.staleDeletionAnswers = stale;
        auto mapper = makeMapper();
        ASSERT_TRUE(mapper->init());
        int port = 45635;
        ASSERT_TRUE(mapper->mapPort(port));
        const int before = deletions();
        EXPECT_EQ(mapper->unmapPort(), stale == 1) << "stale answers " << stale;
        EXPECT_EQ(mapper->hasMapping(), stale != 1);
        EXPECT_EQ(deletions() - before, 2) << "the deletion is sent once more";
    }
}

TEST_F(NatPMPPortMapperTest, RefusalSilenceAndUnmappingWithoutMapping)
{
    gateway.mappingResult = 2;
    auto mapper = makeMapper();
    ASSERT_TRUE(mapper->init());
    int port = 45636;
    EXPECT_FALSE(mapper->mapPort(port)) << "not authorised";
    EXPECT_FALSE(mapper->hasMapping());

    // Without a mapping, unmapPort still publishes the deregistration but returns false and sends
    // nothing to the gateway.
    publications.clear();
    EXPECT_FALSE(mapper->unmapPort());
    EXPECT_EQ(publications.all(), std::vector<std::string>{"MAPPING_DEREGISTRATION/Unmapping port/0/"});
    EXPECT_EQ(deletions(), 0);

    NatPMPPortMapper::setTimeLimits(Poco::Timespan(1, 0), Poco::Timespan(1, 0));
    gateway.answerPublicAddress = false;
    publications.clear();
    auto silent = makeMapper();
    EXPECT_FALSE(silent->init());
    EXPECT_FALSE(silent->isGatewayDetected());
    EXPECT_EQ(publications.statuses(), std::vector<std::string>{"LOOKING_FOR_GATEWAY"});
    EXPECT_FALSE(silent->mapPort(port));
    EXPECT_EQ(NatPMPPortMapper::errorText(-13), "unknown error");
}

// A stop from another thread ends the wait for a silent gateway at once, in the public-address
// wait and in the mapping wait, long before the wait's own limit.
TEST_F(NatPMPPortMapperTest, StopFromAnotherThreadEndsTheWait)
{
    // Twice the 60 s allowed below, so a stop that sat out the wait could not pass.
    NatPMPPortMapper::setTimeLimits(Poco::Timespan(120, 0), Poco::Timespan(120, 0));
    const std::string host = gateway.address();
    // Returning nullptr for the other protocol leaves the controller nothing to fall back on, so
    // no UPnP search runs. The factory holds its own copy of the address because it is stored
    // beyond this statement.
    PortMappingController::setMapperFactory([host](IPortMapper::Protocol protocol, const auto& shared) -> IPortMapper* {
        return protocol == IPortMapper::NatPmp ? new NatPMPPortMapper(shared, Poco::Net::IPAddress(host)) : nullptr;
    });
    for (const char* silentAt : {"LOOKING_FOR_GATEWAY", "MAPPING_CONFIGURATION"}) {
        // In the first round the address query goes unanswered and init waits. In the second the
        // address is answered, so the mapper gets as far as mapPort and waits there.
        gateway.answerPublicAddress = std::string(silentAt) != "LOOKING_FOR_GATEWAY";
        gateway.answerMappings = false;
        PortMappingController controller;
        publications.clear();
        std::thread configuring([&] {
            int port = 45637;
            EXPECT_FALSE(controller.configure(port));
        });
        // Stopping before this status appears would test a controller that has not yet reached the
        // wait in question.
        ASSERT_TRUE(Ombrik::TestSupport::waitFor([&] {
            const auto seen = publications.statuses();
            return !seen.empty() && seen.back() == silentAt;
        }));
        const Poco::Timestamp start;
        controller.stop(true);
        const Poco::Timestamp::TimeDiff took = start.elapsed();
        configuring.join();
        // Poco counts both sides in microseconds, so the bound is 60,000,000.
        EXPECT_LT(took, 60 * Poco::Timespan::SECONDS) << "the stop waited for the gateway's time limit";
        const auto seen = publications.all();
        ASSERT_GE(seen.size(), 3u);
        // The interruption is looked up from the end because the earlier entries differ between
        // the rounds. The entry between it and the final one is left unchecked.
        EXPECT_EQ(seen[seen.size() - 3], "MAPPING_FAILED/Port mapping has been interrupted/0/") << silentAt;
        EXPECT_EQ(seen.back(), "MAPPING_STOPPED/Port mapping disabled/0/");
    }
    PortMappingController::setMapperFactory(nullptr);
}

// The removal of a mapping at a stop waits for the gateway without the controller's lock: the
// server can still read the controller meanwhile.
TEST_F(NatPMPPortMapperTest, UnmappingStopLeavesTheControllerReadable)
{
    // The long second limit keeps the unanswered deletion pending while the readers below run.
    NatPMPPortMapper::setTimeLimits(Poco::Timespan(5, 0), Poco::Timespan(120, 0));
    const std::string host = gateway.address();
    PortMappingController::setMapperFactory([host](IPortMapper::Protocol protocol, const auto& shared) -> IPortMapper* {
        return protocol == IPortMapper::NatPmp ? new NatPMPPortMapper(shared, Poco::Net::IPAddress(host)) : nullptr;
    });
    {
        PortMappingController controller;
        int port = 45638;
        ASSERT_TRUE(controller.configure(port));
        // Switched off only after configure has its mapping, so the deletion is the first request
        // to go unanswered.
        gateway.answerMappings = false;
        std::atomic<bool> stopped{false};
        std::thread stopping([&] {
            controller.stop(true);
            stopped = true;
        });
        // The gateway records a request before deciding whether to answer, so a count above 0
        // means the stop is now waiting for its deletion.
        ASSERT_TRUE(Ombrik::TestSupport::waitFor([&] { return deletions() > 0; }));
        // If the stop held the controller's lock while waiting, these calls would block until the
        // deletion ended. They still report the old mapping, as its removal is not confirmed yet.
        EXPECT_TRUE(controller.isGatewayDetected());
        EXPECT_TRUE(controller.isPortMapped());
        EXPECT_EQ(controller.getExternalAddress().toString(), "198.51.100.20:45638");
        EXPECT_FALSE(stopped) << "the deletion ended before the readers ran";
        // The gateway does not answer dropped requests later, so the confirmation has to come from
        // a deletion sent after this point.
        gateway.answerMappings = true;
        stopping.join();
        EXPECT_EQ(publications.all().back(), "MAPPING_STOPPED/Port mapping disabled/0/");
    }
    PortMappingController::setMapperFactory(nullptr);
}
