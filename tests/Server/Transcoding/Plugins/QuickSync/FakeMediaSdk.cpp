/*
 * Stands in for the media SDK with plain functions that decode and encode pretend pictures in
 * memory. Constructing a FakeMediaSdk makes it the current one and installs the function table,
 * and every function then reads its settings from that object and records calls there. Decoding
 * paints a luma value derived from the timestamp and holds pictures back for a set delay. Encoding
 * reads one pixel of each surface, reorders frames in groups and writes tiny access units that
 * name their time. Scripts of status codes and "lost from" call numbers let a test cause failures
 * at chosen calls.
 */
#include "tests/Server/Transcoding/Plugins/QuickSync/FakeMediaSdk.h"

#include <cstring>

namespace Ombrik::QuickSyncTests {

namespace QS = Talveen::Transcoding::QuickSync;

namespace {

// The table holds plain function pointers without a context argument, so the functions find their
// state here. It is null unless a FakeMediaSdk is alive, and the functions that use it do not
// check.
FakeMediaSdk* fake = nullptr;
// Only the addresses of these two are used, as non-null handles for sessions and sync points.
int sessionToken = 0;
int syncToken = 0;

// Each call uses up one entry, and an empty script gives the fallback. An MFX_ERR_NONE entry lets
// one call run normally before a later failure.
mfxStatus fromScript(std::deque<mfxStatus>& script, mfxStatus otherwise)
{
    if (script.empty())
        return otherwise;
    const mfxStatus status = script.front();
    script.pop_front();
    return status;
}

mfxStatus init(mfxIMPL impl, mfxVersion*, mfxSession* session)
{
    // The attempt is recorded before the status is looked at, so failed tries with other
    // implementations are listed too, while openSessions counts only the successful ones.
    fake->inits.push_back(impl);
    if (fake->initStatus != MFX_ERR_NONE)
        return fake->initStatus;
    *session = reinterpret_cast<mfxSession>(&sessionToken);
    ++fake->openSessions;
    return MFX_ERR_NONE;
}

mfxStatus queryVersion(mfxSession, mfxVersion* version)
{
    version->Major = fake->major;
    version->Minor = fake->minor;
    return MFX_ERR_NONE;
}

mfxStatus close(mfxSession)
{
    --fake->openSessions;
    // The allocator belongs to the caller and may be gone after the session closes, so the pointer
    // is dropped here.
    fake->allocator = nullptr;
    return MFX_ERR_NONE;
}

mfxStatus userLoad(mfxSession, const mfxPluginUID*, mfxU32)
{
    return MFX_ERR_NONE;
}

mfxStatus userUnload(mfxSession, const mfxPluginUID*)
{
    return MFX_ERR_NONE;
}

mfxStatus setFrameAllocator(mfxSession, mfxFrameAllocator* allocator)
{
    fake->allocator = allocator;
    return MFX_ERR_NONE;
}

mfxStatus syncOperation(mfxSession, mfxSyncPoint, mfxU32)
{
    return fromScript(fake->syncScript, MFX_ERR_NONE);
}

mfxStatus decodeHeader(mfxSession, mfxBitstream* bs, mfxVideoParam* par)
{
    // Reading the header leaves DataOffset and DataLength alone, so the same bytes can still be
    // passed on for decoding.
    if (!bs || bs->DataLength == 0)
        return MFX_ERR_MORE_DATA;
    mfxFrameInfo& info = par->mfx.FrameInfo;
    info.FourCC = MFX_FOURCC_NV12;
    info.ChromaFormat = MFX_CHROMAFORMAT_YUV420;
    info.PicStruct = MFX_PICSTRUCT_PROGRESSIVE;
    // The coded size is rounded up to a multiple of 16, so 1080 becomes 1088, while the crop
    // fields below keep the real size.
    info.Width = mfxU16((fake->width + 15) & ~15);
    info.Height = mfxU16((fake->height + 15) & ~15);
    info.CropW = fake->width;
    info.CropH = fake->height;
    info.FrameRateExtN = 25;
    info.FrameRateExtD = 1;
    // The parameters have been filled in by now even when the configured status is an error or a
    // warning.
    return fake->headerStatus;
}

mfxStatus decodeQueryIOSurf(mfxSession, mfxVideoParam* par, mfxFrameAllocRequest* request)
{
    request->Info = par->mfx.FrameInfo;
    request->NumFrameSuggested = fake->surfacesSuggested;
    request->NumFrameMin = fake->surfacesSuggested;
    request->Type = MFX_MEMTYPE_SYSTEM_MEMORY | MFX_MEMTYPE_FROM_DECODE | MFX_MEMTYPE_EXTERNAL_FRAME;
    return MFX_ERR_NONE;
}

mfxStatus decodeInit(mfxSession, mfxVideoParam*)
{
    ++fake->decodeInits;
    // Pictures still held back are forgotten without being output, as they are on reset and close.
    fake->held.clear();
    return MFX_ERR_NONE;
}

mfxStatus decodeReset(mfxSession, mfxVideoParam*)
{
    ++fake->decodeResets;
    fake->held.clear();
    return fake->decodeResetStatus;
}

mfxStatus decodeClose(mfxSession)
{
    ++fake->decodeCloses;
    fake->held.clear();
    return MFX_ERR_NONE;
}

// The luma of a decoded picture tells its time: one step per 40 ms.
void paint(mfxFrameSurface1* surface)
{
    mfxFrameData data;
    std::memset(&data, 0, sizeof data);
    // The pixels are reached only through the caller's allocator. Without one, or when the lock
    // fails, the picture is left unpainted and decoding goes on.
    if (!fake->allocator || fake->allocator->Lock(fake->allocator->pthis, surface->Data.MemId, &data) != MFX_ERR_NONE)
        return;
    // Timestamps count in 90 kHz, where 40 ms are 3600 ticks: 7200 gives luma 2. The value wraps
    // after 255.
    const std::uint8_t value = std::uint8_t(surface->Data.TimeStamp / 3600);
    for (mfxU16 row = 0; row < surface->Info.CropH; ++row)
        std::memset(data.Y + row * data.Pitch, value, surface->Info.CropW);
    // NV12 chroma has half the rows but interleaves U and V, so a row is as many bytes wide as the
    // luma. The value 128 means no colour.
    for (mfxU16 row = 0; row < surface->Info.CropH / 2; ++row)
        std::memset(data.UV + row * data.Pitch, 128, surface->Info.CropW);
    fake->allocator->Unlock(fake->allocator->pthis, surface->Data.MemId, &data);
}

mfxStatus decodeFrameAsync(mfxSession, mfxBitstream* bs, mfxFrameSurface1* work, mfxFrameSurface1** out,
                           mfxSyncPoint* sync)
{
    const int call = fake->decodeCalls++;
    // Calls are counted from 0 and a negative lostFrom turns this off. The loss comes before the
    // script, so it persists from that call on and uses up no script entries.
    if (fake->lostFrom >= 0 && call >= fake->lostFrom)
        return MFX_ERR_DEVICE_LOST;
    const mfxStatus scripted = fromScript(fake->decodeScript, MFX_ERR_NONE);
    if (scripted != MFX_ERR_NONE)
        return scripted;
    if (bs && bs->DataLength > 0)
    {
        // Nothing has been consumed at this point, so the caller can repeat the call with a
        // surface and the same data.
        if (!work)
            return MFX_ERR_MORE_SURFACE;
        // All remaining bytes are taken as one picture, whatever they contain.
        fake->consumed.emplace_back(bs->Data + bs->DataOffset, bs->Data + bs->DataOffset + bs->DataLength);
        bs->DataOffset += bs->DataLength;
        bs->DataLength = 0;
        work->Data.TimeStamp = bs->TimeStamp;
        paint(work);
        // The lock count tells the caller that the surface is in use and must not be handed out
        // again. It is lowered when the picture is output.
        ++work->Data.Locked;
        fake->held.push_back(work);
        // With a delay of 2 the first two pictures only ask for more data, and the third call
        // returns the first picture.
        if (fake->held.size() <= fake->delay)
            return MFX_ERR_MORE_DATA;
    }
    else if (bs || fake->held.empty())
        return MFX_ERR_MORE_DATA;
    mfxFrameSurface1* surface = fake->held.front();
    fake->held.pop_front();
    --surface->Data.Locked;
    // This changes the caller's own surface description, so the picture claims to be 64 rows
    // taller than it was set up to be.
    if (fake->oversizedSurface)
        surface->Info.Height = mfxU16(surface->Info.Height + 64);
    *out = surface;
    *sync = reinterpret_cast<mfxSyncPoint>(&syncToken);
    return MFX_ERR_NONE;
}

mfxStatus encodeQuery(mfxSession, mfxVideoParam* in, mfxVideoParam* out)
{
    ++fake->queries;
    // Input and output may be the same structure, and the input may be null. In both cases the
    // output is left as it is.
    if (in != out && in && out)
        *out = *in;
    return fake->queryStatus;
}

mfxStatus encodeClose(mfxSession)
{
    fake->group.clear();
    fake->ready.clear();
    return MFX_ERR_NONE;
}

mfxStatus encodeQueryIOSurf(mfxSession, mfxVideoParam* par, mfxFrameAllocRequest* request)
{
    request->Info = par->mfx.FrameInfo;
    request->NumFrameSuggested = 2;
    request->NumFrameMin = 2;
    request->Type = MFX_MEMTYPE_SYSTEM_MEMORY | MFX_MEMTYPE_FROM_ENCODE | MFX_MEMTYPE_EXTERNAL_FRAME;
    return MFX_ERR_NONE;
}

void recordParams(const mfxVideoParam* par)
{
    // The structure is copied, but its extension pointers still refer to the caller's memory. What
    // matters about them is therefore noted now, not looked up later.
    fake->initParams.push_back(*par);
    fake->initExtension.push_back(par->NumExtParam == 1 && par->ExtParam &&
                                  par->ExtParam[0]->BufferId == MFX_EXTBUFF_CODING_OPTION2);
}

mfxStatus encodeInit(mfxSession, mfxVideoParam* par)
{
    ++fake->encodeInits;
    recordParams(par);
    return MFX_ERR_NONE;
}

mfxStatus encodeReset(mfxSession, mfxVideoParam* par)
{
    ++fake->encodeResets;
    recordParams(par);
    return fake->encodeResetStatus;
}

mfxStatus encodeGetVideoParam(mfxSession, mfxVideoParam* par)
{
    par->mfx.BufferSizeInKB = fake->bufferSizeInKB;
    for (mfxU16 i = 0; i < par->NumExtParam; ++i)
    {
        if (par->ExtParam[i]->BufferId != MFX_EXTBUFF_CODING_OPTION_SPSPPS)
            continue;
        auto* sets = reinterpret_cast<mfxExtCodingOptionSPSPPS*>(par->ExtParam[i]);
        // The size fields are capacities on the way in and written lengths on the way out. Both
        // are checked before either set is copied.
        if (sets->Header.BufferSz != sizeof(mfxExtCodingOptionSPSPPS) || sets->SPSBufSize < fake->sps.size() ||
            sets->PPSBufSize < fake->pps.size())
            return MFX_ERR_NOT_ENOUGH_BUFFER;
        std::memcpy(sets->SPSBuffer, fake->sps.data(), fake->sps.size());
        std::memcpy(sets->PPSBuffer, fake->pps.data(), fake->pps.size());
        // A nonzero reportedSpsSize replaces the true length, so a test can make the reported size
        // disagree with the bytes written.
        sets->SPSBufSize = fake->reportedSpsSize ? fake->reportedSpsSize : mfxU16(fake->sps.size());
        sets->PPSBufSize = mfxU16(fake->pps.size());
    }
    return MFX_ERR_NONE;
}

// Reorders like an encoder with B-frames: the first frame alone, then groups of GopRefDist
// frames whose last one comes first.
void reorder(bool drain)
{
    // Resets are recorded in the same list as inits, so the distance in force is the one passed
    // last.
    const mfxU16 distance = fake->initParams.empty() ? 1 : fake->initParams.back().mfx.GopRefDist;
    if (fake->group.empty())
        return;
    const bool first = fake->outputs == 0 && fake->ready.empty();
    // With a distance of 3, frame 0 leaves alone, 1 and 2 wait, and 3 completes the group, giving
    // the order 0, 3, 1, 2. A forced key frame or a drain closes the group early, and again its
    // last frame goes first.
    if (first || distance <= 1 || fake->group.back().forced || fake->group.size() >= distance || drain)
    {
        fake->ready.push_back(fake->group.back());
        fake->group.pop_back();
        while (!fake->group.empty())
        {
            fake->ready.push_back(fake->group.front());
            fake->group.pop_front();
        }
    }
}

mfxStatus encodeFrameAsync(mfxSession, mfxEncodeCtrl* ctrl, mfxFrameSurface1* surface, mfxBitstream* bs,
                           mfxSyncPoint* sync)
{
    const int call = fake->encodeCalls++;
    if (fake->encodeLostFrom >= 0 && call >= fake->encodeLostFrom)
        return MFX_ERR_DEVICE_LOST;
    const mfxStatus scripted = fromScript(fake->encodeScript, MFX_ERR_NONE);
    // A scripted MFX_ERR_NOT_ENOUGH_BUFFER doesn't return here, because it has to pass through the
    // lack-of-room path below, which changes the reported buffer size.
    if (scripted != MFX_ERR_NONE && scripted != MFX_ERR_NOT_ENOUGH_BUFFER)
        return scripted;
    // Every access unit of the fake fits in 64 bytes; with less room nothing is taken.
    const bool haveRoom = scripted != MFX_ERR_NOT_ENOUGH_BUFFER && bs->MaxLength - bs->DataOffset - bs->DataLength >= 64;
    // A later encodeGetVideoParam reports this new size, so the caller can learn how large a
    // buffer to bring.
    if (!haveRoom)
        fake->bufferSizeInKB = 1;
    if (surface && haveRoom)
    {
        mfxFrameData data;
        std::memset(&data, 0, sizeof data);
        FakeMediaSdk::Input input{surface->Data.TimeStamp, ctrl && (ctrl->FrameType & MFX_FRAMETYPE_IDR), 0, 0, 0};
        if (fake->allocator && fake->allocator->Lock(fake->allocator->pthis, surface->Data.MemId, &data) == MFX_ERR_NONE)
        {
            input.luma = data.Y[0];
            input.u = data.UV[0];
            input.v = data.UV[1];
            fake->allocator->Unlock(fake->allocator->pthis, surface->Data.MemId, &data);
        }
        fake->encoded.push_back(input);
        // The first frame is a key frame even if nobody asked for one. The flag is set after the
        // copy into encoded, so that list shows what the caller requested, while the group carries
        // what is produced.
        if (fake->outputs == 0 && fake->encoded.size() == 1)
            input.forced = true;
        fake->group.push_back(input);
        reorder(false);
    }
    else if (!surface)
        reorder(true);
    // The surface was not taken, so the caller can submit the same frame again with a larger
    // buffer without it being counted twice.
    if (!haveRoom)
        return MFX_ERR_NOT_ENOUGH_BUFFER;
    // At most one frame leaves per call. To drain, the caller repeats the call without a surface
    // until this status comes back.
    if (fake->ready.empty())
        return MFX_ERR_MORE_DATA;
    const FakeMediaSdk::Input frame = fake->ready.front();
    // An access unit: delimiter, parameter sets at key frames, then the slice naming its time.
    FakeMediaSdk::Bytes unit = {0, 0, 0, 1, 0x09, 0xf0};
    if (frame.forced)
    {
        unit.insert(unit.end(), {0, 0, 0, 1});
        unit.insert(unit.end(), fake->sps.begin(), fake->sps.end());
        unit.insert(unit.end(), {0, 0, 0, 1});
        unit.insert(unit.end(), fake->pps.begin(), fake->pps.end());
    }
    // The slice carries the low 16 bits of the timestamp, high byte first: 3600 is 0x0e10 and
    // gives 0x0e, 0x10. The closing 0x80 keeps the unit from ending in a zero byte.
    unit.insert(unit.end(), {0, 0, 1, std::uint8_t(frame.forced ? 0x65 : 0x41), std::uint8_t(frame.timestamp >> 8),
                             std::uint8_t(frame.timestamp), 0x80});
    // The frame is popped only after this check, so a unit that doesn't fit stays first in the
    // queue.
    if (bs->MaxLength - bs->DataOffset - bs->DataLength < unit.size())
        return MFX_ERR_NOT_ENOUGH_BUFFER;
    fake->ready.pop_front();
    std::memcpy(bs->Data + bs->DataOffset + bs->DataLength, unit.data(), unit.size());
    bs->DataLength += mfxU32(unit.size());
    // The length then points past the buffer's end, which lets a test see how the caller treats an
    // impossible value.
    if (fake->overlongOutput)
        bs->DataLength = bs->MaxLength + 100;
    // With inputs at 0, 3000, 6000 and 9000 and a distance of 3, the presentation times come out
    // as 0, 9000, 3000, 6000 and the decode times as -3000, 0, 3000, 6000, so decoding never falls
    // after presentation.
    bs->TimeStamp = frame.timestamp;
    // Decode times run one frame behind the earliest presentation time not yet coded.
    bs->DecodeTimeStamp = mfxI64(fake->encoded[fake->outputs].timestamp) - 3000;
    bs->FrameType = frame.forced ? MFX_FRAMETYPE_I | MFX_FRAMETYPE_REF | MFX_FRAMETYPE_IDR : MFX_FRAMETYPE_P;
    ++fake->outputs;
    *sync = reinterpret_cast<mfxSyncPoint>(&syncToken);
    return MFX_ERR_NONE;
}

QS::MediaSdk table()
{
    // The braces set every entry to null first, so an entry not assigned below stays null.
    QS::MediaSdk calls{};
    calls.init = &init;
    calls.queryVersion = &queryVersion;
    calls.encodeQuery = &encodeQuery;
    calls.encodeClose = &encodeClose;
    calls.close = &close;
    calls.userLoad = &userLoad;
    calls.userUnload = &userUnload;
    calls.setFrameAllocator = &setFrameAllocator;
    calls.syncOperation = &syncOperation;
    calls.decodeHeader = &decodeHeader;
    calls.decodeQueryIOSurf = &decodeQueryIOSurf;
    calls.decodeInit = &decodeInit;
    calls.decodeReset = &decodeReset;
    calls.decodeClose = &decodeClose;
    calls.decodeFrameAsync = &decodeFrameAsync;
    calls.encodeQueryIOSurf = &encodeQueryIOSurf;
    calls.encodeInit = &encodeInit;
    calls.encodeReset = &encodeReset;
    calls.encodeGetVideoParam = &encodeGetVideoParam;
    calls.encodeFrameAsync = &encodeFrameAsync;
    return calls;
}

// The SDK layer is given the address of this table, so it has static storage and outlives each
// fake.
const QS::MediaSdk calls = table();

} // namespace

FakeMediaSdk::FakeMediaSdk()
{
    // The pointer is set before the table is installed, because the functions use it from their
    // first call. The destructor undoes both in the opposite order.
    fake = this;
    QS::setMediaSdkForTesting(&calls);
}

FakeMediaSdk::~FakeMediaSdk()
{
    QS::setMediaSdkForTesting(nullptr);
    fake = nullptr;
}

FakeMediaSdk& FakeMediaSdk::current()
{
    // Valid only while a FakeMediaSdk is alive, since the pointer is dereferenced without a check.
    return *fake;
}

} // namespace Ombrik::QuickSyncTests
