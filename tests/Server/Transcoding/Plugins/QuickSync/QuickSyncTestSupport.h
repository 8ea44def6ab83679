/*
 * Prepares the process for the tests and gives them ways to observe it. Creating a recorder starts
 * GStreamer if needed and hooks into its log and GLib's; both callbacks append to one list under a
 * mutex, from whichever thread logs, and the test reads it through the query methods. Some queries
 * empty the list and others leave it, so their order matters within a test.
 */
#pragma once

// Helpers of the QuickSync tests: GStreamer started once, the family's log lines and GLib
// criticals recorded, bytes in and out of buffers.

#include "Server/Transcoding/Plugins/QuickSync/QuickSyncCommon.h"
#include "Server/Transcoding/Plugins/QuickSync/QuickSyncPlugins.h"
#include "Server/Transcoding/Plugins/QuickSync/QuickSyncVideoDecoder.h"
#include "Server/Transcoding/Plugins/QuickSync/QuickSyncVideoEncoder.h"

#include <gst/gst.h>

#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

namespace Ombrik::QuickSyncTests {

using Bytes = std::vector<std::uint8_t>;

// Registration needs an initialized GStreamer, so gst_init comes first. Recovery delays are zero
// so that tests of a lost device do not wait. The threshold lets warnings through; a message above
// its category's threshold would not reach the recorder.
inline void startGStreamer()
{
    static std::once_flag once;
    std::call_once(once, [] {
        gst_init(nullptr, nullptr);
        gst_plugin_quicksyncplugins_register();
        quick_sync_video_decoder_set_recovery_delay_for_testing(0);
        quick_sync_video_encoder_set_recovery_delay_for_testing(0);
        namespace QS = Talveen::Transcoding::QuickSync;
        for (GstDebugCategory* category :
             {QS::common_debug_category(), QS::decoder_debug_category(), QS::encoder_debug_category()})
            gst_debug_category_set_threshold(category, GST_LEVEL_WARNING);
    });
}

// Records the warnings and errors of the family's categories and every GLib critical while it
// lives.
class LogRecorder
{
public:
    struct Line
    {
        GstDebugLevel level;
        std::string text;
    };

    LogRecorder()
    {
        startGStreamer();
        gst_debug_add_log_function(&LogRecorder::gstLine, this, nullptr);
        handler = g_log_set_handler(nullptr, GLogLevelFlags(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING),
                                    &LogRecorder::glibLine, this);
    }
    // Both hooks hold this object's address, so they are removed before the list and the mutex are
    // destroyed.
    ~LogRecorder()
    {
        gst_debug_remove_log_function_by_data(this);
        g_log_remove_handler(nullptr, handler);
    }
    LogRecorder(const LogRecorder&) = delete;
    LogRecorder& operator=(const LogRecorder&) = delete;

    // Empties the list, so a second call returns only what was logged in between.
    std::vector<Line> take()
    {
        std::lock_guard<std::mutex> guard(mutex);
        std::vector<Line> taken;
        taken.swap(lines);
        return taken;
    }
    // The texts alone, in order.
    std::vector<std::string> texts()
    {
        std::vector<std::string> all;
        for (const Line& line : take())
            all.push_back(line.text);
        return all;
    }
    // Matches the whole text, not a part of it, and leaves the list as it was.
    bool saw(const std::string& text)
    {
        std::lock_guard<std::mutex> guard(mutex);
        for (const Line& line : lines)
            if (line.text == text)
                return true;
        return false;
    }
    int criticals()
    {
        std::lock_guard<std::mutex> guard(mutex);
        int count = 0;
        // Counts lines that start with the prefix glibLine adds; GLib warnings have another prefix
        // and are left out.
        for (const Line& line : lines)
            count += line.text.rfind("critical: ", 0) == 0;
        return count;
    }

private:
    static void gstLine(GstDebugCategory* category, GstDebugLevel level, const gchar*, const gchar*, gint, GObject*,
                        GstDebugMessage* message, gpointer data)
    {
        const std::string name = gst_debug_category_get_name(category);
        // Level numbers grow as messages get less severe, so a greater value means info or debug
        // output. The prefix test keeps other elements' warnings out of exact comparisons.
        if (level > GST_LEVEL_WARNING || name.rfind("quicksync", 0) != 0)
            return;
        auto* self = static_cast<LogRecorder*>(data);
        std::lock_guard<std::mutex> guard(self->mutex);
        self->lines.push_back({level, gst_debug_message_get(message)});
    }
    static void glibLine(const gchar*, GLogLevelFlags level, const gchar* message, gpointer data)
    {
        auto* self = static_cast<LogRecorder*>(data);
        std::lock_guard<std::mutex> guard(self->mutex);
        const bool critical = level & G_LOG_LEVEL_CRITICAL;
        // Both kinds are stored with the error level, so only the prefix tells them apart.
        self->lines.push_back({GST_LEVEL_ERROR, std::string(critical ? "critical: " : "warning: ") + message});
    }

    std::mutex mutex;
    std::vector<Line> lines;
    guint handler = 0;
};

// The processor time of the calling thread: a bound on work that a busy machine does not move.
inline double threadSeconds()
{
    timespec now;
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    // Meaningful as the difference of two calls on the same thread. Two seconds and 500000000
    // nanoseconds give 2.5.
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

inline Bytes bytesOf(GstBuffer* buffer)
{
    // Copies the contents, so the result stays valid after the buffer is released; the caller
    // keeps its reference.
    Bytes bytes(gst_buffer_get_size(buffer));
    gst_buffer_extract(buffer, 0, bytes.data(), bytes.size());
    return bytes;
}

inline Bytes bytesOf(const Talveen::Transcoding::QuickSync::Bitstream& bitstream)
{
    // Starts at the unread part: with DataOffset 4 and DataLength 10, bytes 4 to 13 are copied.
    // Null data gives an empty result without any pointer arithmetic.
    const std::uint8_t* begin = bitstream.Data ? bitstream.Data + bitstream.DataOffset : nullptr;
    return begin ? Bytes(begin, begin + bitstream.DataLength) : Bytes();
}

} // namespace Ombrik::QuickSyncTests
