/*
 * Lays out a preference page as two rows inside one border: the caption and its band above, an
 * indent label and the content area below, both rows built once in the constructor.
 */
#include "Windows/MyrtaskServerUI/CustomGroupBox.h"

#include <gtk/gtk.h>

namespace Ombrik::Talveen::UI {

using Platform::WindowKit::Label;

CustomGroupBox::GroupBoxLine::GroupBoxLine() : Widget(gtk_drawing_area_new())
{
}

CustomGroupBox::CustomGroupBox(const std::string& captionText)
    : captionLabel(captionText, Label::Bold), indent("")
{
    indent.enlargePreferredSize(kIndent, 0);
    captionLabel.enlargePreferredSize(0, 2);
    rule.enlargePreferredSize(0, 2);
    setLayout("Y[X[%, s%], sX[k%, s%]]", {&captionLabel, &rule, &indent, &content}, {kBorder, 0, 0});
}

CustomGroupBox::~CustomGroupBox() = default;

} // namespace Ombrik::Talveen::UI
