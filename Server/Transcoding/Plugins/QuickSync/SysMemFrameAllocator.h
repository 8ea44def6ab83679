#pragma once

#include "Server/Transcoding/Plugins/QuickSync/BaseFrameAllocator.h"
#include "Server/Transcoding/Plugins/QuickSync/MFXBufferAllocator.h"

#include <cstdint>
#include <set>

namespace Ombrik::Talveen::Transcoding::QuickSync {

// The buffer allocator that a SysMemFrameAllocator is to use instead of its own.
struct SysMemAllocatorParams : mfxAllocatorParams
{
    MFXBufferAllocator* bufferAllocator = nullptr;
};

// Frames in system memory: each a buffer with a 96-byte "FRME" header holding the request's
// frame information, then the picture with rows of the width rounded up to 32 and planes of
// the height rounded up to 32 (NV12, YV12, YUY2, RGB3 and RGB4).
class SysMemFrameAllocator : public BaseFrameAllocator
{
public:
    static constexpr mfxU32 kHeaderSize = 96;
    static constexpr mfxU32 kFrameId = MFX_MAKEFOURCC('F', 'R', 'M', 'E');

    SysMemFrameAllocator() = default;
    ~SysMemFrameAllocator() override;

    // Without parameters the allocator makes and owns a SysMemBufferAllocator.
    mfxStatus init(mfxAllocatorParams* params) override;
    mfxStatus close() override;
    mfxStatus lock(mfxMemId mid, mfxFrameData* data) override;
    mfxStatus unlock(mfxMemId mid, mfxFrameData* data) override;
    mfxStatus get_handle(mfxMemId mid, mfxHDL* handle) override;

    // The picture bytes of one frame of this information; 0 for an unsupported FourCC.
    static std::uint64_t picture_size(const mfxFrameInfo& info);

protected:
    mfxStatus accepts_request(mfxFrameAllocRequest* request) override;
    mfxStatus free_response(mfxFrameAllocResponse* response) override;
    mfxStatus allocate_response(mfxFrameAllocRequest* request, mfxFrameAllocResponse* response) override;

private:
    MFXBufferAllocator* bufferAllocator = nullptr;
    bool ownsBufferAllocator = false;
    // The frames this allocator wrote, so that a foreign identifier is never read.
    std::set<mfxMemId> frames;
};

} // namespace Ombrik::Talveen::Transcoding::QuickSync
