#pragma once

#include "tests/support/WaitFor.h"

#include <glib.h>

#include <thread>

namespace TranscodingTests {

// A GLib main loop on the default context, as the server thread runs it.
class MainLoopThread
{
public:
    void start()
    {
        loop = g_main_loop_new(nullptr, FALSE);
        thread = std::thread([this] { g_main_loop_run(loop); });
        Ombrik::TestSupport::waitFor([this] { return g_main_loop_is_running(loop) != FALSE; });
    }
    void stop()
    {
        if (!loop)
            return;
        g_main_loop_quit(loop);
        thread.join();
        g_main_loop_unref(loop);
        loop = nullptr;
    }

private:
    GMainLoop* loop = nullptr;
    std::thread thread;
};

} // namespace TranscodingTests
