/*
 * Keeps a list of serialized item ids per client and hands out the next one that is not waiting
 * for conversion. One mutex guards the lists and the counter values that record when each was set;
 * both maps hold the same clients, so they must be changed together.
 */
#include "Server/Core/Services/DownloadQueue.h"

#include "Server/Core/Conversion/ConversionService.h"
#include "Server/Foundation/SingletonHolder.h"

#include <algorithm>

namespace Ombrik::Talveen::Network {

using Foundation::String;
using Foundation::Vector;
using Model::ConversionService;
using Model::ItemId;

namespace {
Foundation::SingletonHolder<DownloadQueue> holder;
}

DownloadQueue& DownloadQueue::instance()
{
    return *holder.get();
}

ItemId DownloadQueue::nextItem(const String& clientId, bool remove, bool& queueWasEmpty)
{
    // Held during the conversion queries too; as the mutex is not recursive, those must not call
    // back into this queue.
    Poco::FastMutex::ScopedLock lock(mutex);
    queueWasEmpty = true;
    const auto found = queues->find(clientId);
    if (found == queues->end())
        return ItemId();
    Vector<String>& entries = found->second;
    ConversionService& conversion = ConversionService::instance();
    // The first pass passes over items being converted, the second accepts them. With A
    // converting, B queued and C neither, C is returned; without C, A is. If only B is left, the
    // result is an empty id with queueWasEmpty false.
    for (int pass = 0; pass < 2; ++pass)
    {
        for (const String& entry : entries)
        {
            queueWasEmpty = false;
            ItemId itemId = ItemId::deserialize(entry);
            if (conversion.isQueued(itemId))
                continue;
            if (pass == 0 && conversion.isConverting(itemId))
                continue;
            if (remove)
            {
                const String taken = entry;
                // Erasing invalidates the loop's iterators, so the method must return right after
                // it.
                entries->erase(std::find(entries->begin(), entries->end(), taken));
            }
            return itemId;
        }
    }
    return ItemId();
}

bool DownloadQueue::setQueue(const String& clientId, const Vector<String>& items)
{
    if (items.size() > kMaxItemsPerClient)
        return false;
    Poco::FastMutex::ScopedLock lock(mutex);
    if (items.isEmpty())
    {
        queues->erase(clientId);
        setAt.erase(clientId);
        return true;
    }
    // Only a new client can push another out; the one whose list was set longest ago goes, and
    // reading a list does not renew it.
    if (!queues.contains(clientId) && queues.size() >= kMaxClients)
    {
        const auto oldest = std::min_element(setAt.begin(), setAt.end(),
                                             [](const auto& left, const auto& right) { return left.second < right.second; });
        // The key is a reference into setAt, so that entry must be erased last.
        queues->erase(oldest->first);
        setAt.erase(oldest);
    }
    (*queues)[clientId] = items;
    setAt[clientId] = ++settings;
    return true;
}

Vector<String> DownloadQueue::queue(const String& clientId) const
{
    Poco::FastMutex::ScopedLock lock(mutex);
    return queues.get(clientId, Vector<String>());
}

} // namespace Ombrik::Talveen::Network
