#pragma once

#include "Server/Core/State/ManagerStateItem.h"
#include "Server/Foundation/String.h"
#include "Server/Foundation/Vector.h"

#include <Poco/Mutex.h>

#include <functional>

namespace Ombrik::Talveen::Networking::PortMapping {

// The published record of what port mapping on the router is doing; every setter republishes
// the whole item. The configuring thread and a stopping thread both write it; a lock keeps
// each write and its publication whole.
class PortMappingState : public Model::ManagerStateItem
{
public:
    enum Status : int
    {
        UNINITIALIZED = 0,
        SETTING_UP = 1,
        LOOKING_FOR_GATEWAY = 2,
        GATEWAY_LOCATED = 3,
        MAPPING_VERIFICATION = 4,
        MAPPING_CONFIGURATION = 5,
        MAPPING_DEREGISTRATION = 6,
        MAPPING_SUCCEEDED = 7,
        MAPPING_SUCCEEDED_DOUBLE_NAT = 8,
        MAPPING_FAILED = 9,
        MAPPING_STOPPED = 10
    };

    static Foundation::String staticClassName();
    Foundation::String className() const override;
    void serialize(Json::Value& json) const override;
    void deserialize(const Json::Value& json) override;

    void setStatus(Status status, const Foundation::String& description);
    void setRemotePortAndInterfaces(int port, const Foundation::Vector<Foundation::String>& interfaces);

    Status getStatus() const { return status; }
    Foundation::String getStatusName() const { return statusName(status); }
    const Foundation::String& getDescription() const { return description; }
    int getRemotePort() const { return remotePort; }
    const Foundation::Vector<Foundation::String>& getInterfaces() const { return interfaces; }

    // Empty for a value without a name.
    static Foundation::String statusName(Status status);
    static Status statusFromName(const Foundation::String& name, bool& found);

    // Called with the item after each publication, on the publishing thread; tests follow
    // every step with it, which the state feed may merge.
    using PublicationObserver = std::function<void(const PortMappingState&)>;
    static void setPublicationObserver(PublicationObserver observer);

private:
    void publish() const;

    Status status = UNINITIALIZED;
    Foundation::String description;
    int remotePort = 0;
    Foundation::Vector<Foundation::String> interfaces;
    Poco::FastMutex writeMutex;
};

} // namespace Ombrik::Talveen::Networking::PortMapping
