/*
 * Builds the server status window: a tab control with a network, a sessions and a conversion page,
 * fed by updateState with one published document at a time. Each page reads its part through
 * ServerStatusContent and writes the result into its widgets; a missing part clears or resets what
 * was shown, so a document must hold the whole state, not a change to it. The window also guards
 * its own size: updateSize sets the minimum, and onConfigure asks for a larger rectangle when a
 * reported size falls below it.
 */
#include "Windows/MyrtaskServerUI/ServerStatusWindow.h"

#include "Platform/WindowKit/Application.h"
#include "Platform/WindowKit/Shell.h"
#include "Server/Core/Settings/InfoUtil.h"
#include "Windows/MyrtaskServerUI/ApplicationIcon.h"

#include <gtk/gtk.h>

#include <algorithm>

namespace Ombrik::Talveen::UI {

using Platform::WindowKit::BoxLayout;
using Platform::WindowKit::Label;
using Platform::WindowKit::ListView;
using Platform::WindowKit::Rect;
using Platform::WindowKit::Widget;
namespace Content = ServerStatusContent;

namespace {

// Takes a widget out of the layout it is in, so that a new layout without it leaves it whole
// (a layout destroys the widgets still inside it when it is replaced).
void detach(Widget& widget)
{
    // gtk_container_remove drops the container's reference, so the widget survives this as long as
    // something else holds one. A widget without a parent is left alone.
    if (GtkWidget* parent = gtk_widget_get_parent(widget.gtk()))
        gtk_container_remove(GTK_CONTAINER(parent), widget.gtk());
}

// Gives every label the width of the first one, each keeping its own height.
void sameWidthAs(Label& model, std::initializer_list<Label*> labels)
{
    // Read before the loop, because the callers pass the model in the list as well.
    const int width = model.preferredSize().width;
    for (Label* label : labels)
        label->setPreferredSize(width, label->preferredSize().height);
}

// The width of a column's header button, which fits its title.
int headerWidth(const ListView& list, int column)
{
    GtkTreeViewColumn* found = gtk_tree_view_get_column(list.view(), column);
    GtkWidget* button = found ? gtk_tree_view_column_get_button(found) : nullptr;
    int minimum = 0;
    int natural = 0;
    if (button)
        gtk_widget_get_preferred_width(button, &minimum, &natural);
    return natural;
}

// The width the rows have, inside the list's frame.
int clientWidth(const ListView& list)
{
    // The adjustment's page size is the visible width once the list is laid out. Before that GTK
    // reports an allocated width of 1, so the fallback gives max(0, 1 - 2) = 0, which
    // SessionsPage::setupColumns takes as too early.
    GtkAdjustment* horizontal = gtk_scrolled_window_get_hadjustment(GTK_SCROLLED_WINDOW(list.gtk()));
    const int page = horizontal ? static_cast<int>(gtk_adjustment_get_page_size(horizontal)) : 0;
    return page > 0 ? page : std::max(0, gtk_widget_get_allocated_width(list.gtk()) - 2);
}

void setColumnWidth(const ListView& list, int column, int width)
{
    // The remainder left for a column can be zero or negative when the headers are wider than the
    // list, so the width is held at 1 or more.
    if (GtkTreeViewColumn* found = gtk_tree_view_get_column(list.view(), column))
        gtk_tree_view_column_set_fixed_width(found, std::max(1, width));
}

void fill(ListView& list, const Content::Rows& rows)
{
    list.clear();
    for (const auto& row : rows)
        list.addRow(row);
}

} // namespace

// ---- Network page ----

ServerStatusWindow::NetworkPage::NetworkPage()
    : localAddressCaptionLabel("Local Address:"), localPortCaptionLabel("Local Port:"),
      externalAddressCaptionLabel("External Address:"), externalPortCaptionLabel("External Port:"), help("?")
{
    std::vector<Widget*> widgets = {&localAddressCaptionLabel, &localAddressLabel, &localPortCaptionLabel, &localPortLabel,
                                    &externalAddressCaptionLabel, &externalAddressLabel, &externalPortCaptionLabel,
                                    &externalPortLabel, &statusLabel, &filler, &help};
    for (Widget* widget : widgets)
        widget->enlargePreferredSize(12, 6);
    // One percent sign per widget, filled in list order: four rows of caption and value, then a
    // row with status, filler and help. Adding a widget means changing both the list and the
    // pattern.
    setLayout("Y[X[%, s%], X[%, s%], X[%, s%], X[%, s%], X[k%, s%, %]]", widgets, {12, 10, 3});
    for (Label* value : {&localAddressLabel, &localPortLabel, &externalAddressLabel, &externalPortLabel})
        value->setStyle(Label::Bold);
    // The captions share one width so that the values beside them line up. This comes after
    // enlargePreferredSize, so that the padding is part of the width that is copied.
    sameWidthAs(externalAddressCaptionLabel,
                {&localAddressCaptionLabel, &localPortCaptionLabel, &externalAddressCaptionLabel, &externalPortCaptionLabel});
    statusLabel.setStyle(Label::Clipped);
    show(Content::initialNetworkView());
    help.onClick([this] { onDoubleNatHelp(); });
}

void ServerStatusWindow::NetworkPage::update(const Network::ServerStateItem* server,
                                             const Networking::PortMapping::PortMappingState* mapping)
{
    // Either pointer may be null. The view holds copies of the texts, so the items may be
    // destroyed once this returns.
    show(Content::networkView(server, mapping));
}

void ServerStatusWindow::NetworkPage::show(const Content::NetworkView& view)
{
    localAddressCaptionLabel.setText(view.addressCaption);
    localAddressLabel.setText(view.localAddress);
    localPortLabel.setText(view.localPort);
    externalAddressLabel.setText(view.externalAddress);
    externalPortLabel.setText(view.externalPort);
    statusLabel.setText(view.status);
    help.setVisible(view.helpVisible);
}

void ServerStatusWindow::NetworkPage::onDoubleNatHelp()
{
    // The page name is appended without a separator, so the home page address has to end in a
    // slash.
    Platform::WindowKit::Shell::openUrl(Core::InfoUtil::instance().homePage().str() + "double-nat");
}

// ---- Sessions page ----

ServerStatusWindow::SessionsPage::SessionsPage()
    : usersCaption("Connected Users"), usersList({{"User Name"}, {"Device Name"}, {"IP Address"}}),
      playbackCaption("Playback Sessions"),
      playbackList({{"Type"}, {"Path"}, {"User Name"}, {"Device Name"}, {"IP Address"}})
{
    std::vector<Widget*> widgets = {&usersCaption, &usersList, &playbackCaption, &playbackList};
    for (Widget* widget : widgets)
        widget->enlargePreferredSize(12, 3);
    usersCaption.setStyle(Label::Bold);
    playbackCaption.setStyle(Label::Bold);
    setLayout("eY[Y[%, s%], Y[%, s%]]", widgets, {12, 10, 3});
    // The columns are set up from the lists' widths, which the lists have once the window has
    // laid them out.
    g_signal_connect(usersList.gtk(), "size-allocate", G_CALLBACK(+[](GtkWidget*, GdkRectangle* area, gpointer page) {
                         auto* self = static_cast<SessionsPage*>(page);
                         if (self->columnsSet || area->width <= 1)
                             return;
                         // Put off to an idle callback, because changing column widths during a
                         // size allocation would ask for a new layout in the middle of the current
                         // one. The handle is weak, so a page destroyed before the callback runs
                         // is skipped; the last argument of g_idle_add_full deletes the handle
                         // itself.
                         auto* handle = new Platform::WindowKit::WidgetHandle(self->handle());
                         g_idle_add_full(
                             G_PRIORITY_DEFAULT_IDLE,
                             [](gpointer data) -> gboolean {
                                 if (auto* alive = static_cast<SessionsPage*>(
                                         static_cast<Platform::WindowKit::WidgetHandle*>(data)->get()))
                                     alive->setupColumns();
                                 return G_SOURCE_REMOVE;
                             },
                             handle, [](gpointer data) { delete static_cast<Platform::WindowKit::WidgetHandle*>(data); });
                     }),
                     this);
}

void ServerStatusWindow::SessionsPage::setupColumns()
{
    const int users = clientWidth(usersList);
    const int playback = clientWidth(playbackList);
    // Both lists must have a width, else the attempt is left to a later callback. columnsSet makes
    // this a one-time step: several callbacks can be waiting, and the later ones return here.
    if (columnsSet || users <= 1 || playback <= 1)
        return;
    columnsSet = true;
    const int userName = headerWidth(usersList, 0);
    const int deviceName = headerWidth(usersList, 1);
    setColumnWidth(usersList, 0, userName);
    setColumnWidth(usersList, 1, deviceName);
    // The address column takes what the headers leave: with rows 500 wide and headers of 90 and
    // 110 it gets 300.
    setColumnWidth(usersList, 2, users - userName - deviceName);

    const int sixth = playback / 6;
    for (int column : {0, 2, 3, 4})
        setColumnWidth(playbackList, column, sixth);
    // Path gets the two remaining sixths plus what the division dropped: 605 / 6 = 100, so the
    // other four take 400 and Path 205, and the columns fill the row exactly.
    setColumnWidth(playbackList, 1, playback - 4 * sixth);
}

void ServerStatusWindow::SessionsPage::update(const Json::Value& document)
{
    // Each document replaces all three items, with null for those absent or malformed, and both
    // lists are rebuilt from them, so sessions that ended disappear.
    stateSessions = Content::readItem<Network::ManagerStateSessions>(document);
    liveSessions = Content::readItem<Network::LiveTranscodingSessions>(document);
    itemMappings = Content::readItem<Network::ItemMappings>(document);
    fill(usersList, Content::userRows(stateSessions.get()));
    fill(playbackList, Content::playbackRows(liveSessions.get(), itemMappings.get()));
}

// ---- Conversion page ----

ServerStatusWindow::ConversionPage::ConversionPage()
    : currentCaption("Currently Converting"), pausedLabel("Paused"), progressCaption("Progress"),
      estimateCaption("Estimated Time"), queueCaption("Queued Files"), queueList({{"File Path", 500}}),
      noConversionMessage("No files are currently being converted."),
      howToStartMessage("File conversion can be started from the client app on a phone or tablet.")
{
    for (Widget* widget : std::initializer_list<Widget*>{&currentCaption, &currentFileLabel, &pausedLabel, &progressCaption,
                                                         &progressBar, &estimateCaption, &estimateLabel, &queueCaption,
                                                         &queueList})
        widget->enlargePreferredSize(12, 3);
    noConversionMessage.enlargePreferredSize(12, 6);
    howToStartMessage.enlargePreferredSize(12, 6);
    for (Label* label : {&currentFileLabel, &estimateLabel, &queueCaption})
        label->setStyle(Label::Bold);
    pausedLabel.setStyle(Label::Bold | Label::Red);
    sameWidthAs(currentCaption, {&currentCaption, &progressCaption, &estimateCaption, &queueCaption});
    showConversion(false);
}

void ServerStatusWindow::ConversionPage::setupColumns()
{
    setColumnWidth(queueList, 0, 500);
}

// Swaps the page between the two messages and the conversion widgets. Each branch shows its own
// set, hides the other and detaches it before setLayout, which would otherwise destroy widgets
// that the next switch needs.
void ServerStatusWindow::ConversionPage::showConversion(bool conversion)
{
    std::vector<Widget*> view = {&currentCaption, &currentFileLabel, &pausedLabel, &progressCaption, &progressBar,
                                 &estimateCaption, &estimateLabel, &queueCaption, &queueList};
    const BoxLayout::Spacing spacing{12, 10, 6};
    if (!conversion)
    {
        noConversionMessage.setVisible(true);
        howToStartMessage.setVisible(true);
        for (Widget* widget : view)
        {
            widget->setVisible(false);
            detach(*widget);
        }
        setLayout("Y[%, %]", {&noConversionMessage, &howToStartMessage}, spacing);
        return;
    }
    noConversionMessage.setVisible(false);
    howToStartMessage.setVisible(false);
    detach(noConversionMessage);
    detach(howToStartMessage);
    // The paused label is left out, since whether it shows depends on the state; refresh sets it
    // afterwards.
    for (Widget* widget : view)
        if (widget != &pausedLabel)
            widget->setVisible(true);
    setLayout("sY[X[%, s%, %], X[%, s%], X[%, s%], X[%], sY[s%]]", view, spacing);
}

void ServerStatusWindow::ConversionPage::update(const Json::Value& document)
{
    state = Content::conversionState(document);
    refresh();
}

void ServerStatusWindow::ConversionPage::refresh()
{
    const Content::ConversionView view = Content::conversionView(state);
    if (!view.converting)
    {
        // Rebuilding the layout is kept to a real switch, so a run of documents without a
        // conversion leaves the page as it is.
        if (showsConversion() || !noConversionMessage.isVisible())
            showConversion(false);
        return;
    }
    if (!showsConversion())
        showConversion(true);
    currentFileLabel.setText(view.currentFile);
    progressBar.setFraction(view.progress / 100.0);
    pausedLabel.setVisible(view.paused);
    estimateLabel.setText(view.estimate);
    queueList.clear();
    for (const std::string& name : view.queue)
        queueList.addRow({name});
}

// ---- The window ----

ServerStatusWindow::ServerStatusWindow() : Frame("Myrtask Server Status", true)
{
    // A caption with a close box and a sizing border; no minimise or maximise box.
    g_signal_connect(gtk(), "realize", G_CALLBACK(+[](GtkWidget* window, gpointer) {
                         // The GdkWindow exists from realize on, so these hints cannot be set in
                         // the constructor itself. They are requests that a window manager may
                         // ignore.
                         gdk_window_set_functions(gtk_widget_get_window(window),
                                                  GdkWMFunction(GDK_FUNC_MOVE | GDK_FUNC_RESIZE | GDK_FUNC_CLOSE));
                         gdk_window_set_decorations(gtk_widget_get_window(window),
                                                    GdkWMDecoration(GDK_DECOR_BORDER | GDK_DECOR_RESIZEH |
                                                                    GDK_DECOR_TITLE | GDK_DECOR_MENU));
                     }),
                     nullptr);
    g_signal_connect(gtk(), "configure-event", G_CALLBACK(+[](GtkWidget*, GdkEvent* event, gpointer window) -> gboolean {
                         // A size that is undone is not laid out.
                         return static_cast<ServerStatusWindow*>(window)->onConfigure(event);
                     }),
                     this);

    // Where the window lies when it is shown; later places come with configure events.
    g_signal_connect(gtk(), "map-event", G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer window) -> gboolean {
                         // onConfigure needs a first rectangle to tell which side was dragged;
                         // until placedKnown is set it accepts sizes below the minimum.
                         auto* self = static_cast<ServerStatusWindow*>(window);
                         gdk_window_get_origin(gtk_widget_get_window(widget), &self->placed.x, &self->placed.y);
                         self->placed.width = gtk_widget_get_allocated_width(widget);
                         self->placed.height = gtk_widget_get_allocated_height(widget);
                         self->placedKnown = true;
                         return FALSE;
                     }),
                     this);

    tabControl.addPage("Network", networkPage);
    tabControl.addPage("Sessions", sessionsPage);
    tabControl.addPage("Conversion", conversionPage);
    ApplicationIcon::applyTo(*this);
    setLayout("sY[s%]", {&tabControl}, {6, 10, 3});

    updateSize();
    // Has no effect while the lists have no width yet; the size-allocate handler then gets it done
    // later.
    sessionsPage.setupColumns();
    conversionPage.setupColumns();
    tabControl.setCurrentPage(0);
    gtk_widget_queue_draw(tabControl.gtk());
    updateSize();
}

