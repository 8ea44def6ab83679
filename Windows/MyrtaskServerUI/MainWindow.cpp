/*
 * Ties the preferences window, the tray icon and the server control together. The server state
 * arrives on two paths, as documents posted by the observer and as answers of background calls
 * started by the button or the timer; both store it in one ServerState under its lock, and
 * updateServerState() then shows it. Background tasks share that ServerState but reach the window
 * only through a handle and a posted message. Closing for good and refitting after a plug-in
 * change are put off to an idle callback. The observer has to exist before the message filter and
 * the first-iteration callback, which both connect it.
 */
#include "Windows/MyrtaskServerUI/MainWindow.h"

#include "Windows/MyrtaskServerUI/ApplicationIcon.h"
#include "Windows/MyrtaskServerUI/PreferencePageContent.h"
#include "Windows/MyrtaskServerUI/ServerStatusContent.h"

#include "Networking/PortMapping/PortMappingState.h"
#include "Platform/Updater/Updater.h"
#include "Platform/WindowKit/Application.h"
#include "Platform/WindowKit/MessageBox.h"
#include "Platform/WindowKit/Messages.h"
#include "Platform/WindowKit/Shell.h"
#include "Server/Core/Network/LocalServer.h"
#include "Server/Core/ServerControl/ServerControlService.h"
#include "Server/Core/Settings/InfoUtil.h"
#include "Server/Core/State/ServerStateItem.h"
#include "Server/Transcoding/Plugins/External/VorkastClient.h"

#include <Poco/Exception.h>

#include <gtk/gtk.h>

#include <algorithm>

OMBRIK_DEFINE_LOGGER(Ombrik::Talveen::UI::MainWindow, "client.managerState")

namespace Ombrik::Talveen::UI {

using Network::BaseServer;
using Platform::WindowKit::Frame;
using Platform::WindowKit::Label;
using Platform::WindowKit::Message;
using Platform::WindowKit::MessageBox;
using Platform::WindowKit::Messages;
using Platform::WindowKit::Size;
using Platform::WindowKit::WidgetHandle;
using Networking::PortMapping::PortMappingState;
using ServerControl = Model::ServerControlService;

namespace {

// The extra room of the buttons and labels of the two rows.
constexpr int kExtraWidth = 12;
constexpr int kExtraHeight = 3;

// Runs function on the user-interface thread once the current message is done, while the
// widget lives.
void afterCurrentMessage(const WidgetHandle& widget, std::function<void(Platform::WindowKit::Widget&)> function)
{
    // Carries the call to the idle callback. It holds a handle instead of a pointer because the
    // widget may be destroyed before the loop gets there; the handle then gives null and the
    // function is skipped.
    struct Pending
    {
        WidgetHandle widget;
        std::function<void(Platform::WindowKit::Widget&)> function;
    };
    // The last argument deletes the Pending when the source is removed, whether the callback has
    // run or not, so the callback itself must not delete it.
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer data) -> gboolean {
            auto* pending = static_cast<Pending*>(data);
            if (Platform::WindowKit::Widget* target = pending->widget.get())
                pending->function(*target);
            return G_SOURCE_REMOVE;
        },
        new Pending{widget, std::move(function)}, [](gpointer data) { delete static_cast<Pending*>(data); });
}

// Puts a separator before an entry only when text is already there: "A" and "B" give "A, B", one
// entry stays bare, and no entries give an empty string.
std::string joined(const Foundation::Vector<Foundation::String>& entries)
{
    std::string text;
    for (const Foundation::String& entry : entries)
    {
        if (!text.empty())
            text += ", ";
        text += entry.str();
    }
    return text;
}

} // namespace

unsigned MainWindow::updateServerStateMessage()
{
    // Registered on the first call and kept in the static, so the comparisons in
    // preTranslateMessage() cost one integer test and see the same id as the code that posts.
    static const unsigned id = Messages::registerMessage("Vaca.Message.MainWindow.updateServerState");
    return id;
}

unsigned MainWindow::quitMessage()
{
    static const unsigned id = Messages::registerMessage("Vaca.Message.MainWindow.quit");
    return id;
}

