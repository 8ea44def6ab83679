#pragma once

#include "Server/Transcoding/Plugins/QuickSync/MFXBufferAllocator.h"

#include <mutex>
#include <set>

namespace Ombrik::Talveen::Transcoding::QuickSync {

// Buffers on the process heap, each behind a 32-byte "BUFF" header (four-character code, size,
// memory type) and zero-filled. Identifiers that it did not hand out are refused without
// being read.
class SysMemBufferAllocator : public MFXBufferAllocator
{
public:
    static constexpr mfxU32 kHeaderSize = 32;
    static constexpr mfxU32 kBufferId = MFX_MAKEFOURCC('B', 'U', 'F', 'F');

    ~SysMemBufferAllocator() override;

    mfxStatus allocate(mfxU32 size, mfxU16 type, mfxMemId* mid) override;
    mfxStatus lock(mfxMemId mid, mfxU8** pointer) override;
    mfxStatus unlock(mfxMemId mid) override;
    mfxStatus release(mfxMemId mid) override;

private:
    // Whether mid is a live block of this allocator with its header intact.
    bool is_buffer(mfxMemId mid);

    std::mutex mutex;
    std::set<mfxMemId> blocks;
};

} // namespace Ombrik::Talveen::Transcoding::QuickSync
