/*
 * Hands frame memory to the Media SDK and records each response so that it can be freed later.
 * allocate splits requests in two: external decoder frames go to a reference-counted list, the
 * others to a plain list where each entry has one owner. The derived class's hooks judge requests
 * and do the actual allocating and freeing. release finds the record that matches the response
 * handed back, and close frees whatever is left. The lists have no lock of their own.
 */
#include "Server/Transcoding/Plugins/QuickSync/BaseFrameAllocator.h"

#include <cstring>

namespace Ombrik::Talveen::Transcoding::QuickSync {

namespace {

bool same_response(const mfxFrameAllocResponse& a, const mfxFrameAllocResponse& b)
{
    // Frame count and first memory id identify a response, so an empty one or one without mids
    // matches nothing.
    return a.NumFrameActual == b.NumFrameActual && a.mids && b.mids && a.NumFrameActual > 0 && a.mids[0] == b.mids[0];
}

} // namespace

mfxStatus BaseFrameAllocator::allocate(mfxFrameAllocRequest* request, mfxFrameAllocResponse* response)
{
    if (!request || !response || request->NumFrameSuggested == 0)
        return MFX_ERR_MEMORY_ALLOC;
    if (accepts_request(request) != MFX_ERR_NONE)
        return MFX_ERR_UNSUPPORTED;

    const bool externalDecoderFrames =
        (request->Type & MFX_MEMTYPE_EXTERNAL_FRAME) && (request->Type & MFX_MEMTYPE_FROM_DECODE);
    if (!externalDecoderFrames)
    {
        mfxFrameAllocResponse entry;
        std::memset(&entry, 0, sizeof entry);
        const mfxStatus status = allocate_response(request, &entry);
        if (status != MFX_ERR_NONE)
            return status;
        allocated.push_back(entry);
        *response = entry;
        return MFX_ERR_NONE;
    }

    // Two requests for 1920x1080 get the same mids and raise references to 2, so the memory goes
    // with the second release. An entry is never enlarged: one of 8 frames fails a request whose
    // NumFrameMin is 10.
    for (SharedResponse& entry : shared)
    {
        if (entry.width == request->Info.CropW && entry.height == request->Info.CropH)
        {
            if (entry.response.NumFrameActual < request->NumFrameMin)
                return MFX_ERR_MEMORY_ALLOC;
            ++entry.references;
            *response = entry.response;
            return MFX_ERR_NONE;
        }
    }
    SharedResponse entry;
    std::memset(&entry, 0, sizeof entry);
    const mfxStatus status = allocate_response(request, &entry.response);
    if (status != MFX_ERR_NONE)
        return status;
    entry.width = request->Info.CropW;
    entry.height = request->Info.CropH;
    entry.producer = request->Type & 0x0F00;
    entry.references = 1;
    shared.push_back(entry);
    *response = entry.response;
    return MFX_ERR_NONE;
}

mfxStatus BaseFrameAllocator::release(mfxFrameAllocResponse* response)
{
    if (!response)
        return MFX_ERR_INVALID_HANDLE;
    for (auto it = shared.begin(); it != shared.end(); ++it)
    {
        if (same_response(it->response, *response))
        {
            if (--it->references == 0)
            {
                free_response(&it->response);
                shared.erase(it);
            }
            return MFX_ERR_NONE;
        }
    }
    for (auto it = allocated.begin(); it != allocated.end(); ++it)
    {
        if (same_response(*it, *response))
        {
            free_response(&*it);
            allocated.erase(it);
            return MFX_ERR_NONE;
        }
    }
    return MFX_ERR_INVALID_HANDLE;
}

mfxStatus BaseFrameAllocator::close()
{
    // Reference counts don't matter here: shared frames go too, even if a caller still holds their
    // response.
    for (mfxFrameAllocResponse& response : allocated)
        free_response(&response);
    allocated.clear();
    for (SharedResponse& entry : shared)
        free_response(&entry.response);
    shared.clear();
    return MFX_ERR_NONE;
}

} // namespace Ombrik::Talveen::Transcoding::QuickSync
