/*
 * Checks, without opening a window, the functions that turn the server's JSON state into the texts
 * and rows of the status window, and those that limit its size. Helpers build or load the JSON,
 * readItem turns a member into a typed item or an empty result if its form is wrong, and the view
 * functions make plain values from the items. Conversion data takes another path: conversionState
 * reads it straight from the JSON. Tests that use readItem first construct a ManagerStateClient,
 * because that registers the item classes. Several tests are tables of cases run through one loop.
 */
#include "Windows/MyrtaskServerUI/ServerStatusContent.h"

#include "Client/Core/ManagerStateClient.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <fstream>
#include <sstream>

using namespace Ombrik::Talveen;
using namespace Ombrik::Talveen::UI::ServerStatusContent;
using Ombrik::Platform::WindowKit::Rect;
using Ombrik::Platform::WindowKit::Size;
using Networking::PortMapping::PortMappingState;

namespace {

// Text that fails to parse marks the test as failed but doesn't stop it, so the caller carries on
// with whatever the value holds.
Json::Value parse(const std::string& text)
{
    Json::Value value;
    std::istringstream in(text);
    Json::CharReaderBuilder builder;
    std::string errors;
    EXPECT_TRUE(Json::parseFromStream(builder, in, &value, &errors)) << errors << " in " << text;
    return value;
}

Json::Value document(const std::string& file)
{
    // A file that can't be opened leaves the text empty, and parse then reports the failure, since
    // empty text isn't a JSON document.
    std::ifstream in(std::string(STATUS_DOCUMENTS) + "/" + file);
    std::stringstream text;
    text << in.rdbuf();
    return parse(text.str());
}

Json::Value strings(std::initializer_list<const char*> texts)
{
    // Typed as an array from the start, so that strings({}) gives [] and not a null value.
    Json::Value list(Json::arrayValue);
    for (const char* text : texts)
        list.append(text);
    return list;
}

Json::Value serverState(const char* state, int port, Json::Value interfaces, const char* remote)
{
    Json::Value item;
    // The class has to agree with the name the item is stored under: the last network case puts a
    // different class there and expects the item to count as absent.
    item["class"] = "ServerStateItem";
    item["State"] = state;
    item["LocalPort"] = port;
    item["Pin"] = "123456789";
    item["PortMapping"] = true;
    item["ExternalAccess"] = true;
    item["LocalInterfaces"] = interfaces;
    item["RemoteInterface"] = remote;
    return item;
}

// In the network cases the description becomes the status text unless the server is stopped, and
// MAPPING_SUCCEEDED_DOUBLE_NAT as the status is what brings up the help button.
Json::Value portMapping(const char* status, const char* description, int port, Json::Value interfaces)
{
    Json::Value item;
    item["class"] = "PortMappingState";
    item["Status"] = status;
    item["Description"] = description;
    item["RemotePort"] = port;
    item["Interfaces"] = interfaces;
    return item;
}

// A null server or mapping is left out of the state, which is how a case says that the feed has no
// such item; networkView then gets a null pointer for it.
NetworkView viewOf(const Json::Value& server, const Json::Value& mapping)
{
    Json::Value state(Json::objectValue);
    if (!server.isNull())
        state["ServerStateItem"] = server;
    if (!mapping.isNull())
        state["PortMappingState"] = mapping;
    // These two hold the items while networkView works on plain pointers to them, so both have to
    // live until it returns.
    const auto s = readItem<Network::ServerStateItem>(state);
    const auto p = readItem<PortMappingState>(state);
    return networkView(s.get(), p.get());
}

struct NetworkCase
{
    const char* what;
    Json::Value server;
    Json::Value mapping;
    const char* caption;
    const char* localAddress;
    const char* localPort;
    const char* externalAddress;
    const char* externalPort;
    const char* status;
    bool help;
};

TEST(ServerStatusContentTest, NetworkTabFromTheServerStateAndThePortMapping)
{
    // The state feed's client registers the five item classes.
    Networking::ManagerStateClient registersTheItems;
    const Json::Value none;
    const NetworkCase cases[] = {
        {"one local interface", serverState("eServerRunning", 45633, strings({"192.168.1.20"}), ""), none,
         "Local Address:", "192.168.1.20", "45633", "n/a", "n/a", "n/a", false},
        {"two local interfaces, remote address from the server",
         serverState("eServerRunning", 45634, strings({"192.168.1.20", "fd00::20"}), "198.51.100.7"),
         portMapping("MAPPING_FAILED", "No gateway found", 0, strings({})), "Local Addresses:",
         "192.168.1.20, fd00::20", "45634", "198.51.100.7", "45634", "No gateway found", false},
        {"no local interface", serverState("eServerRunning", 45633, strings({}), ""), none, "Local Address:", "n/a",
         "n/a", "n/a", "n/a", "n/a", false},
        {"no server state", none, portMapping("MAPPING_SUCCEEDED", "Mapped", 50000, strings({"203.0.113.5"})),
         "Local Address:", "n/a", "n/a", "203.0.113.5", "50000", "Mapped", false},
        {"three router interfaces: the first two",
         serverState("eServerRunning", 45633, strings({"192.168.1.20"}), "198.51.100.7"),
         portMapping("MAPPING_SUCCEEDED_DOUBLE_NAT", "Double NAT", 51234, strings({"a", "b", "c"})),
         "Local Address:", "192.168.1.20", "45633", "a (actual), b (on router)", "51234", "Double NAT", true},
        {"stopped server whatever the mapping says",
         serverState("eServerStopped", 45633, strings({"192.168.1.20"}), ""),
         portMapping("MAPPING_SUCCEEDED_DOUBLE_NAT", "Double NAT", 51234, strings({"a"})), "Local Address:",
         "192.168.1.20", "45633", "a", "51234", "Server Not Running", true},
        {"broken server state counts as absent", parse(R"({"class": "ServerStateItem", "State": "eServerStopped",
         "LocalPort": "45633", "LocalInterfaces": ["192.168.1.20"]})"),
         portMapping("SETTING_UP", "Setting up", 0, strings({})), "Local Address:", "n/a", "n/a", "n/a", "n/a",
         "Setting up", false},
        {"broken port mapping counts as absent", serverState("eServerRunning", 45633, strings({"192.168.1.20"}), ""),
         parse(R"({"class": "PortMappingState", "Status": "MAPPING_SUCCEEDED_DOUBLE_NAT", "Description": "x",
         "Interfaces": [203]})"),
         "Local Address:", "192.168.1.20", "45633", "n/a", "n/a", "n/a", false},
        {"item of another class under the name", parse(R"({"class": "PortMappingState", "Status": "MAPPING_FAILED",
         "Description": "x"})"), none, "Local Address:", "n/a", "n/a", "n/a", "n/a", "n/a", false},
    };
    for (const NetworkCase& c : cases)
    {
        // Puts the case's description into failure messages, as the expectations below are shared
        // by the whole table.
        SCOPED_TRACE(c.what);
        const NetworkView view = viewOf(c.server, c.mapping);
        EXPECT_EQ(c.caption, view.addressCaption);
        EXPECT_EQ(c.localAddress, view.localAddress);
        EXPECT_EQ(c.localPort, view.localPort);
        EXPECT_EQ(c.externalAddress, view.externalAddress);
        EXPECT_EQ(c.externalPort, view.externalPort);
        EXPECT_EQ(c.status, view.status);
        EXPECT_EQ(c.help, view.helpVisible);
    }
    // The view before a document arrives differs from one made of absent items: it has upper-case
    // N/A instead of n/a, and the help button is visible instead of hidden.
    const NetworkView first = initialNetworkView();
    EXPECT_EQ("N/A", first.localAddress);
    EXPECT_EQ("N/A", first.status);
    EXPECT_TRUE(first.helpVisible) << "before the first document";
}

