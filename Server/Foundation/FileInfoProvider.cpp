/*
 * Hands out the process-wide provider and remembers folder listings per thread. A
 * ListingCacheScope raises its thread's count of open scopes; while that is above zero,
 * listDirectoryShared looks a path up before it asks the provider. The map needs no lock because
 * it belongs to one thread, so a scope must end on the thread that opened it.
 */
#include "Server/Foundation/FileInfoProvider.h"

#include "Server/Foundation/FileInfoProviderLinux.h"
#include "Server/Foundation/Map.h"

#include <Poco/Thread.h>
#include <Poco/ThreadLocal.h>

namespace Ombrik::Foundation {

namespace {

// The listing cache of one Poco::Thread.
struct ListingCache
{
    // Counts nested scopes: with two open, closing the inner one leaves 1 and keeps the listings.
    int openScopes = 0;
    Map<String, std::shared_ptr<const List<FileInfo>>> listings;
};

Poco::ThreadLocal<ListingCache> threadCache;

// The calling thread's cache while a scope is open on a Poco::Thread; null otherwise.
// Poco keeps one shared slot for threads it did not start, so those never get one.
ListingCache* activeCache()
{
    if (!Poco::Thread::current()) {
        return nullptr;
    }
    ListingCache& cache = *threadCache;
    return cache.openScopes > 0 ? &cache : nullptr;
}

} // namespace

FileInfoProvider& FileInfoProvider::instance()
{
    static FileInfoProviderLinux provider;
    return provider;
}

List<FileInfo> FileInfoProvider::listDirectoryCached(FileInfoProvider& provider, const String& path, int options,
                                                     bool useCache)
{
    return *listDirectoryShared(provider, path, options, useCache);
}

std::shared_ptr<const List<FileInfo>> FileInfoProvider::listDirectoryShared(FileInfoProvider& provider,
                                                                            const String& path, int options,
                                                                            bool useCache)
{
    ListingCache* cache = useCache ? activeCache() : nullptr;
    if (cache) {
        auto found = cache->listings->find(path);
        if (found != cache->listings->end()) {
            return found->second;
        }
    }
    auto listing = std::make_shared<const List<FileInfo>>(provider.listDirectory(path, options));
    if (cache) {
        (*cache->listings)[path] = listing;
    }
    return listing;
}

bool FileInfoProvider::isListingCached()
{
    return activeCache() != nullptr;
}

FileInfoProvider::ListingCacheScope::ListingCacheScope() : m_active(Poco::Thread::current() != nullptr)
{
    // The choice is stored so that the destructor takes back exactly what was counted here.
    if (m_active) {
        ++threadCache->openScopes;
    }
}

FileInfoProvider::ListingCacheScope::~ListingCacheScope()
{
    if (m_active && --threadCache->openScopes == 0) {
        // Listings already handed out survive this, since their callers share ownership.
        threadCache->listings->clear();
    }
}

} // namespace Ombrik::Foundation
