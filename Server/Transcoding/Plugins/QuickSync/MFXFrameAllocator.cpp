/*
 * Connects the Media SDK's C table of frame functions to a C++ object. The constructor fills the
 * table, and each static function casts pthis back and calls the matching virtual method, or
 * returns MFX_ERR_MEMORY_ALLOC when pthis is null.
 */
#include "Server/Transcoding/Plugins/QuickSync/MFXFrameAllocator.h"

#include <cstring>

namespace Ombrik::Talveen::Transcoding::QuickSync {

MFXFrameAllocator::MFXFrameAllocator()
{
    // Zeroing stops at the C record, since the object's virtual table pointer lies outside it and
    // must survive.
    std::memset(static_cast<mfxFrameAllocator*>(this), 0, sizeof(mfxFrameAllocator));
    // The forwarders cast this void pointer straight to MFXFrameAllocator, so it must hold exactly
    // that type.
    pthis = this;
    Alloc = &alloc_forward;
    Lock = &lock_forward;
    Unlock = &unlock_forward;
    GetHDL = &get_handle_forward;
    Free = &free_forward;
}

mfxStatus MFXFrameAllocator::alloc_forward(mfxHDL pthis, mfxFrameAllocRequest* request, mfxFrameAllocResponse* response)
{
    return pthis ? static_cast<MFXFrameAllocator*>(pthis)->allocate(request, response) : MFX_ERR_MEMORY_ALLOC;
}

mfxStatus MFXFrameAllocator::lock_forward(mfxHDL pthis, mfxMemId mid, mfxFrameData* data)
{
    return pthis ? static_cast<MFXFrameAllocator*>(pthis)->lock(mid, data) : MFX_ERR_MEMORY_ALLOC;
}

mfxStatus MFXFrameAllocator::unlock_forward(mfxHDL pthis, mfxMemId mid, mfxFrameData* data)
{
    return pthis ? static_cast<MFXFrameAllocator*>(pthis)->unlock(mid, data) : MFX_ERR_MEMORY_ALLOC;
}

mfxStatus MFXFrameAllocator::get_handle_forward(mfxHDL pthis, mfxMemId mid, mfxHDL* handle)
{
    return pthis ? static_cast<MFXFrameAllocator*>(pthis)->get_handle(mid, handle) : MFX_ERR_MEMORY_ALLOC;
}

mfxStatus MFXFrameAllocator::free_forward(mfxHDL pthis, mfxFrameAllocResponse* response)
{
    return pthis ? static_cast<MFXFrameAllocator*>(pthis)->release(response) : MFX_ERR_MEMORY_ALLOC;
}

} // namespace Ombrik::Talveen::Transcoding::QuickSync