MainWindow::MainWindow(CrashHandling::CrashClient* crashClient)
    : Frame(kTitle, true), timer(kPollInterval), tray(*this, kTitle, ApplicationIcon::path(1, 32)),
      startStop("Start Server"), state("Server Running", Label::Centred), serverStatus("Server Status"),
      localAddress("Local addresses"), externalAddress("External addresses"), externalStatus("External status"),
      sharedFolders(this, &sharing), userAccounts(this, &sharing), conversionFolder(sharing),
      otherOptions(crashClient), tip(kCodecTip), tipHelp("?")
{
    // A caption with a close box and a sizing border; no minimise or maximise box.
    g_signal_connect(gtk(), "realize", G_CALLBACK(+[](GtkWidget* window, gpointer) {
                         // The GDK window exists only once the widget is realized, so functions
                         // and decorations are set in this handler and not directly in the
                         // constructor.
                         gdk_window_set_functions(gtk_widget_get_window(window),
                                                  GdkWMFunction(GDK_FUNC_MOVE | GDK_FUNC_RESIZE | GDK_FUNC_CLOSE));
                         gdk_window_set_decorations(gtk_widget_get_window(window),
                                                    GdkWMDecoration(GDK_DECOR_BORDER | GDK_DECOR_RESIZEH |
                                                                    GDK_DECOR_TITLE | GDK_DECOR_MENU));
                     }),
                     nullptr);
    remoteAccess.setOwner(this);
    conversionFolder.setOwner(this);
    otherOptions.setOwner(this);

    for (Platform::WindowKit::Widget* widget :
         std::initializer_list<Platform::WindowKit::Widget*>{&startStop, &serverStatus, &spacer, &tip, &tipSpacer, &tipHelp})
        widget->enlargePreferredSize(kExtraWidth, kExtraHeight);
    controlRow.setLayout("X[k%, k%, s%, %]", {&state, &startStop, &spacer, &serverStatus}, {6, 10, 3});
    tipRow.setLayout("X[k%, s%, %]", {&tip, &tipSpacer, &tipHelp}, {6, 10, 3});
    setLayout("Y[%, s%, %, %, %, %, %]",
              {&controlRow, &sharedFolders, &remoteAccess, &userAccounts, &conversionFolder, &otherOptions, &tipRow},
              {6, 0, 0});
    // vlcPlugin starts as true, so the tip stays hidden until a connected server has reported that
    // the plug-in is absent.
    tipRow.setVisible(!vlcPlugin);
    // Fits the window before it is centred, since the position depends on the final size.
    updateSize();
    centerOver(nullptr);
    localAddress.setText("N/A");
    externalAddress.setText("N/A");
    externalStatus.setText("N/A");
    sharedFolders.initializeList();

    // Created before the filter and the callback below are set: both lead to
    // connectManagerState(), which throws when there is no observer.
    stateObserver = new ManagerStateObserver(handle());
    setMessageFilter([this](Message& message) { return preTranslateMessage(message); });
    // Connecting waits for the running loop. The lambda holds a handle, so a window destroyed
    // before the first iteration is passed over. A filtered message may arrive first and connect
    // instead; observerConnected then makes this call do nothing.
    Platform::WindowKit::Application::onFirstIteration([window = handle()] {
        if (auto* self = dynamic_cast<MainWindow*>(window.get()))
            self->connectManagerState();
    });

    startStop.onClick([this] { onStartStop(); });
    serverStatus.onClick([this] { showServerStatus(); });
    tipHelp.onClick([this] { onCodecTipHelp(); });
    timer.onTick([this] { runTask(Task::Refresh); });
    // Asks for the state once at start. The timer isn't started here; stopping the server or
    // pressing the button starts it.
    runTask(Task::Refresh);

    menu.addItem("&About Myrtask Server", [this] { showAbout(); });
    menu.addItem("&Check for Updates", [this] { checkForUpdates(); });
    menu.addSeparator();
    menu.addItem("&Preferences", [this] { bringToFront(); }, true);
    menu.addItem("&Server Status", [this] { showServerStatus(); });
    menu.addItem("&Conversion Folder", [this] { showConversionFolder(); });
    menu.addSeparator();
    menu.addItem("&Quit", [this] { quit(); });
    tray.onLeftButtonDown([this] { onTrayLeftButtonDown(); });
    tray.onRightButtonUp([this] { onTrayRightButtonUp(); });
    tray.add();

    setCloseHandler([this] {
        setVisible(false);
        // While quitting the close proceeds: the frame no longer keeps the loop running.
        if (quitting)
            setCountsAsOpen(false);
    });
    // Whenever the frame becomes visible it is fitted again.
    g_signal_connect(gtk(), "show", G_CALLBACK(+[](GtkWidget*, gpointer window) {
                         static_cast<MainWindow*>(window)->updateSize();
                     }),
                     this);
    setVisible(false);
}

