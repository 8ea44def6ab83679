/*
 * Runs a settings page whose values live in three places: the autostart entry, the transcoding
 * preferences and the server. The first two are read and written directly from the handlers. The
 * custom port goes through portState: on connection a background task fetches flag and port into
 * it and posts a message, whose handler updates the widgets; a user's change is written to
 * portState first and then sent by another task. The server settings stay disabled until
 * onServerConnected, while the log buttons work throughout.
 */
#include "Windows/MyrtaskServerUI/OtherOptionsConfiguration.h"

#include "Platform/WindowKit/MessageBox.h"
#include "Platform/WindowKit/Messages.h"
#include "Platform/WindowKit/Shell.h"
#include "Server/Core/LoggingOutput/LogArchive.h"
#include "Server/Core/ServerControl/ServerControlService.h"
#include "Server/Core/Settings/InfoUtil.h"
#include "Server/Core/Settings/PathManager.h"
#include "Server/Transcoding/TranscodingPreferences.h"
#include "Windows/MyrtaskServerUI/CrashClient.h"
#include "Windows/MyrtaskServerUI/PreferencePageContent.h"

#include <gtk/gtk.h>

OMBRIK_DEFINE_LOGGER(Ombrik::Talveen::UI::OtherOptionsConfiguration, "ui")

