#include "SharingPagesTestSupport.h"

#include "Windows/MyrtaskServerUI/MainWindow.h"

#include "Platform/Updater/Updater.h"
#include "Platform/WindowKit/Application.h"
#include "Platform/WindowKit/Messages.h"
#include "Platform/WindowKit/Shell.h"
#include "Server/Core/Network/BaseServer.h"
#include "Server/Core/Settings/InfoUtil.h"
#include "Server/Core/State/ServerStateItem.h"
#include "Server/Transcoding/Plugins/External/Client.h"
#include "tests/support/CommandOutput.h"
#include "tests/support/WindowShots/VirtualDisplay.h"
#include "tests/support/WindowShots/WindowShots.h"

#include <Poco/File.h>
#include <Poco/TemporaryFile.h>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <sstream>

using namespace Ombrik::Talveen;
using namespace Ombrik::Platform::WindowKit;
using Ombrik::TestSupport::commandOutput;
using Ombrik::TestSupport::pumpFor;
using Ombrik::TestSupport::pumpUntil;
using UI::MainWindow;

namespace {

// A published state document: the server state item in the given state (none for null), and
// "codecMissing" when given.
Json::Value stateDocument(const char* state, const Json::Value& codecMissing = Json::Value())
{
    Json::Value document(Json::objectValue);
    if (state)
    {
        Json::Value item;
        item["State"] = state;
        item["LocalPort"] = 45633;
        item["LocalInterfaces"].append("192.168.1.20");
        item["LocalInterfaces"].append("10.0.0.5");
        item["RemoteInterface"] = "198.51.100.7";
        // The item passes through the server's own class, so the document has the form that class
        // writes and not the hand-made one above.
        Network::ServerStateItem server;
        server.deserialize(item);
        document["ServerStateItem"] = server.toJson();
    }
    // A null value leaves the key out altogether, which is how the codec tests produce a document
    // without it.
    if (!codecMissing.isNull())
        document["codecMissing"] = codecMissing;
    return document;
}

// Keeps zeros when a picture cannot be read, so that the lower bounds in the tests fail instead of
// passing on stale numbers.
struct Picture
{
    int width = 0;
    int height = 0;
    long colours = 0;
};

Picture identify(const std::string& path)
{
    // ImageMagick prints the width, the height and, for %k, the number of different colours.
    const std::string out = commandOutput("identify -format '%w %h %k' '" + path + "'");
    Picture picture;
    std::istringstream(out) >> picture.width >> picture.height >> picture.colours;
    return picture;
}

std::string labelOf(GtkWidget* item)
{
    // An item without a label child gives "-". For the others the raw label comes back, with the
    // underscore that marks the access key, as in "_Quit".
    GtkWidget* child = GTK_IS_BIN(item) ? gtk_bin_get_child(GTK_BIN(item)) : nullptr;
    return child && GTK_IS_LABEL(child) ? gtk_label_get_label(GTK_LABEL(child)) : "-";
}

bool isBold(GtkWidget* item)
{
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(item));
    PangoAttrList* attributes = child ? gtk_label_get_attributes(GTK_LABEL(child)) : nullptr;
    if (!attributes)
        return false;
    PangoAttrIterator* iterator = pango_attr_list_get_iterator(attributes);
    // A new iterator stands on the first range of the text, so this reads the weight at the start
    // of the label. The attribute belongs to the list, and the answer is taken before the iterator
    // is destroyed.
    PangoAttribute* weight = pango_attr_iterator_get(iterator, PANGO_ATTR_WEIGHT);
    const bool bold = weight && reinterpret_cast<PangoAttrInt*>(weight)->value >= PANGO_WEIGHT_BOLD;
    pango_attr_iterator_destroy(iterator);
    return bold;
}

class MainWindowTest : public UI::Testing::SharingPagesTest
{
protected:
    void SetUp() override
    {
        SharingPagesTest::SetUp();
        // A skip or a fatal failure in the base SetUp returns from that function alone, so this
        // one has to look for it and stop as well.
        if (IsSkipped() || HasFatalFailure())
            return;
        // Returning true tells the window that the address was opened, while no browser is
        // started.
        Shell::setLauncherForTesting([this](const std::string& uri) {
            opened.push_back(uri);
            return true;
        });
        Poco::File(shots.path()).createDirectories();
    }

