#pragma once

#include <mfx/mfxvideo.h>

namespace Ombrik::Talveen::Transcoding::QuickSync {

// The object face of the Media SDK's buffer allocator: the embedded mfxBufferAllocator's
// context is this object and its four functions forward to the virtual operations.
class MFXBufferAllocator : public mfxBufferAllocator
{
public:
    MFXBufferAllocator();
    virtual ~MFXBufferAllocator() = default;
    MFXBufferAllocator(const MFXBufferAllocator&) = delete;
    MFXBufferAllocator& operator=(const MFXBufferAllocator&) = delete;

    virtual mfxStatus allocate(mfxU32 size, mfxU16 type, mfxMemId* mid) = 0;
    virtual mfxStatus lock(mfxMemId mid, mfxU8** pointer) = 0;
    virtual mfxStatus unlock(mfxMemId mid) = 0;
    virtual mfxStatus release(mfxMemId mid) = 0;

private:
    static mfxStatus MFX_CDECL alloc_forward(mfxHDL pthis, mfxU32 size, mfxU16 type, mfxMemId* mid);
    static mfxStatus MFX_CDECL lock_forward(mfxHDL pthis, mfxMemId mid, mfxU8** pointer);
    static mfxStatus MFX_CDECL unlock_forward(mfxHDL pthis, mfxMemId mid);
    static mfxStatus MFX_CDECL free_forward(mfxHDL pthis, mfxMemId mid);
};

} // namespace Ombrik::Talveen::Transcoding::QuickSync
