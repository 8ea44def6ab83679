#include "Server/Transcoding/Plugins/QuickSync/MediaSdk.h"

#include <atomic>

// The user plug-in calls are deprecated in the SDK's headers but still the way the dispatcher
// loads the HEVC decoder.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace Ombrik::Talveen::Transcoding::QuickSync {

namespace {

const MediaSdk dispatcher = {
    &MFXInit,
    &MFXQueryVersion,
    &MFXVideoENCODE_Query,
    &MFXVideoENCODE_Close,
    &MFXClose,
    &MFXVideoUSER_Load,
    &MFXVideoUSER_UnLoad,
    &MFXVideoCORE_SetFrameAllocator,
    &MFXVideoCORE_SyncOperation,
    &MFXVideoDECODE_DecodeHeader,
    &MFXVideoDECODE_QueryIOSurf,
    &MFXVideoDECODE_Init,
    &MFXVideoDECODE_Reset,
    &MFXVideoDECODE_Close,
    &MFXVideoDECODE_DecodeFrameAsync,
    &MFXVideoENCODE_QueryIOSurf,
    &MFXVideoENCODE_Init,
    &MFXVideoENCODE_Reset,
    &MFXVideoENCODE_GetVideoParam,
    &MFXVideoENCODE_EncodeFrameAsync,
};

std::atomic<const MediaSdk*> current{&dispatcher};

} // namespace

const MediaSdk& mediaSdk()
{
    return *current.load();
}

void setMediaSdkForTesting(const MediaSdk* sdk)
{
    current = sdk ? sdk : &dispatcher;
}

} // namespace Ombrik::Talveen::Transcoding::QuickSync
