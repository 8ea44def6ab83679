/*
 * Turns the events of the manager state client into messages for one window and logs what changed.
 * The constructor registers the message ids and adds the observer as handler; after that the owner
 * calls connect(), and the client's callbacks update the connected flag, log and post. Between
 * events it keeps only that atomic flag and, for the whole process, the last logged port-mapping
 * status and description, which a mutex guards.
 */
#include "Windows/MyrtaskServerUI/ManagerStateObserver.h"

#include "Networking/PortMapping/PortMappingState.h"
#include "Platform/WindowKit/Messages.h"
#include "Server/Core/Logging/EscapedText.h"

#include <mutex>

OMBRIK_DEFINE_LOGGER(Ombrik::Talveen::ManagerStateObserver, "client.managerState")

namespace Ombrik::Talveen {

using Platform::WindowKit::Messages;
using Platform::WindowKit::PayloadOf;

namespace {

// The port-mapping status last logged, shared by every observer of the process.
std::mutex lastLoggedMutex;
// The start values count as already logged, so a first item with status 0 and an empty description
// leaves no log line.
int lastLoggedStatus = 0;
std::string lastLoggedDescription;

} // namespace

unsigned ManagerStateObserver::connectionEstablishedMessage()
{
    // The static local registers the name on the first call only; later calls return the same id,
    // from whichever thread they come.
    static const unsigned id = Messages::registerMessage("Vaca.Message.ManagerStateConnectionEstablished");
    return id;
}

unsigned ManagerStateObserver::connectionClosedMessage()
{
    static const unsigned id = Messages::registerMessage("Vaca.Message.ManagerStateConnectionClosed");
    return id;
}

unsigned ManagerStateObserver::stateChangedMessage()
{
    static const unsigned id = Messages::registerMessage("Vaca.Message.ManagerStateChanged");
    return id;
}

ManagerStateObserver::ManagerStateObserver(Platform::WindowKit::WidgetHandle target) : target(std::move(target))
{
    // Registered before any thread posts them.
    connectionEstablishedMessage();
    connectionClosedMessage();
    stateChangedMessage();
    // Comes last, so that an event can't reach the observer before the ids are registered and its
    // members are built.
    stateClient.addHandler(this);
}

ManagerStateObserver::~ManagerStateObserver()
{
    stateClient.removeHandler(this);
}

bool ManagerStateObserver::connect()
{
    return stateClient.connect("127.0.0.1");
}

bool ManagerStateObserver::disconnect()
{
    return stateClient.disconnect();
}

void ManagerStateObserver::onConnectionEstablished(Networking::ManagerStateClient&)
{
    OMBRIK_LOG(Info, "Manager state connection established");
    // Set before the post, so a window that handles the message already finds isConnected() true.
    connected = true;
    Messages::post(target, connectionEstablishedMessage());
}

void ManagerStateObserver::onConnectionClosed(Networking::ManagerStateClient&, const bool& withError)
{
    OMBRIK_LOG(Info, "Manager state connection closed %s error", withError ? "with" : "without");
    connected = false;
    Messages::post(target, connectionClosedMessage());
}

void ManagerStateObserver::onManagerStateChanged(Networking::ManagerStateClient&, const Json::Value& state)
{
    try
    {
        const Json::Value& version = state["ManagerStateVersion"];
        // A version that is absent or not a number is logged as 0 and does not stop the
        // processing.
        OMBRIK_LOG(Debug, "managerStateChanged, version: %lld",
                   static_cast<long long>(version.isNumeric() ? version.asInt64() : 0));
        using Networking::PortMapping::PortMappingState;
        const Foundation::AutoPtr<PortMappingState> item = Model::ManagerStateItem::fromJson<PortMappingState>(state);
        if (item)
        {
            std::lock_guard<std::mutex> lock(lastLoggedMutex);
            const int status = static_cast<int>(item->getStatus());
            const std::string& description = item->getDescription().str();
            // Either difference is enough to log again, so repeated states with an unchanged
            // mapping add nothing at Info level.
            if (status != lastLoggedStatus || description != lastLoggedDescription)
            {
                lastLoggedStatus = status;
                lastLoggedDescription = description;
                OMBRIK_LOG(Info, "port mapping description state = %s: %s", item->getStatusName().c_str(),
                           Logging::escapeControlCharacters(description).c_str());
            }
        }
        // Posted for a state without a port-mapping item too. An exception in the steps above
        // skips the post, and the window then gets no message for this state.
        Messages::post(target, stateChangedMessage(), std::make_unique<PayloadOf<Json::Value>>(state));
    }
    catch (...)
    {
        OMBRIK_LOG(Error, "Exception caught while processing manager state change.");
    }
}

} // namespace Ombrik::Talveen
