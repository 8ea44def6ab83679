/*
 * Keeps a short list of buffer pools keyed by exact size, ordered by last use. A request finds or
 * creates its pool under the lock, then takes the buffer outside it. Pools pushed off the end or
 * trimmed are deactivated and unreferenced, also outside the lock.
 */
#include "External/Common/PayloadPool.h"

namespace Ombrik {
namespace Talveen {
namespace External {

PayloadPool& PayloadPool::instance()
{
    static PayloadPool pool;
    return pool;
}

void PayloadPool::release(GstBufferPool* pool)
{
    // Buffers still out hold the pool; an inactive pool frees them as they come back.
    gst_buffer_pool_set_active(pool, FALSE);
    gst_object_unref(pool);
}

GstBuffer* PayloadPool::acquire(std::size_t size)
{
    // The pool configuration takes the size as a guint, so larger values would be cut.
    if (size < MinimumSize || size > G_MAXUINT)
        return nullptr;
    GstBufferPool* pool = nullptr;
    GstBufferPool* dropped = nullptr;
    {
        std::lock_guard<std::mutex> guard(_lock);
        for (auto it = _pools.begin(); it != _pools.end(); ++it)
        {
            if (it->first == size)
            {
                // Splicing relinks the node without copying, so the iterator stays valid for the
                // next line.
                _pools.splice(_pools.begin(), _pools, it);
                pool = it->second;
                break;
            }
        }
        if (!pool)
        {
            pool = gst_buffer_pool_new();
            GstStructure* config = gst_buffer_pool_get_config(pool);
            // Minimum 0 allocates nothing up front; maximum 0 sets no limit, so acquiring does not
            // wait for a returned buffer.
            gst_buffer_pool_config_set_params(config, nullptr, static_cast<guint>(size), 0, 0);
            if (!gst_buffer_pool_set_config(pool, config) || !gst_buffer_pool_set_active(pool, TRUE))
            {
                gst_object_unref(pool);
                return nullptr;
            }
            _pools.emplace_front(size, pool);
            if (_pools.size() > MaximumPools)
            {
                dropped = _pools.back().second;
                _pools.pop_back();
            }
        }
        // This extra reference keeps the pool alive if another thread drops it from the list after
        // the lock is released.
        gst_object_ref(pool);
    }
    if (dropped)
        release(dropped);
    GstBuffer* buffer = nullptr;
    if (gst_buffer_pool_acquire_buffer(pool, &buffer, nullptr) != GST_FLOW_OK)
        buffer = nullptr;
    gst_object_unref(pool);
    return buffer;
}

void PayloadPool::trim()
{
    std::list<std::pair<std::size_t, GstBufferPool*>> pools;
    {
        std::lock_guard<std::mutex> guard(_lock);
        pools.swap(_pools);
    }
    for (auto& entry : pools)
        release(entry.second);
}

} // namespace External
} // namespace Talveen
} // namespace Ombrik
