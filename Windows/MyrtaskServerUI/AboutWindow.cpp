/*
 * Builds a fixed-size window with an icon beside a column of labels and two buttons. The
 * constructor restricts the window frame, wires the buttons, lays out the widgets, fixes the size
 * and fills in the version. The icon widget paints itself on the draw signal and loads its image
 * at the first one, so building the window does not load it.
 */
#include "Windows/MyrtaskServerUI/AboutWindow.h"

#include "Platform/WindowKit/Shell.h"
#include "Server/Core/Settings/InfoUtil.h"
#include "Server/Core/Settings/PathManager.h"
#include "Windows/MyrtaskServerUI/ApplicationIcon.h"

#include <gtk/gtk.h>

namespace Ombrik::Talveen::UI {

using Platform::WindowKit::Widget;

namespace {

// Bold, 16 points, in the face of the desktop's interface font (which menus use too).
void setProductNameFont(Platform::WindowKit::Label& label)
{
    gchar* fontName = nullptr;
    g_object_get(gtk_settings_get_default(), "gtk-font-name", &fontName, nullptr);
    PangoFontDescription* font = pango_font_description_from_string(fontName ? fontName : "Sans");
    g_free(fontName);
    pango_font_description_set_weight(font, PANGO_WEIGHT_BOLD);
    // Pango counts in units of 1/PANGO_SCALE point, so this is 16 * 1024 = 16384. With weight and
    // size replaced, "Sans 10" becomes Sans bold 16.
    pango_font_description_set_size(font, 16 * PANGO_SCALE);
    PangoAttrList* attributes = pango_attr_list_new();
    // The list owns the attribute once it is inserted. The attribute copies the font and the label
    // takes its own reference to the list, so both are released below.
    pango_attr_list_insert(attributes, pango_attr_font_desc_new(font));
    gtk_label_set_attributes(GTK_LABEL(label.gtk()), attributes);
    pango_attr_list_unref(attributes);
    pango_font_description_free(font);
}

} // namespace

AboutWindow::IconImage::IconImage() : Widget(gtk_drawing_area_new())
{
    g_signal_connect(gtk(), "draw", G_CALLBACK(+[](GtkWidget*, cairo_t* cairo, gpointer image) -> gboolean {
                         static_cast<IconImage*>(image)->paint(cairo);
                         // FALSE lets the remaining draw handlers run.
                         return FALSE;
                     }),
                     this);
}

AboutWindow::IconImage::~IconImage()
{
    if (icon)
        g_object_unref(icon);
}

void AboutWindow::IconImage::paint(void* context)
{
    if (!loaded)
    {
        // Set before the load, so an image that can't be read is tried once and not at every
        // redraw; the widget then stays blank.
        loaded = true;
        icon = ApplicationIcon::load(2, kIconSize);
    }
    if (!icon)
        return;
    auto* cairo = static_cast<cairo_t*>(context);
    cairo_save(cairo);
    // Fits an image of another size to kIconSize: 128 pixels give a factor of 256 / 128 = 2. Save
    // and restore keep the scale out of later drawing on this context.
    cairo_scale(cairo, double(kIconSize) / gdk_pixbuf_get_width(icon), double(kIconSize) / gdk_pixbuf_get_height(icon));
    gdk_cairo_set_source_pixbuf(cairo, icon, 0, 0);
    cairo_paint(cairo);
    cairo_restore(cairo);
}

AboutWindow::AboutWindow()
    : Frame("About", false), productNameLabel("Myrtask Server"), firstTagLine("Video Streaming and Conversion"),
      secondTagLine("for phones, tablets and TV boxes"),
      noticeLabel("\u00A9 2010\u20132026 Ombrik. All rights reserved."), versionLabel("Version xxx"),
      homePage("Home Page"), openSource("Open Source")
{
    // A caption with a close box only: no sizing border, no minimise or maximise box.
    g_signal_connect(gtk(), "realize", G_CALLBACK(+[](GtkWidget* window, gpointer) {
                         // The GdkWindow exists only once the widget is realized, so these calls
                         // can't be made in the constructor itself.
                         gdk_window_set_functions(gtk_widget_get_window(window), GdkWMFunction(GDK_FUNC_MOVE | GDK_FUNC_CLOSE));
                         gdk_window_set_decorations(gtk_widget_get_window(window),
                                                    GdkWMDecoration(GDK_DECOR_BORDER | GDK_DECOR_TITLE | GDK_DECOR_MENU));
                     }),
                     nullptr);
    ApplicationIcon::applyTo(*this);

    // Both handlers look up their target at the click, not while the window is built.
    homePage.onClick([] { Platform::WindowKit::Shell::openUrl(Core::InfoUtil::instance().homePage().str()); });
    openSource.onClick([] { Platform::WindowKit::Shell::openPath(openSourceNoticePath()); });
    setProductNameFont(productNameLabel);
    tagLinePanel.setLayout("Y[%, %]", {&firstTagLine, &secondTagLine}, {0, 0, 3});
    homePage.enlargePreferredSize(12, 6);
    openSource.enlargePreferredSize(12, 6);

    setLayout("X[s%, Y[%, %, %, %, %, %]]",
              {&icon, &productNameLabel, &tagLinePanel, &noticeLabel, &versionLabel, &homePage, &openSource}, {12, 10, 10});
    // Fixed: not resizable, so the window takes exactly this size.
    setMinimumSize(kWidth, kHeight);
    gtk_window_resize(GTK_WINDOW(gtk()), kWidth, kHeight);
    versionLabel.setText("Version " + Core::InfoUtil::instance().version().str());
}

std::string AboutWindow::openSourceNoticePath()
{
    return PathManager::instance().getFilePath(PathManager::eResourcesFolder, "OpenSource.txt", false).str();
}

} // namespace Ombrik::Talveen::UI
