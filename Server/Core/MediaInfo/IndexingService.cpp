/*
 * Keeps the registered indexers behind a mutex and owns the single service object. The IndexerList
 * members are defined here because the holder is local to this file.
 */
#include "Server/Core/MediaInfo/IndexingService.h"

#include "Server/Core/MediaInfo/IndexerList.h"
#include "Server/Foundation/SingletonHolder.h"

OMBRIK_DEFINE_LOGGER(Ombrik::Talveen::Model::IndexingService, "core.indexingService")

namespace Ombrik::Talveen::Model {

namespace {

Foundation::SingletonHolder<IndexingService> holder;

} // namespace

void IndexingService::addIndexer(const Foundation::AutoPtr<Indexer>& indexer)
{
    Poco::Mutex::ScopedLock lock(mutex);
    indexers.append(indexer);
}

Foundation::List<Foundation::AutoPtr<Indexer>> IndexingService::getIndexers() const
{
    // The copy is made under the lock, so callers can iterate over it while other threads register
    // indexers.
    Poco::Mutex::ScopedLock lock(mutex);
    return indexers;
}

IndexingService& IndexerList::instance()
{
    return *holder.get();
}

// References obtained from instance dangle after this call.
void IndexerList::releaseInstance()
{
    holder.release();
}

} // namespace Ombrik::Talveen::Model
