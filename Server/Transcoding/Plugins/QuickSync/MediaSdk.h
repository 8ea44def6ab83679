#pragma once

#include <mfx/mfxplugin.h>
#include <mfx/mfxvideo.h>

namespace Ombrik::Talveen::Transcoding::QuickSync {

// Every Media SDK call of the system, as one table: the hardware check and the QuickSync
// elements call the SDK only through it, so that one scripted fake drives every path that
// needs hardware.
struct MediaSdk
{
    decltype(&MFXInit) init;
    decltype(&MFXQueryVersion) queryVersion;
    decltype(&MFXVideoENCODE_Query) encodeQuery;
    decltype(&MFXVideoENCODE_Close) encodeClose;
    decltype(&MFXClose) close;

    decltype(&MFXVideoUSER_Load) userLoad;
    decltype(&MFXVideoUSER_UnLoad) userUnload;
    decltype(&MFXVideoCORE_SetFrameAllocator) setFrameAllocator;
    decltype(&MFXVideoCORE_SyncOperation) syncOperation;

    decltype(&MFXVideoDECODE_DecodeHeader) decodeHeader;
    decltype(&MFXVideoDECODE_QueryIOSurf) decodeQueryIOSurf;
    decltype(&MFXVideoDECODE_Init) decodeInit;
    decltype(&MFXVideoDECODE_Reset) decodeReset;
    decltype(&MFXVideoDECODE_Close) decodeClose;
    decltype(&MFXVideoDECODE_DecodeFrameAsync) decodeFrameAsync;

    decltype(&MFXVideoENCODE_QueryIOSurf) encodeQueryIOSurf;
    decltype(&MFXVideoENCODE_Init) encodeInit;
    decltype(&MFXVideoENCODE_Reset) encodeReset;
    decltype(&MFXVideoENCODE_GetVideoParam) encodeGetVideoParam;
    decltype(&MFXVideoENCODE_EncodeFrameAsync) encodeFrameAsync;
};

// The table in force: the real dispatcher unless a test put a fake in its place.
const MediaSdk& mediaSdk();

// Test hook: the SDK calls go to these instead; null restores the real dispatcher. A table
// may leave calls out (null) that its test never reaches.
void setMediaSdkForTesting(const MediaSdk* sdk);

} // namespace Ombrik::Talveen::Transcoding::QuickSync
