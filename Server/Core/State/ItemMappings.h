#pragma once

#include "Server/Core/State/ManagerStateItem.h"
#include "Server/Foundation/Map.h"

#include <Poco/Mutex.h>

namespace Ombrik {
namespace Talveen {
namespace Network {

// The mapped item ids that clients stream directly, by mapping id; published local-only.
class ItemMappings : public Model::ManagerStateItem
{
public:
    struct Mapping
    {
        // The mapped item's file.
        Foundation::String path;
        Foundation::String userName;
        Foundation::String deviceName;
        // The client's IP address, without port.
        Foundation::String address;
        // Set once a client has used the mapped id.
        bool active = false;
    };

    static Foundation::String staticClassName();
    Foundation::String className() const override;
    void serialize(Json::Value& json) const override;
    void deserialize(const Json::Value& json) override;

    // Inserts or replaces the entry, then publishes.
    void setMapping(const Foundation::String& id, const Mapping& record);
    // Erases the entry if present, then publishes.
    void removeMapping(const Foundation::String& id);
    // Sets the entry's active flag; publishes only when an entry's flag changed.
    void setMappingFlag(const Foundation::String& id, bool active);
    // Copies of the active entries.
    Foundation::Map<Foundation::String, Mapping> mappings() const;

private:
    void publish() const;

    mutable Poco::Mutex mutex;
    Foundation::Map<Foundation::String, Mapping> map;
};

} // namespace Network
} // namespace Talveen
} // namespace Ombrik