MainWindow::~MainWindow()
{
    // The tray and the timer call back into this object and the observer posts to it, so they are
    // shut down before the members are destroyed. Background tasks need no waiting for: they hold
    // the ServerState themselves and the window only by handle.
    tray.remove();
    stateObserver->disconnect();
    stateObserver = nullptr;
    timer.stop();
}

BaseServer::State MainWindow::storedServerState() const
{
    std::lock_guard<std::mutex> lock(serverState->lock);
    return serverState->value;
}

void MainWindow::connectManagerState()
{
    if (observerConnected)
        return;
    OMBRIK_LOG(Debug, "connectManagerState(): connecting observer");
    if (!stateObserver)
        throw Poco::NullPointerException("MainWindow: no manager-state observer");
    // The flag is set after the call, so a connect() that throws leaves it false and the next
    // message tries again.
    stateObserver->connect();
    observerConnected = true;
}

bool MainWindow::preTranslateMessage(Message& message)
{
    // Done before looking at the id, so that whichever message comes first also connects the
    // observer.
    connectManagerState();
    if (message.id == ManagerStateObserver::connectionEstablishedMessage())
    {
        OMBRIK_LOG(Debug, "managerStateConnectionEstablishedMessage received");
        onConnectionEstablished();
        return true;
    }
    if (message.id == ManagerStateObserver::connectionClosedMessage())
    {
        OMBRIK_LOG(Debug, "managerStateConnectionClosedMessage received");
        onConnectionClosed();
        return true;
    }
    if (message.id == ManagerStateObserver::stateChangedMessage())
    {
        OMBRIK_LOG(Debug, "managerStateChangedMessage received");
        if (const Json::Value* document = message.as<Json::Value>())
            updateFromManagerState(*document);
        // Dropped only after updateFromManagerState() has finished reading the document.
        message.payload.reset();
        return true;
    }
    if (message.id == updateServerStateMessage())
    {
        OMBRIK_LOG(Debug, "updateServerStateMessage");
        updateServerState();
        return true;
    }
    if (message.id == quitMessage())
    {
        onQuitMessage();
        return true;
    }
    return false;
}

void MainWindow::onConnectionEstablished()
{
    serverStatus.setEnabled(true);
    userAccounts.onServerConnected();
    otherOptions.onServerConnected();
    sharedFolders.onServerConnected();
    remoteAccess.onServerConnected();
    conversionFolder.onServerConnected();
    const bool present = ServerControl::hasPluginVLC() != 0;
    // Only a change leads to a new layout. On the first connection with the plug-in present, true
    // meets the initial true and nothing is refitted.
    if (present != vlcPlugin)
    {
        vlcPlugin = present;
        // Put off until this message is done. The callback reads vlcPlugin when it runs, not the
        // value of this moment, so two changes in quick succession both end in the latest one.
        afterCurrentMessage(handle(), [](Platform::WindowKit::Widget& widget) {
            auto& self = static_cast<MainWindow&>(widget);
            self.setVlcPluginPresent(self.vlcPlugin);
        });
    }
}

void MainWindow::onConnectionClosed()
{
    serverStatus.setEnabled(false);
    userAccounts.onServerDisconnected();
    otherOptions.onServerDisconnected();
    sharedFolders.onServerDisconnected();
    remoteAccess.onServerDisconnected();
    conversionFolder.onServerDisconnected();
}

void MainWindow::setVlcPluginPresent(bool present)
{
    // updateSize() decides from vlcPlugin, not from the argument, whether the tip row counts, so
    // the member has to be set before this is called.
    tipRow.setVisible(!present);
    updateSize();
}

