/*
 * Runs the real status and About windows on a virtual X display and compares what the widgets say
 * with what outside tools see. Scripted JSON documents go in through updateState; results are read
 * back from the widgets, from xwininfo for the window on the X server, and from PNG shots measured
 * by identify. The fixture starts the display and the message loop before a window is made, and a
 * test is skipped if there is no display. Window changes reach the screen through the loop, so
 * tests pump it between an action and its check.
 */
#include "Windows/MyrtaskServerUI/AboutWindow.h"
#include "Windows/MyrtaskServerUI/ApplicationIcon.h"
#include "Windows/MyrtaskServerUI/ServerStatusWindow.h"

#include "Client/Core/ManagerStateClient.h"
#include "Platform/WindowKit/Application.h"
#include "Platform/WindowKit/Messages.h"
#include "Platform/WindowKit/Shell.h"
#include "Server/Core/Settings/InfoUtil.h"
#include "tests/support/CommandOutput.h"
#include "tests/support/WindowShots/VirtualDisplay.h"
#include "tests/support/WindowShots/WindowShots.h"

#include <Poco/File.h>
#include <Poco/TemporaryFile.h>

#include <cairo.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <json/reader.h>

#include <fstream>
#include <regex>
#include <sstream>

// Last: Xlib defines macros (None, Status) that clash with names above.
#include <gdk/gdkx.h>

using namespace Ombrik::Talveen;
using namespace Ombrik::Platform::WindowKit;
using Ombrik::TestSupport::commandOutput;
using Ombrik::TestSupport::pumpFor;
using Ombrik::TestSupport::pumpUntil;
using UI::AboutWindow;
using UI::ServerStatusWindow;

namespace {

// Set in the environment of the child process that the 144 dpi test starts. Its presence is what
// counts, not its value.
constexpr const char* kDpiChild = "OMBRIK_STATUS_WINDOW_DPI_CHILD";

Json::Value document(const std::string& file)
{
    std::ifstream in(std::string(STATUS_DOCUMENTS) + "/" + file);
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::string errors;
    // A missing file fails here as well, since an empty stream isn't a JSON document; the test
    // then goes on with the value as it is.
    EXPECT_TRUE(Json::parseFromStream(builder, in, &value, &errors)) << file << ": " << errors;
    return value;
}

// The defaults stand for a window that wasn't found: a size of 0 x 0 and not viewable, which fails
// the expectations on a shown window.
struct Geometry
{
    int x = -1;
    int y = -1;
    int width = 0;
    int height = 0;
    bool viewable = false;
};

// What the X server says of the window of that name.
Geometry xwininfo(const std::string& name)
{
    // The window is found by its title, so the title must be unique on the display and free of
    // single quotes, which would end the shell's quoting. Error output is merged in and matches
    // none of the patterns, leaving the defaults.
    const std::string info = commandOutput("xwininfo -name '" + name + "' 2>&1");
    Geometry geometry;
    std::smatch match;
    // The sign is optional because a window may start left of or above the screen's origin.
    if (std::regex_search(info, match, std::regex(R"(Absolute upper-left X:\s+(-?\d+))")))
        geometry.x = std::stoi(match[1]);
    if (std::regex_search(info, match, std::regex(R"(Absolute upper-left Y:\s+(-?\d+))")))
        geometry.y = std::stoi(match[1]);
    if (std::regex_search(info, match, std::regex(R"(Width:\s+(\d+))")))
        geometry.width = std::stoi(match[1]);
    if (std::regex_search(info, match, std::regex(R"(Height:\s+(\d+))")))
        geometry.height = std::stoi(match[1]);
    geometry.viewable = info.find("IsViewable") != std::string::npos;
    return geometry;
}

struct Picture
{
    int width = 0;
    int height = 0;
    long colours = 0;
};

// The PNG as an independent reader sees it.
Picture identify(const std::string& path)
{
    // Prints width, height and the number of distinct colours. If the tool fails, its output
    // doesn't parse and the numbers stay 0, so the size checks fail.
    const std::string out = commandOutput("identify -format '%w %h %k' '" + path + "'");
    Picture picture;
    std::istringstream(out) >> picture.width >> picture.height >> picture.colours;
    return picture;
}

class StatusWindowTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string why;
        // A skip in SetUp returns at once and keeps the test body from running, so no window is
        // made without a display.
        if (!Ombrik::TestSupport::ensureDisplay(&why))
            GTEST_SKIP() << "no virtual display: " << why;
        Messages::openLoop();
        // The temporary file object supplies just a unique path; the directory for the pictures
        // has to be made here.
        Poco::File(shots.path()).createDirectories();
    }

    // Tests that go on to ask for the window's id or geometry call this first, as it leaves the
    // window on the display. A failed shot is recorded without ending the test, and the caller
    // gets an empty path.
    std::string shoot(Frame& frame, const std::string& name)
    {
        const std::string path = Ombrik::TestSupport::shootWindow(frame, name, shots.path());
        EXPECT_FALSE(path.empty()) << name;
        return path;
    }

    // The state feed's client registers the item classes in the factory.
    Networking::ManagerStateClient registersTheItems;
    // Removes the directory and the pictures in it when the fixture is destroyed.
    Poco::TemporaryFile shots;
};