    void TearDown() override
    {
        // The window goes first, while the launcher and the base fixture it works with are still
        // in place. The launcher is then cleared because it holds this fixture's pointer.
        window.reset();
        Shell::setLauncherForTesting(nullptr);
        SharingPagesTest::TearDown();
    }

    MainWindow& makeWindow()
    {
        // The new window is built before the assignment destroys an earlier one, so in a loop two
        // windows exist for a moment unless the test resets the old one first.
        window = std::make_unique<MainWindow>(nullptr);
        return *window;
    }

    // Posts the message as the observer does and lets the window take it.
    void post(unsigned id, std::unique_ptr<MessagePayload> payload = nullptr)
    {
        ASSERT_TRUE(Messages::post(window->handle(), id, std::move(payload)));
        // An empty queue means the message was taken. The short pump after it leaves time for what
        // the handler set off in turn.
        ASSERT_TRUE(pumpUntil([] { return Messages::pendingCount() == 0; }));
        pumpFor(20);
    }

    void feed(const Json::Value& document)
    {
        // The payload owns a copy of the document and is handed over with the message.
        post(ManagerStateObserver::stateChangedMessage(), std::make_unique<PayloadOf<Json::Value>>(document));
    }

    std::string caption() { return gtk_button_get_label(GTK_BUTTON(window->startStopButton().gtk())); }

    std::size_t codecPrompts() const
    {
        std::size_t count = 0;
        // The start of the text has to match too, so the follow-up question about disabling the
        // prompt is not counted.
        for (const auto& box : boxes)
            count += box.title == "Codec Missing" && box.text.rfind("You seem to have tried", 0) == 0;
        return count;
    }

    std::unique_ptr<MainWindow> window;
    std::vector<std::string> opened;
    Poco::TemporaryFile shots;
};

// Button caption, state label, button and poll timer for each published state, in a row that
// also shows what an undefined state and a starting one leave unchanged.
TEST_F(MainWindowTest, ControlRowFollowsThePublishedServerState)
{
    makeWindow();
    // These are the texts before a document has arrived. They differ from the published ones
    // ("Start Server" against "Start", "Running" against "running"), so the steps below show a
    // real update.
    EXPECT_EQ("Start Server", caption());
    EXPECT_EQ("Server Running", window->stateLabel().text());
    EXPECT_EQ("N/A", window->localAddressLabel().text());
    // The order matters, since each step starts from the one before. Stopping turns the poll timer
    // on, starting leaves it as it was, and running turns it off. Hence "eServerStarting" polls in
    // the second step, after stopping, but not in the last, after stopped.
    const struct
    {
        const char* state;
        const char* caption;
        const char* label;
        bool enabled;
        bool polling;
    } steps[] = {
        {"eServerStopping", "Stop", "Stopping server", false, true},
        {"eServerStarting", "Stop", "Server starting", true, true},
        {"eServerRunning", "Stop", "Server running", true, false},
        {nullptr, "Stop", "Server running", true, false},
        {"eServerUndefined", "Stop", "Server running", true, false},
        {"eServerStopped", "Start", "Server stopped", true, false},
        {"eServerStarting", "Stop", "Server starting", true, false},
    };
    for (const auto& step : steps)
    {
        // A std::string cannot be made from a null pointer, so the step without an item gets a
        // name of its own.
        const std::string name = step.state ? step.state : "no item";
        feed(stateDocument(step.state));
        EXPECT_EQ(step.caption, caption()) << name;
        EXPECT_EQ(step.label, window->stateLabel().text()) << name;
        EXPECT_EQ(step.enabled, window->startStopButton().isEnabled()) << name;
        EXPECT_EQ(step.polling, window->pollTimer().isRunning()) << name;
    }
    // The addresses came with the earlier documents. Two of them give the plural "Addresses"; the
    // test below shows the singular for one.
    EXPECT_EQ("Local Addresses 192.168.1.20, 10.0.0.5, port 45633", window->localAddressLabel().text());
}