void MainWindow::updateFromManagerState(const Json::Value& document)
{
    const auto server = ServerStatusContent::readItem<Network::ServerStateItem>(document);
    const auto mapping = ServerStatusContent::readItem<PortMappingState>(document);
    {
        // This block ends before updateServerState() is called, because that method takes the same
        // mutex, which isn't recursive; calling it from inside would block the thread on itself.
        std::lock_guard<std::mutex> lock(serverState->lock);
        // A document without a server item leaves the state undefined, for which
        // updateServerState() changes nothing: the button and label keep what they showed before.
        serverState->value = BaseServer::eServerUndefined;
        if (server)
            serverState->value = server->state();
        updateAddresses(server.get(), mapping.get());
    }
    updateServerState();
    remoteAccess.onManagerStateChanged(document);
    status.updateState(document);

    // JsonCpp raises an error when a value such as a number or string is indexed by name, so a
    // document that isn't an object is read as null. A missing key gives null too, and both count
    // as no report.
    const Json::Value& codec = document.isObject() ? document["codecMissing"] : Json::Value::nullSingleton();
    const bool codecMissing = codec.isBool() && codec.asBool();
    const bool reportedBefore = lastCodecReport;
    // Stored before the prompt opens, so a document handled while the prompt is up can't open a
    // second one. Only the step from false to true prompts: reports of true, true, false, true ask
    // twice.
    lastCodecReport = codecMissing;
    if (codecMissing && !reportedBefore)
        showMissingCodecPrompt();
}

void MainWindow::updateAddresses(const Network::ServerStateItem* server, const PortMappingState* mapping)
{
    // Either item may be absent from a document; the labels that depend on it then keep their last
    // text.
    if (server)
        localAddress.setText(localAddressText(*server));
    if (mapping)
    {
        externalAddress.setText(externalAddressText(server, *mapping));
        externalStatus.setText(externalStatusText(server, *mapping));
    }
}

std::string MainWindow::localAddressText(const Network::ServerStateItem& server)
{
    const auto& interfaces = server.localInterfaces();
    // The plural needs more than one interface. Interfaces A and B on port 80 give "Local
    // Addresses A, B, port 80"; none give "Local Address n/a, port n/a".
    std::string text = interfaces.size() > 1 ? "Local Addresses " : "Local Address ";
    if (interfaces.isEmpty())
        return text + "n/a, port n/a";
    return text + joined(interfaces) + ", port " + std::to_string(server.localPort());
}

std::string MainWindow::externalAddressText(const Network::ServerStateItem* server, const PortMappingState& mapping)
{
    const auto& interfaces = mapping.getInterfaces();
    std::string text = "External Address ";
    // Without a mapped interface the server's own remote interface is shown with its local port,
    // as no mapped port applies. With mapped interfaces the port is the mapping's remote one: A
    // and B on 80 give "External Address A (actual), B (on router), port 80".
    if (interfaces.isEmpty())
    {
        if (server && !server->remoteInterface().isEmpty())
            return text + server->remoteInterface().str() + ", port " + std::to_string(server->localPort());
        return text + "n/a, port n/a";
    }
    text += interfaces[0].str();
    if (interfaces.size() > 1)
        text += " (actual), " + interfaces[1].str() + " (on router)";
    return text + ", port " + std::to_string(mapping.getRemotePort());
}

std::string MainWindow::externalStatusText(const Network::ServerStateItem* server, const PortMappingState& mapping)
{
    // A stopped server takes precedence over whatever the mapping describes.
    if (server && server->state() == BaseServer::eServerStopped)
        return "Server Not Running";
    return mapping.getDescription().str();
}

void MainWindow::updateServerState()
{
    // The lock is held to the end, so the button, label and timer all follow one value even if a
    // background task is about to store another.
    std::lock_guard<std::mutex> lock(serverState->lock);
    const char* caption = nullptr;
    const char* text = nullptr;
    // Running and stopped are settled states and end the polling; stopping starts it, so that the
    // end is noticed. Starting leaves the timer as it is: after a press of the button it is
    // already running.
    switch (serverState->value)
    {
    case BaseServer::eServerStarting:
        caption = "Stop";
        text = "Server starting";
        startStop.setEnabled(true);
        break;
    case BaseServer::eServerRunning:
        caption = "Stop";
        text = "Server running";
        startStop.setEnabled(true);
        timer.stop();
        break;
    case BaseServer::eServerStopping:
        caption = "Stop";
        text = "Stopping server";
        startStop.setEnabled(false);
        timer.start();
        break;
    case BaseServer::eServerStopped:
        caption = "Start";
        text = "Server stopped";
        startStop.setEnabled(true);
        timer.stop();
        break;
    // An undefined state returns before the texts are set, since both pointers are still null
    // here.
    default:
        return;
    }
    startStop.setText(caption);
    // The label's layout follows its text, so it takes its new preferred size.
    state.setText(text);
}

