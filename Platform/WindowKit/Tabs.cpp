/*
 * Wraps a GTK notebook and a GTK progress bar, which hold the state themselves: the getters read
 * it back from the widget.
 */
#include "Platform/WindowKit/Tabs.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>

namespace Ombrik::Platform::WindowKit {

Tabs::Tabs() : Widget(gtk_notebook_new())
{
}

void Tabs::addPage(const std::string& title, Widget& page)
{
    // A widget can have only one parent, so a page placed elsewhere is taken out first.
    if (GtkWidget* parent = gtk_widget_get_parent(page.gtk()))
        gtk_container_remove(GTK_CONTAINER(parent), page.gtk());
    gtk_notebook_append_page(GTK_NOTEBOOK(gtk()), page.gtk(), gtk_label_new(title.c_str()));
}

// -1 while there are no pages.
int Tabs::currentPage() const
{
    return gtk_notebook_get_current_page(GTK_NOTEBOOK(gtk()));
}

void Tabs::setCurrentPage(int page)
{
    gtk_notebook_set_current_page(GTK_NOTEBOOK(gtk()), page);
}

ProgressBar::ProgressBar() : Widget(gtk_progress_bar_new())
{
}

void ProgressBar::setFraction(double value)
{
    // NaN and the infinities become 0, and 1.5 becomes 1. std::clamp alone would let NaN through.
    gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(gtk()), std::isfinite(value) ? std::clamp(value, 0.0, 1.0) : 0.0);
}

double ProgressBar::fraction() const
{
    return gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(gtk()));
}

} // namespace Ombrik::Platform::WindowKit
