/*
 * Turns a layout expression into nested GTK boxes in two passes. Parser first reads the whole text
 * into a tree of Elements and counts the widget places; make then walks that tree and takes
 * widgets from the list in the order their places appear. For "X[s%,kY[%,%]]" the count is 3: the
 * row gets widget 0 and a centred column, which gets widgets 1 and 2. Errors in the expression or
 * the count are thrown before a widget is touched.
 */
#include "Platform/WindowKit/BoxLayout.h"

#include "Platform/WindowKit/Widget.h"

#include <gtk/gtk.h>

#include <cctype>
#include <memory>
#include <stdexcept>

namespace Ombrik::Platform::WindowKit {

namespace {

struct Element
{
    // Read by the enclosing box when it packs this element; on the root it changes nothing.
    bool stretch = false;
    bool keep = false;
    // Has an effect on a box only; before a widget it is accepted and ignored.
    bool equal = false;
    // 0 for a widget, else 'X' or 'Y'.
    char box = 0;
    std::vector<Element> children;
};

// Recursive descent over the text, with one position that only moves forward. Each nested box is
// one more call of element.
class Parser
{
public:
    explicit Parser(const std::string& text) : text(text) {}

    Element parseAll()
    {
        Element root = element();
        skipSpace();
        if (at < text.size())
            fail("text after the expression");
        return root;
    }

    // Places read so far; complete once parseAll has returned.
    int widgets = 0;

private:
    Element element()
    {
        Element result;
        skipSpace();
        // The letters may come in any order and repeat, but no space may stand between them and
        // their element: "s %" fails at the space.
        for (; at < text.size(); ++at)
        {
            const char c = text[at];
            if (c == 's')
                result.stretch = true;
            else if (c == 'k')
                result.keep = true;
            else if (c == 'e')
                result.equal = true;
            else
                break;
        }
        if (at >= text.size())
            fail("an element is missing");
        const char c = text[at];
        if (c == '%')
        {
            ++at;
            ++widgets;
            return result;
        }
        if (c != 'X' && c != 'Y')
            fail(std::string("unexpected '") + c + "'");
        result.box = c;
        ++at;
        skipSpace();
        if (at >= text.size() || text[at] != '[')
            fail("'[' expected");
        ++at;
        for (;;)
        {
            // Reading a child before looking for ']' means a box needs at least one: "X[]" fails
            // with an unexpected ']'.
            result.children.push_back(element());
            skipSpace();
            if (at < text.size() && text[at] == ',')
            {
                ++at;
                continue;
            }
            if (at < text.size() && text[at] == ']')
            {
                ++at;
                return result;
            }
            fail("',' or ']' expected");
        }
    }

    void skipSpace()
    {
        while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at])))
            ++at;
    }

    [[noreturn]] void fail(const std::string& what) const
    {
        throw std::invalid_argument("Layout expression \"" + text + "\": " + what + " at " + std::to_string(at));
    }

    // A reference, so the expression has to outlive the parser.
    const std::string& text;
    std::size_t at = 0;
};

// Builds the element and everything below it. next is shared by the whole recursion, so each place
// takes the following widget.
GtkWidget* make(const Element& element, const std::vector<Widget*>& widgets, std::size_t& next,
                const BoxLayout::Spacing& spacing)
{
    if (!element.box)
    {
        GtkWidget* widget = widgets[next++]->gtk();
        // GTK refuses to pack a widget that still has a parent, so one from an earlier layout is
        // taken out first. That drops the old parent's reference, and the widget lives on only
        // while another is held.
        if (GtkWidget* parent = gtk_widget_get_parent(widget))
            gtk_container_remove(GTK_CONTAINER(parent), widget);
        // Set both ways, so that a widget centred by an earlier layout fills its cell again.
        gtk_widget_set_halign(widget, element.keep ? GTK_ALIGN_CENTER : GTK_ALIGN_FILL);
        gtk_widget_set_valign(widget, element.keep ? GTK_ALIGN_CENTER : GTK_ALIGN_FILL);
        return widget;
    }
    const bool row = element.box == 'X';
    GtkWidget* box = gtk_box_new(row ? GTK_ORIENTATION_HORIZONTAL : GTK_ORIENTATION_VERTICAL,
                                 row ? spacing.horizontal : spacing.vertical);
    gtk_box_set_homogeneous(GTK_BOX(box), element.equal);
    if (element.keep)
    {
        gtk_widget_set_halign(box, GTK_ALIGN_CENTER);
        gtk_widget_set_valign(box, GTK_ALIGN_CENTER);
    }
    for (const Element& child : element.children)
    {
        GtkWidget* made = make(child, widgets, next, spacing);
        // The child is always given its whole cell; whether it fills or is centred there is
        // decided by its alignment.
        gtk_box_pack_start(GTK_BOX(box), made, child.stretch, TRUE, 0);
    }
    // Only the boxes are shown here; the widgets keep their own visibility.
    gtk_widget_show(box);
    return box;
}

} // namespace

GtkWidget* BoxLayout::build(const std::string& expression, const std::vector<Widget*>& widgets, const Spacing& spacing)
{
    Parser parser(expression);
    const Element root = parser.parseAll();
    // Checked before make runs, which indexes the list without a bounds check and takes widgets
    // out of their old parents.
    if (parser.widgets != static_cast<int>(widgets.size()))
        throw std::invalid_argument("Layout expression \"" + expression + "\" places " + std::to_string(parser.widgets) +
                                    " widgets, " + std::to_string(widgets.size()) + " given");
    // The border lies around a box of its own, so that the root element may be a widget too.
    GtkWidget* outer = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_set_border_width(GTK_CONTAINER(outer), static_cast<guint>(spacing.border));
    std::size_t next = 0;
    GtkWidget* inner = make(root, widgets, next, spacing);
    gtk_box_pack_start(GTK_BOX(outer), inner, TRUE, TRUE, 0);
    gtk_widget_show(outer);
    return outer;
}

} // namespace Ombrik::Platform::WindowKit
