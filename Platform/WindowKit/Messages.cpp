/*
 * Carries messages from any thread to widgets through sources on the default GLib main context.
 * post wraps target and message in a Posted, lists it in pending and attaches a source; dispatch
 * hands the message to the widget, and release frees the Posted when the source goes away. One
 * mutex guards the names, the pending set and the loop flag. closeLoop refuses new posts and
 * destroys the waiting sources, which frees their payloads through release.
 */
#include "Platform/WindowKit/Messages.h"

#include <glib.h>

#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace Ombrik::Platform::WindowKit {

namespace {

// Owned by its source once the callback is set. The source pointer holds no reference, so it may
// be used only under the mutex while the entry is in pending.
struct Posted
{
    WidgetHandle target;
    Message message;
    GSource* source = nullptr;
};

std::mutex mutex;
std::map<std::string, unsigned> ids;
std::vector<std::string> names;
std::set<Posted*> pending;
bool loopOpen = true;

gboolean dispatch(gpointer data)
{
    auto* posted = static_cast<Posted*>(data);
    {
        // Unlisted before delivery, so closeLoop called by the receiver leaves this source alone.
        // The lock ends before deliver, so the receiver may post again.
        std::lock_guard<std::mutex> lock(mutex);
        pending.erase(posted);
    }
    if (Widget* widget = posted->target.get())
        widget->deliver(posted->message);
    return G_SOURCE_REMOVE;
}

// Runs after a dispatch as well as when closeLoop destroys an undelivered source; after a dispatch
// the erase finds nothing.
void release(gpointer data)
{
    auto* posted = static_cast<Posted*>(data);
    {
        std::lock_guard<std::mutex> lock(mutex);
        pending.erase(posted);
    }
    delete posted;
}

} // namespace

unsigned Messages::registerMessage(const std::string& name)
{
    std::lock_guard<std::mutex> lock(mutex);
    const auto found = ids.find(name);
    if (found != ids.end())
        return found->second;
    // Ids follow the order of registration, 0xC000 for the first name and 0xC001 for the second,
    // so nameOf can index names directly. Entries must therefore never be removed or reordered.
    names.push_back(name);
    // Ids start where Windows' registered messages do.
    const unsigned id = 0xC000 + static_cast<unsigned>(names.size() - 1);
    ids.emplace(name, id);
    return id;
}

std::string Messages::nameOf(unsigned id)
{
    std::lock_guard<std::mutex> lock(mutex);
    return id >= 0xC000 && id - 0xC000 < names.size() ? names[id - 0xC000] : std::string();
}

bool Messages::post(const WidgetHandle& target, unsigned id, std::unique_ptr<MessagePayload> payload)
{
    auto* posted = new Posted{target, Message{id, std::move(payload)}, nullptr};
    GSource* source = g_idle_source_new();
    // Raised from the idle priority, so that messages do not wait until other events and redraws
    // are done.
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    {
        // Held until the source is attached and listed: dispatch and release wait for it.
        std::lock_guard<std::mutex> lock(mutex);
        if (!loopOpen)
        {
            // No callback is set yet, so dropping the source does not free the Posted; it is
            // deleted by hand.
            g_source_unref(source);
            delete posted;
            return false;
        }
        posted->source = source;
        pending.insert(posted);
        g_source_set_callback(source, dispatch, posted, release);
        g_source_attach(source, g_main_context_default());
    }
    g_source_unref(source);
    return true;
}

std::size_t Messages::pendingCount()
{
    std::lock_guard<std::mutex> lock(mutex);
    return pending.size();
}

void Messages::openLoop()
{
    std::lock_guard<std::mutex> lock(mutex);
    loopOpen = true;
}

void Messages::closeLoop()
{
    std::vector<GSource*> sources;
    {
        std::lock_guard<std::mutex> lock(mutex);
        loopOpen = false;
        // The extra reference keeps each source valid once the lock is released. Destroying has to
        // wait until then, because g_source_destroy runs release, which locks the same mutex.
        for (Posted* posted : pending)
            sources.push_back(g_source_ref(posted->source));
    }
    for (GSource* source : sources)
    {
        g_source_destroy(source);
        g_source_unref(source);
    }
}

} // namespace Ombrik::Platform::WindowKit