TEST(MainWindowAddressTest, AddressTexts)
{
    auto server = [](const char* state, std::vector<const char*> interfaces, const char* remote) {
        Json::Value item;
        item["State"] = state;
        item["LocalPort"] = 45633;
        // The array is set explicitly, so that an empty list is stored as an empty array and not
        // as a missing key.
        item["LocalInterfaces"] = Json::Value(Json::arrayValue);
        for (const char* address : interfaces)
            item["LocalInterfaces"].append(address);
        item["RemoteInterface"] = remote;
        Network::ServerStateItem made;
        made.deserialize(item);
        return made;
    };
    // Builds a successful mapping with outside port 50000, which differs from the server's 45633,
    // so a text shows which of the two it took its port from.
    auto mapping = [](std::vector<const char*> interfaces) {
        Json::Value item;
        item["Status"] = "MAPPING_SUCCEEDED";
        item["Description"] = "Mapped";
        item["RemotePort"] = 50000;
        item["Interfaces"] = Json::Value(Json::arrayValue);
        for (const char* address : interfaces)
            item["Interfaces"].append(address);
        Ombrik::Foundation::AutoPtr<Networking::PortMapping::PortMappingState> made(
            new Networking::PortMapping::PortMappingState);
        made->deserialize(item);
        return made;
    };
    EXPECT_EQ("Local Address 192.168.1.20, port 45633",
              MainWindow::localAddressText(server("eServerRunning", {"192.168.1.20"}, "")));
    // Without an interface the port is not shown either, although the state carries 45633.
    EXPECT_EQ("Local Address n/a, port n/a", MainWindow::localAddressText(server("eServerRunning", {}, "")));

    const auto withRemote = server("eServerRunning", {}, "198.51.100.7");
    const auto stopped = server("eServerStopped", {}, "");
    // When the mapping has no interfaces, the server's own remote address is used with its local
    // port. The object made by mapping() lives until the end of the statement, so it can be passed
    // by reference.
    EXPECT_EQ("External Address 198.51.100.7, port 45633", MainWindow::externalAddressText(&withRemote, *mapping({})));
    EXPECT_EQ("External Address n/a, port n/a", MainWindow::externalAddressText(&stopped, *mapping({})));
    EXPECT_EQ("External Address n/a, port n/a", MainWindow::externalAddressText(nullptr, *mapping({})));
    EXPECT_EQ("External Address 203.0.113.9, port 50000",
              MainWindow::externalAddressText(nullptr, *mapping({"203.0.113.9"})));
    // With two interfaces the first is named as the actual address and the second as the one on
    // the router.
    EXPECT_EQ("External Address 203.0.113.9 (actual), 192.168.0.2 (on router), port 50000",
              MainWindow::externalAddressText(nullptr, *mapping({"203.0.113.9", "192.168.0.2"})));
    // A stopped server overrides the mapping's description, but a missing state does not count as
    // stopped, as the null case below shows.
    EXPECT_EQ("Server Not Running", MainWindow::externalStatusText(&stopped, *mapping({})));
    EXPECT_EQ("Mapped", MainWindow::externalStatusText(&withRemote, *mapping({})));
    EXPECT_EQ("Mapped", MainWindow::externalStatusText(nullptr, *mapping({})));
}

// The prompt comes once per change of "codecMissing" from false to true; absent counts as false.
TEST_F(MainWindowTest, CodecPromptOncePerChangeToTrue)
{
    // In the third case the first true already prompts, because a new window starts from false;
    // the missing key counts as false, and the last true prompts again, which makes 2.
    const struct
    {
        std::vector<Json::Value> reports;
        std::size_t prompts;
    } cases[] = {
        {{false, true, true}, 1},
        {{false, true, false, true}, 2},
        {{true, Json::Value(), true}, 2},
        {{Json::Value(), false}, 0},
    };
    for (const auto& c : cases)
    {
        // The window remembers the last reported value, so each case needs a new one.
        makeWindow();
        boxes.clear();
        for (const Json::Value& report : c.reports)
            feed(stateDocument("eServerRunning", report));
        EXPECT_EQ(c.prompts, codecPrompts()) << c.reports.size();
    }
}

