#pragma once

#include <Poco/ThreadPool.h>

namespace Ombrik::Talveen::Network {

// Ends the threads of the server's pools that have been idle past their pool's idle time.
// Poco's pool looks at its idle threads only when it starts work, so after a burst a pool
// that gets no more work would keep every thread it made. The accept loops of the servers
// call collect between accepts; pools that serve their requests (the process-wide executor's
// always, others while listed here) are looked at then.
class IdleThreadCollector
{
public:
    // Lists a pool until remove; the pool must outlive its listing.
    static void add(Poco::ThreadPool& pool);
    // After it returns, collect no longer touches the pool.
    static void remove(Poco::ThreadPool& pool);
    // Lets the process-wide executor's pool and every listed pool end their expired threads.
    static void collect();
};

} // namespace Ombrik::Talveen::Network
