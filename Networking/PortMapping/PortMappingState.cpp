/*
 * Turns the port mapping record into JSON and back, and hands it on after each change. Both
 * setters follow one path: take writeMutex, change the fields, then publish() while the lock is
 * still held. publish() first stores the JSON in ManagerState and then calls the observer. The
 * observer is shared by the whole process and has its own lock.
 */
#include "Networking/PortMapping/PortMappingState.h"

#include "Server/Core/Logging/Logging.h"
#include "Server/Core/State/ManagerState.h"

#include <Poco/Mutex.h>

OMBRIK_DEFINE_FILE_LOGGER("portmapper")

namespace Ombrik::Talveen::Networking::PortMapping {

namespace {

// Indexed by the numeric value of Status, so the order must follow the enum: MAPPING_FAILED is 9
// and must stay the tenth entry.
const char* const kNames[] = {"UNINITIALIZED",
                              "SETTING_UP",
                              "LOOKING_FOR_GATEWAY",
                              "GATEWAY_LOCATED",
                              "MAPPING_VERIFICATION",
                              "MAPPING_CONFIGURATION",
                              "MAPPING_DEREGISTRATION",
                              "MAPPING_SUCCEEDED",
                              "MAPPING_SUCCEEDED_DOUBLE_NAT",
                              "MAPPING_FAILED",
                              "MAPPING_STOPPED"};
constexpr int kCount = sizeof(kNames) / sizeof(kNames[0]);

Poco::FastMutex observerMutex;
PortMappingState::PublicationObserver& observer()
{
    static PortMappingState::PublicationObserver instance;
    return instance;
}

} // namespace

Foundation::String PortMappingState::staticClassName()
{
    return "PortMappingState";
}

Foundation::String PortMappingState::className() const
{
    return staticClassName();
}

Foundation::String PortMappingState::statusName(Status value)
{
    const int index = static_cast<int>(value);
    return index >= 0 && index < kCount ? Foundation::String(kNames[index]) : Foundation::String();
}

// An unknown name also returns UNINITIALIZED, so only found tells it from the real name.
PortMappingState::Status PortMappingState::statusFromName(const Foundation::String& name, bool& found)
{
    for (int index = 0; index < kCount; ++index) {
        if (name.str() == kNames[index]) {
            found = true;
            return static_cast<Status>(index);
        }
    }
    found = false;
    return UNINITIALIZED;
}

void PortMappingState::serialize(Json::Value& json) const
{
    json["Status"] = statusName(status).str();
    json["RemotePort"] = remotePort;
    json["Description"] = description.str();
    Json::Value list(Json::arrayValue);
    for (const Foundation::String& entry : interfaces)
        list.append(entry.str());
    json["Interfaces"] = list;
}

// Without Status or Description nothing changes. Past that check, an unknown status name keeps the
// old status, while a RemotePort that is no integer becomes 0 and list entries that are no strings
// are dropped. Nothing is published.
void PortMappingState::deserialize(const Json::Value& json)
{
    if (!json.isObject() || json["Status"].isNull() || json["Description"].isNull()) {
        OMBRIK_SLOG(Error, "deserialize() failed, json structure doesn't contain all required fields");
        return;
    }
    bool found = false;
    const Status read = statusFromName(json["Status"].isString() ? json["Status"].asString() : std::string(), found);
    if (found)
        status = read;
    remotePort = json["RemotePort"].isInt() ? json["RemotePort"].asInt() : 0;
    description = json["Description"].isString() ? json["Description"].asString() : std::string();
    interfaces->clear();
    const Json::Value& list = json["Interfaces"];
    if (list.isArray())
        for (const Json::Value& entry : list)
            if (entry.isString())
                interfaces->push_back(entry.asString());
}

// The lock is not recursive and stays held while the observer runs, so an observer that calls a
// setter of the same item would deadlock.
void PortMappingState::setStatus(Status value, const Foundation::String& text)
{
    Poco::FastMutex::ScopedLock lock(writeMutex);
    status = value;
    description = text;
    publish();
}

void PortMappingState::setRemotePortAndInterfaces(int port, const Foundation::Vector<Foundation::String>& list)
{
    Poco::FastMutex::ScopedLock lock(writeMutex);
    remotePort = port;
    interfaces = list;
    publish();
}

void PortMappingState::setPublicationObserver(PublicationObserver value)
{
    Poco::FastMutex::ScopedLock lock(observerMutex);
    observer() = std::move(value);
}

// Expects writeMutex to be held by the calling setter. The observer runs under observerMutex, so
// it must not replace itself through setPublicationObserver().
void PortMappingState::publish() const
{
    Model::ManagerState::instance().setItem(className(), toJson(), false);
    Poco::FastMutex::ScopedLock lock(observerMutex);
    if (observer())
        observer()(*this);
}

} // namespace Ombrik::Talveen::Networking::PortMapping
