/*
 * Helpers for the plugin's tests: catching GStreamer log messages, limiting the library search to
 * one test folder, and running the main loop until something has happened. The first two change
 * state of the whole process when constructed and change it back when destroyed, so they are meant
 * as local objects around the code under test.
 */
#pragma once

#include "Server/Transcoding/Plugins/VLC/SharedLibraryManager.h"

#include <gst/gst.h>

#include <mutex>
#include <string>
#include <vector>

namespace VLCTests {

// The GStreamer log messages of warning level and worse while it lives, with the level.
class LogCapture
{
public:
    LogCapture()
    {
        previousThreshold = gst_debug_get_default_threshold();
        gst_debug_set_threshold_for_name("vlc", GST_LEVEL_WARNING);
        gst_debug_set_threshold_for_name("default", GST_LEVEL_WARNING);
        // Captured messages are checked, not printed.
        gst_debug_remove_log_function(gst_debug_log_default);
        gst_debug_add_log_function(&LogCapture::log, this, nullptr);
    }
    ~LogCapture()
    {
        // Stops the callbacks before the members they write to are destroyed.
        gst_debug_remove_log_function_by_data(this);
        gst_debug_add_log_function(gst_debug_log_default, nullptr, nullptr);
        gst_debug_unset_threshold_for_name("vlc");
        gst_debug_unset_threshold_for_name("default");
        gst_debug_set_default_threshold(previousThreshold);
    }

    // Matches the level exactly, so asking for warnings does not return errors. The result is a
    // copy and stays valid while more messages arrive.
    std::vector<std::string> messages(GstDebugLevel level)
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> found;
        for (const auto& [messageLevel, text] : seen)
        {
            if (messageLevel == level)
                found.push_back(text);
        }
        return found;
    }

    bool contains(const std::string& part)
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& entry : seen)
        {
            if (entry.second.find(part) != std::string::npos)
                return true;
        }
        return false;
    }

    // Counts messages, not occurrences: a message that holds the part twice counts once.
    std::size_t count(const std::string& part)
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::size_t found = 0;
        for (const auto& entry : seen)
            found += entry.second.find(part) != std::string::npos;
        return found;
    }

private:
    static void log(GstDebugCategory* category, GstDebugLevel level, const gchar*, const gchar*, gint, GObject*,
                    GstDebugMessage* message, gpointer data)
    {
        // Higher numbers are less severe. GStreamer hands log functions messages that their own
        // category's threshold would drop, so the threshold has to be checked here too.
        if (level > GST_LEVEL_WARNING || level > gst_debug_category_get_threshold(category))
            return;
        auto* self = static_cast<LogCapture*>(data);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->seen.emplace_back(level, gst_debug_message_get(message));
    }

    // Guards seen, because messages may be logged from other threads than the one that reads them.
    std::mutex mutex;
    std::vector<std::pair<GstDebugLevel, std::string>> seen;
    GstDebugLevel previousThreshold;
};

// The stand-in installation of that name (built beside the test) is the only one searched
// while this lives.
class StandInFolder
{
public:
    explicit StandInFolder(const std::string& name) { VLC::setLibraryFoldersForTesting({path(name)}); }
    // Sets an empty list, not the previous one, so these objects should not be nested.
    ~StandInFolder() { VLC::setLibraryFoldersForTesting({}); }
    static std::string path(const std::string& name) { return std::string(VLC_STANDIN_FOLDER) + "/" + name; }
};

// Runs the default main context until the condition holds or about five seconds passed.
template <class Condition>
bool iterateUntil(Condition condition)
{
    for (int i = 0; i < 500 && !condition(); ++i)
    {
        // Dispatches whatever is ready without blocking; the sleep below then limits the wait to
        // 500 rounds of 10 ms.
        while (g_main_context_iteration(nullptr, FALSE))
        {
        }
        g_usleep(10000);
    }
    // The condition is asked once more, so one that became true in the last round still counts; it
    // must bear being called repeatedly.
    return condition();
}

} // namespace VLCTests