// Each tab from a scripted document, selected in turn and written as a picture.
TEST_F(StatusWindowTest, TabsShowTheDocumentAndArePictured)
{
    ServerStatusWindow window;
    EXPECT_FALSE(window.isVisible()) << "made hidden";
    EXPECT_EQ("Myrtask Server Status", window.title());
    EXPECT_NE(nullptr, gtk_window_get_icon_list(GTK_WINDOW(window.gtk()))) << "the application icon";

    // Before the first document.
    auto& network = window.network();
    EXPECT_EQ("N/A", network.localAddress().text());
    EXPECT_EQ("N/A", network.status().text());
    EXPECT_TRUE(network.helpButton().isVisible());
    EXPECT_FALSE(window.conversion().showsConversion());

    // The document is applied while the window is still hidden, so this also checks that the
    // values are there when it first appears.
    window.updateState(document("busy.json"));
    window.bringToFront();
    EXPECT_EQ("Local Addresses:", network.localAddressCaption().text());
    EXPECT_EQ("192.168.1.20, fd00::20", network.localAddress().text());
    EXPECT_EQ("45633", network.localPort().text());
    EXPECT_EQ("203.0.113.5 (actual), 10.0.0.2 (on router)", network.externalAddress().text());
    EXPECT_EQ("51234", network.externalPort().text());
    EXPECT_TRUE(network.helpButton().isVisible());
    // The style is a set of bits; masking tests for bold whatever other bits are set.
    EXPECT_EQ(Label::Bold, network.localAddress().style() & Label::Bold);

    const char* tabs[] = {"Network", "Sessions", "Conversion"};
    // The index is both the page number and the position in tabs, so the names must follow the
    // order of the pages.
    for (int tab = 0; tab < 3; ++tab)
    {
        window.tabs().setCurrentPage(tab);
        pumpFor(50);
        const std::string path = shoot(window, std::string("ServerStatusWindow-") + tabs[tab]);
        const Picture picture = identify(path);
        EXPECT_EQ(600, picture.width) << tabs[tab];
        EXPECT_EQ(400, picture.height) << tabs[tab];
        // A blank window would have a single colour.
        EXPECT_GT(picture.colours, 1) << tabs[tab];
    }

    const ListView& users = window.sessions().users();
    ASSERT_EQ(2, users.rowCount());
    EXPECT_EQ("ben", users.cell(0, 0));
    EXPECT_EQ("anna", users.cell(1, 0));
    const ListView& playback = window.sessions().playback();
    ASSERT_EQ(3, playback.rowCount());
    EXPECT_EQ("transcode", playback.cell(0, 0));
    EXPECT_EQ("/media/Films/Harbour.mp4", playback.cell(0, 1));
    EXPECT_EQ("direct", playback.cell(2, 0));
    // The columns were fitted to the list once it had its width.
    const int listWidth = gtk_widget_get_allocated_width(GTK_WIDGET(playback.view()));
    const int typeWidth = gtk_tree_view_column_get_fixed_width(gtk_tree_view_get_column(playback.view(), 0));
    // Needed beside the next check: a list without a width yet and a column that was never fitted
    // would both be near 0 and agree with each other.
    EXPECT_GT(typeWidth, 40);
    // The first of the playback columns gets a sixth of the list's width, with 4 pixels allowed
    // for rounding and borders; a list 570 wide expects about 95.
    EXPECT_NEAR(listWidth / 6, typeWidth, 4);

    auto& conversion = window.conversion();
    EXPECT_TRUE(conversion.showsConversion());
    EXPECT_EQ("Voyage.mkv", conversion.currentFile().text());
    EXPECT_TRUE(conversion.paused().isVisible());
    EXPECT_EQ(Label::Red, conversion.paused().style() & Label::Red);
    // The bar takes a fraction from 0 to 1, so this is the view's 99 percent.
    EXPECT_DOUBLE_EQ(0.99, conversion.progress().fraction());
    EXPECT_EQ("1:02:05", conversion.estimate().text());
    ASSERT_EQ(2, conversion.queue().rowCount());
    EXPECT_EQ("/media/Films/Evening News.ts", conversion.queue().cell(1, 0));
    EXPECT_FALSE(conversion.firstMessage().isVisible());
}

