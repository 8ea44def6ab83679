#pragma once

#include "Server/Core/Logging/Logging.h"
#include "Server/Core/MediaInfo/Indexer.h"
#include "Server/Core/MediaInfo/IndexingProgress.h"
#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/List.h"

#include <Poco/Mutex.h>

namespace Ombrik::Talveen::Model {

// The indexers of the process, in registration order, and the progress that their runs
// report. Obtained through IndexerList::instance; nothing in the server starts a run.
class IndexingService
{
public:
    OMBRIK_DECLARE_LOGGER();

    IndexingService() = default;
    IndexingService(const IndexingService&) = delete;
    IndexingService& operator=(const IndexingService&) = delete;

    void addIndexer(const Foundation::AutoPtr<Indexer>& indexer);
    // A copy of the list, in registration order.
    Foundation::List<Foundation::AutoPtr<Indexer>> getIndexers() const;
    IndexingProgress& getProgress() { return progress; }

private:
    Foundation::List<Foundation::AutoPtr<Indexer>> indexers;
    IndexingProgress progress;
    mutable Poco::Mutex mutex;
};

} // namespace Ombrik::Talveen::Model
