/*
 * Drives a ManagerStateObserver's handlers from a second thread and checks what reaches a window
 * on the main thread. In the first test the handlers post messages, the thread is joined, and
 * pumping the loop then hands the messages to the window's filter, which records ids and states
 * for comparison. The same test counts log lines in the shared StateLogSink and posts to a window
 * that is destroyed before the pump. The second test has no window and looks only at the connected
 * flag.
 */
#include "Windows/MyrtaskServerUI/ManagerStateObserver.h"

#include "Networking/PortMapping/PortMappingState.h"
#include "Platform/WindowKit/Frame.h"
#include "Platform/WindowKit/Messages.h"
#include "tests/Server/Core/State/StateLogSink.h"
#include "tests/support/WindowShots/VirtualDisplay.h"

#include <gtest/gtest.h>

#include <thread>

using namespace Ombrik::Talveen;
using namespace Ombrik::Platform::WindowKit;
using Ombrik::Talveen::StateTesting::StateLogSink;

namespace {

// A null portMapping leaves the member out altogether, which the third posted state relies on for
// its isMember check.
Json::Value stateWith(Json::Int64 version, const Json::Value* portMapping)
{
    Json::Value state(Json::objectValue);
    state["ManagerStateVersion"] = version;
    state["ServerStateItem"]["class"] = "ServerStateItem";
    state["ServerStateItem"]["State"] = "eServerRunning";
    if (portMapping)
        state["PortMappingState"] = *portMapping;
    return state;
}

// The observer's handler operations driven from a thread of their own, as the state client
// calls them; the window's side runs the main context.
TEST(ManagerStateObserverTest, PostsOneMessagePerEventWithItsOwnCopy)
{
    std::string why;
    if (!Ombrik::TestSupport::ensureDisplay(&why))
        GTEST_SKIP() << "no virtual display: " << why;
    Messages::openLoop();
    // The sink is a process-wide instance, so lines left by earlier tests would upset the exact
    // counts below.
    StateLogSink::instance().clear();

    Frame window("Myrtask Server Preferences");
    std::vector<unsigned> ids;
    std::vector<Json::Value> states;
    window.setMessageFilter([&](Message& message) {
        ids.push_back(message.id);
        // Connection messages carry no Json::Value and add only an id, so six events give six ids
        // but three states.
        if (const Json::Value* state = message.as<Json::Value>())
            states.push_back(*state);
        return true;
    });
    auto observer = std::make_unique<ManagerStateObserver>(window.handle());

    Networking::PortMapping::PortMappingState mapping;
    mapping.setStatus(Networking::PortMapping::PortMappingState::MAPPING_FAILED, "No gateway found");
    const Json::Value item = mapping.toJson();
    std::thread client([&] {
        Networking::ManagerStateClient& from = observer->client();
        observer->onConnectionEstablished(from);
        Json::Value state = stateWith(1, &item);
        observer->onManagerStateChanged(from, state);
        // The client's state goes on changing; the posted copy does not.
        state["ManagerStateVersion"] = 2;
        state["ServerStateItem"]["State"] = "eServerStopped";
        observer->onManagerStateChanged(from, state);
        observer->onManagerStateChanged(from, stateWith(3, nullptr));
        // The flag tells an error from an ordinary close: both calls post the same message id but
        // log different lines.
        observer->onConnectionClosed(from, true);
        observer->onConnectionClosed(from, false);
    });
    // After the join all six posts have been made and nothing else touches the captured locals.
    client.join();
    ASSERT_TRUE(Ombrik::TestSupport::pumpUntil([&] { return ids.size() == 6; }));
    // The wait above stops at the sixth message; this extra 50 ms lets a surplus seventh arrive
    // and break the comparison of ids.
    Ombrik::TestSupport::pumpFor(50);
    const std::vector<unsigned> expected = {
        ManagerStateObserver::connectionEstablishedMessage(), ManagerStateObserver::stateChangedMessage(),
        ManagerStateObserver::stateChangedMessage(),          ManagerStateObserver::stateChangedMessage(),
        ManagerStateObserver::connectionClosedMessage(),      ManagerStateObserver::connectionClosedMessage()};
    EXPECT_EQ(expected, ids);
    EXPECT_EQ("Vaca.Message.ManagerStateChanged", Messages::nameOf(ManagerStateObserver::stateChangedMessage()));
    ASSERT_EQ(3u, states.size());
    EXPECT_EQ(1, states[0]["ManagerStateVersion"].asInt());
    EXPECT_EQ("eServerRunning", states[0]["ServerStateItem"]["State"].asString());
    EXPECT_EQ("eServerStopped", states[1]["ServerStateItem"]["State"].asString());
    EXPECT_FALSE(states[2].isMember("PortMappingState"));
    EXPECT_FALSE(observer->isConnected());

    // The same status and description twice: logged once.
    EXPECT_EQ(1, StateLogSink::instance().count("client.managerState",
                                                "port mapping description state = MAPPING_FAILED: No gateway found"));
    EXPECT_EQ(1, StateLogSink::instance().count("client.managerState", "Manager state connection closed with error"));
    EXPECT_EQ(1, StateLogSink::instance().count("client.managerState", "Manager state connection closed without error"));

    // A change posted to a window that is already gone is freed, not delivered.
    const std::size_t before = ids.size();
    {
        Frame gone("gone");
        // A delivery would push an id, so an unchanged ids.size() shows that this filter never
        // ran.
        gone.setMessageFilter([&](Message&) {
            ids.push_back(0);
            return true;
        });
        ManagerStateObserver orphan(gone.handle());
        std::thread late([&] { orphan.onManagerStateChanged(orphan.client(), stateWith(4, nullptr)); });
        // Joining inside the block makes the post happen while the window still exists; the window
        // then goes before the loop is pumped.
        late.join();
    }
    Ombrik::TestSupport::pumpUntil([] { return Messages::pendingCount() == 0; });
    EXPECT_EQ(before, ids.size());
    observer.reset();
}

TEST(ManagerStateObserverTest, ConnectedFlagFollowsTheEvents)
{
    // With an empty handle and no pumping, the flag has to change within the handler call itself,
    // not on delivery of a message.
    ManagerStateObserver observer{WidgetHandle()};
    EXPECT_FALSE(observer.isConnected());
    std::thread([&] { observer.onConnectionEstablished(observer.client()); }).join();
    EXPECT_TRUE(observer.isConnected());
    std::thread([&] { observer.onConnectionClosed(observer.client(), false); }).join();
    EXPECT_FALSE(observer.isConnected());
    // The handlers were called directly, so even a reported connection leaves nothing to
    // disconnect.
    EXPECT_FALSE(observer.disconnect()) << "no session was ever made";
}

} // namespace