// The open window follows new documents: the port mapping, the sessions and the conversion
// change in place, and a document without an item empties that item's rows.
TEST_F(StatusWindowTest, AnOpenWindowFollowsTheStateFeed)
{
    ServerStatusWindow window;
    Json::Value state = document("busy.json");
    window.updateState(state);
    shoot(window, "ServerStatusWindow-Following");
    const unsigned long id = Ombrik::TestSupport::windowId(window);
    // A zero id means there is no X window, and comparing two zeros later would prove nothing.
    ASSERT_NE(0u, id);
    auto& network = window.network();
    EXPECT_TRUE(network.helpButton().isVisible());

    // Edits the same document in place, so that what isn't touched here, such as the transcoding
    // sessions, stays as it was.
    state["PortMappingState"]["Status"] = "MAPPING_SUCCEEDED";
    state["PortMappingState"]["Description"] = "Port mapping succeeded";
    // Cuts the array to its first session, which should leave one user row.
    state["ManagerStateSessions"]["sessions"].resize(1);
    state.removeMember("ItemMappings");
    window.updateState(state);
    pumpFor(50);
    EXPECT_EQ(id, Ombrik::TestSupport::windowId(window)) << "the same window";
    EXPECT_TRUE(xwininfo("Myrtask Server Status").viewable) << "still open";
    EXPECT_FALSE(network.helpButton().isVisible());
    EXPECT_EQ("Port mapping succeeded", network.status().text());
    EXPECT_EQ(1, window.sessions().users().rowCount());
    // Of the three rows the two transcodes remain, as they come from an item that is still in the
    // document.
    EXPECT_EQ(2, window.sessions().playback().rowCount()) << "the mappings' row is gone";

    // A stopped server, and nothing to convert.
    window.updateState(document("stopped.json"));
    pumpFor(50);
    EXPECT_EQ("Server Not Running", network.status().text());
    EXPECT_EQ("Local Address:", network.localAddressCaption().text());
    EXPECT_EQ("198.51.100.7", network.externalAddress().text()) << "the server's remote address";
    // With the address taken from the server, the external port is the server's own local port.
    EXPECT_EQ("45633", network.externalPort().text());
    EXPECT_EQ(0, window.sessions().users().rowCount());
    EXPECT_EQ(0, window.sessions().playback().rowCount());
    EXPECT_FALSE(window.conversion().showsConversion());
    EXPECT_TRUE(window.conversion().firstMessage().isVisible());
    EXPECT_EQ("No files are currently being converted.", window.conversion().firstMessage().text());

    // Items of the wrong form count as absent; nothing stale stays.
    window.updateState(document("busy.json"));
    // Applied right after the busy document, so that rows, addresses and the help button are there
    // to be cleared.
    window.updateState(document("broken.json"));
    pumpFor(50);
    EXPECT_EQ("n/a", network.localAddress().text());
    EXPECT_EQ("n/a", network.externalAddress().text());
    EXPECT_FALSE(network.helpButton().isVisible());
    EXPECT_EQ(0, window.sessions().users().rowCount());
    EXPECT_EQ(0, window.sessions().playback().rowCount());
    EXPECT_TRUE(window.conversion().showsConversion()) << "a current item without a name";
    // The text for 2147483647 seconds, the highest estimate that is shown.
    EXPECT_EQ("596523:14:07", window.conversion().estimate().text());
    window.tabs().setCurrentPage(2);
    shoot(window, "ServerStatusWindow-Broken");
}

