/*
 * Wraps the window kit's tray icon and remembers whether it was added or removed last, whether or
 * not a tray host holds it.
 */
#include "Windows/MyrtaskServerUI/TrayIcon.h"

namespace Ombrik::Talveen::UI {

TrayIcon::TrayIcon(Platform::WindowKit::Frame& owner, const std::string& tooltip, const std::string& iconPath)
    : ownerWindow(owner), tooltipText(tooltip)
{
    if (!iconPath.empty())
        icon.setIcon(iconPath);
    icon.setTooltip(tooltipText);
}

void TrayIcon::add()
{
    icon.setVisible(true);
    added = true;
}

void TrayIcon::remove()
{
    icon.setVisible(false);
    added = false;
}

} // namespace Ombrik::Talveen::UI
