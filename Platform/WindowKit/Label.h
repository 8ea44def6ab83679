#pragma once

#include "Platform/WindowKit/Widget.h"

#include <string>
#include <vector>

namespace Ombrik::Platform::WindowKit {

// A line of text. Its layout follows text changes.
class Label : public Widget
{
public:
    enum Style : unsigned
    {
        Plain = 0,
        Bold = 1,
        Red = 2,
        // Bold and a fifth larger.
        LargerBold = 4,
        Centred = 8,
        // Cut at the cell's end instead of widening the window.
        Clipped = 16
    };

    explicit Label(const std::string& text = "", unsigned style = Plain);

    void setText(const std::string& text);
    std::string text() const;
    void setStyle(unsigned style);
    unsigned style() const { return currentStyle; }

    // The labels keep the width of the widest among them.
    static void equalWidths(const std::vector<Label*>& labels);

private:
    unsigned currentStyle = Plain;
};

} // namespace Ombrik::Platform::WindowKit
