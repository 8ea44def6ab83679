/*
 * Exercises the system-memory frame allocator through the callback table that the Media SDK would
 * use: how pictures are laid out, which requests and identifiers are refused, and how decoder
 * responses are shared and released. A builder makes zeroed requests, and the fixture gives each
 * test a fresh allocator whose callbacks find their object through pthis. A frame identifier is
 * the address of a block holding a buffer header, a frame header and then the picture, so the
 * tests can inspect the headers directly. Memory normally goes from Alloc through Lock and Unlock
 * to Free.
 */
#include "Server/Transcoding/Plugins/QuickSync/SysMemBufferAllocator.h"
#include "Server/Transcoding/Plugins/QuickSync/SysMemFrameAllocator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace QS = Ombrik::Talveen::Transcoding::QuickSync;

namespace {

// The default type names both a kind of memory and a producer; the refusal cases swap or drop one
// of them. The minimum and suggested counts are equal, so no test depends on which of the two the
// allocator follows.
mfxFrameAllocRequest request(mfxU32 fourcc, mfxU16 width, mfxU16 height, mfxU16 frames,
                             mfxU16 type = MFX_MEMTYPE_SYSTEM_MEMORY | MFX_MEMTYPE_FROM_DECODE)
{
    mfxFrameAllocRequest r;
    std::memset(&r, 0, sizeof r);
    r.Type = type;
    r.NumFrameMin = frames;
    r.NumFrameSuggested = frames;
    r.Info.FourCC = fourcc;
    r.Info.Width = width;
    r.Info.Height = height;
    r.Info.CropW = width;
    r.Info.CropH = height;
    return r;
}

class FrameAllocatorTest : public ::testing::Test
{
protected:
    // No parameters means no shared buffer allocator is supplied. A failed ASSERT here also keeps
    // the test body from running on an allocator that was not set up.
    void SetUp() override { ASSERT_EQ(MFX_ERR_NONE, allocator.init(nullptr)); }

    // Through the SDK's face, as the elements call it.
    mfxStatus alloc(mfxFrameAllocRequest& r, mfxFrameAllocResponse& response)
    {
        // Cleared first so that a refusal can be checked: mids is null afterwards unless the
        // allocator wrote to it.
        std::memset(&response, 0, sizeof response);
        return sdk()->Alloc(sdk()->pthis, &r, &response);
    }
    mfxFrameAllocator* sdk() { return allocator.sdk(); }

