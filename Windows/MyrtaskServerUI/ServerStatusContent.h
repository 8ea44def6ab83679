#pragma once

#include "Networking/PortMapping/PortMappingState.h"
#include "Platform/WindowKit/Geometry.h"
#include "Server/Core/State/ItemMappings.h"
#include "Server/Core/State/LiveTranscodingSessions.h"
#include "Server/Core/State/ManagerStateSessions.h"
#include "Server/Core/State/ServerStateItem.h"
#include "Server/Foundation/AutoPtr.h"

#include <json/value.h>

#include <string>
#include <vector>

namespace Ombrik::Talveen::UI {

// What the server status window shows of a published state document, apart from the widgets
// that show it.
namespace ServerStatusContent {

// The item published under T's class name, made through the item factory, when its members
// have the types of the item's form; null when it is absent, broken or of another class.
template <class T>
Foundation::AutoPtr<T> readItem(const Json::Value& document);

// Whether a published member (an item's object, or the array whose last element is the item)
// has the form of the class: the members that class reads have their types, required ones
// are present. Unknown classes never have a form.
bool hasItemForm(const Json::Value& member, const std::string& className);

struct NetworkView
{
    std::string addressCaption;
    std::string localAddress;
    std::string localPort;
    std::string externalAddress;
    std::string externalPort;
    std::string status;
    bool helpVisible = false;
};

// The Network tab for a server state and a port-mapping item, each possibly null.
NetworkView networkView(const Network::ServerStateItem* server,
                        const Networking::PortMapping::PortMappingState* mapping);
// The Network tab before the first document.
NetworkView initialNetworkView();

using Rows = std::vector<std::vector<std::string>>;
// User name, device name and address per connected client, by session id.
Rows userRows(const Network::ManagerStateSessions* sessions);
// Active live sessions ("transcode") by session id, then active mappings ("direct") by id:
// type, path, user name, device name, address.
Rows playbackRows(const Network::LiveTranscodingSessions* sessions, const Network::ItemMappings* mappings);

struct ConversionView
{
    // False: the two messages instead of the conversion.
    bool converting = false;
    std::string currentFile;
    bool paused = false;
    // 0 to 100.
    int progress = 0;
    std::string estimate;
    std::vector<std::string> queue;
};

// The conversion state the page keeps after a document: "ConversionState.state" (an object
// only) with "queue" set to "ConversionState.queue"; an object of "queue" alone without one.
Json::Value conversionState(const Json::Value& document);
// The Conversion tab for a kept conversion state (null before the first document). Members of
// another type read as absent.
ConversionView conversionView(const Json::Value& state);

// "%i:%02i:%02i" (hours, minutes, seconds) when there are hours or forceHours, else
// "%02i:%02i"; seconds are truncated and held within 0 to 2^31 - 1 first.
std::string formatTime(double seconds, bool forceHours);

// The window's smallest size: 600 x 400 scaled by the screen's resolution, never below that.
Platform::WindowKit::Size minimumSize(double dotsPerInchX, double dotsPerInchY);

enum class Edge
{
    North,
    South,
    East,
    West,
    NorthEast,
    NorthWest,
    SouthEast,
    SouthWest
};

// The rectangle that a drag of edge to proposed leaves, given the smallest size: a side that
// would make it too small stops at the minimum, and a dragged west or north side moves so
// that the opposite side stays put.
Platform::WindowKit::Rect constrainResize(Edge edge, Platform::WindowKit::Rect proposed,
                                          Platform::WindowKit::Size minimum);

template <class T>
Foundation::AutoPtr<T> readItem(const Json::Value& document)
{
    const std::string name = T::staticClassName().str();
    if (!document.isObject() || !hasItemForm(document[name], name))
        return nullptr;
    return Model::ManagerStateItem::fromJson<T>(document);
}

} // namespace ServerStatusContent

} // namespace Ombrik::Talveen::UI
