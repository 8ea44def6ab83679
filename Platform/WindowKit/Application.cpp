/*
 * Runs one GLib main loop whose life is tied to a count of open frames. Frames report through
 * frameOpened and frameClosed, and the close that brings the count to zero quits the loop. At
 * least one frame must therefore be counted before run is called. The state is plain and unlocked,
 * so it belongs to a single thread.
 */
#include "Platform/WindowKit/Application.h"

#include "Platform/WindowKit/Messages.h"

#include <gtk/gtk.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace Ombrik::Platform::WindowKit {

namespace {

// Null except while run is inside its loop, which makes quit do nothing at other times.
GMainLoop* loop = nullptr;
int frames = 0;
std::vector<std::function<void()>> firstIteration;

} // namespace

bool Application::initialize(int* argc, char*** argv)
{
    const char* backend = std::getenv("GDK_BACKEND");
    // Has to precede gtk_init_check, which reads the variable. A list such as "wayland,x11" is not
    // equal to "x11" and is replaced too.
    if (std::getenv("WAYLAND_DISPLAY") && (!backend || std::strcmp(backend, "x11") != 0))
        ::setenv("GDK_BACKEND", "x11", 1);
    return gtk_init_check(argc, argv);
}

void Application::run()
{
    if (frames <= 0)
        return;
    Messages::openLoop();
    loop = g_main_loop_new(nullptr, FALSE);
    if (!firstIteration.empty())
    {
        // The pending functions move to the heap and belong to the idle source, whose destroy
        // notification deletes them. A function registered by one of them lands in the emptied
        // list and waits for the next run.
        auto* hooks = new std::vector<std::function<void()>>(std::move(firstIteration));
        firstIteration.clear();
        g_idle_add_full(
            G_PRIORITY_HIGH_IDLE,
            [](gpointer data) -> gboolean {
                for (auto& hook : *static_cast<std::vector<std::function<void()>>*>(data))
                    hook();
                return G_SOURCE_REMOVE;
            },
            hooks, [](gpointer data) { delete static_cast<std::vector<std::function<void()>>*>(data); });
    }
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
    loop = nullptr;
    Messages::closeLoop();
}

void Application::quit()
{
    if (loop)
        g_main_loop_quit(loop);
}

void Application::onFirstIteration(std::function<void()> function)
{
    firstIteration.push_back(std::move(function));
}

Rect Application::workArea()
{
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
    // A display may have no primary monitor; the first one then serves.
    if (!monitor && display)
        monitor = gdk_display_get_monitor(display, 0);
    if (!monitor)
        return {};
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    return {area.x, area.y, area.width, area.height};
}

double Application::resolution()
{
    GdkScreen* screen = gdk_screen_get_default();
    const double dpi = screen ? gdk_screen_get_resolution(screen) : -1;
    // GDK reports -1 when no resolution is set.
    return dpi > 0 ? dpi : 96.0;
}

void Application::frameOpened()
{
    ++frames;
}

void Application::frameClosed()
{
    // With two frames open, the first close leaves 1 and the loop goes on; the second leaves 0 and
    // ends it.
    if (--frames <= 0)
        quit();
}

int Application::openFrames()
{
    return frames;
}

} // namespace Ombrik::Platform::WindowKit