TEST(ServerStatusContentTest, SessionRowsInIdOrderTranscodesBeforeDirectOnlyActive)
{
    // Has to exist before the first readItem. A filtered run may leave out the network test, so
    // this test can't count on the client made there.
    Networking::ManagerStateClient registersTheItems;
    const Json::Value busy = document("busy.json");
    // The plain pointer is used within this one expression, while the temporary that holds the
    // item is still alive; don't store it for later.
    const auto users = userRows(readItem<Network::ManagerStateSessions>(busy).get());
    // The order is numeric: compared as text, "12" would come before "3" and anna would be first.
    const Rows expectedUsers = {{"ben", "Living Room TV", "192.168.1.40"}, {"anna", "Anna's Phone", "192.168.1.31"}};
    EXPECT_EQ(expectedUsers, users) << "session 3 before session 12";

    const auto playback = playbackRows(readItem<Network::LiveTranscodingSessions>(busy).get(),
                                       readItem<Network::ItemMappings>(busy).get());
    // The rows come from two items, transcodes from LiveTranscodingSessions and direct ones from
    // ItemMappings, and the first group goes ahead of the second whatever the session ids are.
    const Rows expectedPlayback = {
        {"transcode", "/media/Films/Harbour.mp4", "ben", "Living Room TV", "192.168.1.40"},
        {"transcode", "/media/Films/Voyage.mkv", "anna", "Anna's Phone", "192.168.1.31"},
        {"direct", "/media/Music/Song.flac", "anna", "Anna's Phone", "192.168.1.31"}};
    EXPECT_EQ(expectedPlayback, playback);

    // Items of the wrong form add no rows, and neither does a document without them.
    const Json::Value broken = document("broken.json");
    EXPECT_TRUE(userRows(readItem<Network::ManagerStateSessions>(broken).get()).empty());
    EXPECT_TRUE(playbackRows(readItem<Network::LiveTranscodingSessions>(broken).get(),
                             readItem<Network::ItemMappings>(broken).get())
                    .empty());
    const Json::Value stopped = document("stopped.json");
    EXPECT_TRUE(userRows(readItem<Network::ManagerStateSessions>(stopped).get()).empty());
    // Looking up a member in a JSON string is an error in JsonCpp, so readItem has to check for an
    // object first and return an empty result.
    EXPECT_FALSE(readItem<Network::ItemMappings>(Json::Value("not a document")));
}

