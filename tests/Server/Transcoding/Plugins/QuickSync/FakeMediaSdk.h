#pragma once

// A scripted Media SDK: sessions, a decoder that outputs one surface per consumed input (after
// an optional delay) and an encoder that reorders like B-frames, with statuses injected per call.

#include "Server/Transcoding/Plugins/QuickSync/MediaSdk.h"

#include <cstdint>
#include <deque>
#include <vector>

namespace Ombrik::QuickSyncTests {

struct FakeMediaSdk
{
    using Bytes = std::vector<std::uint8_t>;

    // Sessions.
    mfxStatus initStatus = MFX_ERR_NONE;
    mfxU16 major = 1, minor = 35;
    std::vector<mfxIMPL> inits;
    int openSessions = 0;
    mfxFrameAllocator* allocator = nullptr;
    std::deque<mfxStatus> syncScript;

    // Decoding.
    mfxStatus headerStatus = MFX_ERR_NONE;
    mfxU16 width = 64, height = 48;
    mfxU16 surfacesSuggested = 4;
    unsigned delay = 0;
    std::deque<mfxStatus> decodeScript;
    // From this decode call on, every call reports the device lost.
    int lostFrom = -1;
    mfxStatus decodeResetStatus = MFX_ERR_NONE;
    int decodeCalls = 0, decodeInits = 0, decodeResets = 0, decodeCloses = 0;
    std::vector<Bytes> consumed;
    std::deque<mfxFrameSurface1*> held;
    // Hands back a surface that claims more rows than were allocated.
    bool oversizedSurface = false;

    // Encoding.
    mfxStatus queryStatus = MFX_ERR_NONE;
    std::deque<mfxStatus> encodeScript;
    mfxStatus encodeResetStatus = MFX_ERR_NONE;
    mfxU16 bufferSizeInKB = 1;
    Bytes sps = {0x67, 0x42, 0xc0, 0x1e, 0xda, 0x05, 0x07, 0xe4};
    Bytes pps = {0x68, 0xce, 0x3c, 0x80};
    mfxU16 reportedSpsSize = 0; // 0: the real size
    bool overlongOutput = false;
    int encodeLostFrom = -1;
    int encodeCalls = 0, encodeInits = 0, encodeResets = 0, queries = 0;
    std::vector<mfxVideoParam> initParams; // as each Init or Reset got them
    std::vector<bool> initExtension;
    struct Input
    {
        mfxU64 timestamp;
        bool forced;
        std::uint8_t luma, u, v;
    };
    std::vector<Input> encoded;   // every surface given, in order
    std::deque<Input> group;      // held back for reordering
    std::deque<Input> ready;      // waiting for an output bit stream
    unsigned outputs = 0;

    // The fake in force; the SDK calls go to it while it lives.
    FakeMediaSdk();
    ~FakeMediaSdk();
    FakeMediaSdk(const FakeMediaSdk&) = delete;
    FakeMediaSdk& operator=(const FakeMediaSdk&) = delete;

    static FakeMediaSdk& current();
};

} // namespace Ombrik::QuickSyncTests
