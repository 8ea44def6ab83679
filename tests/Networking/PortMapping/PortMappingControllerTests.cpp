/*
 * Checks how the controller picks a mapper, what it publishes and how it stops, without any
 * network. The fixture installs a factory that makes fake mappers; these follow the switches in
 * the fixture's Router and count what happens to them. Outcomes are read as one string from the
 * shared ManagerState store, where the controller's state is published. The last test leaves the
 * controller out and checks the state's names and JSON alone.
 */
#include "Networking/PortMapping/PortMappingController.h"
#include "Networking/PortMapping/PortMappingState.h"
#include "Server/Core/State/ManagerState.h"

#include <gtest/gtest.h>

#include <Poco/Event.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using namespace Ombrik::Talveen;
using Networking::PortMapping::IPortMapper;
using Networking::PortMapping::PortMappingController;
using Networking::PortMapping::PortMappingState;

namespace {

// The published port-mapping item as "Status/Description/RemotePort/Interfaces".
std::string published()
{
    Model::ManagerState& store = Model::ManagerState::instance();
    // Held until the string is built, because item refers into the store and a controller may
    // publish from another thread.
    Poco::Mutex::ScopedLock lock(store.mutex);
    // An item that was never published gives an empty string, unlike a published but unused one,
    // which gives "UNINITIALIZED//0/".
    if (!store.items.contains("PortMappingState"))
        return "";
    const Json::Value& item = store.items.at("PortMappingState").value;
    std::string interfaces;
    for (const Json::Value& entry : item["Interfaces"])
        interfaces += (interfaces.empty() ? "" : ",") + entry.asString();
    return item["Status"].asString() + "/" + item["Description"].asString() + "/" +
           std::to_string(item["RemotePort"].asInt()) + "/" + interfaces;
}

// The script and the counters shared by the fake mappers of one test. The switches are plain
// bools, so they are set before a second thread starts; the counters are atomic because mappers
// may be made or closed on another thread.
struct Router
{
    bool natPmp = false;
    bool grants = true;
    bool holdInit = false;
    std::atomic<int> created{0};
    std::atomic<int> unmapped{0};
    Poco::Event initEntered;
};

// Points at the Router of the running fixture, so a Mapper may only be used while that fixture
// lives.
Router* router = nullptr;

// Stands for either protocol. As UPnP it always finds a gateway; as NAT-PMP it does so only when
// the Router says so. It maps if the Router grants and, for NAT-PMP, if there is a gateway.
class Mapper : public IPortMapper
{
public:
    explicit Mapper(bool natPmp) : natPmp(natPmp) {}
    bool init() override
    {
        // Signalled before the wait, so a test can tell that a configuration is inside init while
        // it is still held there.
        router->initEntered.set();
        if (router->holdInit)
            closed.wait();
        return natPmp ? router->natPmp : true;
    }
    bool mapPort(int&) override { return mapped = router->grants && (!natPmp || router->natPmp); }
    bool unmapPort() override { return false; }
    void close(bool unmap) override
    {
        // Only a close that asks for removal and finds a mapping counts. The event is set in
        // either case, as that is what frees a held init.
        if (unmap && mapped)
            ++router->unmapped;
        closed.set();
    }
    Poco::Net::SocketAddress getExternalAddress() override { return Poco::Net::SocketAddress("198.51.100.20", 50001); }
    bool isGatewayDetected() override { return true; }
    bool hasMapping() override { return mapped; }

private:
    bool natPmp;
    bool mapped = false;
    // Stays set once signalled, so a close that comes before init starts to wait still lets init
    // through.
    Poco::Event closed{Poco::Event::EVENT_MANUALRESET};
};

class PortMappingControllerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        router = &fake;
        // Every mapper asked for is counted: 1 means the controller stayed with NAT-PMP, 2 that it
        // went on to UPnP.
        PortMappingController::setMapperFactory([](IPortMapper::Protocol protocol, const auto&) -> IPortMapper* {
            ++router->created;
            return new Mapper(protocol == IPortMapper::NatPmp);
        });
    }
    void TearDown() override { PortMappingController::setMapperFactory(nullptr); }

    Router fake;
};

} // namespace

TEST_F(PortMappingControllerTest, NewControllerPublishesUninitialisedAndStopWithoutMapperPublishesNothing)
{
    PortMappingController controller;
    EXPECT_EQ(published(), "UNINITIALIZED//0/");
    // Comparing the store's version catches a repeated publication of the same item, which the
    // published text alone would not show.
    const std::int64_t version = Model::ManagerState::instance().version();
    controller.stop(true);
    EXPECT_EQ(Model::ManagerState::instance().version(), version);
    EXPECT_FALSE(controller.isGatewayDetected());
    EXPECT_FALSE(controller.isPortMapped());
    EXPECT_EQ(controller.getExternalAddress().toString(), "0.0.0.0:0");
}

TEST_F(PortMappingControllerTest, NoNatPmpGatewayFallsBackToUPnP)
{
    PortMappingController controller;
    int port = 45633;
    EXPECT_TRUE(controller.configure(port));
    // The Router has no NAT-PMP gateway by default, so the first mapper's init fails and a second
    // one is made for UPnP.
    EXPECT_EQ(fake.created, 2);
    EXPECT_EQ(published(), "MAPPING_SUCCEEDED/UPnP port mapping succeeded. Server should be accessible from the "
                           "internet./50001/198.51.100.20");
    EXPECT_TRUE(controller.isPortMapped());
}