// Here document holds the JSON text itself, not a file name, and progress is a percentage from 0
// to 100.
struct ConversionCase
{
    const char* what;
    const char* document;
    bool converting;
    const char* currentFile;
    bool paused;
    int progress;
    const char* estimate;
    std::vector<std::string> queue;
};

TEST(ServerStatusContentTest, ConversionTabFromTheConversionMembers)
{
    // A current item or a queue is enough to count as converting, even if its name is unusable.
    // Progress is cut to whole percent and capped, so 0.999 gives 99 and 7 gives 100. An estimate
    // of -1 reads "Unknown" while converting and is empty when idle; a missing one counts as 0
    // seconds. Members of another type fall back to defaults, an unnamed queue entry still takes a
    // row, and 1e300 seconds ends at the cap of 2147483647, which is 596523:14:07.
    const ConversionCase cases[] = {
        {"nothing published", "{}", false, "", false, 0, "", {}},
        {"idle service", R"({"ConversionState.state": {"paused": false, "progress": 0, "secondsRemaining": -1,
          "currentItem": null}, "ConversionState.queue": []})", false, "", false, 0, "", {}},
        {"converting, no estimate", R"({"ConversionState.state": {"paused": false, "progress": 0.5,
          "secondsRemaining": -1, "currentItem": {"name": "a.mkv"}}, "ConversionState.queue": []})",
         true, "a.mkv", false, 50, "Unknown", {}},
        {"progress 0.999 and paused", R"({"ConversionState.state": {"paused": true, "progress": 0.999,
          "secondsRemaining": 59, "currentItem": {"name": "b.mkv"}}, "ConversionState.queue": [{"name": "c"}]})",
         true, "b.mkv", true, 99, "00:59", {"c"}},
        {"nothing current, a queue", R"({"ConversionState.state": {"paused": false, "progress": 0,
          "secondsRemaining": 0, "currentItem": null}, "ConversionState.queue": [{"name": "d"}, {"name": "e"}]})",
         true, "", false, 0, "00:00", {"d", "e"}},
        {"queue without a state", R"({"ConversionState.queue": [{"name": "f"}]})", true, "", false, 0, "00:00", {"f"}},
        {"members of other types", R"({"ConversionState.state": {"paused": "yes", "progress": "half",
          "secondsRemaining": 1e300, "currentItem": {"name": 17}}, "ConversionState.queue": {"name": "x"}})",
         true, "", false, 0, "596523:14:07", {}},
        {"state not an object", R"({"ConversionState.state": 7, "ConversionState.queue": [{"name": 3}, 4]})", true,
         "", false, 0, "00:00", {"", ""}},
        {"progress above one", R"({"ConversionState.state": {"progress": 7, "currentItem": {"name": "g"}}})", true,
         "g", false, 100, "00:00", {}},
    };
    for (const ConversionCase& c : cases)
    {
        SCOPED_TRACE(c.what);
        const ConversionView view = conversionView(conversionState(parse(c.document)));
        EXPECT_EQ(c.converting, view.converting);
        EXPECT_EQ(c.currentFile, view.currentFile);
        EXPECT_EQ(c.paused, view.paused);
        EXPECT_EQ(c.progress, view.progress);
        EXPECT_EQ(c.estimate, view.estimate);
        EXPECT_EQ(c.queue, view.queue);
    }
    EXPECT_FALSE(conversionView(Json::Value()).converting) << "before the first document";
}