// Yes opens the codec page and keeps reporting; No asks whether to stop the prompt for good.
TEST_F(MainWindowTest, CodecPromptAnswersReachTheServer)
{
    // The answers are given in the order the boxes appear. The server is told in all three cases;
    // the flag sent with the call says whether the prompt is to be disabled.
    const struct
    {
        std::vector<MessageBox::Answer> answers;
        bool pageOpened;
        bool disable;
    } cases[] = {
        {{MessageBox::Answer::Yes}, true, false},
        {{MessageBox::Answer::No, MessageBox::Answer::No}, false, false},
        {{MessageBox::Answer::No, MessageBox::Answer::Yes}, false, true},
    };
    for (const auto& c : cases)
    {
        makeWindow();
        boxes.clear();
        opened.clear();
        answers.assign(c.answers.begin(), c.answers.end());
        const std::size_t before = standIn->methods().size();
        feed(stateDocument("eServerRunning", true));
        // As many boxes as answers: Yes ends the exchange after one box, No brings up the second.
        ASSERT_EQ(c.answers.size(), boxes.size());
        EXPECT_EQ(MessageBox::Answer::Yes, boxes[0].defaultAnswer);
        EXPECT_EQ(window.get(), boxes[0].owner);
        // The window was never shown by the test, so the prompt itself has brought it up.
        EXPECT_TRUE(window->isVisible());
        if (boxes.size() > 1)
        {
            EXPECT_EQ("Do you want to disable the missing codec prompt in future?", boxes[1].text);
            EXPECT_EQ(MessageBox::Answer::No, boxes[1].defaultAnswer);
        }
        EXPECT_EQ(c.pageOpened, opened.size() == 1 && opened[0] == Core::InfoUtil::instance().homePage().str() + "codecs");
        // A copy of the list, which the search needs because its begin and end have to come from
        // the same vector.
        const auto methods = standIn->methods();
        EXPECT_NE(methods.end(), std::find(methods.begin() + static_cast<long>(before), methods.end(), "ClearMissingCodecReport"));
        EXPECT_EQ(Json::Value(c.disable), standIn->lastParams("ClearMissingCodecReport"));
    }
}

// Only a stopped server is started; any other state, an unknown one too, is stopped. The
// button waits, disabled, with the timer polling, until the answer shows.
TEST_F(MainWindowTest, StartStopSendsTheCommandForTheStoredState)
{
    const struct
    {
        Json::Value reported;
        const char* command;
        const char* caption;
    } cases[] = {
        {"eServerStopped", "StartServer", "Start"},
        {"eServerRunning", "StopServer", "Stop"},
        {Json::Value(), "StopServer", "Start Server"},
    };
    for (const auto& c : cases)
    {
        // Set before the window is made, because a new window asks the server for its state
        // without being told to.
        standIn->setResult("GetServerState", c.reported);
        const std::size_t before = standIn->methods().size();
        makeWindow();
        const auto expected = c.reported.isNull() ? Network::BaseServer::eServerUndefined
                              : c.reported == "eServerStopped" ? Network::BaseServer::eServerStopped
                                                               : Network::BaseServer::eServerRunning;
        // For an undefined state the stored value matches from the start, so the growing call list
        // is what shows that the question was sent. The pump after it leaves time for the answer.
        ASSERT_TRUE(pumpUntil([&] { return standIn->methods().size() > before && window->storedServerState() == expected; }));
        pumpFor(50);
        window->startStopButton().click();
        // Checked without pumping in between, so click() itself has to disable the button and
        // start the timer.
        EXPECT_FALSE(window->startStopButton().isEnabled());
        EXPECT_TRUE(window->pollTimer().isRunning());
        standIn->waitForMethods(before + 3);
        const auto methods = standIn->methods();
        ASSERT_GE(methods.size(), before + 3);
        // The entry at before is the window's first call, the next one is the command from the
        // click, and after it comes a new question about the state.
        EXPECT_EQ(c.command, methods[before + 1]);
        EXPECT_EQ("GetServerState", methods[before + 2]);
        if (!c.reported.isNull())
        {
            EXPECT_TRUE(pumpUntil([&] { return caption() == c.caption && window->startStopButton().isEnabled(); }))
                << c.command;
            EXPECT_FALSE(window->pollTimer().isRunning());
        }
        else
        {
            // Nothing defined comes back: the button stays disabled and the timer keeps asking.
            pumpFor(1200);
            EXPECT_FALSE(window->startStopButton().isEnabled());
            EXPECT_TRUE(window->pollTimer().isRunning());
            // Beyond the three calls counted above, at least two more have to arrive while the
            // loop is pumped for 1.2 s.
            EXPECT_GE(standIn->methods().size(), before + 5);
        }
        // A window that is still polling would add calls to the next case's list and shift the
        // positions checked there.
        window.reset();
    }
}

