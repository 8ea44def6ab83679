#pragma once

#include "Platform/WindowKit/Button.h"
#include "Platform/WindowKit/Frame.h"
#include "Platform/WindowKit/Label.h"
#include "Platform/WindowKit/Panel.h"

#include <string>

typedef struct _GdkPixbuf GdkPixbuf;

namespace Ombrik::Talveen::UI {

// A small fixed-size window with the product's name, tag lines, notice and version, and
// buttons that open the home page and the notice file of the open-source components. Made
// hidden; its close box hides it.
class AboutWindow : public Platform::WindowKit::Frame
{
public:
    static constexpr int kWidth = 570;
    static constexpr int kHeight = 320;
    static constexpr int kIconSize = 256;

    // Draws the application icon (resource 2) at the top-left corner, 256 x 256 pixels.
    class IconImage : public Platform::WindowKit::Widget
    {
    public:
        IconImage();
        ~IconImage() override;

    private:
        void paint(void* cairo);

        GdkPixbuf* icon = nullptr;
        bool loaded = false;
    };

    AboutWindow();

    // The file that "Open Source" opens.
    static std::string openSourceNoticePath();

    const IconImage& iconImage() const { return icon; }
    const Platform::WindowKit::Label& productName() const { return productNameLabel; }
    const Platform::WindowKit::Label& version() const { return versionLabel; }
    Platform::WindowKit::Button& homePageButton() { return homePage; }
    Platform::WindowKit::Button& openSourceButton() { return openSource; }

private:
    IconImage icon;
    Platform::WindowKit::Label productNameLabel;
    Platform::WindowKit::Panel tagLinePanel;
    Platform::WindowKit::Label firstTagLine;
    Platform::WindowKit::Label secondTagLine;
    Platform::WindowKit::Label noticeLabel;
    Platform::WindowKit::Label versionLabel;
    Platform::WindowKit::Button homePage;
    Platform::WindowKit::Button openSource;
};

} // namespace Ombrik::Talveen::UI
