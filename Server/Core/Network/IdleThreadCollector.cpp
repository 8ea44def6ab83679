/*
 * Keeps a mutex-guarded list of thread pools and, on each collect, has the executor's pool and
 * then the listed ones drop their expired threads.
 */
#include "Server/Core/Network/IdleThreadCollector.h"

#include "Server/Foundation/AsyncExecutor.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace Ombrik::Talveen::Network {

namespace {

// A local static is built on first use, so a pool can be listed even while other files' statics
// are still being constructed.
std::mutex& poolsMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::vector<Poco::ThreadPool*>& listedPools()
{
    static std::vector<Poco::ThreadPool*> pools;
    return pools;
}

} // namespace

void IdleThreadCollector::add(Poco::ThreadPool& pool)
{
    std::lock_guard<std::mutex> lock(poolsMutex());
    listedPools().push_back(&pool);
}

void IdleThreadCollector::remove(Poco::ThreadPool& pool)
{
    std::lock_guard<std::mutex> lock(poolsMutex());
    auto& pools = listedPools();
    // Erases every entry for this pool, so one remove undoes repeated adds, and an unlisted pool
    // changes nothing.
    pools.erase(std::remove(pools.begin(), pools.end(), &pool), pools.end());
}

void IdleThreadCollector::collect()
{
    Foundation::AsyncExecutor::instance()->pool().collect();
    // Held while collecting, so that remove waits for a collect that is at its pool.
    std::lock_guard<std::mutex> lock(poolsMutex());
    for (Poco::ThreadPool* pool : listedPools())
        pool->collect();
}

} // namespace Ombrik::Talveen::Network
