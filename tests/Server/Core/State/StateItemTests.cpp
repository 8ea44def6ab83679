/*
 * Tests the items that publish themselves as JSON in the process-wide store and are built again
 * from that JSON by class name. A setter changes the item and publishes it whole; published() then
 * reads the stored value together with its counters. For the way back, fromJson() takes an object
 * keyed by item name and needs the class to have been registered. The store outlives each test, so
 * versions are compared with an earlier reading and not with fixed numbers.
 */
#include "Server/Core/State/ItemMappings.h"
#include "Server/Core/State/LiveTranscodingSessions.h"
#include "Server/Core/State/ManagerState.h"
#include "Server/Core/State/ManagerStateSessions.h"
#include "Server/Core/State/ServerStateItem.h"

#include "StateLogSink.h"

#include <Poco/Exception.h>

#include <gtest/gtest.h>

using namespace Ombrik::Talveen;
using Ombrik::Foundation::AutoPtr;
using Ombrik::Foundation::String;
using Ombrik::Foundation::Vector;
using Model::ManagerState;
using Model::ManagerStateItem;
using StateTesting::StateLogSink;

namespace {

// The registrations of the tray application's feed client, once per process.
const bool registered = [] {
    // This runs while the program's globals are set up, before any test. It must not be repeated
    // per test, because registering a class twice throws.
    ManagerStateItem::registerClass<Network::ServerStateItem>();
    ManagerStateItem::registerClass<Network::ManagerStateSessions>();
    ManagerStateItem::registerClass<Network::LiveTranscodingSessions>();
    ManagerStateItem::registerClass<Network::ItemMappings>();
    return true;
}();

// The published value and its change count in the process-wide store.
struct Published
{
    Json::Value value;
    // -1 marks an item that is not in the store; an entry that never changed has 0.
    int changeCount = -1;
    bool localOnly = false;
    std::int64_t version = 0;
};

// Value, counters and version are copied under one lock, so they belong to the same moment. The
// version is filled in even when the name is missing.
Published published(const char* name)
{
    ManagerState& state = ManagerState::instance();
    Poco::Mutex::ScopedLock lock(state.mutex);
    Published result;
    result.version = state.versionLocked();
    auto found = state.items->find(name);
    if (found != state.items->end())
    {
        result.value = found->second.value;
        result.changeCount = found->second.changeCount;
        result.localOnly = found->second.localOnly;
    }
    return result;
}

// Takes one item through the whole circle: set, published, read back as a new object and compared.
TEST(StateItemTest, ServerStateItemTravelsWithItsClassAndComesBack)
{
    ASSERT_TRUE(registered);
    const std::int64_t versionBefore = published("ServerStateItem").version;
    Network::ServerStateItem item;
    EXPECT_EQ(versionBefore, published("ServerStateItem").version) << "construction publishes nothing";
    // The last two arguments are the port mapping and the external access, in that order, as the
    // checks below show.
    item.setState(Network::BaseServer::eServerRunning, 45633, "1234", true, false);

    Published server = published("ServerStateItem");
    EXPECT_FALSE(server.localOnly);
    const Json::Value& json = server.value;
    // The class name travels inside the value; fromJson() compares it with the name it was asked
    // for.
    EXPECT_EQ("ServerStateItem", json["class"].asString());
    EXPECT_EQ("eServerRunning", json["State"].asString());
    EXPECT_EQ(45633, json["LocalPort"].asInt());
    EXPECT_EQ("1234", json["Pin"].asString());
    EXPECT_TRUE(json["PortMapping"].asBool());
    EXPECT_FALSE(json["ExternalAccess"].asBool());
    // This differs from the items that hold a map, which publish null when they are empty.
    ASSERT_TRUE(json["LocalInterfaces"].isArray()) << "an empty list is an array, not null";
    EXPECT_EQ(0u, json["LocalInterfaces"].size());
    EXPECT_EQ("", json["RemoteInterface"].asString());

    Vector<String> interfaces;
    interfaces->push_back("192.168.1.5");
    interfaces->push_back("fd00::5");
    item.setInterfaces(interfaces);
    // Despite its general name, setString sets the remote interface.
    item.setString("203.0.113.7");

    Json::Value state(Json::objectValue);
    // Only the latest value is needed: each publication holds the entire item, with the fields of
    // the earlier setters too.
    state["ServerStateItem"] = published("ServerStateItem").value;
    AutoPtr<Network::ServerStateItem> back = ManagerStateItem::fromJson<Network::ServerStateItem>(state);
    ASSERT_TRUE(back.get());
    EXPECT_EQ(Network::BaseServer::eServerRunning, back->state());
    EXPECT_EQ(45633, back->localPort());
    EXPECT_EQ("1234", back->pin().str());
    EXPECT_TRUE(back->portMapping());
    ASSERT_EQ(2u, back->localInterfaces().size());
    EXPECT_EQ("fd00::5", (*back->localInterfaces())[1].str());
    EXPECT_EQ("203.0.113.7", back->remoteInterface().str());

    // Republishing an unchanged item raises the version but not the change count.
    const Published before = published("ServerStateItem");
    item.setString("203.0.113.7");
    const Published after = published("ServerStateItem");
    EXPECT_EQ(before.changeCount, after.changeCount);
    EXPECT_EQ(before.version + 1, after.version);
}

TEST(StateItemTest, ServerStateItemReadsLeniently)
{
    StateLogSink::instance().clear();
    Network::ServerStateItem item;
    // An object without the required fields is reported in the log and does not throw.
    item.deserialize(Json::Value(Json::objectValue));
    EXPECT_EQ(1, StateLogSink::instance().count(
                     "core.server", "deserialize() failed, json structure doesn't contain all required fields", 1));

    Json::Value json(Json::objectValue);
    // All three fields are present but two have the wrong type. The good one is taken, the text
    // port becomes 0 and the text in place of the list gives an empty list.
    json["State"] = "eServerStopped";
    json["LocalInterfaces"] = "not a list";
    json["LocalPort"] = "bad";
    item.deserialize(json);
    EXPECT_EQ(Network::BaseServer::eServerStopped, item.state());
    EXPECT_EQ(0, item.localPort());
    EXPECT_TRUE(item.localInterfaces().isEmpty());

    // An empty or unknown name leaves the state as it was.
    for (const char* name : {"", "eServerExploded"})
    {
        json["State"] = name;
        // The state is still eServerStopped from the call above, so an unknown name neither resets
        // it nor fails.
        item.deserialize(json);
        EXPECT_EQ(Network::BaseServer::eServerStopped, item.state()) << name;
    }
    // A state without a name is written as the empty string.
    item.setState(Network::BaseServer::eServerDestroyed, -1, "", false, false);
    EXPECT_EQ("", published("ServerStateItem").value["State"].asString());
}

// Covers the three items that keep a map of entries by id, which share the same publishing pattern
// but differ in names and id types.
TEST(StateItemTest, MapItemsPublishLocalOnlyAndReadBack)
{
    Network::ItemMappings mappings;
    // An id that does not exist is accepted without an error.
    mappings.removeMapping("unknown");
    Published empty = published("ItemMappings");
    EXPECT_TRUE(empty.localOnly);
    EXPECT_EQ("ItemMappings", empty.value["class"].asString());
    EXPECT_TRUE(empty.value.isMember("mappings"));
    // The member is there but null, so a reader has to cope with null where it expects a list.
    EXPECT_TRUE(empty.value["mappings"].isNull());

    Network::ItemMappings::Mapping mapping;
    mapping.path = "/media/a.mkv";
    mapping.userName = "ann";
    mapping.deviceName = "tablet";
    mapping.address = "192.168.1.9";
    // Added as m2 then m1 on purpose: the published list is in order of the ids, with m1 first.
    mappings.setMapping("m2", mapping);
    mappings.setMapping("m1", mapping);
    EXPECT_TRUE(mappings.mappings().isEmpty()) << "inactive mappings are not listed";

    // Unknown ids and unchanged flags publish nothing; a change publishes once.
    std::int64_t version = published("ItemMappings").version;
    mappings.setMappingFlag("nope", true);
    mappings.setMappingFlag("m1", false);
    EXPECT_EQ(version, published("ItemMappings").version);
    mappings.setMappingFlag("m1", true);
    // Exactly one more than before also proves that the two calls above published nothing.
    EXPECT_EQ(version + 1, published("ItemMappings").version);
    ASSERT_EQ(1u, mappings.mappings().size());
    EXPECT_EQ("/media/a.mkv", mappings.mappings()->at("m1").path.str());

    const Json::Value json = published("ItemMappings").value;
    // The JSON lists both mappings, active or not, each with its flag; only mappings() leaves out
    // the inactive ones.
    ASSERT_EQ(2u, json["mappings"].size());
    EXPECT_EQ("m1", json["mappings"][0]["mappingId"].asString());
    EXPECT_TRUE(json["mappings"][0]["active"].asBool());
    EXPECT_EQ("tablet", json["mappings"][1]["deviceName"].asString());

    // The later of two elements with the same id wins.
    Json::Value twice = json;
    // The second element was m2, which is inactive. Renamed, it follows the active m1 under the
    // same id and replaces it, so no active mapping is left.
    twice["mappings"][1]["mappingId"] = "m1";
    Json::Value state(Json::objectValue);
    state["ItemMappings"] = twice;
    AutoPtr<Network::ItemMappings> back = ManagerStateItem::fromJson<Network::ItemMappings>(state);
    ASSERT_TRUE(back.get());
    EXPECT_TRUE(back->mappings().isEmpty()) << "the later, inactive element replaced the first";

    Network::LiveTranscodingSessions live;
    Network::LiveTranscodingSessions::Session session;
    session.path = "/media/b.mp4";
    live.updateSession("s1", session);
    live.setSessionFlag("s1", true);
    EXPECT_EQ("s1", published("LiveTranscodingSessions").value["sessions"][0]["sessionId"].asString());
    live.removeSession("s1");
    // Removing the last session turns the list back into null.
    EXPECT_TRUE(published("LiveTranscodingSessions").value["sessions"].isNull());

    Network::ManagerStateSessions feeds;
    // The fields are given in the order user name, device name, address.
    feeds.addSession(7, {"bob", "phone", "10.0.0.2"});
    const Json::Value sessions = published("ManagerStateSessions").value;
    EXPECT_TRUE(published("ManagerStateSessions").localOnly);
    // The other items use text ids. Here the type has to survive as a number, because the map read
    // back below is looked up with the integer 7.
    ASSERT_TRUE(sessions["sessions"][0]["sessionId"].isInt()) << "feed session ids are integers";
    EXPECT_EQ(7, sessions["sessions"][0]["sessionId"].asInt());
    Json::Value feedState(Json::objectValue);
    feedState["ManagerStateSessions"] = sessions;
    AutoPtr<Network::ManagerStateSessions> feedBack = ManagerStateItem::fromJson<Network::ManagerStateSessions>(feedState);
    ASSERT_TRUE(feedBack.get());
    EXPECT_EQ("phone", feedBack->sessions()->at(7).deviceName.str());
}

// Goes through the reasons for getting a null result, none of which throws: wrong class, missing
// name, no object, empty array and unknown class.
TEST(StateItemTest, FromJsonFindsOnlyTheRegisteredClassOfTheName)
{
    Network::ServerStateItem server;
    const Json::Value json = server.toJson();
    EXPECT_EQ("ServerStateItem", json["class"].asString());

    Json::Value state(Json::objectValue);
    // "ItemMappings" is itself a registered name, so it is the differing class inside the value
    // that makes the lookup fail.
    state["ItemMappings"] = json;
    EXPECT_FALSE(ManagerStateItem::fromJson(state, "ItemMappings").get()) << "class differs from the name";
    EXPECT_FALSE(ManagerStateItem::fromJson(state, "ServerStateItem").get()) << "name missing";
    EXPECT_FALSE(ManagerStateItem::fromJson(Json::Value("text"), "ServerStateItem").get());

    // Of an array only the last element counts.
    Json::Value first = json;
    first["LocalPort"] = 1;
    Json::Value last = json;
    last["LocalPort"] = 2;
    // The member does not exist yet; append creates it as an array. The ports 1 and 2 show which
    // element was used.
    state["ServerStateItem"].append(first);
    state["ServerStateItem"].append(last);
    AutoPtr<Network::ServerStateItem> item = ManagerStateItem::fromJson<Network::ServerStateItem>(state);
    ASSERT_TRUE(item.get());
    EXPECT_EQ(2, item->localPort());
    // With no last element there is nothing to build an item from.
    state["ServerStateItem"] = Json::Value(Json::arrayValue);
    EXPECT_FALSE(ManagerStateItem::fromJson(state, "ServerStateItem").get());

    StateLogSink::instance().clear();
    // Name and class agree here, so the lookup gets as far as the registrations and fails there,
    // which is logged.
    state["Unregistered"]["class"] = "Unregistered";
    EXPECT_FALSE(ManagerStateItem::fromJson(state, "Unregistered").get());
    EXPECT_EQ(1, StateLogSink::instance().count("core.managerStateItem", "Can't instantiate object of class Unregistered", 1));
}

// An item whose class name contains "::", a form that registration does not accept.
class Namespaced : public Network::ServerStateItem
{
public:
    static String staticClassName() { return "Network::Namespaced"; }
    String className() const override { return staticClassName(); }
};

TEST(StateItemTest, NamespacedAndDuplicateRegistrations)
{
    StateLogSink::instance().clear();
    // A bad name is only logged, unlike a duplicate, which throws at the end of this test.
    ManagerStateItem::registerClass<Namespaced>();
    EXPECT_EQ(1, StateLogSink::instance().count(
                     "core.managerStateItem", "The name of registered class (Network::Namespaced) is incorrect", 1));
    Json::Value state(Json::objectValue);
    // Asking for the short name shows that the class was not registered under the part behind "::"
    // either.
    state["Namespaced"]["class"] = "Namespaced";
    state["Namespaced"]["State"] = "eServerRunning";
    EXPECT_FALSE(ManagerStateItem::fromJson(state, "Namespaced").get());
    EXPECT_EQ(1, StateLogSink::instance().count("core.managerStateItem", "Can't instantiate object of class Namespaced"));

    // The class was registered when the program started, so this is the second time.
    EXPECT_THROW(ManagerStateItem::registerClass<Network::ServerStateItem>(), Poco::ExistsException);
}

} // namespace
