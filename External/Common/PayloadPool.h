#pragma once

#include <gst/gst.h>

#include <cstddef>
#include <list>
#include <mutex>
#include <utility>

namespace Ombrik {
namespace Talveen {
namespace External {

// Buffers for received pictures, reused from one picture of a size to the next.
//
// Every picture of a stream has the same size; a buffer per picture would be fresh pages
// (blocks of a MiB and more are mapped on their own), faulted in and zeroed by the kernel
// before the copy from shared memory fills them, and unmapped again when the encoder lets go.
// A pool per size hands back a buffer that an earlier picture returned. The few pools of the
// sizes seen last are kept; `trim` drops them and their idle buffers when a stream ends.
class PayloadPool
{
public:
    // Payloads below this size are allocated one by one.
    static constexpr std::size_t MinimumSize = 256 * 1024;
    static constexpr std::size_t MaximumPools = 4;

    static PayloadPool& instance();

    // A new buffer of exactly size bytes (at least MinimumSize) from the pool of that size;
    // null when none can be had. Its flags and timestamps are unset.
    GstBuffer* acquire(std::size_t size);

    // Drops every pool: idle buffers are freed now, the others when they come back.
    void trim();

private:
    PayloadPool() = default;
    static void release(GstBufferPool* pool);

    std::mutex _lock;
    // Most recently used first.
    std::list<std::pair<std::size_t, GstBufferPool*>> _pools;
};

} // namespace External
} // namespace Talveen
} // namespace Ombrik
