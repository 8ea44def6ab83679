#pragma once

// Helpers of the subtitle element tests: GStreamer with the static subtitle plug-ins, a
// capture of the GStreamer log, raw video frames and a thread that pushes into a harness.

#include "Server/Transcoding/Plugins/Subtitles/ASSSubRenderer.h"
#include "Server/Transcoding/Plugins/Subtitles/SubtitleSource.h"
#include "Server/Transcoding/Plugins/Subtitles/SubtitleTransformer.h"

#include <gst/check/gstharness.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace SubtitleElementTests {

inline void startGStreamer()
{
    static std::once_flag once;
    std::call_once(once, [] {
        gst_init(nullptr, nullptr);
        gst_plugin_assrenderer_register();
        gst_plugin_subtitletransformer_register();
        gst_plugin_subtitlesource_register();
    });
}

// Messages of the named debug categories, from every thread, while it lives.
class LogCapture
{
public:
    LogCapture(std::vector<std::string> categories, GstDebugLevel level) : names(std::move(categories))
    {
        for (const std::string& name : names)
            gst_debug_set_threshold_for_name(name.c_str(), level);
        gst_debug_add_log_function(onLog, this, nullptr);
    }
    ~LogCapture()
    {
        gst_debug_remove_log_function_by_data(this);
        for (const std::string& name : names)
            gst_debug_unset_threshold_for_name(name.c_str());
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const
    {
        std::lock_guard<std::mutex> guard(mutex);
        return captured;
    }
    int count(const std::string& text) const
    {
        std::lock_guard<std::mutex> guard(mutex);
        return static_cast<int>(std::count_if(captured.begin(), captured.end(),
                                              [&](const std::string& line) { return line.find(text) != std::string::npos; }));
    }

private:
    static void onLog(GstDebugCategory* category, GstDebugLevel, const gchar*, const gchar*, gint, GObject*,
                      GstDebugMessage* message, gpointer data)
    {
        auto* self = static_cast<LogCapture*>(data);
        const std::string name = gst_debug_category_get_name(category);
        if (std::find(self->names.begin(), self->names.end(), name) == self->names.end())
            return;
        std::lock_guard<std::mutex> guard(self->mutex);
        self->captured.push_back(name + ": " + gst_debug_message_get(message));
    }

    std::vector<std::string> names;
    mutable std::mutex mutex;
    std::vector<std::string> captured;
};

constexpr GstClockTime kFrame = 40 * GST_MSECOND;

// A raw video frame of one colour: black is luma 0 and neutral chroma for YUV.
inline GstBuffer* blackFrame(const GstVideoInfo& info, GstClockTime pts, GstClockTime duration = kFrame)
{
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&info), nullptr);
    GstVideoFrame frame;
    gst_video_frame_map(&frame, const_cast<GstVideoInfo*>(&info), buffer, GST_MAP_WRITE);
    for (guint c = 0; c < GST_VIDEO_FRAME_N_COMPONENTS(&frame); ++c)
    {
        const guint8 value = GST_VIDEO_INFO_IS_YUV(&info) && c > 0 ? 128 : 0;
        for (int y = 0; y < GST_VIDEO_FRAME_COMP_HEIGHT(&frame, c); ++y)
            for (int x = 0; x < GST_VIDEO_FRAME_COMP_WIDTH(&frame, c); ++x)
                GST_VIDEO_FRAME_COMP_DATA(&frame, c)[y * GST_VIDEO_FRAME_COMP_STRIDE(&frame, c) +
                                                     x * GST_VIDEO_FRAME_COMP_PSTRIDE(&frame, c)] = value;
    }
    gst_video_frame_unmap(&frame);
    GST_BUFFER_PTS(buffer) = pts;
    GST_BUFFER_DURATION(buffer) = duration;
    return buffer;
}

// The box around the luma samples that are not 0, of an I420 frame; empty when there are none.
struct Box
{
    int left = 0, top = 0, right = -1, bottom = -1;
    bool empty() const { return right < left; }
};

inline Box drawnBox(const GstVideoInfo& info, GstBuffer* buffer)
{
    Box box{GST_VIDEO_INFO_WIDTH(&info), GST_VIDEO_INFO_HEIGHT(&info), -1, -1};
    GstVideoFrame frame;
    gst_video_frame_map(&frame, const_cast<GstVideoInfo*>(&info), buffer, GST_MAP_READ);
    for (int y = 0; y < GST_VIDEO_FRAME_HEIGHT(&frame); ++y)
    {
        for (int x = 0; x < GST_VIDEO_FRAME_WIDTH(&frame); ++x)
        {
            if (GST_VIDEO_FRAME_COMP_DATA(&frame, 0)[y * GST_VIDEO_FRAME_COMP_STRIDE(&frame, 0) + x] == 0)
                continue;
            box.left = std::min(box.left, x);
            box.top = std::min(box.top, y);
            box.right = std::max(box.right, x);
            box.bottom = std::max(box.bottom, y);
        }
    }
    gst_video_frame_unmap(&frame);
    return box;
}

// A call that may block, run on a thread of its own.
template <class Result>
class Blocking
{
public:
    explicit Blocking(std::function<Result()> call) : future(std::async(std::launch::async, std::move(call))) {}
    // Whether the call has returned within the time (a short time, to see that it waits).
    bool returnedWithin(std::chrono::milliseconds time) { return future.wait_for(time) == std::future_status::ready; }
    Result get() { return future.get(); }

private:
    std::future<Result> future;
};

} // namespace SubtitleElementTests