void MainWindow::onStartStop()
{
    // Connects again if the link was lost, so that the outcome can also arrive as a state document
    // and not only through polling.
    if (!stateObserver->isConnected())
        stateObserver->connect();
    // Disabled to keep a second press from queuing another task; a starting, running or stopped
    // state enables it again. Until then the timer asks every 500 ms.
    startStop.setEnabled(false);
    timer.start();
    // Anything but a stopped server, an unknown state too, is stopped.
    const Task task = storedServerState() == BaseServer::eServerStopped ? Task::Start : Task::Stop;
    runTask(task);
}

void MainWindow::runTask(Task task)
{
    // The task captures the shared state and a handle but not this, so it may finish after the
    // window is gone.
    PreferencePageContent::runInBackground(
        [task, state = serverState, window = handle()] { runServerControl(task, state, window); });
}

void MainWindow::runServerControl(Task task, std::shared_ptr<ServerState> state, WidgetHandle window)
{
    if (task == Task::Start)
        ServerControl::startServer();
    else if (task == Task::Stop)
        ServerControl::stopServer();
    // Asked before the lock is taken: the user-interface thread needs the same mutex to show the
    // state and would otherwise wait for the whole server call. After a start or stop this reads
    // the state reached so far, which may still be a transitional one.
    const BaseServer::State now = ServerControl::getServerState();
    std::lock_guard<std::mutex> lock(state->lock);
    state->value = now;
    Messages::post(window, updateServerStateMessage());
}

void MainWindow::updateSize()
{
    Size content;
    auto add = [&](const Size& size) {
        // The parts are stacked, so the widest one sets the width while the heights add up.
        content.width = std::max(content.width, size.width);
        content.height += size.height;
    };
    for (const Platform::WindowKit::Widget* part : std::initializer_list<const Platform::WindowKit::Widget*>{
             &controlRow, &sharedFolders, &remoteAccess, &userAccounts, &conversionFolder, &otherOptions})
        add(part->preferredSize());
    // Only the help button's size stands for the tip row; with the plug-in present the row is
    // hidden and adds nothing.
    add(vlcPlugin ? Size{} : tipHelp.preferredSize());

    const double dpi = Platform::WindowKit::Application::resolution();
    // Scales 110 by the resolution in whole numbers: 96 gives 110, and 120 gives 13200 / 96, cut
    // to 137. A resolution of zero or below falls back to 110.
    const int extraHeight = dpi > 0 ? static_cast<int>(110 * static_cast<long>(dpi) / 96) : 110;
    // The window manager draws the frame outside the client area: frame and client sizes agree.
    fitted = {content.width + 12, content.height + extraHeight + 12};
    // For content of 400 by 500 at 96 dpi the fitted size is 412 by 622, so the user can enlarge
    // the window up to 824 by 1244.
    setMinimumSize(fitted.width, fitted.height);
    setMaximumSize(2 * fitted.width, 2 * fitted.height);
    gtk_window_resize(GTK_WINDOW(gtk()), fitted.width, fitted.height);
}

void MainWindow::bringToFront()
{
    setVisible(true);
    Frame::bringToFront();
    otherOptions.updateHardwareAcceleration();
}

void MainWindow::centreOverThis(Frame& frame) const
{
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    gtk_window_get_position(GTK_WINDOW(gtk()), &x, &y);
    gtk_window_get_size(GTK_WINDOW(gtk()), &width, &height);
    int ownWidth = 0;
    int ownHeight = 0;
    gtk_window_get_size(GTK_WINDOW(frame.gtk()), &ownWidth, &ownHeight);
    const Size preferred = frame.preferredSize();
    // GTK can report a default size for a window that has never been shown, so the larger of that
    // and the preferred size is used for centring.
    ownWidth = std::max(ownWidth, preferred.width);
    ownHeight = std::max(ownHeight, preferred.height);
    Platform::WindowKit::Rect area = Platform::WindowKit::Application::workArea();
    // An empty work area would give no usable bounds, so the whole screen is taken instead, or
    // zeros when there is no screen.
    if (area.width <= 0 || area.height <= 0)
    {
        GdkScreen* screen = gdk_screen_get_default();
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        area = {0, 0, screen ? gdk_screen_get_width(screen) : 0, screen ? gdk_screen_get_height(screen) : 0};
        G_GNUC_END_IGNORE_DEPRECATIONS
    }
    // The left and top edges are kept inside the area. A window at x 0 with width 400 and a frame
    // 600 wide give 200 - 300 = -100, which becomes area.x.
    const int left = std::max(area.x, x + width / 2 - ownWidth / 2);
    const int top = std::max(area.y, y + height / 2 - ownHeight / 2);
    gtk_window_move(GTK_WINDOW(frame.gtk()), left, top);
}

