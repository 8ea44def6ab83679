/*
 * Turns each publication into one line of text as it happens and keeps the lines in order for a
 * test to compare. The constructor registers a static observer and the destructor clears it, so
 * one recorder at a time should live. Publications may arrive from a controller's thread while the
 * test reads, so the list is touched only under the mutex and handed out as a copy.
 */
#pragma once

#include "Networking/PortMapping/PortMappingState.h"

#include <Poco/Mutex.h>

#include <string>
#include <vector>

// Records every publication of the port-mapping item as "STATUS/Description/RemotePort/Interfaces"
// while it lives.
class Publications
{
public:
    Publications()
    {
        // The observer keeps a pointer to this object, which therefore has to stay where it is
        // until the destructor clears it.
        Ombrik::Talveen::Networking::PortMapping::PortMappingState::setPublicationObserver(
            [this](const Ombrik::Talveen::Networking::PortMapping::PortMappingState& item) {
                std::string interfaces;
                for (const auto& entry : item.getInterfaces())
                    interfaces += (interfaces.empty() ? "" : ",") + entry.str();
                Poco::FastMutex::ScopedLock lock(mutex);
                seen.push_back(item.getStatusName().str() + "/" + item.getDescription().str() + "/" +
                               std::to_string(item.getRemotePort()) + "/" + interfaces);
            });
    }
    ~Publications() { Ombrik::Talveen::Networking::PortMapping::PortMappingState::setPublicationObserver(nullptr); }

    std::vector<std::string> all()
    {
        Poco::FastMutex::ScopedLock lock(mutex);
        return seen;
    }
    // The status names alone, in order.
    std::vector<std::string> statuses()
    {
        std::vector<std::string> names;
        // Works on the copy from all(), which takes the lock itself; the mutex is not recursive,
        // so locking here as well would deadlock.
        for (const std::string& entry : all())
            names.push_back(entry.substr(0, entry.find('/')));
        return names;
    }
    void clear()
    {
        Poco::FastMutex::ScopedLock lock(mutex);
        seen.clear();
    }

private:
    Poco::FastMutex mutex;
    std::vector<std::string> seen;
};
