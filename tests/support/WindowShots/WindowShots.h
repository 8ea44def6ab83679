#pragma once

#include <string>

typedef struct _GtkWidget GtkWidget;

namespace Ombrik::Platform::WindowKit {
class Frame;
}

namespace Ombrik::TestSupport {

// Shows the frame, waits until its first frame has been drawn (a capture at map time is
// black), renders it into an image and writes <name>.png into $OMBRIK_SCREENSHOT_DIR when that
// is set, else into folder. The file's path; empty when it could not be written.
std::string shootWindow(Platform::WindowKit::Frame& frame, const std::string& name, const std::string& folder);

// The X window id of the frame (for xwininfo, import, xdotool).
unsigned long windowId(const Platform::WindowKit::Frame& frame);

// Sends a key press to the widget as the display would.
void pressKey(GtkWidget* widget, unsigned keyval);

} // namespace Ombrik::TestSupport