// 600 x 400 at 96 dots per inch; a resize below it is undone, and a drag of the left edge
// keeps the right edge where it was.
TEST_F(StatusWindowTest, SizeAndMinimumSize)
{
    // The pixel numbers below hold at this resolution, so at another one the test stops here.
    ASSERT_DOUBLE_EQ(96.0, Application::resolution());
    ServerStatusWindow window;
    window.updateState(document("busy.json"));
    window.centerOver();
    shoot(window, "ServerStatusWindow-Size");
    EXPECT_EQ((Size{600, 400}), window.minimumSize());
    Geometry shown = xwininfo("Myrtask Server Status");
    EXPECT_EQ(600, shown.width);
    EXPECT_EQ(400, shown.height);

    const std::string id = std::to_string(Ombrik::TestSupport::windowId(window));
    // The command runs while the loop is pumped, because it is this process that has to handle the
    // resize and put the size back.
    ASSERT_EQ(0, Ombrik::TestSupport::runWhilePumping("xdotool windowsize " + id + " 300 200"));
    pumpFor(200);
    Geometry after = xwininfo("Myrtask Server Status");
    EXPECT_EQ(600, after.width);
    EXPECT_EQ(400, after.height);
    EXPECT_EQ(shown.x, after.x);

    // The left edge dragged 250 pixels to the right: one configure request that moves and
    // narrows the window.
    shown = after;
    Display* display = GDK_WINDOW_XDISPLAY(gtk_widget_get_window(window.gtk()));
    XWindowChanges changes{};
    changes.x = shown.x + 250;
    changes.y = shown.y;
    changes.width = shown.width - 250;
    // The mask names the fields the server should read; height is left out and stays as it is. The
    // request asks for x + 250 and a width of 350, which keeps the right edge at x + 600.
    // Restoring the width alone would push that edge to x + 850, so x has to go back as well.
    XConfigureWindow(display, Ombrik::TestSupport::windowId(window), CWX | CWY | CWWidth, &changes);
    // Xlib buffers requests, and without the flush this one might not have left the process when
    // the wait begins.
    XFlush(display);
    pumpFor(200);
    after = xwininfo("Myrtask Server Status");
    EXPECT_EQ(600, after.width);
    EXPECT_EQ(shown.x + shown.width, after.x + after.width) << "the right edge stays";

    // A larger size is taken as it is.
    ASSERT_EQ(0, Ombrik::TestSupport::runWhilePumping("xdotool windowsize " + id + " 700 450"));
    pumpFor(200);
    after = xwininfo("Myrtask Server Status");
    EXPECT_EQ(700, after.width);
    EXPECT_EQ(450, after.height);
}