// A connection enables the status button, asks for the VLC plug-in and shows the codec tip when
// it is missing, which grows the window; a closed feed disables the button again.
TEST_F(MainWindowTest, ConnectionAndTheCodecTip)
{
    // The case without the plug-in comes last, so the window left after the loop is the one that
    // shows the tip, ready for the picture.
    for (const bool vlc : {true, false})
    {
        standIn->setResult("HasPluginVLC", vlc ? 1 : 0);
        makeWindow();
        const Size before = window->fittedSize();
        EXPECT_FALSE(window->codecTipRow().isVisible());
        // Closing comes first, so that the enabled button afterwards is the effect of the
        // connection and not just its initial state.
        post(ManagerStateObserver::connectionClosedMessage());
        EXPECT_FALSE(window->serverStatusButton().isEnabled());
        post(ManagerStateObserver::connectionEstablishedMessage());
        EXPECT_TRUE(window->serverStatusButton().isEnabled());
        const auto methods = standIn->methods();
        EXPECT_NE(methods.end(), std::find(methods.begin(), methods.end(), "HasPluginVLC"));
        pumpFor(50);
        EXPECT_EQ(!vlc, window->codecTipRow().isVisible()) << vlc;
        if (vlc)
            EXPECT_EQ(before.height, window->fittedSize().height);
        else
            EXPECT_GT(window->fittedSize().height, before.height);
        // The button is clicked in both rounds, also while its row is hidden, and has to open the
        // same page each time.
        window->tipHelpButton().click();
        ASSERT_FALSE(opened.empty());
        EXPECT_EQ(Core::InfoUtil::instance().homePage().str() + "vlc", opened.back());
    }
    window->bringToFront();
    const std::string path = Ombrik::TestSupport::shootWindow(*window, "MainWindowCodecTip", shots.path());
    ASSERT_FALSE(path.empty());
    EXPECT_GE(identify(path).height, window->fittedSize().height);
}

// The picture of the window; it can't be made smaller than its fitted size nor more than twice
// as large.
TEST_F(MainWindowTest, PicturedAndSizedWithinItsBounds)
{
    makeWindow();
    window->bringToFront();
    const Size fitted = window->fittedSize();
    const std::string path = Ombrik::TestSupport::shootWindow(*window, "MainWindow", shots.path());
    ASSERT_FALSE(path.empty());
    const Picture picture = identify(path);
    EXPECT_GE(picture.width, fitted.width);
    EXPECT_GE(picture.height, fitted.height);
    // A blank window would have very few colours, so this shows that the controls were really
    // drawn.
    EXPECT_GT(picture.colours, 16);
    EXPECT_EQ(MainWindow::kTitle, window->title());

    GtkWindow* frame = GTK_WINDOW(window->gtk());
    auto sizeAfter = [&](int width, int height) {
        // This is a request that takes effect while the loop runs, so the size is read after
        // pumping for 200 ms.
        gtk_window_resize(frame, width, height);
        pumpFor(200);
        Size size;
        gtk_window_get_size(frame, &size.width, &size.height);
        return size;
    };
    const Size small = sizeAfter(50, 50);
    EXPECT_GE(small.width, fitted.width);
    EXPECT_GE(small.height, fitted.height);
    const Size large = sizeAfter(5000, 5000);
    EXPECT_LE(large.width, 2 * fitted.width);
    EXPECT_LE(large.height, 2 * fitted.height);
    // The window must still be able to grow; one of fixed size would meet the upper limits as
    // well.
    EXPECT_GT(large.width, fitted.width);
}

