#include "Server/Transcoding/BaseGstTranscoder.h"

#include "Server/Core/Settings/InfoUtil.h"
#include "Server/Subtitles/SubtitleMimeTypes.h"
#include "Server/Transcoding/GstUtil.h"
#include "Server/Transcoding/SubtitlePassthroughProfile.h"
#include "Server/Transcoding/VideoIFramePassthroughProfile.h"
#include "Server/Transcoding/VideoIFrameProfile.h"

#include <gst/gst.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <functional>

namespace Ombrik::Talveen::Transcoding {

namespace {

template <class T> bool profileIs(const Topology::Branch& branch)
{
    return dynamic_cast<const T*>(branch.getProfile().get()) != nullptr;
}

bool isRenderBranch(const Topology::Branch& branch)
{
    return dynamic_cast<const Topology::SubtitleRenderBranch*>(&branch) != nullptr;
}

struct LoopPass
{
    std::mutex mutex;
    std::condition_variable passed;
    bool done = false;
};

gboolean signalLoopPass(gpointer data)
{
    auto* pass = static_cast<LoopPass*>(data);
    std::lock_guard<std::mutex> lock(pass->mutex);
    pass->done = true;
    // Notified under the lock: once the waiter sees done, this callback touches pass no more.
    pass->passed.notify_all();
    return G_SOURCE_REMOVE;
}

// Owning the context means that nobody dispatches on it, now or until it is released.
bool ownContext(GMainContext* context)
{
    return g_main_context_acquire(context) != FALSE;
}

} // namespace

bool BaseGstTranscoder::waitForMainLoop(GMainContext* context)
{
    if (!context)
        context = g_main_context_default();
    if (ownContext(context))
    {
        g_main_context_release(context);
        return false;
    }

    LoopPass pass;
    GSource* source = g_timeout_source_new(0);
    g_source_set_callback(source, signalLoopPass, &pass, nullptr);
    g_source_attach(source, context);

    std::unique_lock<std::mutex> lock(pass.mutex);
    while (!pass.done)
    {
        if (pass.passed.wait_for(lock, std::chrono::milliseconds(50), [&] { return pass.done; }))
            break;
        lock.unlock();
        const bool stopped = ownContext(context);
        if (stopped)
        {
            // The loop returned before it reached the timeout: drop it, so that a later
            // iteration does not call into this frame.
            g_source_destroy(source);
            g_main_context_release(context);
        }
        lock.lock();
        if (stopped && !pass.done)
        {
            lock.unlock();
            g_source_unref(source);
            return false;
        }
    }
    lock.unlock();
    g_source_unref(source);
    return true;
}

BaseGstTranscoder::SegmentKind BaseGstTranscoder::chooseSegment(const Foundation::String& mediaType,
                                                                const Topology::Branch& branch)
{
    using Kind = SegmentKind;
    // The first row whose media test and branch test both hold decides; the order matters,
    // the raw types are also video and audio types.
    struct Rule
    {
        std::function<bool(const Foundation::String&)> media;
        std::function<bool(const Topology::Branch&)> branch;
        Kind kind;
    };
    static const auto any = [](const Topology::Branch&) { return true; };
    static const auto subtitle = [](const Foundation::String& type) { return Subtitles::isSupportedSubtitleMimeType(type); };
    static const auto rawVideo = [](const Foundation::String& type) { return type == "video/x-raw"; };
    static const auto rawAudio = [](const Foundation::String& type) { return type == "audio/x-raw"; };
    static const auto video = [](const Foundation::String& type) { return isVideoCapsName(type); };
    static const auto audio = [](const Foundation::String& type) { return isAudioCapsName(type); };
    static const Rule rules[] = {
        {subtitle, isRenderBranch, Kind::eSubtitleRender},
        {subtitle, profileIs<SubtitlePassthroughProfile>, Kind::eSubtitlePassthrough},
        {subtitle, any, Kind::eNone},
        {rawVideo, profileIs<VideoIFrameProfile>, Kind::eVideoIFrame},
        {rawVideo, any, Kind::eVideo},
        {rawAudio, any, Kind::eAudio},
        {video, profileIs<VideoIFramePassthroughProfile>, Kind::eVideoIFramePassthrough},
        {video, any, Kind::eVideoPassthrough},
        {audio, any, Kind::eAudioPassthrough},
    };
    for (const Rule& rule : rules)
        if (rule.media(mediaType) && rule.branch(branch))
            return rule.kind;
    return Kind::eNone;
}

BaseGstTranscoder::ErrorText BaseGstTranscoder::composeErrorText(const GError& error,
                                                                 const Foundation::Set<Foundation::String>& missingCaps)
{
    ErrorText result;
    const char* message = error.message ? error.message : "";
    static const char dropped[] = "error: Failed writing output data to stream";
    if (std::strncmp(message, dropped, sizeof(dropped) - 1) == 0)
    {
        result.dropped = true;
        return result;
    }

    // With codecs missing, the generic "failed", "codec not found" and "missing plug-in" texts
    // say nothing the codec sentence does not.
    bool ownMessage = missingCaps.isEmpty();
    if (!ownMessage)
    {
        if (error.domain == GST_STREAM_ERROR)
            ownMessage = error.code != GST_STREAM_ERROR_FAILED && error.code != GST_STREAM_ERROR_CODEC_NOT_FOUND;
        else if (error.domain == GST_CORE_ERROR)
            ownMessage = error.code != GST_CORE_ERROR_MISSING_PLUGIN;
    }
    if (ownMessage)
        result.text = message;

    for (const Foundation::String& capsString : missingCaps)
    {
        if (!result.codecs.isEmpty())
            result.codecs += ", ";
        if (GstCaps* caps = gst_caps_from_string(capsString.c_str()))
        {
            result.codecs += getShortCodecName(getCodecDescription(caps));
            gst_caps_unref(caps);
        }
    }
    if (!result.codecs.isEmpty())
    {
        if (!result.text.isEmpty())
            result.text += "\n";
        const Foundation::String name = Core::InfoUtil::instance().displayName();
        result.text += name + " is missing codec" + (missingCaps.size() > 1 ? "s" : "") + ": " + result.codecs +
                       ". Please see " + name + " properties, this can most likely be resolved.";
    }
    return result;
}

} // namespace Ombrik::Talveen::Transcoding
