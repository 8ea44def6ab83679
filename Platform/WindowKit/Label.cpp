/*
 * Wraps a GTK label and turns a set of style bits into Pango attributes, alignment and clipping.
 * The constructor applies its style through setStyle, so both share one path.
 */
#include "Platform/WindowKit/Label.h"

#include <gtk/gtk.h>

namespace Ombrik::Platform::WindowKit {

Label::Label(const std::string& text, unsigned style) : Widget(gtk_label_new(text.c_str()))
{
    setStyle(style);
}

void Label::setText(const std::string& text)
{
    gtk_label_set_text(GTK_LABEL(gtk()), text.c_str());
}

std::string Label::text() const
{
    const char* text = gtk_label_get_text(GTK_LABEL(gtk()));
    return text ? text : "";
}

void Label::setStyle(unsigned style)
{
    currentStyle = style;
    // Starts from an empty list on each call, so bits no longer set lose their effect. LargerBold
    // | Red, for example, gives bold, scale 1.2 and red.
    PangoAttrList* attributes = pango_attr_list_new();
    if (style & (Bold | LargerBold))
        pango_attr_list_insert(attributes, pango_attr_weight_new(PANGO_WEIGHT_BOLD));
    if (style & LargerBold)
        pango_attr_list_insert(attributes, pango_attr_scale_new(1.2));
    if (style & Red)
        pango_attr_list_insert(attributes, pango_attr_foreground_new(0xFFFF, 0, 0));
    gtk_label_set_attributes(GTK_LABEL(gtk()), attributes);
    // The label holds its own reference to the list.
    pango_attr_list_unref(attributes);
    // The alignment places the text within the label; the justification lines up several lines
    // against each other.
    gtk_label_set_xalign(GTK_LABEL(gtk()), (style & Centred) ? 0.5f : 0.0f);
    gtk_label_set_justify(GTK_LABEL(gtk()), (style & Centred) ? GTK_JUSTIFY_CENTER : GTK_JUSTIFY_LEFT);
    gtk_label_set_ellipsize(GTK_LABEL(gtk()), (style & Clipped) ? PANGO_ELLIPSIZE_END : PANGO_ELLIPSIZE_NONE);
}

void Label::equalWidths(const std::vector<Label*>& labels)
{
    GtkSizeGroup* group = gtk_size_group_new(GTK_SIZE_GROUP_HORIZONTAL);
    for (Label* label : labels)
        gtk_size_group_add_widget(group, label->gtk());
    // The widgets keep the group.
    g_object_unref(group);
}

} // namespace Ombrik::Platform::WindowKit
