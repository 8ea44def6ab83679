#pragma once

#include <string>
#include <vector>

typedef struct _GtkWidget GtkWidget;

namespace Ombrik::Platform::WindowKit {

class Widget;

// The box layout of layout expressions: "X[...]" a row, "Y[...]" a column, "%" the next
// widget of the list; before an element "s" lets it take the extra space of its row or
// column, "k" keeps a widget at its preferred size, centred in its cell, and "e" before a box
// makes its children equal in size. Rows are spaced horizontally, columns vertically; the
// border lies around the whole. GTK lays the boxes out again whenever a size changes, such as
// a label's text.
class BoxLayout
{
public:
    struct Spacing
    {
        int border = 0;
        int horizontal = 0;
        int vertical = 0;
    };

    // The (floating) outermost box with the widgets placed in it; std::invalid_argument for a
    // malformed expression or one whose "%" count differs from the widgets'.
    static GtkWidget* build(const std::string& expression, const std::vector<Widget*>& widgets, const Spacing& spacing);
};

} // namespace Ombrik::Platform::WindowKit
