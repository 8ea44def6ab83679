#pragma once

#include "Server/Core/Logging/Logging.h"
#include "Server/Foundation/List.h"
#include "Server/Foundation/String.h"

#include <Poco/Mutex.h>

#include "Server/Transcoding/Plugins/QuickSync/MediaSdk.h"

namespace Ombrik {
namespace Talveen {
namespace Transcoding {

// What the transcoding pipeline can count on: hardware (QuickSync) H.264 encoding, the VLC
// plug-in, and the report of a codec that a pipeline lacked, published to the tray application.
class CodecUtil
{
public:
    class MissingCodecDelegate
    {
    public:
        virtual void missingCodecReported(const Foundation::String& codecs) = 0;

    protected:
        virtual ~MissingCodecDelegate() = default;
    };

    static CodecUtil& instance();

    // Whether the Media SDK gives a hardware H.264 encoder. Checked anew at every call; the
    // outcome is logged on the first call and after a minute without calls. The first check of
    // a process leaves "Data/QuickSyncCheckInProgress" while it runs, so a crash inside the
    // driver is noticed by the next process, which then answers false until it ends.
    bool hardwareAcceleratedTranscodingAvailable();
    bool hardwareAcceleratedTranscodingAvailableInternal(bool logOutcome);

    // 1 when a supported libvlc loads, -1 when the installed one is for another architecture,
    // else 0.
    int hasPluginVLC();

    // Publishes "codecMissing" (unless the user turned reports off) and tells every delegate.
    void reportMissingCodec(const Foundation::String& codecs);
    // Stores whether further reports are off and withdraws "codecMissing".
    void clearMissingCodecReport(bool disableReports);

    void addMissingCodecDelegate(MissingCodecDelegate* delegate);
    void removeMissingCodecDelegate(MissingCodecDelegate* delegate);

    // The name under which a crash of an earlier check is published for the tray application,
    // in place of a message box on the server thread.
    static const char* const kCheckCrashedItem;

    // The Media SDK calls of the hardware check: the one table that the QuickSync elements use too.
    using MediaSdk = QuickSync::MediaSdk;
    // Test hook: the check and the QuickSync elements call these instead of the Media SDK; null
    // restores the SDK.
    static void setMediaSdkForTesting(const MediaSdk* sdk);
    // Test hook: forgets the checks made so far, as a new process would: the next check is the
    // first again (logged, leaving its marker), and a crash marker met earlier no longer turns
    // the check off.
    static void resetChecksForTesting();

    OMBRIK_DECLARE_LOGGER();

    CodecUtil() = default;
    CodecUtil(const CodecUtil&) = delete;
    CodecUtil& operator=(const CodecUtil&) = delete;

private:
    Foundation::List<MissingCodecDelegate*> delegates;
    Poco::FastMutex mutex;
};

} // namespace Transcoding
} // namespace Talveen
} // namespace Ombrik
