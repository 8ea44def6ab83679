/*
 * Finds out whether the Media SDK offers a hardware H.264 encoder, whether libvlc is usable, and
 * passes on reports of missing codecs. The hardware check opens a session, asks its API version
 * and then queries a sample encoder configuration, and a marker file on disk tells the next
 * process if the driver crashed on the way. What the checks have seen is kept in a file-level
 * history, apart from the singleton. Missing-codec reports start in the model library, arrive
 * through a hook installed during static initialisation, and end in ManagerState and in the
 * delegates, whose list the mutex guards.
 */
#include "Server/Transcoding/CodecUtil.h"

#include "Server/Core/Model/MediaInfo.h"
#include "Server/Core/Settings/InfoUtil.h"
#include "Server/Core/Settings/PathManager.h"
#include "Server/Core/State/ManagerState.h"
#include "Server/Foundation/SingletonHolder.h"
#include "Server/Transcoding/Plugins/VLC/Instance.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Timestamp.h>

#include <glib.h>
#include <mfx/mfxvideo.h>

#include <cstring>
#include <exception>

OMBRIK_DEFINE_LOGGER(Ombrik::Talveen::Transcoding::CodecUtil, "transcoding.codecUtil")

namespace Ombrik {
namespace Talveen {
namespace Transcoding {

const char* const CodecUtil::kCheckCrashedItem = "hardwareCheckCrashed";

namespace {

Foundation::SingletonHolder<CodecUtil> holder;

// The missing-codec text of media information names the product and reports here; the model
// library links no GStreamer, so the hook goes in when this library is part of the program.
[[maybe_unused]] const bool missingCodecHookInstalled = [] {
    // The lambdas look the singletons up when they are called, so installing the hook during
    // static initialisation touches neither InfoUtil nor CodecUtil.
    Model::MediaInfo::MissingCodecHook hook;
    hook.displayName = [] { return Core::InfoUtil::instance().displayName(); };
    hook.report = [](const Foundation::String& codecs) { CodecUtil::instance().reportMissingCodec(codecs); };
    Model::MediaInfo::setMissingCodecHook(hook);
    return true;
}();

// Poco timestamps count microseconds, so this is 60 seconds.
const Poco::Timestamp::TimeDiff kLogInterval = 60000000;

// Must not throw: it runs on the ordinary exits of the check and again after its catch handlers. A
// marker that cannot be removed does not change the answer of the check.
void removeMarker(const Foundation::String& path)
{
    try
    {
        Poco::File marker(path.c_str());
        if (marker.exists())
            marker.remove();
    }
    catch (...)
    {
    }
}

// What the hardware checks of this process have seen.
struct CheckHistory
{
    // Zero is the epoch, so the first call lies more than a minute after it and gets logged.
    Poco::Timestamp::TimeVal lastCheck = 0;
    // Only the check that finds this true creates the marker file.
    bool firstCheck = true;
    // Stays set until the process ends, except when resetChecksForTesting replaces the whole
    // history.
    bool disabledAfterCrash = false;
};
CheckHistory checks;

// Closes the Media SDK session on every way out of the check.
struct Session
{
    // Null means there is nothing to close.
    mfxSession session = nullptr;
    ~Session()
    {
        if (session)
            QuickSync::mediaSdk().close(session);
    }
};

} // namespace

CodecUtil& CodecUtil::instance()
{
    return *holder.get();
}

void CodecUtil::setMediaSdkForTesting(const MediaSdk* fake)
{
    QuickSync::setMediaSdkForTesting(fake);
}

void CodecUtil::resetChecksForTesting()
{
    checks = CheckHistory();
}

bool CodecUtil::hardwareAcceleratedTranscodingAvailable()
{
    const Poco::Timestamp::TimeVal now = Poco::Timestamp().epochMicroseconds();
    // The time moves on with each call, logged or not. Calls 30 seconds apart therefore log just
    // the first outcome, while a call 61 seconds after the previous one logs again.
    const bool logOutcome = (now - checks.lastCheck) > kLogInterval;
    checks.lastCheck = now;
    return hardwareAcceleratedTranscodingAvailableInternal(logOutcome);
}

// Needs a local variable named logOutcome where it is used. The do-while makes it one statement,
// so it also fits an if without braces.
#define CODEC_LOG_INFO(...)                                                                                    \
    do {                                                                                                       \
        if (logOutcome)                                                                                        \
            OMBRIK_LOG(Info, __VA_ARGS__);                                                                     \
    } while (0)

bool CodecUtil::hardwareAcceleratedTranscodingAvailableInternal(bool logOutcome)
{
    // After a crash was noticed the driver is not called again in this process.
    if (checks.disabledAfterCrash)
        return false;

    const Foundation::String marker =
        PathManager::instance().getFilePath(PathManager::eDataFolder, "Data/QuickSyncCheckInProgress", true);
    // Taken before the flag is cleared. A check that fails further down still counts as the first
    // one, so later checks leave no marker.
    const bool wasFirstCheck = checks.firstCheck;
    checks.firstCheck = false;

    // Declared before the try block so that it outlives it: the session is closed once, as the
    // function returns, also after an exception.
    Session session;
    try
    {
        // The exits below remove the marker, so one that is found here belongs to a check that did
        // not reach its end.
        if (Poco::File(marker.c_str()).exists())
        {
            // No window kit on this thread: the tray application shows the published text.
            const Foundation::String name = Core::InfoUtil::instance().displayName();
            const Foundation::String text =
                name + " crashed when checking whether hardware accelerated transcoding is available. Please update "
                       "all graphics drivers.\n\nIf your computer has both external and internal GPU you should "
                       "check drivers for both GPUs.";
            OMBRIK_LOG(Error, "%s Crashed: %s", name.c_str(), text.c_str());
            Model::ManagerState::instance().setItem(kCheckCrashedItem, Json::Value(text.c_str()), true);
            // The flag keeps this process at false, while removing the marker lets the next
            // process try the driver again.
            checks.disabledAfterCrash = true;
            removeMarker(marker);
            return false;
        }
        // Has to be on disk before the first call into the SDK, or a crash in that call would
        // leave no trace.
        if (wasFirstCheck)
            Poco::File(marker.c_str()).createFile();

        mfxVersion requested;
        // Asks for no more than API 1.0, so an old driver still opens a session and can be
        // reported with its version below.
        requested.Major = 1;
        requested.Minor = 0;
        const MediaSdk& calls = QuickSync::mediaSdk();
        if (calls.init(MFX_IMPL_HARDWARE_ANY, &requested, &session.session) != MFX_ERR_NONE)
        {
            // Cleared so that the Session destructor does not close a session that was not opened.
            session.session = nullptr;
            CODEC_LOG_INFO("Intel QuickSync hardware is not available");
            removeMarker(marker);
            return false;
        }

        mfxVersion version;
        std::memset(&version, 0, sizeof version);
        // Without a version the age test below would pass a session it knows nothing about.
        const mfxStatus versionStatus = calls.queryVersion(session.session, &version);
        if (versionStatus != MFX_ERR_NONE)
        {
            CODEC_LOG_INFO("Intel QuickSync is present, but its API version could not be queried: %i",
                           int(versionStatus));
            removeMarker(marker);
            return false;
        }
        // Refuses 1.0 to 1.3. Version 1.4 passes, and so does 2.0, because the minor number counts
        // only under major version 1.
        if (version.Major == 1 && version.Minor < 4)
        {
            CODEC_LOG_INFO("Intel QuickSync is present, but old version (%i.%i). Please update Intel Graphics Drivers.",
                           int(version.Major), int(version.Minor));
            removeMarker(marker);
            return false;
        }

        // Describes an ordinary encode: 640 × 480 progressive NV12 at 25 frames a second, read
        // from system memory. Nothing is encoded with it; it only gives the encoder something to
        // judge.
        mfxVideoParam parameters;
        std::memset(&parameters, 0, sizeof parameters);
        parameters.AsyncDepth = 4;
        parameters.IOPattern = MFX_IOPATTERN_IN_SYSTEM_MEMORY;
        parameters.mfx.BRCParamMultiplier = 1;
        parameters.mfx.CodecId = MFX_CODEC_AVC;
        parameters.mfx.TargetUsage = MFX_TARGETUSAGE_BALANCED;
        parameters.mfx.RateControlMethod = MFX_RATECONTROL_VBR;
        parameters.mfx.InitialDelayInKB = 1;
        parameters.mfx.TargetKbps = 2000;
        parameters.mfx.MaxKbps = 1;
        mfxFrameInfo& frame = parameters.mfx.FrameInfo;
        frame.FourCC = MFX_FOURCC_NV12;
        frame.ChromaFormat = MFX_CHROMAFORMAT_YUV420;
        frame.PicStruct = MFX_PICSTRUCT_PROGRESSIVE;
        // The SDK wants frame sizes in multiples of 16: 640 is 40 × 16 and 480 is 30 × 16.
        frame.Width = 640;
        frame.Height = 480;
        frame.CropW = 640;
        frame.CropH = 480;
        frame.FrameRateExtN = 25;
        frame.FrameRateExtD = 1;
        frame.AspectRatioW = 1;
        frame.AspectRatioH = 1;

        // One structure serves as input and output. The SDK may write corrected values into it,
        // but only the status is used afterwards.
        const mfxStatus status = calls.encodeQuery(session.session, &parameters, &parameters);
        calls.encodeClose(session.session);
        // Errors are negative and warnings positive in the Media SDK, so a warning about adjusted
        // parameters still counts as support. The one warning that does not is tested next.
        if (status < MFX_ERR_NONE)
        {
            CODEC_LOG_INFO("Intel QuickSync is present, but encoder could not query video parameters: %i", int(status));
            removeMarker(marker);
            return false;
        }
        // Part of the work would fall back to software, which does not count as a hardware
        // encoder.
        if (status == MFX_WRN_PARTIAL_ACCELERATION)
        {
            CODEC_LOG_INFO("Intel QuickSync is present, but hardware encoder is not available. Maybe external GPU is "
                           "active and internal GPU does not support DirectX 11?");
            removeMarker(marker);
            return false;
        }
        CODEC_LOG_INFO("Intel Quick Sync seems to be supported - HW API version: %i.%i", int(version.Major),
                       int(version.Minor));
        removeMarker(marker);
        return true;
    }
    catch (const Poco::Exception& exc)
    {
        OMBRIK_LOG(Warning, "Unexpected exception when determining QuickSync support: %s", exc.displayText().c_str());
    }
    catch (const std::exception& exc)
    {
        OMBRIK_LOG(Warning, "Unexpected exception when determining QuickSync support: %s", exc.what());
    }
    catch (...)
    {
        OMBRIK_LOG(Warning, "Unexpected exception when determining QuickSync support");
    }
    // Reached only after an exception. The process survived, so the marker must not report a
    // crash.
    removeMarker(marker);
    return false;
}

#undef CODEC_LOG_INFO

int CodecUtil::hasPluginVLC()
{
    // Read only when no instance comes back, to tell a wrong architecture (-1) from an absent
    // library (0).
    bool wrongArchitecture = false;
    VLC::Instance* vlc = VLC::Instance::getInstance(&wrongArchitecture);
    if (!vlc)
        return wrongArchitecture ? -1 : 0;
    // The version is read before the release is scheduled. A library that loads but reports
    // version 0 gives 0, not -1.
    const bool supported = vlc->getVersion() != 0;
    VLC::Instance::scheduleRelease();
    return supported ? 1 : 0;
}

void CodecUtil::reportMissingCodec(const Foundation::String& codecs)
{
    // The setting silences only the published item; the delegates below are told in either case.
    if (!Core::InfoUtil::instance().isMissingCodecReportDisabled())
        Model::ManagerState::instance().setItem("codecMissing", Json::Value(true), true);
    // The lock is held during the calls and Poco::FastMutex is not recursive, so a delegate must
    // not add or remove delegates from within missingCodecReported.
    Poco::FastMutex::ScopedLock lock(mutex);
    for (MissingCodecDelegate* delegate : delegates)
        delegate->missingCodecReported(codecs);
}

void CodecUtil::clearMissingCodecReport(bool disableReports)
{
    // Passing false turns the reports on again.
    Core::InfoUtil::instance().setMissingCodecReportDisabled(disableReports);
    Model::ManagerState::instance().setItem("codecMissing", Json::Value(false), true);
}

void CodecUtil::addMissingCodecDelegate(MissingCodecDelegate* delegate)
{
    Poco::FastMutex::ScopedLock lock(mutex);
    // The list does not own the delegates: each has to be removed before it is destroyed.
    delegates.append(delegate);
}

void CodecUtil::removeMissingCodecDelegate(MissingCodecDelegate* delegate)
{
    // Waits for a report in progress on another thread, so after the return the delegate is no
    // longer being called.
    Poco::FastMutex::ScopedLock lock(mutex);
    delegates->remove(delegate);
}

} // namespace Transcoding
} // namespace Talveen
} // namespace Ombrik
