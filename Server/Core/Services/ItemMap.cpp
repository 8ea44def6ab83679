/*
 * Hands out random ids that stand for an item and its user, and resolves or withdraws them later.
 * Entries are keyed by the SHA-256 digest of the id, byUser keeps each user's digests from oldest
 * to newest, and published mirrors the mappings with details of the requester. The three must
 * change together, so mapItem, lookup and unmapItem take the mutex before they touch them.
 */
#include "Server/Core/Services/ItemMap.h"

#include "Server/Core/Library/ItemLoader.h"
#include "Server/Foundation/SingletonHolder.h"

#include <Poco/DigestEngine.h>
#include <Poco/SHA2Engine.h>
#include <Poco/UUID.h>
#include <Poco/UUIDGenerator.h>

#include <algorithm>

OMBRIK_DEFINE_LOGGER(Ombrik::Talveen::Network::ItemMap, "core.itemMap")

namespace Ombrik::Talveen::Network {

using Foundation::String;
using Model::ItemId;

namespace {

Foundation::SingletonHolder<ItemMap> holder;

// Equality of two texts in a time that depends on their lengths only.
bool equalInConstantTime(const std::string& left, const std::string& right)
{
    if (left.size() != right.size())
        return false;
    unsigned char difference = 0;
    // Differences are gathered over the full length instead of stopping at the first one, so the
    // duration does not tell how many leading characters matched.
    for (std::size_t i = 0; i < left.size(); ++i)
        difference |= static_cast<unsigned char>(left[i] ^ right[i]);
    return difference == 0;
}

} // namespace

ItemMap& ItemMap::instance()
{
    return *holder.get();
}

ItemMap::ItemMap() : published(new ItemMappings) {}

ItemMap::~ItemMap() = default;

std::string ItemMap::digestOf(const String& mappedId)
{
    Poco::SHA2Engine engine(Poco::SHA2Engine::SHA_256);
    engine.update(mappedId.str());
    return Poco::DigestEngine::digestToHex(engine.digest());
}

std::string ItemMap::logForm(const String& mappedId)
{
    // Only the first 8 characters reach the log, so a log line does not reveal a usable id.
    return mappedId.str().substr(0, 8) + "…";
}

String ItemMap::mapItem(const ItemId& itemId, const String& userId, const Requester& requester)
{
    // createRandom reads the system's random source.
    const String mappedId(Poco::UUIDGenerator::defaultGenerator().createRandom().toString());
    const std::string digest = digestOf(mappedId);
    ItemMappings::Mapping record;
    record.path = Model::pathForItemId(itemId);
    record.userName = requester.userName;
    record.deviceName = requester.deviceName;
    record.address = requester.address;
    Poco::FastMutex::ScopedLock lock(mutex);
    entries[digest] = Stored{mappedId, MapEntry{itemId, userId}};
    std::deque<std::string>& owned = byUser[userId];
    owned.push_back(digest);
    published->setMapping(mappedId, record);
    while (owned.size() > kMaxMappingsPerUser)
    {
        // Must be a copy: erase removes this element from the deque while it still uses the digest
        // it was given. The new mapping sits at the back, so older ones go first.
        const std::string oldest = owned.front();
        OMBRIK_LOG(Info, "Dropping the oldest mapping of an account that holds %u",
                   static_cast<unsigned>(kMaxMappingsPerUser));
        erase(oldest);
    }
    OMBRIK_LOG(Debug, "Mapped %s", logForm(mappedId).c_str());
    return mappedId;
}

ItemId ItemMap::lookup(const String& mappedId, String& userId)
{
    // Cleared first, so a failed lookup never leaves a user id from an earlier call.
    userId = String();
    if (mappedId.str().size() != kMappedIdLength)
        return ItemId();
    const std::string digest = digestOf(mappedId);
    Poco::FastMutex::ScopedLock lock(mutex);
    const auto found = entries.find(digest);
    if (found == entries.end() || !equalInConstantTime(found->second.mappedId.str(), mappedId.str()))
        return ItemId();
    // The mapping stays in place after a lookup, so the same id can be resolved again.
    published->setMappingFlag(found->second.mappedId, true);
    userId = found->second.entry.userId;
    return found->second.entry.itemId;
}

void ItemMap::unmapItem(const String& mappedId)
{
    if (mappedId.str().size() != kMappedIdLength)
        return;
    const std::string digest = digestOf(mappedId);
    Poco::FastMutex::ScopedLock lock(mutex);
    const auto found = entries.find(digest);
    if (found == entries.end() || !equalInConstantTime(found->second.mappedId.str(), mappedId.str()))
        return;
    erase(digest);
}

// The caller must already hold the mutex; locking it here again would deadlock, as a FastMutex is
// not recursive.
void ItemMap::erase(const std::string& digest)
{
    const auto found = entries.find(digest);
    if (found == entries.end())
        return;
    // Copied because the entry that owns the text is destroyed before removeMapping needs it.
    const String mappedId = found->second.mappedId;
    const auto owner = byUser.find(found->second.entry.userId);
    if (owner != byUser.end())
    {
        std::deque<std::string>& owned = owner->second;
        owned.erase(std::remove(owned.begin(), owned.end(), digest), owned.end());
        // Drops the user's empty queue so that byUser holds only users with mappings.
        if (owned.empty())
            byUser.erase(owner);
    }
    entries.erase(found);
    published->removeMapping(mappedId);
}

} // namespace Ombrik::Talveen::Network
