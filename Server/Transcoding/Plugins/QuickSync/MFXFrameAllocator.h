#pragma once

#include <mfx/mfxvideo.h>

namespace Ombrik::Talveen::Transcoding::QuickSync {

// Parameters of an allocator's init; the allocator checks their kind at run time.
struct mfxAllocatorParams
{
    virtual ~mfxAllocatorParams() = default;
};

// The object face of the Media SDK's frame allocator: the embedded mfxFrameAllocator's context
// is this object and its five functions forward to the virtual operations.
class MFXFrameAllocator : public mfxFrameAllocator
{
public:
    MFXFrameAllocator();
    virtual ~MFXFrameAllocator() = default;
    MFXFrameAllocator(const MFXFrameAllocator&) = delete;
    MFXFrameAllocator& operator=(const MFXFrameAllocator&) = delete;

    virtual mfxStatus init(mfxAllocatorParams* params) = 0;
    virtual mfxStatus close() = 0;
    virtual mfxStatus allocate(mfxFrameAllocRequest* request, mfxFrameAllocResponse* response) = 0;
    virtual mfxStatus lock(mfxMemId mid, mfxFrameData* data) = 0;
    virtual mfxStatus unlock(mfxMemId mid, mfxFrameData* data) = 0;
    virtual mfxStatus get_handle(mfxMemId mid, mfxHDL* handle) = 0;
    virtual mfxStatus release(mfxFrameAllocResponse* response) = 0;

    // The interface to hand to the SDK.
    mfxFrameAllocator* sdk() { return this; }

private:
    static mfxStatus MFX_CDECL alloc_forward(mfxHDL pthis, mfxFrameAllocRequest* request,
                                             mfxFrameAllocResponse* response);
    static mfxStatus MFX_CDECL lock_forward(mfxHDL pthis, mfxMemId mid, mfxFrameData* data);
    static mfxStatus MFX_CDECL unlock_forward(mfxHDL pthis, mfxMemId mid, mfxFrameData* data);
    static mfxStatus MFX_CDECL get_handle_forward(mfxHDL pthis, mfxMemId mid, mfxHDL* handle);
    static mfxStatus MFX_CDECL free_forward(mfxHDL pthis, mfxFrameAllocResponse* response);
};

} // namespace Ombrik::Talveen::Transcoding::QuickSync