ServerStatusWindow::~ServerStatusWindow() = default;

void ServerStatusWindow::updateState(const Json::Value& document)
{
    {
        const auto server = Content::readItem<Network::ServerStateItem>(document);
        const auto mapping = Content::readItem<Networking::PortMapping::PortMappingState>(document);
        networkPage.update(server.get(), mapping.get());
    }
    sessionsPage.update(document);
    conversionPage.update(document);
}

void ServerStatusWindow::bringToFront()
{
    Frame::bringToFront();
}

void ServerStatusWindow::updateSize()
{
    // One resolution serves both axes. At 144 dots per inch the minimum is 900 x 600.
    const double dpi = Platform::WindowKit::Application::resolution();
    minimum = Content::minimumSize(dpi, dpi);
    setMinimumSize(minimum.width, minimum.height);
    gtk_window_resize(GTK_WINDOW(gtk()), minimum.width, minimum.height);
}

Rect ServerStatusWindow::onResizing(Content::Edge edge, const Rect& proposed) const
{
    return Content::constrainResize(edge, proposed, minimum);
}

bool ServerStatusWindow::onConfigure(const GdkEvent* event)
{
    const GdkEventConfigure& configure = event->configure;
    const Rect now{configure.x, configure.y, configure.width, configure.height};
    // Example with a minimum width of 600: placed is x = 100, width 700, and now is x = 300, width
    // 500. x has changed while the right side is still at 800, so west was dragged, and the kept
    // rectangle is x = 200, width 600.
    if (placedKnown && (now.width < minimum.width || now.height < minimum.height))
    {
        // Which side moved: a side that moved while the opposite one stayed is the one dragged.
        const bool west = now.x != placed.x && now.x + now.width == placed.x + placed.width;
        const bool north = now.y != placed.y && now.y + now.height == placed.y + placed.height;
        // East, south and south-east drags all end as SouthEast, since none of them needs x or y
        // corrected. A north-east drag counts as North and a south-west one as West, which moves
        // the one coordinate that matters.
        const Content::Edge edge = west    ? (north ? Content::Edge::NorthWest : Content::Edge::West)
                                   : north ? Content::Edge::North
                                           : Content::Edge::SouthEast;
        const Rect kept = onResizing(edge, now);
        // Stored before the request, so that the configure event it causes is compared with the
        // corrected place and not with the one from before the drag.
        placed = kept;
        gdk_window_move_resize(gtk_widget_get_window(gtk()), kept.x, kept.y, kept.width, kept.height);
        return true;
    }
    placed = now;
    placedKnown = true;
    return false;
}

} // namespace Ombrik::Talveen::UI