// At 144 dots per inch (Xft.dpi merged into the X server before the window is made) the
// window starts at 900 x 600. Runs in a child process with an X server of its own.
TEST(StatusWindowDpiTest, At144DotsPerInchTheWindowStartsAt900By600)
{
    // Without the variable this is the parent: it runs this same test in a child, judges the
    // output and returns before touching a display.
    if (!std::getenv(kDpiChild))
    {
        int exitCode = -1;
        // The path uses this process's id because /proc/self would mean the shell that runs the
        // command. The filter keeps the child to this one test.
        const std::string out = commandOutput(std::string(kDpiChild) + "=1 /proc/" + std::to_string(::getpid()) +
                                                  "/exe --gtest_filter=StatusWindowDpiTest.* 2>&1",
                                              &exitCode);
        // Looked at first, since a skipped child also exits with 0 but reports no passed test.
        if (out.find("[  SKIPPED ]") != std::string::npos)
            GTEST_SKIP() << out;
        EXPECT_EQ(0, exitCode) << out;
        // The exit code isn't enough: a filter that matches nothing ends with 0 too.
        EXPECT_NE(std::string::npos, out.find("[  PASSED  ] 1 test")) << out;
        return;
    }
    // Has to come before ensureDisplay, as the resources must be in the X server before the
    // toolkit reads the resolution.
    Ombrik::TestSupport::setDisplayResources("Xft.dpi: 144\n");
    std::string why;
    if (!Ombrik::TestSupport::ensureDisplay(&why))
        GTEST_SKIP() << "no virtual display: " << why;
    Messages::openLoop();
    // This test has no fixture, so it repeats the steps of SetUp and makes its own client and
    // picture directory.
    Networking::ManagerStateClient registersTheItems;
    EXPECT_DOUBLE_EQ(144.0, Application::resolution());
    ServerStatusWindow window;
    window.updateState(document("busy.json"));
    Poco::TemporaryFile shots;
    Poco::File(shots.path()).createDirectories();
    ASSERT_FALSE(Ombrik::TestSupport::shootWindow(window, "ServerStatusWindow-144dpi", shots.path()).empty());
    // 600 x 144 / 96 is 900, and 400 x 144 / 96 is 600.
    EXPECT_EQ((Size{900, 600}), window.minimumSize());
    const Geometry shown = xwininfo("Myrtask Server Status");
    EXPECT_EQ(900, shown.width);
    EXPECT_EQ(600, shown.height);
}

// The "?" button opens the help page on double NAT through the kit.
TEST_F(StatusWindowTest, HelpButtonOpensTheDoubleNatPage)
{
    std::vector<std::string> opened;
    // Records the address instead of starting a browser; returning true tells the caller that the
    // launch worked.
    Shell::setLauncherForTesting([&](const std::string& uri) {
        opened.push_back(uri);
        return true;
    });
    ServerStatusWindow window;
    window.network().helpButton().click();
    // Taken out before the first ASSERT, which may return early: the launcher refers to the local
    // vector and must not outlive it.
    Shell::setLauncherForTesting({});
    ASSERT_EQ(1u, opened.size());
    EXPECT_EQ(Core::InfoUtil::instance().homePage().str() + "double-nat", opened[0]);
    // Guards the join above: it fails if the home page doesn't end in a slash.
    EXPECT_NE(std::string::npos, opened[0].find("/double-nat"));
}

