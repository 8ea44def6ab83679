#pragma once

#include "Server/Core/Logging/Logging.h"
#include "Server/Core/Model/ItemId.h"
#include "Server/Core/State/ItemMappings.h"
#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/String.h"

#include <Poco/Mutex.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>

namespace Ombrik::Foundation {
template <class T>
class SingletonHolder;
}

namespace Ombrik::Talveen::Network {

// The process-wide table of mapped ids: random ids that stand for an item and the account
// that mapped it, so that "/itemDirectStream" can serve the item without credentials. Every
// change is published as the local-only state item "ItemMappings". A mapped id is a bearer
// credential: it is a version-4 UUID from the system's random source, looked up by its digest
// and compared in constant time, and logs show only its start. Each account holds at most
// kMaxMappingsPerUser mappings; a new one beyond that drops the account's oldest.
class ItemMap
{
public:
    OMBRIK_DECLARE_LOGGER();

    static constexpr std::size_t kMaxMappingsPerUser = 1000;
    // The text form of a UUID.
    static constexpr std::size_t kMappedIdLength = 36;

    struct MapEntry
    {
        Model::ItemId itemId;
        Foundation::String userId;
    };

    // Who asked for a mapping, as the published record shows it.
    struct Requester
    {
        Foundation::String userName;
        Foundation::String deviceName;
        // The client's IP address without port.
        Foundation::String address;
    };

    // Made on first use; Poco::NotFoundException "Singleton has already been released!" after
    // the process-wide release at exit.
    static ItemMap& instance();

    Foundation::String mapItem(const Model::ItemId& itemId, const Foundation::String& userId, const Requester& requester);
    // The mapped item, its account in userId; the empty id and user for an unknown mapped id.
    // Marks the published record active.
    Model::ItemId lookup(const Foundation::String& mappedId, Foundation::String& userId);
    // Unknown ids are no error.
    void unmapItem(const Foundation::String& mappedId);

    // The start of a mapped id, as logs show it.
    static std::string logForm(const Foundation::String& mappedId);

    // The published mappings.
    const ItemMappings& mappings() const { return *published; }

    ItemMap();
    ~ItemMap();
    ItemMap(const ItemMap&) = delete;
    ItemMap& operator=(const ItemMap&) = delete;

private:
    struct Stored
    {
        Foundation::String mappedId;
        MapEntry entry;
    };

    // The key of a mapped id in entries: its SHA-256 digest, so that the search's timing tells
    // nothing about stored ids.
    static std::string digestOf(const Foundation::String& mappedId);
    // Removes the entry under the digest and its record; with the mutex held.
    void erase(const std::string& digest);

    Poco::FastMutex mutex;
    std::map<std::string, Stored> entries;
    // Each account's digests, oldest first.
    std::map<Foundation::String, std::deque<std::string>> byUser;
    Foundation::AutoPtr<ItemMappings> published;
};

} // namespace Ombrik::Talveen::Network
