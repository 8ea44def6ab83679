#pragma once

#include "Platform/WindowKit/Geometry.h"

#include <functional>

namespace Ombrik::Platform::WindowKit {

// The user-interface thread's side of the kit: opens the display, runs the message loop on
// the default GLib main context and ends it once no frame counts as open.
class Application
{
public:
    // Opens the display (X11: under Wayland GDK_BACKEND is set to x11, which the tray icon
    // needs); false when there is none, and then nothing else of the kit may be used.
    static bool initialize(int* argc = nullptr, char*** argv = nullptr);

    // Runs the loop until no frame counts as open or quit is called; returns at once when no
    // frame counts as open. Posted messages still waiting when it returns are freed.
    static void run();
    static void quit();
    // Runs function once, on the loop's first iteration (of the next run).
    static void onFirstIteration(std::function<void()> function);

    // The primary monitor's work area (without panels), in screen pixels.
    static Rect workArea();
    // The screen's resolution in dots per inch.
    static double resolution();

    // Frames tell the loop whether they count as open.
    static void frameOpened();
    static void frameClosed();
    static int openFrames();
};

} // namespace Ombrik::Platform::WindowKit
