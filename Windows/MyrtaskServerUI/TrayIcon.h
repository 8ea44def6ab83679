#pragma once

#include "Platform/WindowKit/TrayIcon.h"

#include <functional>
#include <memory>
#include <string>

namespace Ombrik::Platform::WindowKit {
class Frame;
}

namespace Ombrik::Talveen::UI {

// The tray application's icon in the notification area: its owner window, tooltip and icon.
// Added, it shows in the tray; a left click and a right click go to the owner's handlers.
class TrayIcon
{
public:
    TrayIcon(Platform::WindowKit::Frame& owner, const std::string& tooltip, const std::string& iconPath);

    void add();
    void remove();
    bool isAdded() const { return added; }
    // Whether a tray host holds the icon.
    bool isEmbedded() const { return icon.isEmbedded(); }
    // Its place on the screen; false while no tray holds it.
    bool geometry(int& x, int& y, int& width, int& height) const { return icon.geometry(x, y, width, height); }

    void onLeftButtonDown(std::function<void()> handler) { icon.onActivate(std::move(handler)); }
    void onRightButtonUp(std::function<void()> handler) { icon.onMenu(std::move(handler)); }

    const std::string& tooltip() const { return tooltipText; }
    Platform::WindowKit::Frame& owner() const { return ownerWindow; }

private:
    Platform::WindowKit::Frame& ownerWindow;
    std::string tooltipText;
    Platform::WindowKit::TrayIcon icon;
    bool added = false;
};

} // namespace Ombrik::Talveen::UI