void MainWindow::showServerStatus()
{
    // Moved before it is raised, so the window doesn't appear elsewhere first and then jump.
    centreOverThis(status);
    status.bringToFront();
}

void MainWindow::showAbout()
{
    centreOverThis(about);
    about.bringToFront();
}

void MainWindow::checkForUpdates()
{
    Platform::Updater::checkForUpdatesWithUi();
}

void MainWindow::showConversionFolder()
{
    conversionFolder.showInExplorer();
}

void MainWindow::beginQuit()
{
    // Set before the closes are posted: the callbacks and the close handler read it to tell a
    // final close from one that merely hides.
    quitting = true;
    postClose(status);
    postClose(about);
    postClose(*this);
}

void MainWindow::postClose(Frame& frame)
{
    // Both windows are held by handle, as either may be destroyed before the idle callback runs.
    // If the closing frame is gone the callback is skipped; if this window is gone the frame is
    // hidden but still counts as open.
    afterCurrentMessage(frame.handle(), [self = handle()](Platform::WindowKit::Widget& widget) {
        auto& closing = static_cast<Frame&>(widget);
        auto* window = dynamic_cast<MainWindow*>(self.get());
        // The frame's own close, also for a frame that was never shown (and so has no X window
        // to send a close request to).
        if (&closing == window)
        {
            window->onCloseRequest();
            return;
        }
        closing.setVisible(false);
        if (window && window->quitting)
            closing.setCountsAsOpen(false);
    });
}

void MainWindow::quit()
{
    OMBRIK_LOG(Info, "Quit");
    // This only queues the closes, so the local server below is told to stop before the loop gets
    // to hide the windows.
    beginQuit();
    // instance() is used only when a port shows that a local server is running in this process.
    if (Network::LocalServer::runningPort() > 0)
        Network::LocalServer::instance().stop();
}

void MainWindow::onEndSession()
{
    OMBRIK_LOG(Info, "End of the session");
    // Set ahead of the closes, so it is already in force when the loop winds down.
    vorkast_client_set_stopping();
    beginQuit();
}

void MainWindow::onQuitMessage()
{
    beginQuit();
}

void MainWindow::onTrayLeftButtonDown()
{
    bringToFront();
}

void MainWindow::onTrayRightButtonUp()
{
    menu.popup();
}

void MainWindow::showMissingCodecPrompt()
{
    // Shows the window first, because it owns the message boxes and is usually hidden in the tray.
    bringToFront();
    MessageBox::Request first;
    first.owner = this;
    first.title = "Codec Missing";
    first.text = "You seem to have tried to play file in format that is currently not recognizable by Myrtask "
                 "Server.\n\nThis can be most likely be resolved with just a few clicks by installing some "
                 "additional software. Do you want to download it now?";
    first.buttons = MessageBox::Buttons::YesNo;
    first.icon = MessageBox::Icon::Question;
    first.defaultAnswer = MessageBox::Answer::Yes;
    bool disable = false;
    // Only No leads to the second question; otherwise the download page is opened and disable
    // stays false.
    if (MessageBox::show(first) == MessageBox::Answer::No)
    {
        // The copy keeps the owner, title, buttons and icon. The default answer changes to No, so
        // pressing Enter doesn't turn the prompt off for good.
        MessageBox::Request second = first;
        second.text = "Do you want to disable the missing codec prompt in future?";
        second.defaultAnswer = MessageBox::Answer::No;
        disable = MessageBox::show(second) == MessageBox::Answer::Yes;
    }
    else
    {
        // The word is appended as it is, so the home page has to end with its own slash; the same
        // holds in onCodecTipHelp().
        Platform::WindowKit::Shell::openUrl(Core::InfoUtil::instance().homePage().str() + "codecs");
    }
    // Reached on both branches. A later document has to report false before lastCodecReport lets
    // another prompt through.
    ServerControl::clearMissingCodecReport(disable);
}

void MainWindow::onCodecTipHelp()
{
    Platform::WindowKit::Shell::openUrl(Core::InfoUtil::instance().homePage().str() + "vlc");
}

} // namespace Ombrik::Talveen::UI
