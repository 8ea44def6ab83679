#pragma once

#include "Networking/PortMapping/PortMappingState.h"
#include "Server/Core/State/ServerStateItem.h"

#include <functional>
#include <string>

namespace Ombrik::Talveen::UI {

// What the Other options and Remote access pages compute apart from their widgets.
namespace PreferencePageContent {

// A nine-byte PIN as three groups of three joined by single spaces; "n/a" for any other.
std::string pinText(const std::string& pin);

// True for 1024 to 55000; else false with the message to show.
bool validatePort(int port, std::string& message);

struct PortText
{
    // The number the text reads as: plain digits, or digits with "," between thousands; 0
    // when it is no such number.
    int number = 0;
    // The text holds a character other than 0 to 9.
    bool invalid = false;
};
PortText parsePortText(const std::string& text);

struct RemoteStatus
{
    std::string text;
    bool helpVisible = false;
};
// The status line of the remote-access page and its "?" for a server state and a port-mapping
// item, each possibly null.
RemoteStatus remoteStatus(const Network::ServerStateItem* server,
                          const Networking::PortMapping::PortMappingState* mapping);

// Runs task on the process-wide executor without waiting for it (inline when the executor
// refuses work because the process is ending).
void runInBackground(std::function<void()> task);

} // namespace PreferencePageContent

} // namespace Ombrik::Talveen::UI
