#pragma once

#include "Server/Core/Model/ItemId.h"
#include "Server/Foundation/Map.h"
#include "Server/Foundation/String.h"
#include "Server/Foundation/Vector.h"

#include <Poco/Mutex.h>

namespace Ombrik::Talveen::Network {

// The items each client wants to download, in its order, keyed by the client's "clientId".
// The download-queue method replaces a client's whole queue; the download handler takes items
// from it. A client's entry, once made, stays for the life of the process.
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

    // Replaces the client's queue with the items' string forms, making its entry when missing.
    void setQueue(const Foundation::String& clientId, const Foundation::Vector<Foundation::String>& items);
    // A copy of the client's queue; empty when it has none.
    Foundation::Vector<Foundation::String> queue(const Foundation::String& clientId) const;

    DownloadQueue() = default;
    DownloadQueue(const DownloadQueue&) = delete;
    DownloadQueue& operator=(const DownloadQueue&) = delete;

private:
    mutable Poco::FastMutex mutex;
    Foundation::Map<Foundation::String, Foundation::Vector<Foundation::String>> queues;
};

} // namespace Ombrik::Talveen::Network
