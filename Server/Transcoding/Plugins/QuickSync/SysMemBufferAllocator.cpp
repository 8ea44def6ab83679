/*
 * Hands out zero-filled heap blocks, using the address of a block's header as its identifier; the
 * caller's bytes start kHeaderSize further on. A mutex guards the set of live blocks, and that set
 * decides which identifiers are accepted. Locking only computes an address and keeps no count, so
 * unlock merely validates.
 */
#include "Server/Transcoding/Plugins/QuickSync/SysMemBufferAllocator.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace Ombrik::Talveen::Transcoding::QuickSync {

namespace {

struct BufferHeader
{
    mfxU32 id;
    mfxU32 size;
    mfxU16 type;
};
static_assert(sizeof(BufferHeader) <= SysMemBufferAllocator::kHeaderSize);

} // namespace

SysMemBufferAllocator::~SysMemBufferAllocator()
{
    // Blocks that were never released are freed here, so their identifiers end with the allocator.
    for (mfxMemId block : blocks)
        std::free(block);
}

bool SysMemBufferAllocator::is_buffer(mfxMemId mid)
{
    std::lock_guard<std::mutex> guard(mutex);
    return mid && blocks.count(mid) && static_cast<BufferHeader*>(mid)->id == kBufferId;
}

mfxStatus SysMemBufferAllocator::allocate(mfxU32 size, mfxU16 type, mfxMemId* mid)
{
    if (!mid)
        return MFX_ERR_NULL_PTR;
    if (!(type & MFX_MEMTYPE_SYSTEM_MEMORY))
        return MFX_ERR_UNSUPPORTED;
    // Keeps the sum within 32 bits: with a 32-byte header, the largest size accepted is
    // 4294967263.
    if (size > UINT32_MAX - kHeaderSize)
        return MFX_ERR_MEMORY_ALLOC;
    void* block = std::calloc(1, std::size_t(size) + kHeaderSize);
    if (!block)
        return MFX_ERR_MEMORY_ALLOC;
    BufferHeader* header = static_cast<BufferHeader*>(block);
    header->id = kBufferId;
    header->size = size;
    header->type = type;
    {
        std::lock_guard<std::mutex> guard(mutex);
        blocks.insert(block);
    }
    *mid = block;
    return MFX_ERR_NONE;
}

mfxStatus SysMemBufferAllocator::lock(mfxMemId mid, mfxU8** pointer)
{
    if (!is_buffer(mid))
        return MFX_ERR_INVALID_HANDLE;
    if (!pointer)
        return MFX_ERR_NULL_PTR;
    *pointer = static_cast<mfxU8*>(mid) + kHeaderSize;
    return MFX_ERR_NONE;
}

mfxStatus SysMemBufferAllocator::unlock(mfxMemId mid)
{
    return is_buffer(mid) ? MFX_ERR_NONE : MFX_ERR_INVALID_HANDLE;
}

mfxStatus SysMemBufferAllocator::release(mfxMemId mid)
{
    std::lock_guard<std::mutex> guard(mutex);
    // Repeats the test of is_buffer because the mutex is already held and is not recursive. Test
    // and erase share one lock, so two concurrent releases cannot both free the block.
    if (!mid || !blocks.count(mid) || static_cast<BufferHeader*>(mid)->id != kBufferId)
        return MFX_ERR_INVALID_HANDLE;
    blocks.erase(mid);
    std::free(mid);
    return MFX_ERR_NONE;
}

} // namespace Ombrik::Talveen::Transcoding::QuickSync
