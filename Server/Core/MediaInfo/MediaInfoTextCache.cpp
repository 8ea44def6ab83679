/*
 * Keeps a hash map and a list of the same keys in step: the map finds an entry, the list orders
 * the keys by last use. A look-up moves its key to the front, and an insert drops keys from the
 * back until the new entry fits the byte limit. One lock guards both structures and the byte
 * total.
 */
#include "Server/Core/MediaInfo/MediaInfoTextCache.h"

#include <functional>

namespace Ombrik::Talveen::Model {

namespace {

// What an entry costs beside its texts: the map and list nodes, the entry and its counts.
constexpr std::size_t kEntryOverhead = 256;

} // namespace

std::size_t MediaInfoTextCache::KeyHash::operator()(const Key& key) const
{
    std::size_t hash = std::hash<Poco::UInt64>()(key.generation);
    hash = hash * 1000003u ^ std::hash<Poco::Int64>()(key.id);
    return hash * 1000003u ^ std::hash<std::string>()(key.leftOut);
}

MediaInfoTextCache::MediaInfoTextCache(std::size_t byteLimit) : m_byteLimit(byteLimit)
{
}

std::size_t MediaInfoTextCache::bytesOf(const Key& key, const Entry& entry)
{
    // The left-out text counts twice because the key is held in the map and again in the list.
    std::size_t bytes = kEntryOverhead + 2 * key.leftOut.size() + (entry.text ? entry.text->size() : 0);
    for (const Subtitles::SubtitleReference& reference : entry.embeddedSubtitles)
        bytes += sizeof(reference) + reference.serialize().length();
    return bytes;
}

std::shared_ptr<const MediaInfoTextCache::Entry> MediaInfoTextCache::find(const Key& key)
{
    std::lock_guard<std::mutex> guard(m_lock);
    const auto slot = m_slots.find(key);
    if (slot == m_slots.end())
        return nullptr;
    // Splicing relinks the node without copying it, so the iterator kept in the slot stays valid.
    m_uses.splice(m_uses.begin(), m_uses, slot->second.use);
    return slot->second.entry;
}

void MediaInfoTextCache::insert(const Key& key, std::shared_ptr<const Entry> entry)
{
    const std::size_t bytes = bytesOf(key, *entry);
    std::lock_guard<std::mutex> guard(m_lock);
    // The old entry goes before the size check, so an oversized replacement leaves the key with no
    // entry.
    if (const auto old = m_slots.find(key); old != m_slots.end())
        erase(old);
    if (bytes > m_byteLimit)
        return;
    // With a limit of 1000 and 900 held, a new entry of 300 drops old ones until at most 700
    // remain.
    while (m_bytes + bytes > m_byteLimit && !m_uses.empty())
        erase(m_slots.find(m_uses.back()));
    m_uses.push_front(key);
    m_slots.emplace(key, Slot{std::move(entry), bytes, m_uses.begin()});
    m_bytes += bytes;
}

// The caller holds the lock. The list node goes first, as its iterator lives in the slot.
void MediaInfoTextCache::erase(std::unordered_map<Key, Slot, KeyHash>::iterator slot)
{
    m_bytes -= slot->second.bytes;
    m_uses.erase(slot->second.use);
    m_slots.erase(slot);
}

std::size_t MediaInfoTextCache::byteSize()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_bytes;
}

std::size_t MediaInfoTextCache::size()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_slots.size();
}

} // namespace Ombrik::Talveen::Model