TEST_F(PortMappingControllerTest, NatPmpRefusalEndsWithoutUPnP)
{
    // The gateway is found but refuses. That ends the configuration, so a single mapper is made,
    // whereas a missing gateway leads on to UPnP.
    fake.natPmp = true;
    fake.grants = false;
    PortMappingController controller;
    int port = 45633;
    EXPECT_FALSE(controller.configure(port));
    EXPECT_EQ(fake.created, 1);
    EXPECT_EQ(published(), "MAPPING_FAILED/NAT-PMP not authorized. Please enable NAT-PMP in Airport Utility./0/");
}

TEST_F(PortMappingControllerTest, WithoutMappersNoGatewayAnswers)
{
    // Replaces the fixture's factory for this test; TearDown clears whichever one is set.
    PortMappingController::setMapperFactory([](IPortMapper::Protocol, const auto&) -> IPortMapper* { return nullptr; });
    PortMappingController controller;
    int port = 45633;
    EXPECT_FALSE(controller.configure(port));
    EXPECT_EQ(published(),
              "MAPPING_FAILED/UPnP port mapping not possible. The server is not reachable directly from the internet./0/");
    EXPECT_FALSE(controller.isGatewayDetected());
}

TEST_F(PortMappingControllerTest, DoubleNatAndUnmappingStop)
{
    fake.natPmp = true;
    PortMappingController controller;
    int port = 45633;
    ASSERT_TRUE(controller.configure(port));
    controller.setResolvedExternalAddress(Poco::Net::SocketAddress("198.51.100.20", 0));
    EXPECT_EQ(published(), "MAPPING_SUCCEEDED/NAT-PMP port mapping succeeded. Server should be accessible from the "
                           "internet./50001/198.51.100.20")
        << "same host: status unchanged";
    controller.setResolvedExternalAddress(Poco::Net::SocketAddress("203.0.113.7", 0));
    EXPECT_EQ(published(), "MAPPING_SUCCEEDED_DOUBLE_NAT/Double NAT detected! Actual external address and router "
                           "address are different./50001/203.0.113.7,198.51.100.20");
    EXPECT_EQ(controller.getResolvedExternalAddress().toString(), "203.0.113.7:50001");

    controller.stop(true);
    EXPECT_EQ(fake.unmapped, 1);
    EXPECT_EQ(published(), "MAPPING_STOPPED/Port mapping disabled/0/");
    // The stop also drops the resolved address, so it does not linger for a later configuration.
    EXPECT_EQ(controller.getResolvedExternalAddress().toString(), "0.0.0.0:0");
}

TEST_F(PortMappingControllerTest, StopFromAnotherThreadInterruptsAConfiguration)
{
    // Keeps the configuring thread inside init until the stop closes its mapper; if the stop did
    // not reach the mapper, the join below would never return.
    fake.holdInit = true;
    PortMappingController controller;
    // Starts at -1 so that a configure that returned false, stored as 0, differs from one that
    // never finished.
    std::atomic<int> result{-1};
    std::thread configuring([&] {
        int port = 45633;
        result = controller.configure(port) ? 1 : 0;
    });
    // Waits up to 10 s for init to be entered, so that the stop meets a configuration already
    // under way.
    ASSERT_TRUE(fake.initEntered.tryWait(10000));
    controller.stop(false);
    configuring.join();
    EXPECT_EQ(result, 0);
    // Nothing was mapped yet, and stop(false) does not ask for removal either.
    EXPECT_EQ(fake.unmapped, 0);
    EXPECT_EQ(published(), "MAPPING_STOPPED/Port mapping disabled/0/");
}

TEST(PortMappingState, NamesAndJsonRoundTrip)
{
    bool found = true;
    // A value without a name gives an empty string rather than a failure.
    EXPECT_EQ(PortMappingState::statusName(static_cast<PortMappingState::Status>(11)), "");
    // Names are matched with their case, so the lower-case form is not found, and found changes
    // from true to false.
    PortMappingState::statusFromName("mapping_failed", found);
    EXPECT_FALSE(found);
    EXPECT_EQ(PortMappingState::statusFromName("MAPPING_SUCCEEDED_DOUBLE_NAT", found),
              PortMappingState::MAPPING_SUCCEEDED_DOUBLE_NAT);
    EXPECT_TRUE(found);

    Json::Value json(Json::objectValue);
    json["Status"] = "MAPPING_SUCCEEDED";
    json["Description"] = "ok";
    json["RemotePort"] = 50001;
    json["Interfaces"].append("203.0.113.7");
    json["Interfaces"].append("198.51.100.20");
    PortMappingState state;
    state.deserialize(json);
    Json::Value again(Json::objectValue);
    state.serialize(again);
    // Comparing whole JSON values also checks the order of the two interfaces.
    EXPECT_EQ(again, json);

    Json::Value partial(Json::objectValue);
    partial["Status"] = "MAPPING_FAILED";
    // The item is taken as a whole or not at all: the status in it is valid, yet the earlier one
    // stays.
    state.deserialize(partial);
    EXPECT_EQ(state.getStatus(), PortMappingState::MAPPING_SUCCEEDED) << "no Description: nothing changes";

    // A plain string where a list belongs is not read as a single entry. The two interfaces from
    // before are dropped and the list ends up empty.
    json["Interfaces"] = "203.0.113.7";
    state.deserialize(json);
    EXPECT_TRUE(state.getInterfaces().isEmpty());
}
