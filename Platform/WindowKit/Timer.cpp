/*
 * Repeats a handler through a GLib timeout that carries a raw pointer to the Timer, so the
 * destructor has to remove it.
 */
#include "Platform/WindowKit/Timer.h"

#include <glib.h>

namespace Ombrik::Platform::WindowKit {

Timer::Timer(unsigned milliseconds, std::function<void()> handler) : interval(milliseconds), tick(std::move(handler))
{
}

Timer::~Timer()
{
    stop();
}

void Timer::start()
{
    // A second start begins the interval anew instead of adding a second timeout.
    stop();
    source = g_timeout_add(interval, [](gpointer data) -> gboolean {
        auto* self = static_cast<Timer*>(data);
        if (self->tick)
            self->tick();
        return G_SOURCE_CONTINUE;
    }, this);
}

void Timer::stop()
{
    if (source)
        g_source_remove(source);
    source = 0;
}

} // namespace Ombrik::Platform::WindowKit
