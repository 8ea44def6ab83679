#include "Server/Core/GStreamerLogging/GStreamerLogBridge.h"

#include "Server/Core/GStreamerLogging/GStreamerLogginProfileSinkListener.h"
#include "Server/Core/Logging/CategoryRegistry.h"
#include "Server/Core/Logging/Category.h"
#include "Server/Core/Logging/Message.h"
#include "Server/Core/LoggingOutput/LoggingProfilesSink.h"
#include "Server/Transcoding/LoggingGroup.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace Ombrik::Talveen::Logging {

namespace {

void freeThreadLoggingContext(gpointer context)
{
    delete static_cast<LoggingContext*>(context);
}

// Set while a job of the marking task pool runs on the thread.
GPrivate inPoolJob;
// The pipeline context the thread's current job belongs to, if known.
GPrivate threadLoggingContext = G_PRIVATE_INIT(freeThreadLoggingContext);

const LoggingContext* threadContext()
{
    return static_cast<const LoggingContext*>(g_private_get(&threadLoggingContext));
}

void setThreadContext(const LoggingContext* context)
{
    g_private_replace(&threadLoggingContext, context ? new LoggingContext(*context) : nullptr);
}

bool isElementOrPad(gpointer object)
{
    return object && (GST_IS_ELEMENT(object) || GST_IS_PAD(object));
}

} // namespace

// Marking the threads of GStreamer's default task pool. GStreamer creates that pool when
// the first task is made, and resets the task class's pool pointer to it on every new task,
// so the pool itself cannot be replaced: its thread pool's job function is wrapped instead.
// The job data is GStreamer's own record of the task function and its data (the GstTask);
// where the GstTask sits in it is learnt once from a calibration job of our own.
namespace {

GFunc replacedTaskPoolJob = nullptr;

enum class TaskDataLayout
{
    Unknown,
    JobIsTask,       // the job data is the GstTask itself
    SecondWordIsTask, // the job data holds the task function, then the GstTask
    Opaque,          // the task cannot be found: threads are marked without a context
};

std::atomic<TaskDataLayout> taskDataLayout{TaskDataLayout::Unknown};
int calibrationMarker;
// Standard primitives, not GLib's: its futex-based mutex is invisible to ThreadSanitizer.
std::mutex calibrationMutex;
std::condition_variable calibrationDone;
bool calibrated = false;

void calibrationJob(void*)
{
    std::lock_guard<std::mutex> lock(calibrationMutex);
    calibrated = true;
    calibrationDone.notify_one();
}

gpointer taskOfJob(gpointer data)
{
    TaskDataLayout layout = taskDataLayout.load();
    if (layout == TaskDataLayout::Unknown) {
        if (data == &calibrationMarker) {
            layout = TaskDataLayout::JobIsTask;
        } else if (data && static_cast<gpointer*>(data)[1] == &calibrationMarker) {
            layout = TaskDataLayout::SecondWordIsTask;
        } else {
            layout = TaskDataLayout::Opaque;
        }
        taskDataLayout = layout;
        return nullptr;
    }
    gpointer task = nullptr;
    if (layout == TaskDataLayout::JobIsTask) {
        task = data;
    } else if (layout == TaskDataLayout::SecondWordIsTask && data) {
        task = static_cast<gpointer*>(data)[1];
    }
    return task && GST_IS_TASK(task) ? task : nullptr;
}

void taskPoolJobWrapper(gpointer data, gpointer poolData)
{
    setThreadContext(nullptr);
    g_private_set(&inPoolJob, GINT_TO_POINTER(1));
    if (gpointer task = taskOfJob(data)) {
        gpointer target = GST_TASK(task)->user_data;
        bool hasGroup = false;
        if (isElementOrPad(target)) {
            const LoggingContext group = Transcoding::getLoggingGroup(GST_OBJECT(target), &hasGroup);
            if (hasGroup) {
                setThreadContext(&group);
            }
        }
    }
    replacedTaskPoolJob(data, poolData);
    setThreadContext(nullptr);
    g_private_set(&inPoolJob, nullptr);
}

void installTaskPoolWrapper()
{
    // A throwaway task makes GStreamer create and prepare its default pool.
    GstTask* first = gst_task_new(reinterpret_cast<GstTaskFunction>(calibrationJob), nullptr, nullptr);
    GstTaskPool* pool = gst_task_get_pool(first);
    gst_object_unref(first);
    if (!pool) {
        return;
    }
    if (pool->pool && !replacedTaskPoolJob) {
        replacedTaskPoolJob = pool->pool->func;
        pool->pool->func = taskPoolJobWrapper;
        GError* error = nullptr;
        gst_task_pool_push(pool, calibrationJob, &calibrationMarker, &error);
        if (error) {
            g_error_free(error);
            taskDataLayout = TaskDataLayout::Opaque;
        } else {
            std::unique_lock<std::mutex> lock(calibrationMutex);
            calibrationDone.wait_for(lock, std::chrono::seconds(5), [] { return calibrated; });
        }
    }
    gst_object_unref(pool);
}

} // namespace

void installGStreamerLogFunction(LoggingProfilesSink* sink)
{
    Foundation::AutoPtr<LoggingProfileSinkListener> listener(new GStreamerLogginProfileSinkListener());
    sink->addListener(listener);
    gst_debug_add_log_function(gstLogFunction, nullptr, nullptr);
}

void installGLibLogHandler(LoggingProfilesSink*)
{
    const auto mask = static_cast<GLogLevelFlags>(G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_FLAG_FATAL);
    for (const char* domain : {"GLib", "GStreamer", static_cast<const char*>(nullptr)}) {
        g_log_set_handler(domain, mask, glibLogHandler, nullptr);
    }

    installTaskPoolWrapper();
}

void gstLogFunction(GstDebugCategory* category, GstDebugLevel level, const gchar* file, const gchar* function,
                    gint line, GObject* object, GstDebugMessage* message, gpointer)
{
    const bool marked = g_private_get(&inPoolJob) != nullptr;
    if (level <= gst_debug_category_get_threshold(category)) {
        Category* target = CategoryRegistry::instance()->getCategory(
            Foundation::String("gst.") + gst_debug_category_get_name(category));
        LoggingContext context;
        bool hasGroup = false;
        if (object && GST_IS_OBJECT(object)) {
            context = Transcoding::getLoggingGroup(GST_OBJECT(object), &hasGroup);
        }
        if (marked) {
            if (hasGroup) {
                setThreadContext(&context);
            } else if (const LoggingContext* known = threadContext()) {
                context = *known;
            }
        }
        const gchar* text = gst_debug_message_get(message);
        if (!text) {
            return;
        }
        Message record(static_cast<Message::Priority>(level), file ? file : "", line, function ? function : "", "",
                       object, context, Foundation::String(text));
        target->log(record);
    } else if (marked && !threadContext() && isElementOrPad(object)) {
        bool hasGroup = false;
        const LoggingContext group = Transcoding::getLoggingGroup(GST_OBJECT(object), &hasGroup);
        if (hasGroup) {
            setThreadContext(&group);
        }
    }
}

void glibLogHandler(const gchar* domain, GLogLevelFlags, const gchar* message, gpointer)
{
    if (message && std::strstr(message, "GstSample")) {
        return;
    }
    std::fprintf(stderr, "\n%s-Critical: %s\n", domain ? domain : "default", message ? message : "");
}

} // namespace Ombrik::Talveen::Logging
