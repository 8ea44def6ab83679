/*
 * Connects the Media SDK's C table of buffer functions to a C++ object. The constructor fills the
 * table, and each static function casts pthis back and calls the matching virtual method, or
 * returns MFX_ERR_MEMORY_ALLOC when pthis is null.
 */
#include "Server/Transcoding/Plugins/QuickSync/MFXBufferAllocator.h"

#include <cstring>

namespace Ombrik::Talveen::Transcoding::QuickSync {

MFXBufferAllocator::MFXBufferAllocator()
{
    // The cast limits the zeroing to the C record; clearing the whole object would also wipe its
    // virtual table pointer.
    std::memset(static_cast<mfxBufferAllocator*>(this), 0, sizeof(mfxBufferAllocator));
    pthis = this;
    Alloc = &alloc_forward;
    Lock = &lock_forward;
    Unlock = &unlock_forward;
    Free = &free_forward;
}

mfxStatus MFXBufferAllocator::alloc_forward(mfxHDL pthis, mfxU32 size, mfxU16 type, mfxMemId* mid)
{
    return pthis ? static_cast<MFXBufferAllocator*>(pthis)->allocate(size, type, mid) : MFX_ERR_MEMORY_ALLOC;
}

mfxStatus MFXBufferAllocator::lock_forward(mfxHDL pthis, mfxMemId mid, mfxU8** pointer)
{
    return pthis ? static_cast<MFXBufferAllocator*>(pthis)->lock(mid, pointer) : MFX_ERR_MEMORY_ALLOC;
}

mfxStatus MFXBufferAllocator::unlock_forward(mfxHDL pthis, mfxMemId mid)
{
    return pthis ? static_cast<MFXBufferAllocator*>(pthis)->unlock(mid) : MFX_ERR_MEMORY_ALLOC;
}

mfxStatus MFXBufferAllocator::free_forward(mfxHDL pthis, mfxMemId mid)
{
    return pthis ? static_cast<MFXBufferAllocator*>(pthis)->release(mid) : MFX_ERR_MEMORY_ALLOC;
}

} // namespace Ombrik::Talveen::Transcoding::QuickSync
