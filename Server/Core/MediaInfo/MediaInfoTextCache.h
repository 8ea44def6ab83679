#pragma once

#include "Server/Foundation/String.h"
#include "Server/Subtitles/SubtitleReference.h"

#include <Poco/Types.h>

#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace Ombrik::Talveen::Model {

// The JSON texts of stored media-information records, for folders that are listed again and
// again. An entry is named by the store row it was made from (generation and id, see
// MediaInfoStore::RowReference) and the properties left out of it; since a row never changes,
// an entry never becomes stale, it only stops being asked for. Holds at most a byte limit of
// texts, dropping the entries used longest ago. Thread-safe.
class MediaInfoTextCache
{
public:
    // What a listing needs of one record as the media-information service hands it out.
    struct Entry
    {
        // False for a record that only the object form can carry (one holding bytes, which
        // go out as attachments): the listing takes the object then.
        bool usable = false;
        // Whether the record passes the service's checks for a look-up that does not analyse.
        bool survives = false;
        bool hasVideoStream = false;
        // The record's text as JsonSerializer writes it, without subtitle references.
        std::shared_ptr<const std::string> text;
        // The references to the record's own subtitle streams, in stream order.
        std::vector<Subtitles::SubtitleReference> embeddedSubtitles;
    };

    struct Key
    {
        Poco::UInt64 generation = 0;
        Poco::Int64 id = 0;
        // The left-out property keys, each followed by a NUL.
        std::string leftOut;

        bool operator==(const Key& other) const
        {
            return generation == other.generation && id == other.id && leftOut == other.leftOut;
        }
    };

    explicit MediaInfoTextCache(std::size_t byteLimit);
    MediaInfoTextCache(const MediaInfoTextCache&) = delete;
    MediaInfoTextCache& operator=(const MediaInfoTextCache&) = delete;

    // Null when the key has no entry.
    std::shared_ptr<const Entry> find(const Key& key);
    // Replaces the key's entry; an entry larger than the limit is not kept.
    void insert(const Key& key, std::shared_ptr<const Entry> entry);

    std::size_t byteSize();
    std::size_t size();

private:
    struct KeyHash
    {
        std::size_t operator()(const Key& key) const;
    };
    struct Slot
    {
        std::shared_ptr<const Entry> entry;
        std::size_t bytes = 0;
        std::list<Key>::iterator use;
    };

    static std::size_t bytesOf(const Key& key, const Entry& entry);
    void erase(std::unordered_map<Key, Slot, KeyHash>::iterator slot);

    std::mutex m_lock;
    const std::size_t m_byteLimit;
    std::size_t m_bytes = 0;
    // Most recently used first.
    std::list<Key> m_uses;
    std::unordered_map<Key, Slot, KeyHash> m_slots;
};

} // namespace Ombrik::Talveen::Model
