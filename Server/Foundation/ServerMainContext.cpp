#include "Server/Foundation/ServerMainContext.h"

#include <glib.h>

#include <mutex>

namespace Ombrik::Foundation {

namespace {

std::mutex mutex;
GMainContext* current = nullptr;

} // namespace

GMainContext* ServerMainContext::get()
{
    std::lock_guard<std::mutex> lock(mutex);
    return current ? current : g_main_context_default();
}

void ServerMainContext::set(GMainContext* context)
{
    // Never released: a late user that took an earlier context (a transcoder cleaned up after
    // the server ended) finds it whole, with nobody running it.
    if (context)
        g_main_context_ref(context);
    std::lock_guard<std::mutex> lock(mutex);
    current = context;
}

unsigned ServerMainContext::attach(GSource* source)
{
    const unsigned id = g_source_attach(source, get());
    g_source_unref(source);
    return id;
}

} // namespace Ombrik::Foundation