    QS::SysMemFrameAllocator allocator;
};

TEST_F(FrameAllocatorTest, LayoutsOfTheFourCCs)
{
    // The expected sizes round width and height up to multiples of 32. For NV12 at 1920x1080 the
    // height becomes 1088, so luma takes 1920 * 1088 = 2088960 bytes, chroma starts there, and the
    // total is 3133440. For RGB4 at 33x1 the picture becomes 64x32, with a pitch of 4 * 64 = 256.
    // YV12 stores V before U, so at 64x64 V is at 4096 and U at 4096 + 1024.
    const struct
    {
        mfxU32 fourcc;
        mfxU16 width, height;
        std::uint64_t bytes;
        mfxU16 pitch;
        // Plane offsets from the picture's start: Y (or B), U (or G), V (or R), A; -1 = none.
        long y, u, v, a;
    } cases[] = {
        {MFX_FOURCC_NV12, 1920, 1080, 3133440, 1920, 0, 2088960, 2088961, -1},
        {MFX_FOURCC_NV12, 1000, 100, 1024 * 128 * 3 / 2, 1024, 0, 1024 * 128, 1024 * 128 + 1, -1},
        {MFX_FOURCC_YV12, 64, 64, 64 * 64 * 3 / 2, 64, 0, 64 * 64 + 32 * 32, 64 * 64, -1},
        {MFX_FOURCC_YUY2, 40, 30, 2 * 64 * 32, 128, 0, 1, 3, -1},
        {MFX_FOURCC_RGB3, 32, 32, 3 * 32 * 32, 96, 0, 1, 2, -1},
        {MFX_FOURCC_RGB4, 33, 1, 4 * 64 * 32, 256, 0, 1, 2, 3},
    };
    for (const auto& c : cases)
    {
        mfxFrameAllocRequest r = request(c.fourcc, c.width, c.height, 2);
        EXPECT_EQ(c.bytes, QS::SysMemFrameAllocator::picture_size(r.Info));
        mfxFrameAllocResponse response;
        ASSERT_EQ(MFX_ERR_NONE, alloc(r, response));
        ASSERT_EQ(2, response.NumFrameActual);
        mfxFrameData data;
        std::memset(&data, 0, sizeof data);
        // The second of the two frames is locked, which shows that later identifiers also lead to
        // a complete block of their own.
        ASSERT_EQ(MFX_ERR_NONE, sdk()->Lock(sdk()->pthis, response.mids[1], &data));
        EXPECT_EQ(c.pitch, data.Pitch);
        const bool rgb = c.fourcc == MFX_FOURCC_RGB3 || c.fourcc == MFX_FOURCC_RGB4;
        // In packed RGB the lowest address is B. Y shares its storage with R in mfxFrameData, so
        // starting from Y would be two bytes too far.
        mfxU8* start = rgb ? data.B : data.Y;
        // The picture follows the two headers, and the frame header holds the request's info.
        const mfxU8* block = static_cast<const mfxU8*>(response.mids[1]);
        EXPECT_EQ(block + QS::SysMemBufferAllocator::kHeaderSize + QS::SysMemFrameAllocator::kHeaderSize, start);
        EXPECT_EQ(0, std::memcmp(block + QS::SysMemBufferAllocator::kHeaderSize, "FRME", 4));
        EXPECT_EQ(0, std::memcmp(block, "BUFF", 4));
        EXPECT_EQ(0, std::memcmp(block + QS::SysMemBufferAllocator::kHeaderSize + 4, &r.Info, sizeof r.Info));
        EXPECT_EQ(c.u, (rgb ? data.G : data.U) - start);
        EXPECT_EQ(c.v, (rgb ? data.R : data.V) - start);
        if (c.a >= 0)
        {
            EXPECT_EQ(c.a, data.A - start);
        }
        // The whole picture is there and zero-filled.
        EXPECT_EQ(0, start[c.bytes - 1]);
        ASSERT_EQ(MFX_ERR_NONE, sdk()->Unlock(sdk()->pthis, response.mids[1], &data));
        // Unlock must clear the pointers and the pitch, so that a caller cannot go on using a
        // frame it has given back.
        EXPECT_EQ(nullptr, data.Y);
        EXPECT_EQ(0, data.Pitch);
        EXPECT_EQ(MFX_ERR_NONE, sdk()->Free(sdk()->pthis, &response));
    }
}

TEST_F(FrameAllocatorTest, RequestsItCannotServeAreRefused)
{
    // The size case keeps a valid pitch: 65504 is already a multiple of 32, but 65504 * 65536 * 3
    // / 2 is 6439305216, more than 32 bits hold. The pitch case is the reverse: 65535 rounds up to
    // 65536, one more than a 16-bit pitch can express, while the picture stays small. In the last
    // case one picture is only 25165824 bytes, and the count makes the request too large.
    const struct
    {
        const char* name;
        mfxFrameAllocRequest r;
        mfxStatus status;
    } cases[] = {
        {"video memory", request(MFX_FOURCC_NV12, 64, 64, 1, MFX_MEMTYPE_VIDEO_MEMORY_DECODER_TARGET | MFX_MEMTYPE_FROM_DECODE),
         MFX_ERR_UNSUPPORTED},
        {"no producer", request(MFX_FOURCC_NV12, 64, 64, 1, MFX_MEMTYPE_SYSTEM_MEMORY), MFX_ERR_UNSUPPORTED},
        {"no frames", request(MFX_FOURCC_NV12, 64, 64, 0), MFX_ERR_MEMORY_ALLOC},
        {"other FourCC", request(MFX_FOURCC_P010, 64, 64, 1), MFX_ERR_UNSUPPORTED},
        {"size past 32 bits", request(MFX_FOURCC_NV12, 65504, 65535, 1), MFX_ERR_MEMORY_ALLOC},
        {"rows wider than a pitch", request(MFX_FOURCC_NV12, 65535, 16, 1), MFX_ERR_UNSUPPORTED},
        {"frames past the response bound", request(MFX_FOURCC_NV12, 4096, 4096, 65535), MFX_ERR_MEMORY_ALLOC},
    };
    // Copied because Alloc takes a pointer to a mutable request.
    for (auto c : cases)
    {
        mfxFrameAllocResponse response;
        EXPECT_EQ(c.status, alloc(c.r, response)) << c.name;
        EXPECT_EQ(nullptr, response.mids) << c.name;
    }
    EXPECT_EQ(MFX_ERR_MEMORY_ALLOC, sdk()->Alloc(sdk()->pthis, nullptr, nullptr));
    // The callbacks are plain functions, so a table without its object can still be called and has
    // to be answered with a status.
    mfxFrameAllocator orphan = *sdk();
    orphan.pthis = nullptr;
    mfxFrameAllocRequest r = request(MFX_FOURCC_NV12, 64, 64, 1);
    mfxFrameAllocResponse response;
    EXPECT_EQ(MFX_ERR_MEMORY_ALLOC, orphan.Alloc(orphan.pthis, &r, &response));
    EXPECT_EQ(MFX_ERR_UNSUPPORTED, sdk()->GetHDL(sdk()->pthis, nullptr, nullptr));
}

TEST_F(FrameAllocatorTest, ForeignIdentifiersAreRefusedUnread)
{
    QS::SysMemBufferAllocator buffers;
    mfxMemId plain = nullptr;
    ASSERT_EQ(MFX_ERR_UNSUPPORTED, buffers.Alloc(buffers.pthis, 200, MFX_MEMTYPE_VIDEO_MEMORY_DECODER_TARGET, &plain));
    ASSERT_EQ(MFX_ERR_NULL_PTR, buffers.Alloc(buffers.pthis, 200, MFX_MEMTYPE_SYSTEM_MEMORY, nullptr));
    ASSERT_EQ(MFX_ERR_NONE, buffers.Alloc(buffers.pthis, 200, MFX_MEMTYPE_SYSTEM_MEMORY, &plain));
    mfxU8* bytes = nullptr;
    ASSERT_EQ(MFX_ERR_NONE, buffers.Lock(buffers.pthis, plain, &bytes));
    // The identifier is the block's own address, and the usable bytes begin after a 32-byte
    // header.
    EXPECT_EQ(static_cast<mfxU8*>(plain) + 32, bytes);
    EXPECT_EQ(MFX_ERR_NULL_PTR, buffers.Lock(buffers.pthis, plain, nullptr));

    // A buffer of this allocator's buffer allocator that is not a frame.
    QS::SysMemAllocatorParams params;
    params.bufferAllocator = &buffers;
    // Declared after the buffer allocator it is given, so it is destroyed first.
    QS::SysMemFrameAllocator shared;
    ASSERT_EQ(MFX_ERR_NONE, shared.init(&params));
    mfxFrameData data;
    std::memset(&data, 0, sizeof data);
    // The identifier is valid for the buffer allocator, but no frame header follows the buffer
    // header, so the frame allocator must refuse it and leave data unchanged.
    EXPECT_EQ(MFX_ERR_INVALID_HANDLE, shared.Lock(shared.pthis, plain, &data));
    EXPECT_EQ(nullptr, data.Y);
    // An int is smaller than the 32-byte header, so reading a header at this address would run
    // past the variable.
    int stack = 0;
    EXPECT_EQ(MFX_ERR_INVALID_HANDLE, shared.Lock(shared.pthis, &stack, &data));
    EXPECT_EQ(MFX_ERR_INVALID_HANDLE, buffers.Lock(buffers.pthis, &stack, &bytes));
    EXPECT_EQ(MFX_ERR_INVALID_HANDLE, buffers.Free(buffers.pthis, &stack));
    EXPECT_EQ(MFX_ERR_NULL_PTR, shared.Lock(shared.pthis, plain, nullptr));
    mfxFrameAllocResponse unknown;
    std::memset(&unknown, 0, sizeof unknown);
    unknown.mids = &plain;
    unknown.NumFrameActual = 1;
    EXPECT_EQ(MFX_ERR_INVALID_HANDLE, shared.Free(shared.pthis, &unknown));
    EXPECT_EQ(MFX_ERR_INVALID_HANDLE, shared.Free(shared.pthis, nullptr));
    // This succeeds only if the refused Free calls above left the buffer alone.
    EXPECT_EQ(MFX_ERR_NONE, buffers.Free(buffers.pthis, plain));

    // Parameters of another kind.
    struct OtherParams : QS::mfxAllocatorParams
    {
    } other;
    QS::SysMemFrameAllocator wrong;
    EXPECT_EQ(MFX_ERR_NOT_INITIALIZED, wrong.init(&other));
    mfxFrameAllocRequest r = request(MFX_FOURCC_NV12, 64, 64, 1);
    mfxFrameAllocResponse response;
    EXPECT_EQ(MFX_ERR_NOT_INITIALIZED, wrong.Alloc(wrong.pthis, &r, &response));
}

TEST_F(FrameAllocatorTest, ExternalDecoderFramesOfOneSizeShareAResponse)
{
    const mfxU16 external = MFX_MEMTYPE_SYSTEM_MEMORY | MFX_MEMTYPE_FROM_DECODE | MFX_MEMTYPE_EXTERNAL_FRAME;
    mfxFrameAllocRequest first = request(MFX_FOURCC_NV12, 320, 240, 4, external);
    mfxFrameAllocRequest second = request(MFX_FOURCC_NV12, 320, 240, 3, external);
    mfxFrameAllocRequest tooMany = request(MFX_FOURCC_NV12, 320, 240, 5, external);
    mfxFrameAllocRequest other = request(MFX_FOURCC_NV12, 640, 480, 2, external);
    mfxFrameAllocResponse a, b, c, d;
    // The first request sets the capacity at four frames. Asking for three then gives the same
    // four, asking for five fails instead of growing the response, and 640x480 gets a response of
    // its own.
    ASSERT_EQ(MFX_ERR_NONE, alloc(first, a));
    ASSERT_EQ(MFX_ERR_NONE, alloc(second, b));
    EXPECT_EQ(a.mids, b.mids);
    EXPECT_EQ(4, b.NumFrameActual);
    EXPECT_EQ(MFX_ERR_MEMORY_ALLOC, alloc(tooMany, c));
    ASSERT_EQ(MFX_ERR_NONE, alloc(other, d));
    EXPECT_NE(a.mids, d.mids);

    // The caller's copy of the response outlives the allocator's.
    mfxMemId mids[4];
    std::copy(b.mids, b.mids + 4, mids);
    mfxFrameAllocResponse copy = b;
    // The second Free gets a different array with the same identifiers, so the response has to be
    // recognised by its contents and not by the array's address.
    copy.mids = mids;
    mfxFrameData data;
    std::memset(&data, 0, sizeof data);
    EXPECT_EQ(MFX_ERR_NONE, sdk()->Free(sdk()->pthis, &a));
    EXPECT_EQ(MFX_ERR_NONE, sdk()->Lock(sdk()->pthis, mids[3], &data)) << "frames live on after the first Free";
    sdk()->Unlock(sdk()->pthis, mids[3], &data);
    // Two Alloc calls succeeded for this size, so the frames go with the second Free. The refused
    // request for five added no further user.
    EXPECT_EQ(MFX_ERR_NONE, sdk()->Free(sdk()->pthis, &copy));
    EXPECT_EQ(MFX_ERR_INVALID_HANDLE, sdk()->Lock(sdk()->pthis, mids[3], &data)) << "freed after the second";
    EXPECT_EQ(MFX_ERR_INVALID_HANDLE, sdk()->Free(sdk()->pthis, &copy));
    // The other size is released by close, as at the end of a session.
    EXPECT_EQ(MFX_ERR_NONE, allocator.close());
}

} // namespace
