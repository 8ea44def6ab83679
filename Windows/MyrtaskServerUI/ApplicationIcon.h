#pragma once

#include <string>

typedef struct _GdkPixbuf GdkPixbuf;

namespace Ombrik::Platform::WindowKit {
class Frame;
}

namespace Ombrik::Talveen::UI {

// The application icon, as PNG files in the Resources folder beside the program: resource 1
// in 16 and 32 pixels (window and tray icons), resource 2 in 256 pixels (the About window).
class ApplicationIcon
{
public:
    // The file of the resource at the size, empty for one that does not exist.
    static std::string path(int resource, int size);
    // The resource at the size as a new image (the caller unrefs it); null when it can't be read.
    static GdkPixbuf* load(int resource, int size);
    // Gives the frame resource 1, small and large.
    static void applyTo(Platform::WindowKit::Frame& frame);
};

} // namespace Ombrik::Talveen::UI