// The tray menu, its bold default entry, and closing: the close box only hides; every quit
// path closes the three windows for good.
TEST_F(MainWindowTest, TrayMenuClosingAndQuitting)
{
    makeWindow();
    std::vector<std::string> entries;
    GList* children = gtk_container_get_children(GTK_CONTAINER(window->trayMenu().gtk()));
    for (GList* child = children; child; child = child->next)
    {
        GtkWidget* item = GTK_WIDGET(child->data);
        entries.push_back(GTK_IS_SEPARATOR_MENU_ITEM(item) ? "-" : labelOf(item));
        // Separators are listed as "-" and skip the bold check. For the other items, bold and
        // "_Preferences" have to go together, so a second bold entry fails too.
        EXPECT_EQ(entries.back() == "_Preferences", !GTK_IS_SEPARATOR_MENU_ITEM(item) && isBold(item)) << entries.back();
    }
    // The caller owns the list but not the widgets in it, so just the list is freed.
    g_list_free(children);
    // The positions in this list are the numbers passed to activate() below, with the separators
    // counted: 3 is the preferences, 4 the server status and 7 the quit entry.
    EXPECT_EQ((std::vector<std::string>{"_About Myrtask Server", "_Check for Updates", "-", "_Preferences",
                                        "_Server Status", "_Conversion Folder", "-", "_Quit"}),
              entries);
    EXPECT_TRUE(window->trayIcon().isAdded());
    EXPECT_EQ(MainWindow::kTitle, window->trayIcon().tooltip());

    EXPECT_FALSE(window->isVisible());
    window->trayMenu().activate(3);
    EXPECT_TRUE(window->isVisible());
    // The number of open frames has to stay the same over the close request, which tells hiding
    // from closing. The entry then shows the window again.
    const int open = Application::openFrames();
    gtk_window_close(GTK_WINDOW(window->gtk()));
    pumpFor(50);
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(open, Application::openFrames());
    window->trayMenu().activate(3);
    EXPECT_TRUE(window->isVisible());

    window->trayMenu().activate(0);
    EXPECT_TRUE(window->aboutWindow().isVisible());
    window->trayMenu().activate(4);
    EXPECT_TRUE(window->statusWindow().isVisible());
    Ombrik::Platform::Updater::setDownloadPage("https://download.invalid/myrtask");
    window->trayMenu().activate(1);
    // The whole list is compared, so nothing else may have been opened up to this point.
    EXPECT_EQ((std::vector<std::string>{"https://download.invalid/myrtask"}), opened);

    // Only the end of the session keeps the encoder client from starting its program again.
    const struct
    {
        const char* path;
        std::function<void()> quit;
        bool encoderStops;
    } paths[] = {
        {"&Quit", [this] { window->trayMenu().activate(7); }, false},
        {"quit message", [this] { post(MainWindow::quitMessage()); }, false},
        {"end of session", [this] { window->onEndSession(); }, true},
    };
    for (const auto& path : paths)
    {
        // Each path gets its own encoder client, because a client that was told to stop would
        // spoil the check for the next one.
        External::Client encoder("/bin/true", {});
        External::Client::setInstance(&encoder);
        // A window that was never shown closes too.
        const bool shown = window != nullptr;
        // The first path uses the window from above, with its other windows already shown. The
        // later ones find the pointer empty and quit a window that has stayed hidden.
        if (!window)
            makeWindow();
        if (shown)
        {
            window->bringToFront();
            window->statusWindow().bringToFront();
        }
        // Counted after the windows are up, so the difference of 3 comes from quitting alone.
        const int before = Application::openFrames();
        path.quit();
        EXPECT_TRUE(window->isQuitting()) << path.path;
        EXPECT_TRUE(pumpUntil([&] { return Application::openFrames() == before - 3; }, 5000)) << path.path;
        EXPECT_FALSE(window->isVisible()) << path.path;
        EXPECT_FALSE(window->statusWindow().isVisible()) << path.path;
        window.reset();
        // The encoder is a local variable of this round, so the shared pointer is cleared before
        // it goes out of scope.
        External::Client::setInstance(nullptr);
        // A wait of 0 ms asks for the current reason at once. The text is expected for the end of
        // the session and must not appear for the other two paths.
        EXPECT_EQ(path.encoderStops, encoder.startFailure(std::chrono::milliseconds(0)) == "the server is stopping")
            << path.path;
    }
}