// The About window: fixed 570 x 320, its version, the icon drawn at 256 x 256 and the two
// buttons' targets.
TEST_F(StatusWindowTest, AboutWindow)
{
    AboutWindow about;
    EXPECT_FALSE(about.isVisible());
    EXPECT_EQ("About", about.title());
    EXPECT_FALSE(gtk_window_get_resizable(GTK_WINDOW(about.gtk())));
    EXPECT_EQ("Version " + Core::InfoUtil::instance().version().str(), about.version().text());
    EXPECT_EQ("Myrtask Server", about.productName().text());

    const std::string path = shoot(about, "AboutWindow");
    const Picture picture = identify(path);
    EXPECT_EQ(570, picture.width);
    EXPECT_EQ(320, picture.height);
    EXPECT_GT(picture.colours, 1);
    const Geometry shown = xwininfo("About");
    EXPECT_EQ(570, shown.width);
    EXPECT_EQ(320, shown.height);

    // The icon's own pixels, stretched to 256 x 256 at the image's top-left corner.
    const Rect image = about.iconImage().bounds();
    EXPECT_GE(image.width, 256);
    EXPECT_GE(image.height, 256);
    GdkPixbuf* icon = gdk_pixbuf_new_from_file(UI::ApplicationIcon::path(2, 256).c_str(), nullptr);
    ASSERT_NE(nullptr, icon);
    cairo_surface_t* shot = cairo_image_surface_create_from_png(path.c_str());
    ASSERT_EQ(CAIRO_STATUS_SUCCESS, cairo_surface_status(shot));
    const auto shotPixel = [&](int x, int y) {
        const unsigned char* data = cairo_image_surface_get_data(shot);
        // Cairo stores a pixel as one 32-bit word in native byte order with red in bits 16 to 23,
        // so it is read as a word and shifted. Rows are a stride apart, which may be more than 4
        // bytes times the width.
        const auto pixel =
            *reinterpret_cast<const uint32_t*>(data + (image.y + y) * cairo_image_surface_get_stride(shot) + (image.x + x) * 4);
        return std::array<int, 3>{int((pixel >> 16) & 0xFF), int((pixel >> 8) & 0xFF), int(pixel & 0xFF)};
    };
    // GdkPixbuf keeps separate bytes in the order red, green, blue, with 3 or 4 per pixel. Alpha
    // is left out, so the sample points need to lie where the icon is opaque.
    const auto iconPixel = [&](int x, int y) {
        const guchar* data = gdk_pixbuf_get_pixels(icon) + y * gdk_pixbuf_get_rowstride(icon) +
                             x * gdk_pixbuf_get_n_channels(icon);
        return std::array<int, 3>{data[0], data[1], data[2]};
    };
    for (const auto& [x, y] : std::vector<std::pair<int, int>>{{40, 40}, {128, 112}, {128, 230}, {200, 60}})
    {
        const auto seen = shotPixel(x, y);
        const auto expected = iconPixel(x, y);
        // Each channel may differ by 8 to allow for small drawing differences.
        for (int channel = 0; channel < 3; ++channel)
            EXPECT_NEAR(expected[channel], seen[channel], 8) << "at " << x << "," << y;
    }
    cairo_surface_destroy(shot);
    g_object_unref(icon);

    std::vector<std::string> opened;
    Shell::setLauncherForTesting([&](const std::string& uri) {
        opened.push_back(uri);
        return true;
    });
    // The order of the clicks decides which address is opened[0] and which is opened[1].
    about.homePageButton().click();
    about.openSourceButton().click();
    Shell::setLauncherForTesting({});
    ASSERT_EQ(2u, opened.size());
    EXPECT_EQ(Core::InfoUtil::instance().homePage().str(), opened[0]);
    // Returns a newly allocated string, freed below, and needs an absolute path.
    gchar* notice = g_filename_to_uri(AboutWindow::openSourceNoticePath().c_str(), nullptr, nullptr);
    EXPECT_EQ(notice, opened[1]);
    g_free(notice);
    EXPECT_NE(std::string::npos, opened[1].find("/Resources/OpenSource.txt"));
    EXPECT_TRUE(Poco::File(AboutWindow::openSourceNoticePath()).exists()) << "copied beside the program";

    // The close box hides it; it shows again.
    gtk_window_close(GTK_WINDOW(about.gtk()));
    pumpUntil([&] { return !about.isVisible(); });
    EXPECT_FALSE(about.isVisible());
    about.bringToFront();
    // Asks the X server and not the widget, so the window must really be mapped again.
    EXPECT_TRUE(pumpUntil([&] { return xwininfo("About").viewable; }));
}

} // namespace
