#pragma once

#include <functional>
#include <string>

namespace Ombrik::TestSupport {

// An Xvfb of the test program's own (-displayfd), started on first use and ended with the program,
// with DISPLAY pointing at it and the window kit initialised on it. False, with the reason,
// when it cannot be had; the test then skips.
bool ensureDisplay(std::string* why = nullptr);

// X resources ("Xft.dpi: 144" and the like) that ensureDisplay merges into its X server's
// resource database before GTK opens the display; only a call before the first ensureDisplay
// counts.
void setDisplayResources(const std::string& lines);

// trayer on that display as the system tray host, started on first use.
bool ensureTray(std::string* why = nullptr);

// Runs the default main context until condition holds or timeoutMilliseconds pass; whether it
// held.
bool pumpUntil(const std::function<bool()>& condition, long timeoutMilliseconds = 10000);
// Runs the default main context for about milliseconds.
void pumpFor(long milliseconds);

// Runs a shell command line in the background (xdotool and the like) with the display set;
// the main context goes on while it runs. Its exit status.
int runWhilePumping(const std::string& command);

} // namespace Ombrik::TestSupport
