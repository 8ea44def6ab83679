#pragma once

#include "Server/Core/Model/ItemId.h"
#include "Server/Foundation/Map.h"
#include "Server/Foundation/String.h"
#include "Server/Foundation/Vector.h"

#include <Poco/Mutex.h>

#include <cstddef>
#include <cstdint>
#include <map>

namespace Ombrik::Talveen::Network {

// The items each client wants to download, in its order, keyed by the client's "clientId".
// The download-queue method replaces a client's whole queue; the download handler takes items
// from it. Callers need not log in, so what the queues hold is bounded: a queue holds at most
// kMaxItemsPerClient items, and of more than kMaxClients non-empty queues the one set longest
// ago goes; an emptied queue leaves no entry.
class DownloadQueue
{
public:
    // The process-wide queues, made on first use.
    static DownloadQueue& instance();

    // The first item of the client's queue that can be sent now: complete items first, the
    // one being converted only when nothing else is ready, never one waiting for its
    // conversion. The empty id when there is none (also for an entry that does not read as an
    // id); with remove, the entry taken leaves the queue. queueWasEmpty tells whether the
    // client had no entries at all.
    Model::ItemId nextItem(const Foundation::String& clientId, bool remove, bool& queueWasEmpty);

    static constexpr std::size_t kMaxItemsPerClient = 1000;
    static constexpr std::size_t kMaxClients = 1000;

    // Replaces the client's queue with the items' string forms, making its entry when missing;
    // false, changing nothing, for more than kMaxItemsPerClient items.
    bool setQueue(const Foundation::String& clientId, const Foundation::Vector<Foundation::String>& items);
    // A copy of the client's queue; empty when it has none.
    Foundation::Vector<Foundation::String> queue(const Foundation::String& clientId) const;

    DownloadQueue() = default;
    DownloadQueue(const DownloadQueue&) = delete;
    DownloadQueue& operator=(const DownloadQueue&) = delete;

private:
    mutable Poco::FastMutex mutex;
    Foundation::Map<Foundation::String, Foundation::Vector<Foundation::String>> queues;
    // When each queue was set, by a counter of settings.
    std::map<Foundation::String, std::uint64_t> setAt;
    std::uint64_t settings = 0;
};

} // namespace Ombrik::Talveen::Network
