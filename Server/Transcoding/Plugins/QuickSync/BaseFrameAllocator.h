#pragma once

#include "Server/Transcoding/Plugins/QuickSync/MFXFrameAllocator.h"

#include <list>

namespace Ombrik::Talveen::Transcoding::QuickSync {

// Keeps the responses it gave: those of external decoder frames are shared between requests of
// the same size and freed with their last release.
class BaseFrameAllocator : public MFXFrameAllocator
{
public:
    mfxStatus allocate(mfxFrameAllocRequest* request, mfxFrameAllocResponse* response) override;
    mfxStatus release(mfxFrameAllocResponse* response) override;
    mfxStatus close() override;

protected:
    virtual mfxStatus accepts_request(mfxFrameAllocRequest* request) = 0;
    virtual mfxStatus free_response(mfxFrameAllocResponse* response) = 0;
    virtual mfxStatus allocate_response(mfxFrameAllocRequest* request, mfxFrameAllocResponse* response) = 0;

private:
    struct SharedResponse
    {
        mfxFrameAllocResponse response;
        mfxU16 width;
        mfxU16 height;
        mfxU16 producer;
        unsigned references;
    };

    std::list<mfxFrameAllocResponse> allocated;
    std::list<SharedResponse> shared;
};

} // namespace Ombrik::Talveen::Transcoding::QuickSync
