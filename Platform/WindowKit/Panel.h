#pragma once

#include "Platform/WindowKit/BoxLayout.h"
#include "Platform/WindowKit/Widget.h"

#include <string>
#include <vector>

namespace Ombrik::Platform::WindowKit {

// A plain container whose children a box layout places; draws nothing of its own.
class Panel : public Widget
{
public:
    Panel();

    // Places widgets by the expression, replacing an earlier layout (see BoxLayout).
    void setLayout(const std::string& expression, const std::vector<Widget*>& widgets,
                   const BoxLayout::Spacing& spacing = {});
};

} // namespace Ombrik::Platform::WindowKit
