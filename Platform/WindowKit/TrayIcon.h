#pragma once

#include <functional>
#include <string>

typedef struct _GtkStatusIcon GtkStatusIcon;

namespace Ombrik::Platform::WindowKit {

// The icon in the notification area (XEmbed system tray): a left click calls the activate
// handler, a right click the menu handler.
class TrayIcon
{
public:
    TrayIcon();
    ~TrayIcon();
    TrayIcon(const TrayIcon&) = delete;
    TrayIcon& operator=(const TrayIcon&) = delete;

    // A themed icon name or a file path.
    void setIcon(const std::string& nameOrPath);
    void setTooltip(const std::string& text);
    void setVisible(bool visible);
    // Whether a tray holds the icon.
    bool isEmbedded() const;
    // The icon's place on the screen; false while it is not embedded.
    bool geometry(int& x, int& y, int& width, int& height) const;

    void onActivate(std::function<void()> handler) { activated = std::move(handler); }
    void onMenu(std::function<void()> handler) { menuRequested = std::move(handler); }

private:
    GtkStatusIcon* icon;
    std::function<void()> activated;
    std::function<void()> menuRequested;
};

} // namespace Ombrik::Platform::WindowKit
