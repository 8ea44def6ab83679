#pragma once

#include "Platform/WindowKit/Label.h"
#include "Platform/WindowKit/Panel.h"

#include <string>

namespace Ombrik::Talveen::UI {

// The frame of every preference page: a bold caption with an empty band (the rule) to its
// right, and below them, indented, the content area that the page fills. Draws nothing.
class CustomGroupBox : public Platform::WindowKit::Panel
{
public:
    // The band beside the caption; paints nothing, so the background shows.
    class GroupBoxLine : public Platform::WindowKit::Widget
    {
    public:
        GroupBoxLine();
    };

    static constexpr int kBorder = 6;
    static constexpr int kIndent = 6;

    explicit CustomGroupBox(const std::string& caption);
    ~CustomGroupBox() override;

    Platform::WindowKit::Label& caption() { return captionLabel; }
    GroupBoxLine& line() { return rule; }
    // The parent of the page's controls: give it the page's layout.
    Platform::WindowKit::Panel& contentArea() { return content; }

private:
    Platform::WindowKit::Label captionLabel;
    GroupBoxLine rule;
    Platform::WindowKit::Label indent;
    Platform::WindowKit::Panel content;
};

} // namespace Ombrik::Talveen::UI