TEST(ServerStatusContentTest, FormatTime)
{
    // Fractions are dropped, so 59.99 stays at 00:59. Hours appear from 3600 seconds or when
    // forced, without padding: 3725 is 1 x 3600 + 2 x 60 + 5, thus 1:02:05. Finite values above
    // 2147483647 stop there, whereas negative, infinite and NaN input counts as zero.
    const struct
    {
        double seconds;
        bool forceHours;
        const char* text;
    } cases[] = {
        {0, false, "00:00"},
        {59, false, "00:59"},
        {59.99, false, "00:59"},
        {60, false, "01:00"},
        {3599, false, "59:59"},
        {3600, false, "1:00:00"},
        {3725, false, "1:02:05"},
        {59, true, "0:00:59"},
        {360000, false, "100:00:00"},
        {2147483647.0, false, "596523:14:07"},
        {1e18, false, "596523:14:07"},
        {-5, false, "00:00"},
        {std::numeric_limits<double>::infinity(), false, "00:00"},
        {std::numeric_limits<double>::quiet_NaN(), true, "0:00:00"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.text, formatTime(c.seconds, c.forceHours)) << c.seconds << " forceHours " << c.forceHours;
}

TEST(ServerStatusContentTest, MinimumSizeFollowsTheResolution)
{
    // The size scales with the resolution over 96: 600 x 144 / 96 is 900 and 400 x 144 / 96 is
    // 600. At 72 that would give 450 x 300, so the floor applies. The extra parentheses keep the
    // macro from splitting its arguments at the comma inside the braces.
    EXPECT_EQ((Size{600, 400}), minimumSize(96, 96));
    EXPECT_EQ((Size{900, 600}), minimumSize(144, 144));
    EXPECT_EQ((Size{750, 500}), minimumSize(120, 120));
    EXPECT_EQ((Size{600, 400}), minimumSize(72, 72)) << "never below 600 x 400";
    EXPECT_EQ((Size{600, 400}), minimumSize(-1, 96)) << "no resolution";
}

TEST(ServerStatusContentTest, DraggedEdgesStopAtTheMinimum)
{
    const Size minimum{600, 400};
    // Rects are x, y, width, height, and the edge opposite the dragged one must not move. West:
    // 150 + 500 puts the right edge at 650, so widening to 600 moves x to 50. North: 200 + 300
    // puts the bottom at 500, so a height of 400 moves y to 100. East and South change just the
    // size, and a rect above the minimum comes back as proposed.
    const struct
    {
        Edge edge;
        Rect proposed;
        Rect kept;
    } cases[] = {
        {Edge::West, {150, 100, 500, 450}, {50, 100, 600, 450}},
        {Edge::SouthWest, {150, 100, 500, 300}, {50, 100, 600, 400}},
        {Edge::NorthWest, {150, 200, 500, 300}, {50, 100, 600, 400}},
        {Edge::East, {100, 100, 500, 450}, {100, 100, 600, 450}},
        {Edge::North, {100, 200, 700, 300}, {100, 100, 700, 400}},
        {Edge::NorthEast, {100, 200, 500, 300}, {100, 100, 600, 400}},
        {Edge::South, {100, 100, 700, 300}, {100, 100, 700, 400}},
        {Edge::SouthEast, {100, 100, 500, 300}, {100, 100, 600, 400}},
        {Edge::West, {100, 100, 800, 500}, {100, 100, 800, 500}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.kept, constrainResize(c.edge, c.proposed, minimum)) << static_cast<int>(c.edge);
}

} // namespace
