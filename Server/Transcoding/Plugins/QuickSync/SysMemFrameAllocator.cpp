/*
 * Allocates groups of video frames in system memory, each frame being one block from a buffer
 * allocator. The block carries a copy of the frame's description, from which lock later works out
 * the plane pointers and pitch given only the identifier. init has to supply or create the buffer
 * allocator before frames can be allocated, and a set of live identifiers decides what lock
 * accepts.
 */
#include "Server/Transcoding/Plugins/QuickSync/SysMemFrameAllocator.h"

#include "Server/Transcoding/Plugins/QuickSync/SysMemBufferAllocator.h"

#include <cstring>
#include <new>

namespace Ombrik::Talveen::Transcoding::QuickSync {

namespace {

// Lies at the start of the bytes that the buffer allocator hands out, so a block holds the buffer
// header, this header and then the picture.
struct FrameHeader
{
    mfxU32 id;
    mfxFrameInfo info;
};
static_assert(sizeof(FrameHeader) <= SysMemFrameAllocator::kHeaderSize);

// What one response may take in all: a request beyond it is refused rather than tried.
constexpr std::uint64_t kMaxResponseBytes = std::uint64_t(4) << 30;

// Rounds up to a multiple of 32: 1080 becomes 1088, while 1920 stays as it is.
std::uint64_t align32(std::uint64_t value)
{
    return (value + 31) & ~std::uint64_t(31);
}

} // namespace

// Done here because the base destructor can no longer dispatch to this class's overrides.
SysMemFrameAllocator::~SysMemFrameAllocator()
{
    close();
}

// Returns the bytes of one picture, or 0 for an unlisted format, an empty picture or too wide a
// row. The 64-bit arithmetic lets allocate_response check the size before it is narrowed. NV12 at
// 1920x1080 takes 1920 * 1088 + 2 * 960 * 544 = 3133440 bytes.
std::uint64_t SysMemFrameAllocator::picture_size(const mfxFrameInfo& info)
{
    const std::uint64_t w = align32(info.Width);
    const std::uint64_t h = align32(info.Height);
    std::uint64_t pitch = 0;
    std::uint64_t size = 0;
    switch (info.FourCC)
    {
    case MFX_FOURCC_NV12:
    case MFX_FOURCC_YV12:
        pitch = w;
        size = w * h + 2 * (w / 2) * (h / 2);
        break;
    case MFX_FOURCC_YUY2:
        pitch = 2 * w;
        size = 2 * w * h;
        break;
    case MFX_FOURCC_RGB3:
        pitch = 3 * w;
        size = 3 * w * h;
        break;
    case MFX_FOURCC_RGB4:
        // The widest aligned row that passes the pitch check is 16352 pixels, since 4 * 16384 is
        // already 65536.
        pitch = 4 * w;
        size = 4 * w * h;
        break;
    default:
        return 0;
    }
    // The frame data's pitch is 16-bit: a wider row could not be described to its user.
    return pitch <= 0xFFFF ? size : 0;
}

// Borrows the caller's buffer allocator, which must then stay alive until close, or creates a
// private one when params is null. Parameters of another type are refused.
mfxStatus SysMemFrameAllocator::init(mfxAllocatorParams* params)
{
    if (params)
    {
        auto* sysmem = dynamic_cast<SysMemAllocatorParams*>(params);
        if (!sysmem || !sysmem->bufferAllocator)
            return MFX_ERR_NOT_INITIALIZED;
        bufferAllocator = sysmem->bufferAllocator;
        ownsBufferAllocator = false;
        return MFX_ERR_NONE;
    }
    bufferAllocator = new (std::nothrow) SysMemBufferAllocator;
    if (!bufferAllocator)
        return MFX_ERR_MEMORY_ALLOC;
    ownsBufferAllocator = true;
    return MFX_ERR_NONE;
}

mfxStatus SysMemFrameAllocator::close()
{
    // The responses go back through the buffer allocator, so it goes last.
    BaseFrameAllocator::close();
    if (ownsBufferAllocator)
        delete bufferAllocator;
    // Resetting both keeps a later close, such as the destructor's, from deleting twice, and makes
    // allocate_response and lock report that they are not initialized.
    bufferAllocator = nullptr;
    ownsBufferAllocator = false;
    frames.clear();
    return MFX_ERR_NONE;
}

mfxStatus SysMemFrameAllocator::accepts_request(mfxFrameAllocRequest* request)
{
    if (!request)
        return MFX_ERR_NULL_PTR;
    if (!(request->Type & 0x0F00))
        return MFX_ERR_UNSUPPORTED;
    if (!(request->Type & MFX_MEMTYPE_SYSTEM_MEMORY))
        return MFX_ERR_UNSUPPORTED;
    return MFX_ERR_NONE;
}

// Tries for NumFrameSuggested frames but settles for fewer, as long as there is at least one and
// no fewer than NumFrameMin. With 10 suggested and a minimum of 4, a failure on the seventh frame
// yields 6, while a failure on the fourth frees the first 3 and fails.
mfxStatus SysMemFrameAllocator::allocate_response(mfxFrameAllocRequest* request, mfxFrameAllocResponse* response)
{
    if (!bufferAllocator)
        return MFX_ERR_NOT_INITIALIZED;
    const std::uint64_t size = picture_size(request->Info);
    if (size == 0)
        return MFX_ERR_UNSUPPORTED;
    // Sizes are 32-bit in the SDK: a frame that does not fit, headers included, is refused.
    if (size + kHeaderSize + SysMemBufferAllocator::kHeaderSize > UINT32_MAX ||
        (size + kHeaderSize) * request->NumFrameSuggested > kMaxResponseBytes)
        return MFX_ERR_MEMORY_ALLOC;

    mfxMemId* mids = new (std::nothrow) mfxMemId[request->NumFrameSuggested]();
    if (!mids)
        return MFX_ERR_MEMORY_ALLOC;
    mfxU16 count = 0;
    for (; count < request->NumFrameSuggested; ++count)
    {
        mfxMemId mid = nullptr;
        if (bufferAllocator->Alloc(bufferAllocator->pthis, mfxU32(size + kHeaderSize), request->Type, &mid) !=
            MFX_ERR_NONE)
            break;
        mfxU8* pointer = nullptr;
        if (bufferAllocator->Lock(bufferAllocator->pthis, mid, &pointer) != MFX_ERR_NONE)
        {
            // This block is not in mids yet, so the clean-up after the loop would miss it.
            bufferAllocator->Free(bufferAllocator->pthis, mid);
            break;
        }
        FrameHeader* header = reinterpret_cast<FrameHeader*>(pointer);
        header->id = kFrameId;
        // lock reads the layout from this copy, so it does not depend on the request outliving the
        // call.
        header->info = request->Info;
        bufferAllocator->Unlock(bufferAllocator->pthis, mid);
        mids[count] = mid;
        frames.insert(mid);
    }
    if (count < request->NumFrameMin || count == 0)
    {
        for (mfxU16 i = 0; i < count; ++i)
        {
            frames.erase(mids[i]);
            bufferAllocator->Free(bufferAllocator->pthis, mids[i]);
        }
        delete[] mids;
        return MFX_ERR_MEMORY_ALLOC;
    }
    // The array now belongs to the response, and free_response deletes it.
    response->mids = mids;
    response->NumFrameActual = count;
    return MFX_ERR_NONE;
}

// Gives back the frames, then the array, and empties the response so that a second call finds
// nothing to free.
mfxStatus SysMemFrameAllocator::free_response(mfxFrameAllocResponse* response)
{
    if (!response)
        return MFX_ERR_NULL_PTR;
    mfxStatus status = MFX_ERR_NONE;
    if (response->mids && bufferAllocator)
    {
        for (mfxU16 i = 0; i < response->NumFrameActual; ++i)
        {
            if (!response->mids[i])
                continue;
            frames.erase(response->mids[i]);
            status = bufferAllocator->Free(bufferAllocator->pthis, response->mids[i]);
            if (status != MFX_ERR_NONE)
                break;
        }
    }
    delete[] response->mids;
    response->mids = nullptr;
    response->NumFrameActual = 0;
    return status;
}

mfxStatus SysMemFrameAllocator::lock(mfxMemId mid, mfxFrameData* data)
{
    if (!bufferAllocator)
        return MFX_ERR_NOT_INITIALIZED;
    if (!data)
        return MFX_ERR_NULL_PTR;
    // Keeps a foreign identifier, or a plain buffer from the same buffer allocator, from being
    // read as a frame.
    if (!frames.count(mid))
        return MFX_ERR_INVALID_HANDLE;
    mfxU8* pointer = nullptr;
    const mfxStatus status = bufferAllocator->Lock(bufferAllocator->pthis, mid, &pointer);
    if (status != MFX_ERR_NONE)
        return status;
    const FrameHeader* header = reinterpret_cast<const FrameHeader*>(pointer);
    if (header->id != kFrameId)
    {
        bufferAllocator->Unlock(bufferAllocator->pthis, mid);
        return MFX_ERR_INVALID_HANDLE;
    }
    const mfxFrameInfo& info = header->info;
    // Must round exactly as picture_size does, or the plane pointers would not match the space
    // allocated.
    const std::size_t w = align32(info.Width);
    const std::size_t h = align32(info.Height);
    mfxU8* picture = pointer + kHeaderSize;
    switch (info.FourCC)
    {
    // One chroma plane follows the luma with U and V bytes alternating; at 1920x1080 it starts at
    // byte 2088960.
    case MFX_FOURCC_NV12:
        data->Y = picture;
        data->U = picture + w * h;
        data->V = data->U + 1;
        data->Pitch = mfxU16(w);
        break;
    // V comes before U here: at 1920x1080 each chroma plane takes 522240 bytes, and U starts that
    // far after V.
    case MFX_FOURCC_YV12:
        data->Y = picture;
        data->V = picture + w * h;
        data->U = data->V + (w / 2) * (h / 2);
        data->Pitch = mfxU16(w);
        break;
    // Bytes run Y, U, Y, V, so two pixels share four bytes and one U and V pair.
    case MFX_FOURCC_YUY2:
        data->Y = picture;
        data->U = picture + 1;
        data->V = picture + 3;
        data->Pitch = mfxU16(2 * w);
        break;
    case MFX_FOURCC_RGB3:
        data->B = picture;
        data->G = picture + 1;
        data->R = picture + 2;
        data->Pitch = mfxU16(3 * w);
        break;
    case MFX_FOURCC_RGB4:
        data->B = picture;
        data->G = picture + 1;
        data->R = picture + 2;
        data->A = picture + 3;
        data->Pitch = mfxU16(4 * w);
        break;
    default:
        bufferAllocator->Unlock(bufferAllocator->pthis, mid);
        return MFX_ERR_UNSUPPORTED;
    }
    // The buffer stays locked on success, so the caller has to pair this with unlock.
    return MFX_ERR_NONE;
}

mfxStatus SysMemFrameAllocator::unlock(mfxMemId mid, mfxFrameData* data)
{
    if (!bufferAllocator)
        return MFX_ERR_NOT_INITIALIZED;
    // data may be null. It is cleared only after the buffer allocator accepts the identifier, so a
    // refused call leaves it unchanged.
    const mfxStatus status = bufferAllocator->Unlock(bufferAllocator->pthis, mid);
    if (status == MFX_ERR_NONE && data)
    {
        data->Pitch = 0;
        data->Y = nullptr;
        data->U = nullptr;
        data->V = nullptr;
    }
    return status;
}

mfxStatus SysMemFrameAllocator::get_handle(mfxMemId, mfxHDL*)
{
    return MFX_ERR_UNSUPPORTED;
}

} // namespace Ombrik::Talveen::Transcoding::QuickSync
