/*
 * Turns a published state document into the texts, rows and numbers that the status window shows,
 * and works out the window's size limits. Typed items first pass hasItemForm, so the view
 * functions get an object whose members had the right types, or null, for which they fall back to
 * "n/a" or no rows. The conversion state goes another way: conversionState cuts it out of the
 * document as JSON, and conversionView reads it leniently. Nothing here touches a widget or
 * remembers an earlier call.
 */
#include "Windows/MyrtaskServerUI/ServerStatusContent.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>

namespace Ombrik::Talveen::UI::ServerStatusContent {

using Networking::PortMapping::PortMappingState;

namespace {

enum class Type
{
    String,
    Int,
    Bool,
    StringArray
};

struct Field
{
    const char* name;
    Type type;
    bool required;
};

// For Int, jsoncpp also accepts a real number without a fraction, as long as it fits an int:
// 8080.0 passes, 8080.5 and 3000000000 do not.
bool hasType(const Json::Value& value, Type type)
{
    switch (type)
    {
    case Type::String:
        return value.isString();
    case Type::Int:
        return value.isInt();
    case Type::Bool:
        return value.isBool();
    case Type::StringArray:
        if (!value.isArray())
            return false;
        for (const Json::Value& element : value)
            if (!element.isString())
                return false;
        return true;
    }
    return false;
}

// Present members must have their type (null counts as absent); required ones must be there.
bool fieldsHaveTypes(const Json::Value& object, std::initializer_list<Field> fields)
{
    for (const Field& field : fields)
    {
        // find needs an object (or null) to look in, so callers check isObject before they come
        // here.
        const Json::Value* value = object.find(field.name, field.name + std::char_traits<char>::length(field.name));
        if (!value || value->isNull())
        {
            if (field.required)
                return false;
            continue;
        }
        if (!hasType(*value, field.type))
            return false;
    }
    return true;
}

// Checks a list of objects inside an item. A missing or null list passes, but one entry that is no
// object or breaks its form fails the whole item.
bool listHasForm(const Json::Value& object, const char* listKey, std::initializer_list<Field> entryFields)
{
    const Json::Value* list = object.find(listKey, listKey + std::char_traits<char>::length(listKey));
    if (!list || list->isNull())
        return true;
    if (!list->isArray())
        return false;
    for (const Json::Value& entry : *list)
        if (!entry.isObject() || !fieldsHaveTypes(entry, entryFields))
            return false;
    return true;
}

bool recordsHaveForm(const Json::Value& object, const char* listKey, const char* idKey)
{
    return listHasForm(object, listKey,
                       {{idKey, Type::String, true},
                        {"path", Type::String, false},
                        {"userName", Type::String, false},
                        {"deviceName", Type::String, false},
                        {"address", Type::String, false},
                        {"active", Type::Bool, false}});
}

// A member that is absent or of another type reads as null.
const Json::Value& member(const Json::Value& object, const char* name)
{
    static const Json::Value null;
    if (!object.isObject())
        return null;
    const Json::Value* value = object.find(name, name + std::char_traits<char>::length(name));
    return value ? *value : null;
}

std::string textOf(const Json::Value& value)
{
    return value.isString() ? value.asString() : std::string();
}

double numberOf(const Json::Value& value)
{
    if (!value.isNumeric() || value.isBool())
        return 0;
    const double number = value.asDouble();
    return std::isfinite(number) ? number : 0;
}

std::string decimal(int value)
{
    return std::to_string(value);
}

} // namespace

// Runs before the item factory sees the document, so a member of the wrong type leads to a null
// item in readItem.
bool hasItemForm(const Json::Value& published, const std::string& className)
{
    // For an array the last element counts. The test for empty comes first because size() is
    // unsigned and size() - 1 would wrap round; an empty array turns into null, which the next
    // check rejects.
    const Json::Value& object =
        published.isArray() ? (published.empty() ? Json::Value::nullSingleton() : published[published.size() - 1]) : published;
    if (!object.isObject() || !fieldsHaveTypes(object, {{"class", Type::String, true}}))
        return false;
    if (className == Network::ServerStateItem::staticClassName().str())
        return fieldsHaveTypes(object, {{"State", Type::String, true},
                                        {"LocalPort", Type::Int, false},
                                        {"Pin", Type::String, false},
                                        {"PortMapping", Type::Bool, false},
                                        {"ExternalAccess", Type::Bool, false},
                                        {"LocalInterfaces", Type::StringArray, false},
                                        {"RemoteInterface", Type::String, false}});
    if (className == PortMappingState::staticClassName().str())
        return fieldsHaveTypes(object, {{"Status", Type::String, true},
                                        {"Description", Type::String, true},
                                        {"RemotePort", Type::Int, false},
                                        {"Interfaces", Type::StringArray, false}});
    if (className == Network::ManagerStateSessions::staticClassName().str())
        return listHasForm(object, "sessions",
                           {{"sessionId", Type::Int, true},
                            {"userName", Type::String, false},
                            {"deviceName", Type::String, false},
                            {"address", Type::String, false}});
    if (className == Network::LiveTranscodingSessions::staticClassName().str())
        return recordsHaveForm(object, "sessions", "sessionId");
    if (className == Network::ItemMappings::staticClassName().str())
        return recordsHaveForm(object, "mappings", "mappingId");
    return false;
}

NetworkView initialNetworkView()
{
    NetworkView view;
    view.addressCaption = "Local Address:";
    view.localAddress = view.localPort = view.externalAddress = view.externalPort = view.status = "N/A";
    view.helpVisible = true;
    return view;
}

NetworkView networkView(const Network::ServerStateItem* server, const PortMappingState* mapping)
{
    NetworkView view;
    const bool hasLocal = server && !server->localInterfaces().isEmpty();
    view.addressCaption = server && server->localInterfaces().size() > 1 ? "Local Addresses:" : "Local Address:";
    if (hasLocal)
    {
        std::string joined;
        for (const Foundation::String& address : server->localInterfaces())
            joined += (joined.empty() ? "" : ", ") + address.str();
        view.localAddress = joined;
        view.localPort = decimal(server->localPort());
    }
    else
    {
        view.localAddress = view.localPort = "n/a";
    }

    if (mapping && !mapping->getInterfaces().isEmpty())
    {
        const auto& interfaces = mapping->getInterfaces();
        // One interface is shown as it is. With two or more, the first is labelled actual and the
        // second on router, and later ones are left out; the condition above guarantees at least
        // one.
        view.externalAddress = interfaces.size() == 1
                                   ? interfaces[0].str()
                                   : interfaces[0].str() + " (actual), " + interfaces[1].str() + " (on router)";
        view.externalPort = decimal(mapping->getRemotePort());
    }
    else if (server && !server->remoteInterface().str().empty())
    {
        // Without mapped interfaces the server's own remote interface is used, and the external
        // port is then taken to be the local one.
        view.externalAddress = server->remoteInterface().str();
        view.externalPort = decimal(server->localPort());
    }
    else
    {
        view.externalAddress = view.externalPort = "n/a";
    }

    // The stopped state wins over the mapping's description; the help button below depends on the
    // mapping alone.
    if (server && server->state() == Network::BaseServer::eServerStopped)
        view.status = "Server Not Running";
    else if (mapping)
        view.status = mapping->getDescription().str();
    else
        view.status = "n/a";
    view.helpVisible = mapping && mapping->getStatus() == PortMappingState::MAPPING_SUCCEEDED_DOUBLE_NAT;
    return view;
}

Rows userRows(const Network::ManagerStateSessions* sessions)
{
    Rows rows;
    if (!sessions)
        return rows;
    for (const auto& [id, session] : sessions->sessions())
        rows.push_back({session.userName.str(), session.deviceName.str(), session.address.str()});
    return rows;
}

Rows playbackRows(const Network::LiveTranscodingSessions* sessions, const Network::ItemMappings* mappings)
{
    Rows rows;
    if (sessions)
        for (const auto& [id, session] : sessions->sessions())
            rows.push_back({"transcode", session.path.str(), session.userName.str(), session.deviceName.str(),
                            session.address.str()});
    if (mappings)
        for (const auto& [id, mapping] : mappings->mappings())
            rows.push_back({"direct", mapping.path.str(), mapping.userName.str(), mapping.deviceName.str(),
                            mapping.address.str()});
    return rows;
}

Json::Value conversionState(const Json::Value& document)
{
    // The dot belongs to the key: this is one top-level member, not a path into a nested object.
    const Json::Value& state = member(document, "ConversionState.state");
    Json::Value kept = state.isObject() ? state : Json::Value(Json::objectValue);
    // Replaces a queue that the state itself may carry; without a published queue this sets null,
    // which conversionView reads as an empty one.
    kept["queue"] = member(document, "ConversionState.queue");
    return kept;
}

ConversionView conversionView(const Json::Value& state)
{
    ConversionView view;
    if (!state.isObject())
        return view;
    const Json::Value& current = member(state, "currentItem");
    const Json::Value& queue = member(state, "queue");
    const bool hasQueue = queue.isArray() && !queue.empty();
    if (!current.isObject() && !hasQueue)
        return view;
    view.converting = true;
    view.currentFile = textOf(member(current, "name"));
    // The published progress is a fraction: 0.426 becomes 42.6 and is cut to 42. Clamping comes
    // before the cast, since converting a double outside int's range is undefined.
    view.progress = static_cast<int>(std::clamp(numberOf(member(state, "progress")) * 100, 0.0, 100.0));
    const Json::Value& paused = member(state, "paused");
    view.paused = paused.isBool() && paused.asBool();
    const double remaining = numberOf(member(state, "secondsRemaining"));
    // A negative value means no estimate; a missing one reads as 0 and gives "00:00".
    view.estimate = remaining >= 0 ? formatTime(remaining, false) : "Unknown";
    if (hasQueue)
        for (const Json::Value& entry : queue)
            view.queue.push_back(textOf(member(entry, "name")));
    return view;
}

std::string formatTime(double seconds, bool forceHours)
{
    constexpr double kLongest = std::numeric_limits<std::int32_t>::max();
    // Clamped while still a double, since the cast is undefined for values that do not fit; NaN
    // and infinity become 0. At the top end the text is "596523:14:07", well within the buffer.
    const int t = std::isfinite(seconds) ? static_cast<int>(std::clamp(seconds, 0.0, kLongest)) : 0;
    const int h = t / 3600;
    const int m = (t / 60) % 60;
    const int s = t % 60;
    char text[32];
    // 125 seconds give "02:05", or "0:02:05" with forceHours; 3725 give h = 1, m = 62 % 60 = 2, s
    // = 5 and so "1:02:05".
    if (h > 0 || forceHours)
        std::snprintf(text, sizeof text, "%i:%02i:%02i", h, m, s);
    else
        std::snprintf(text, sizeof text, "%02i:%02i", m, s);
    return text;
}

Platform::WindowKit::Size minimumSize(double dotsPerInchX, double dotsPerInchY)
{
    int width = 600;
    int height = 400;
    // A zero, negative, NaN or very large resolution fails this test and leaves 600 x 400. The
    // upper bound also keeps the products below within an int.
    if (dotsPerInchX > 0 && dotsPerInchY > 0 && dotsPerInchX < 10000 && dotsPerInchY < 10000)
    {
        // Multiplying first keeps the fraction until the end: 120 dots per inch give 120 * 600 /
        // 96 = 750, where 120 / 96 alone would be cut to 1. At 72 the result, 450, is raised to
        // 600 below.
        width = static_cast<int>(dotsPerInchX) * 600 / 96;
        height = static_cast<int>(dotsPerInchY) * 400 / 96;
    }
    return {std::max(width, 600), std::max(height, 400)};
}

Platform::WindowKit::Rect constrainResize(Edge edge, Platform::WindowKit::Rect proposed,
                                          Platform::WindowKit::Size minimum)
{
    if (proposed.width < minimum.width)
    {
        // With a minimum of 600, a west edge dragged to x = 300, width 500 grows by 100: x becomes
        // 200 and the right side stays at 800. For an edge without a west part x is kept and the
        // right side moves instead.
        const int grow = minimum.width - proposed.width;
        proposed.width = minimum.width;
        if (edge == Edge::West || edge == Edge::SouthWest || edge == Edge::NorthWest)
            proposed.x -= grow;
    }
    if (proposed.height < minimum.height)
    {
        const int grow = minimum.height - proposed.height;
        proposed.height = minimum.height;
        if (edge == Edge::North || edge == Edge::NorthEast || edge == Edge::NorthWest)
            proposed.y -= grow;
    }
    return proposed;
}

} // namespace Ombrik::Talveen::UI::ServerStatusContent