// Under a tray host: a left click on the icon brings the window up, a right click opens the
// menu, pictured.
TEST_F(MainWindowTest, TrayIconClicks)
{
    std::string why;
    if (!Ombrik::TestSupport::ensureTray(&why))
        GTEST_SKIP() << "no tray host: " << why;
    makeWindow();
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    // Each call also refreshes the four variables it captures by reference, and the loop below
    // relies on that to notice a move.
    auto placed = [&] { return window->trayIcon().geometry(x, y, width, height) && width > 0 && x >= 0 && y >= 0; };
    ASSERT_TRUE(pumpUntil(placed, 60000)) << "trayer takes the icon";
    // Until the tray has placed it and it stays there.
    for (int settled = 0; settled < 100;)
    {
        const int lastX = x;
        const int lastY = y;
        pumpFor(50);
        ASSERT_TRUE(placed());
        // The icon has to keep its place for two rounds of 50 ms in a row; a move sets the count
        // back to 0.
        settled = lastX == x && lastY == y ? settled + 50 : 0;
    }
    // The centre of the icon: x 100 with width 24 gives 112.
    const std::string at = std::to_string(x + width / 2) + " " + std::to_string(y + height / 2);
    EXPECT_FALSE(window->isVisible());
    // The click arrives as an event for this process, so the loop has to run while the command
    // does.
    EXPECT_EQ(0, Ombrik::TestSupport::runWhilePumping("xdotool mousemove " + at + " click 1"));
    EXPECT_TRUE(pumpUntil([&] { return window->isVisible(); }, 5000));

    GtkWidget* menu = window->trayMenu().gtk();
    EXPECT_EQ(0, Ombrik::TestSupport::runWhilePumping("xdotool mousemove " + at + " click 3"));
    // The menu is shown in a popup window of its own, and the picture needs that window's X id, so
    // the test waits until it exists and is mapped.
    ASSERT_TRUE(pumpUntil([&] { return gtk_widget_get_mapped(menu) && gtk_widget_get_window(gtk_widget_get_toplevel(menu)); }, 5000));
    pumpFor(300);
    const unsigned long id = GDK_WINDOW_XID(gtk_widget_get_window(gtk_widget_get_toplevel(menu)));
    const char* folder = std::getenv("OMBRIK_SCREENSHOT_DIR");
    // With the variable set, the picture is kept in that folder; otherwise it goes to the
    // temporary one and disappears with it.
    const std::string path = (folder && *folder ? std::string(folder) : shots.path()) + "/TrayMenu.png";
    EXPECT_EQ(0, Ombrik::TestSupport::runWhilePumping("import -window " + std::to_string(id) + " '" + path + "'"));
    const Picture picture = identify(path);
    EXPECT_GT(picture.width, 50);
    EXPECT_GT(picture.height, 100);
    EXPECT_GT(picture.colours, 2);
    // Escape dismisses the menu without a choice: nothing changes.
    EXPECT_EQ(0, Ombrik::TestSupport::runWhilePumping("xdotool key Escape"));
    // The menu closes when the key event is handled, so its end is awaited before the window's
    // state is checked.
    EXPECT_TRUE(pumpUntil([&] { return !gtk_widget_get_mapped(menu); }, 5000));
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(window->isQuitting());
}

} // namespace