namespace Ombrik::Talveen::UI {

using Platform::WindowKit::Messages;
using Platform::WindowKit::Widget;
using Transcoding::TranscodingPreferences;

namespace {

// A lookup that throws a Poco exception reads as false, so an unknown or unreadable preference
// shows as an unticked or disabled box and does not break the page.
bool preference(const char* key)
{
    try
    {
        return TranscodingPreferences::instance().value(key).boolValue();
    }
    catch (const Poco::Exception&)
    {
        return false;
    }
}

// A failed write is only logged: the user sees no message and the box keeps its new state until
// the next updateHardwareAcceleration.
void setPreference(const char* key, bool value)
{
    try
    {
        TranscodingPreferences::instance().setValue(key, Transcoding::PreferenceValue(value));
    }
    catch (const Poco::Exception& e)
    {
        OMBRIK_LOG_TO(OtherOptionsConfiguration::logger(), Error, nullptr, Logging::LoggingContext(),
                      "Can't store the preference %s: %s", key, e.displayText().c_str());
    }
}

} // namespace

unsigned OtherOptionsConfiguration::updateCustomPortMessage()
{
    static const unsigned id = Messages::registerMessage("Vaca.Message.UpdateCustomPort");
    return id;
}

OtherOptionsConfiguration::OtherOptionsConfiguration(CrashHandling::CrashClient* crash)
    : CustomGroupBox("Other Options"), startAtLogin("Start at Login"), customPort("Listen on Custom Port"),
      hardwareDecoding("Enable Hardware Accelerated Decoding (Experimental)"),
      hardwareEncoding("Enable Hardware Accelerated Encoding (Experimental)"), help("?"),
      createArchive("Create Archive from Logs"), showLogs("Show Logs in Explorer"), stackDump("Stack Dump"),
      crashClient(crash)
{
    customPort.setEnabled(false);
    // Five characters are enough for the highest accepted port, 55000, and for a grouped one such
    // as 8,080, but not for 55,000.
    port.setMaxLength(5);
    port.setRightAligned(true);
    port.setVisible(false);
    port.setEnabled(false);

    startAtLogin.onToggle([this](bool) { onStartLoginClicked(); });
    customPort.onToggle([this](bool) { onCustomPortClicked(); });
    hardwareDecoding.onToggle([this](bool) { onHardwareDecodingClicked(); });
    hardwareEncoding.onToggle([this](bool) { onHardwareEncodingClicked(); });
    help.onClick([this] { onHardwareAccelerationHelp(); });
    createArchive.onClick([this] { onCreateLogArchive(); });
    showLogs.onClick([this] { onShowLogs(); });
    stackDump.onClick([this] { onStackDump(); });
    port.onEscape([this] { onPortEscape(); });
    port.onEnter([this] { onPortEnterOrTab(); });
    port.onTab([this] { onPortEnterOrTab(); });
    port.onFocusLeave([this] { onPortFocusLeave(); });
    // The message carries no values; it only says that portState has changed, and
    // onUpdateCustomPort reads the current flag and port from there.
    setMessageFilter([this](Platform::WindowKit::Message& message) {
        if (message.id != updateCustomPortMessage())
            return false;
        onUpdateCustomPort();
        return true;
    });

    gtk_widget_set_margin_top(startAtLogin.gtk(), 4);
    gtk_widget_set_margin_bottom(hardwareEncoding.gtk(), 10);
    gtk_widget_set_margin_bottom(help.gtk(), 10);
    help.enlargePreferredSize(12, 3);
    port.enlargePreferredSize(12, 0);
    for (Widget* button : std::initializer_list<Widget*>{&createArchive, &showLogs, &stackDump})
        button->enlargePreferredSize(12, 1);
    const Platform::WindowKit::BoxLayout::Spacing spacing{0, 10, 6};
    // The six % places take the six widgets in list order, so the string and the list must change
    // together.
    settingsColumn.setLayout("Y[%, kX[%, %], X[Y[%, %],k%]]",
                             {&startAtLogin, &customPort, &port, &hardwareDecoding, &hardwareEncoding, &help}, spacing);
    logColumn.setLayout("Y[%, %, %]", {&createArchive, &showLogs, &stackDump}, spacing);
    contentArea().setLayout("X[%, s%, %]", {&settingsColumn, &spacer, &logColumn}, spacing);

    // No server is connected yet, so only the three log buttons start out enabled.
    setControlsEnabled(false);

    // The whole command is compared, not just the presence of an entry. An entry that starts the
    // program from another path therefore shows as off, and ticking the box writes the current
    // command.
    const std::string stored = autoStart().command();
    if (!stored.empty() && stored == autoStartCommand())
    {
        OMBRIK_LOG(Debug, "Auto-startup registry key found.");
        startAtLogin.setChecked(true);
    }
    else
    {
        startAtLogin.setChecked(false);
    }
}

OtherOptionsConfiguration::~OtherOptionsConfiguration()
{
    // A focused field loses its focus while it is destroyed, after the page's members: its
    // handlers must not run into the page then.
    g_signal_handlers_disconnect_matched(port.gtk(), G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, &port);
}

Platform::AutoStart OtherOptionsConfiguration::autoStart()
{
    return Platform::AutoStart("MyrtaskServer");
}

std::string OtherOptionsConfiguration::autoStartCommand()
{
    return Platform::AutoStart::programCommand();
}

bool OtherOptionsConfiguration::validatePort(int value, std::string& message)
{
    return PreferencePageContent::validatePort(value, message);
}

// Takes the lock itself, and std::mutex is not recursive, so a caller must not hold
// portState->lock. The same goes for storedFlag.
int OtherOptionsConfiguration::storedPort() const
{
    std::lock_guard<std::mutex> lock(portState->lock);
    return portState->port;
}

bool OtherOptionsConfiguration::storedFlag() const
{
    std::lock_guard<std::mutex> lock(portState->lock);
    return portState->flag;
}

void OtherOptionsConfiguration::setControlsEnabled(bool enabled)
{
    for (Widget* widget : std::initializer_list<Widget*>{&settingsColumn, &startAtLogin, &customPort, &port, &spacer})
        widget->setEnabled(enabled);
    // Enabled whatever the argument is, because archiving logs, showing them and writing a dump do
    // not go through the server-control methods.
    for (Widget* widget : std::initializer_list<Widget*>{&logColumn, &createArchive, &showLogs, &stackDump})
        widget->setEnabled(true);
    // The hardware boxes are only switched off here. Whether they may be switched on depends on
    // the availability preference, so enabling them is left to updateHardwareAcceleration.
    if (!enabled)
    {
        hardwareDecoding.setEnabled(false);
        hardwareEncoding.setEnabled(false);
    }
}

void OtherOptionsConfiguration::onServerDisconnected()
{
    setControlsEnabled(false);
}

void OtherOptionsConfiguration::onServerConnected()
{
    setControlsEnabled(true);
    PreferencePageContent::runInBackground([state = portState, page = handle()] { fetchCustomPort(state, page); });
    // Needed after setControlsEnabled(true), which leaves the hardware boxes as they were, that
    // is, disabled after a disconnect.
    updateHardwareAcceleration();
}

void OtherOptionsConfiguration::fetchCustomPort(std::shared_ptr<PortState> state, Platform::WindowKit::WidgetHandle page)
{
    // Both values are fetched before the lock is taken, so the user interface never waits on the
    // mutex for the length of a server call.
    const bool flag = Model::ServerControlService::getUseCustomInitialPort();
    const int value = Model::ServerControlService::getCustomInitialPort();
    std::lock_guard<std::mutex> lock(state->lock);
    state->port = value;
    state->flag = flag;
    // Posted only once both values are in place. The handler takes the same lock, so it sees the
    // new port together with its flag.
    Messages::post(page, updateCustomPortMessage());
}

// Sends what portState holds when the task runs, not when it was queued, so after two quick
// changes both tasks may send the latest values. The lock covers only the copying, not the server
// calls.
void OtherOptionsConfiguration::storeCustomPort(std::shared_ptr<PortState> state)
{
    int value = 0;
    bool flag = false;
    {
        std::lock_guard<std::mutex> lock(state->lock);
        value = state->port;
        flag = state->flag;
    }
    Model::ServerControlService::setUseCustomInitialPort(flag);
    std::string message;
    // The port follows only for a set flag and a port in range. With the flag set while the port
    // is still the initial -1, the server gets the flag alone and keeps its own port.
    if (flag && validatePort(value, message))
        Model::ServerControlService::setCustomInitialPort(value);
}

void OtherOptionsConfiguration::onUpdateCustomPort()
{
    customPort.setEnabled(true);
    port.setEnabled(true);
    // Held while the widgets are updated, which relies on setChecked from code not running the
    // toggle handler: onCustomPortClicked takes this same mutex.
    std::lock_guard<std::mutex> lock(portState->lock);
    if (portState->flag)
    {
        port.setText(std::to_string(portState->port));
        customPort.setChecked(true);
        port.setVisible(true);
    }
    else
    {
        // The field is hidden but keeps its text; the text is set again from portState when the
        // flag is next on.
        customPort.setChecked(false);
        port.setVisible(false);
    }
}

void OtherOptionsConfiguration::onCustomPortClicked()
{
    std::lock_guard<std::mutex> lock(portState->lock);
    const bool checked = customPort.isChecked();
    // The box already agrees with the stored flag, so there is nothing to send to the server or to
    // redraw.
    if (checked == portState->flag)
        return;
    portState->flag = checked;
    PreferencePageContent::runInBackground([state = portState] { storeCustomPort(state); });
    // Shows or hides the field without waiting for the server's answer. It goes through the
    // message queue because onUpdateCustomPort needs the lock this method still holds.
    Messages::post(handle(), updateCustomPortMessage());
}

void OtherOptionsConfiguration::onPortEscape()
{
    // Drops what was typed and sends nothing, since portState changes only when a port is applied.
    port.setText(std::to_string(storedPort()));
}

void OtherOptionsConfiguration::onPortEnterOrTab()
{
    applyCustomPort();
}

void OtherOptionsConfiguration::onPortFocusLeave()
{
    applyCustomPort();
}

// Checks the typed text, stores and sends a new port, then rewrites the field. With 32400 stored,
// "8080" is stored, sent and left in the field. "80" is out of range, so an error box appears and
// the field returns to 32400. "8,080" reads as 8080 and is stored, but its comma marks the text
// invalid, so the field is rewritten from the stored value as "8080".
void OtherOptionsConfiguration::applyCustomPort()
{
    std::string text = port.text();
    const PreferencePageContent::PortText read = PreferencePageContent::parsePortText(text);
    bool invalid = read.invalid;
    // An empty field is neither checked nor stored. An unchanged number is skipped because this
    // method runs again when the field loses focus after Enter or Tab; without the test the same
    // port would be sent twice.
    if (!text.empty() && read.number != storedPort())
    {
        std::string message;
        if (validatePort(read.number, message))
        {
            {
                // Released before runInBackground, which may run storeCustomPort inline on this
                // thread, and that takes the same lock. The call of storedPort further down needs
                // it free as well.
                std::lock_guard<std::mutex> lock(portState->lock);
                portState->port = read.number;
            }
            PreferencePageContent::runInBackground([state = portState] { storeCustomPort(state); });
        }
        else
        {
            Platform::WindowKit::MessageBox::Request request;
            request.owner = owner;
            request.title = "Error";
            request.text = message;
            request.icon = Platform::WindowKit::MessageBox::Icon::Error;
            Platform::WindowKit::MessageBox::show(request);
            invalid = true;
        }
    }
    if (invalid)
        text = std::to_string(storedPort());
    port.setText(text);
    // Takes the focus off the field after an accepted entry, while a rejected or rewritten one
    // keeps it for another try. The resulting focus-leave event calls applyCustomPort again, where
    // the number now equals the stored one.
    if (!invalid && gtk_widget_has_focus(port.gtk()))
        if (GtkWidget* top = gtk_widget_get_toplevel(port.gtk()); GTK_IS_WINDOW(top))
            gtk_window_set_focus(GTK_WINDOW(top), nullptr);
}

// When the entry can't be written or removed, the box is set back to its former state, so it does
// not claim a change that failed.
void OtherOptionsConfiguration::onStartLoginClicked()
{
    std::string error;
    if (startAtLogin.isChecked())
    {
        if (!autoStart().enable(autoStartCommand(), error))
        {
            OMBRIK_LOG(Error, "Can't configure automatic startup: %s", error.c_str());
            startAtLogin.setChecked(false);
        }
    }
    else if (!autoStart().disable(error))
    {
        OMBRIK_LOG(Error, "Can't disable automatic startup of UI");
        startAtLogin.setChecked(true);
    }
}

void OtherOptionsConfiguration::updateHardwareAcceleration()
{
    // Without hardware support both boxes are disabled but still show their stored values.
    const bool available = preference(TranscodingPreferences::kHardwareAccelerationAvailable);
    // The keys are crossed: each box controls what its label says.
    hardwareDecoding.setEnabled(available);
    hardwareDecoding.setChecked(preference(TranscodingPreferences::kEnableHardwareAcceleratedEncoding));
    hardwareEncoding.setEnabled(available);
    hardwareEncoding.setChecked(preference(TranscodingPreferences::kEnableHardwareAcceleratedDecoding));
}

void OtherOptionsConfiguration::onHardwareDecodingClicked()
{
    // Must use the key that updateHardwareAcceleration reads for this box; if only one of the two
    // changed, the tick would jump to the other box on the next reload.
    setPreference(TranscodingPreferences::kEnableHardwareAcceleratedEncoding, hardwareDecoding.isChecked());
}

void OtherOptionsConfiguration::onHardwareEncodingClicked()
{
    setPreference(TranscodingPreferences::kEnableHardwareAcceleratedDecoding, hardwareEncoding.isChecked());
}

void OtherOptionsConfiguration::onHardwareAccelerationHelp()
{
    Platform::WindowKit::Shell::openUrl(Core::InfoUtil::instance().homePage().str() + "hw-accel");
}

void OtherOptionsConfiguration::onCreateLogArchive()
{
    // An empty path is the sign of failure and leads to the error box; otherwise the new archive
    // is shown selected in the file manager.
    const std::string path = Logging::LogArchive::createLogArchive().str();
    if (!path.empty())
    {
        Platform::WindowKit::Shell::selectInFileManager(path);
        return;
    }
    Platform::WindowKit::MessageBox::Request request;
    request.owner = owner;
    request.title = "Error";
    request.text = "Unable to create log archive";
    request.icon = Platform::WindowKit::MessageBox::Icon::Error;
    Platform::WindowKit::MessageBox::show(request);
}

void OtherOptionsConfiguration::onShowLogs()
{
    Platform::WindowKit::Shell::openPath(PathManager::instance().getPath(PathManager::eLogsFolder, false).str());
}

void OtherOptionsConfiguration::onStackDump()
{
    // The page may be built without a crash client, and then the button does nothing.
    if (crashClient)
        crashClient->writeDump();
}

} // namespace Ombrik::Talveen::UI
