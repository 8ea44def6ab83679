#include "Windows/MyrtaskServerUI/ConversionFolderConfiguration.h"
#include "Windows/MyrtaskServerUI/CrashClient.h"
#include "Windows/MyrtaskServerUI/OtherOptionsConfiguration.h"
#include "Windows/MyrtaskServerUI/PreferencePageContent.h"
#include "Windows/MyrtaskServerUI/RemoteAccessConfiguration.h"

#include "Client/Core/ManagerStateClient.h"
#include "Client/Core/ServerConnectionConfiguration.h"
#include "Client/Core/ServerProcedureCall.h"
#include "Platform/WindowKit/Frame.h"
#include "Platform/WindowKit/MessageBox.h"
#include "Platform/WindowKit/Messages.h"
#include "Platform/WindowKit/Shell.h"
#include "Server/Core/Network/ExternalAddressResolver.h"
#include "Server/Core/Settings/InfoUtil.h"
#include "Server/Core/Settings/PathManager.h"
#include "Server/Transcoding/TranscodingPreferences.h"
#include "tests/support/CommandOutput.h"
#include "tests/support/CrashServiceStandIn.h"
#include "tests/support/ProcessHome.h"
#include "tests/support/WindowShots/VirtualDisplay.h"
#include "tests/support/WindowShots/WindowShots.h"

#include <Poco/File.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/TemporaryFile.h>
#include <Poco/Thread.h>

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <json/reader.h>
#include <json/writer.h>

#include <fstream>
#include <mutex>
#include <sstream>

using namespace Ombrik::Talveen;
using namespace Ombrik::Platform::WindowKit;
using Ombrik::TestSupport::commandOutput;
using Ombrik::TestSupport::pumpFor;
using Ombrik::TestSupport::pumpUntil;
using UI::ConversionFolderConfiguration;
using UI::OtherOptionsConfiguration;
using UI::RemoteAccessConfiguration;
namespace Content = UI::PreferencePageContent;

namespace {

// ---- Pure functions ----

TEST(PreferencePageContentTest, PinGroups)
{
    // Length alone decides: nine characters are split in threes, while zero, eight or ten give
    // "n/a". The letters in the last case show that digits are not required.
    const struct
    {
        const char* pin;
        const char* shown;
    } cases[] = {{"123456789", "123 456 789"}, {"", "n/a"}, {"12345678", "n/a"}, {"1234567890", "n/a"},
                 {"abcdefghi", "abc def ghi"}};
    for (const auto& c : cases)
        EXPECT_EQ(c.shown, Content::pinText(c.pin)) << c.pin;
}

TEST(PreferencePageContentTest, PortValidationAndParsing)
{
    // The two flags are independent. "1,024" parses to 1024 with invalid set, yet 1024 passes the
    // range check, so the text needs tidying but the port is usable. "99999" is the reverse:
    // readable as a number, but out of range. An empty text gives 0 without the invalid flag,
    // which tells it apart from "12a", which gives 0 with it.
    const struct
    {
        const char* text;
        int number;
        bool invalid;
        bool valid;
    } cases[] = {
        {"1024", 1024, false, true},   {"55000", 55000, false, true}, {"1023", 1023, false, false},
        {"55001", 55001, false, false}, {"80", 80, false, false},      {"1,024", 1024, true, true},
        {"", 0, false, false},          {"12a", 0, true, false},       {"1,0245", 0, true, false},
        {"-2000", 0, true, false},      {"99999", 99999, false, false}, {"00080", 80, false, false},
    };
    for (const auto& c : cases)
    {
        const Content::PortText read = Content::parsePortText(c.text);
        EXPECT_EQ(c.number, read.number) << c.text;
        EXPECT_EQ(c.invalid, read.invalid) << c.text;
        // Starts empty for each case, so the check below also proves that an accepted port leaves
        // no message behind.
        std::string message;
        EXPECT_EQ(c.valid, Content::validatePort(read.number, message)) << c.text;
        EXPECT_EQ(c.valid ? "" : "Port must be an integer value in range from 1024 to 55000", message) << c.text;
    }
}

TEST(PreferencePageContentTest, RemoteStatusLine)
{
    Network::ServerStateItem running;
    // The state is filled through deserialize from a small JSON object, so the test relies on the
    // same state strings that arrive in a JSON state.
    running.deserialize([] {
        Json::Value item;
        item["State"] = "eServerRunning";
        return item;
    }());
    Network::ServerStateItem stopped;
    stopped.deserialize([] {
        Json::Value item;
        item["State"] = "eServerStopped";
        return item;
    }());
    using Networking::PortMapping::PortMappingState;
    PortMappingState doubleNat;
    doubleNat.deserialize([] {
        Json::Value item;
        item["Status"] = "MAPPING_SUCCEEDED_DOUBLE_NAT";
        item["Description"] = "Double NAT";
        return item;
    }());
    PortMappingState failed;
    failed.deserialize([] {
        Json::Value item;
        item["Status"] = "MAPPING_FAILED";
        item["Description"] = "No gateway";
        return item;
    }());
    // A stopped server outranks the mapping's description in the text, but the help flag follows
    // the mapping alone: stopped with double NAT reads "Server Not Running" and still shows help.
    // A null server is not taken as stopped, so the last case falls through to "No gateway", and
    // with neither item the text is empty.
    const struct
    {
        const Network::ServerStateItem* server;
        const PortMappingState* mapping;
        const char* text;
        bool help;
    } cases[] = {
        {&running, &doubleNat, "Double NAT", true},  {&running, &failed, "No gateway", false},
        {&stopped, &doubleNat, "Server Not Running", true}, {&stopped, nullptr, "Server Not Running", false},
        {&running, nullptr, "", false},              {nullptr, nullptr, "", false},
        {nullptr, &failed, "No gateway", false},
    };
    for (const auto& c : cases)
    {
        const Content::RemoteStatus status = Content::remoteStatus(c.server, c.mapping);
        EXPECT_EQ(c.text, status.text);
        EXPECT_EQ(c.help, status.helpVisible) << c.text;
    }
}

// ---- Stand-ins ----

// The local server's JSON endpoint and the reachability service in one: records each method
// called and each port asked about, and answers from its tables.
class ServerStandIn
{
public:
    ServerStandIn() : socket(Poco::Net::SocketAddress("127.0.0.1", 0))
    {
        // The HTTP server takes over both the parameters and the factory, so neither is deleted
        // here. Up to four requests can be handled at once, which is why the tables and logs need
        // a lock.
        auto* parameters = new Poco::Net::HTTPServerParams;
        parameters->setMaxThreads(4);
        server = std::make_unique<Poco::Net::HTTPServer>(new Factory(*this), socket, parameters);
        server->start();
    }
    // The handlers reach this object through a reference, so the server is stopped before the
    // members they use are destroyed.
    ~ServerStandIn() { server->stopAll(true); }

    int port() const { return socket.address().port(); }

    // May be called while the server is running, since handlers read the table under the same
    // lock. A method without an entry is answered with a null result.
    void setResult(const std::string& method, const Json::Value& result)
    {
        std::lock_guard<std::mutex> lock(mutex);
        results[method] = result;
    }
    // The reachability answer: true, false, or null for a broken reply.
    void setReachable(const Json::Value& answer)
    {
        std::lock_guard<std::mutex> lock(mutex);
        reachable = answer;
    }
    // Takes no lock because the value is atomic; a handler reads it before it takes the mutex.
    void setDelayMilliseconds(long milliseconds) { delay = milliseconds; }

    // "Method params" of each call so far.
    std::vector<std::string> calls() const
    {
        // A copy is returned under the lock, so a test can index the list while handlers on other
        // threads go on appending to the original.
        std::lock_guard<std::mutex> lock(mutex);
        return received;
    }
    std::vector<int> verifiedPorts() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return ports;
    }
    bool waitForCalls(std::size_t count)
    {
        return pumpUntil([&] { return calls().size() >= count; }, 10000);
    }

private:
    class Handler : public Poco::Net::HTTPRequestHandler
    {
    public:
        explicit Handler(ServerStandIn& owner) : owner(owner) {}
        void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override
        {
            Json::Value body;
            Json::CharReaderBuilder builder;
            std::string errors;
            Json::parseFromStream(builder, request.stream(), &body, &errors);
            Json::Value reply(Json::objectValue);
            // The sleep comes before the lock and before the request is recorded. Other requests
            // are therefore not held up by it, and a delayed call shows up in calls() only once
            // its delay is over.
            if (owner.delay > 0)
                Poco::Thread::sleep(owner.delay);
            {
                std::lock_guard<std::mutex> lock(owner.mutex);
                // Both services share one port and are told apart by the path: "/verify" is the
                // reachability question, and other paths are treated as a procedure call named in
                // the body.
                if (request.getURI() == "/verify")
                {
                    owner.ports.push_back(body["port"].asInt());
                    // A null answer sends plain text in place of JSON, to play a verification
                    // server that replies with nonsense. The port was recorded just before, so the
                    // broken case still counts in verifiedPorts().
                    if (owner.reachable.isNull())
                    {
                        response.setContentType("text/plain");
                        response.send() << "broken";
                        return;
                    }
                    reply["result"] = owner.reachable;
                }
                else
                {
                    const std::string method = body["method"].asString();
                    Json::StreamWriterBuilder writer;
                    // Without indentation the parameters are written on one line, and absent ones
                    // come out as null, which gives entries such as "GetCustomInitialPort null".
                    writer["indentation"] = "";
                    owner.received.push_back(method + " " + Json::writeString(writer, body["params"]));
                    // The count is checked first because indexing the map with an unknown name
                    // would add an entry to it.
                    reply["result"] = owner.results.count(method) ? owner.results[method] : Json::Value();
                }
            }
            Json::StreamWriterBuilder writer;
            response.setContentType("application/json");
            response.send() << Json::writeString(writer, reply);
        }

    private:
        ServerStandIn& owner;
    };

    class Factory : public Poco::Net::HTTPRequestHandlerFactory
    {
    public:
        explicit Factory(ServerStandIn& owner) : owner(owner) {}
        Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override
        {
            // The HTTP server deletes the handler once the request is done, so a new one is made
            // for each request.
            return new Handler(owner);
        }

    private:
        ServerStandIn& owner;
    };

    Poco::Net::ServerSocket socket;
    std::unique_ptr<Poco::Net::HTTPServer> server;
    // Guards results, reachable, received and ports, which are shared between the test's thread
    // and the server's threads. It is mutable so that the const getters can lock it.
    mutable std::mutex mutex;
    std::map<std::string, Json::Value> results;
    Json::Value reachable = true;
    std::atomic<long> delay{0};
    std::vector<std::string> received;
    std::vector<int> ports;
};

// The zeros matter: if the tool prints nothing, they stay in place and the size checks in
// picture() fail.
struct Picture
{
    int width = 0;
    int height = 0;
    long colours = 0;
};

Picture identify(const std::string& path)
{
    Picture picture;
    // The format asks ImageMagick for width, height and the number of distinct colours, separated
    // by spaces, so output such as "640 200 35" is read straight into the three fields.
    std::istringstream(commandOutput("identify -format '%w %h %k' '" + path + "'")) >> picture.width >> picture.height >>
        picture.colours;
    return picture;
}

// Each page in a frame of its own, with the server-control calls going to the stand-in over
// plain HTTP and the reachability service on the same stand-in.
class PreferencePageTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Without a display the test is skipped here, before a hook is installed or a file
        // written.
        std::string why;
        if (!Ombrik::TestSupport::ensureDisplay(&why))
            GTEST_SKIP() << "no virtual display: " << why;
        Messages::openLoop();
        const std::string& home = Ombrik::TestSupport::processHome();
        ASSERT_FALSE(home.empty());
        Poco::File(home + "/.local/share/MyrtaskServer").createDirectories();
        std::ofstream(home + "/.local/share/MyrtaskServer/Application.prefs")
            << "\"ExternalAccess\": false, \"PortMapping\": false, \"ReachabilityServiceHost\": \"127.0.0.1\"";
        Core::InfoUtil::instance().dropPreferencesForTesting();
        Core::InfoUtil::instance().setSecureConnectionEnabled(false);
        Network::ExternalAddressResolver::setServicePort(server.port());
        connection.port = static_cast<Poco::UInt16>(server.port());
        // A pointer to the fixture's own member is handed over, so a test can redirect later calls
        // by changing connection.port. TearDown has to clear the pointer because the member goes
        // away with the fixture.
        Networking::ServerProcedureCall::setServerConnectionConfiguration(&connection);
        Poco::File(shots.path()).createDirectories();
        // Boxes are answered with Ok at once and kept as "title: text", so no modal dialog can
        // hold up the run and tests can compare the exact wording.
        MessageBox::setAnswerer([this](const MessageBox::Request& request) {
            boxes.push_back(request.title + ": " + request.text);
            return MessageBox::Answer::Ok;
        });
        Shell::setLauncherForTesting([this](const std::string& uri) {
            opened.push_back(uri);
            return true;
        });
    }

    // Google Test runs this even when SetUp skipped or failed. The hooks installed there capture
    // this fixture, so they must be gone before it is destroyed.
    void TearDown() override
    {
        MessageBox::setAnswerer({});
        FolderChooser::setAnswerer({});
        Shell::setLauncherForTesting({});
        Networking::ServerProcedureCall::setServerConnectionConfiguration(nullptr);
    }

    // The page in a frame, pictured; the picture read back.
    void picture(Widget& page, const std::string& name)
    {
        Frame frame(name);
        frame.setLayout("sY[s%]", {&page}, {6, 0, 0});
        // A height of 10 is less than a page needs, and GTK does not shrink a window below its
        // content's minimum, so the content sets the height.
        gtk_window_set_default_size(GTK_WINDOW(frame.gtk()), 640, 10);
        const std::string path = Ombrik::TestSupport::shootWindow(frame, name, shots.path());
        // A failed ASSERT returns from this helper and not from the test that called it, so the
        // test carries on with its next step.
        ASSERT_FALSE(path.empty()) << name;
        const Picture read = identify(path);
        // Loose bounds that hold across themes and fonts: the window has a sensible size, and more
        // than one colour means something was drawn.
        EXPECT_GE(read.width, 300) << name;
        EXPECT_GT(read.height, 20) << name;
        EXPECT_GT(read.colours, 1) << name;
        // The page goes back to being laid out by its test.
        if (GtkWidget* parent = gtk_widget_get_parent(page.gtk()))
            gtk_container_remove(GTK_CONTAINER(parent), page.gtk());
    }

    void key(Widget& widget, guint keyval)
    {
        // Enter reaches an entry as its activation.
        if (keyval == GDK_KEY_Return)
        {
            g_signal_emit_by_name(widget.gtk(), "activate");
            pumpFor(20);
            return;
        }
        GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
        // Freeing the event releases its window, so a reference of its own is taken first. The
        // widget must be realized by now, because before that it has no window.
        event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(widget.gtk())));
        event->key.keyval = keyval;
        event->key.send_event = TRUE;
        // GTK expects a key event to carry a device, and one made by hand has none until it is set
        // here.
        gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
        gtk_widget_event(widget.gtk(), event);
        gdk_event_free(event);
        // Lets follow-up work queued by the key run before the caller looks at the result.
        pumpFor(20);
    }

    // Constructed with the fixture, before SetUp runs, so its port is already known when the
    // connection settings are filled in.
    ServerStandIn server;
    Networking::ServerConnectionConfiguration connection;
    Networking::ManagerStateClient registersTheItems;
    Poco::TemporaryFile shots;
    // Both lists grow through the whole test. Tests that check one step on its own clear boxes
    // first.
    std::vector<std::string> boxes;
    std::vector<std::string> opened;
};

// ---- Other options ----

TEST_F(PreferencePageTest, OtherOptionsStartAtLoginWritesTheAutostartEntry)
{
    const Ombrik::Platform::AutoStart entry = OtherOptionsConfiguration::autoStart();
    EXPECT_EQ(Ombrik::TestSupport::processHome() + "/.config/autostart/MyrtaskServer.desktop", entry.path());
    std::string error;
    // The home folder is shared by the whole process, so an entry may be left from before. The
    // result is ignored because having nothing to remove is fine here.
    entry.disable(error);
    {
        OtherOptionsConfiguration page(nullptr);
        EXPECT_FALSE(page.startAtLoginBox().isChecked());
        gtk_button_clicked(GTK_BUTTON(page.startAtLoginBox().gtk()));
        ASSERT_TRUE(page.startAtLoginBox().isChecked());
        EXPECT_EQ(OtherOptionsConfiguration::autoStartCommand(), entry.command());
        int exitCode = -1;
        // The validator's error output is merged into the report, so a failure shows what is wrong
        // with the written file.
        const std::string report = commandOutput("desktop-file-validate '" + entry.path() + "' 2>&1", &exitCode);
        EXPECT_EQ(0, exitCode) << report;
    }
    // A new page reads the entry when it is built. Its box is checked only if the stored command
    // equals autoStartCommand() exactly, so an entry that starts another program counts as off.
    EXPECT_TRUE(OtherOptionsConfiguration(nullptr).startAtLoginBox().isChecked()) << "an exact match";
    ASSERT_TRUE(entry.enable("\"/usr/bin/MyrtaskServerStarter\"", error)) << error;
    EXPECT_FALSE(OtherOptionsConfiguration(nullptr).startAtLoginBox().isChecked()) << "another program";
    ASSERT_TRUE(entry.enable(OtherOptionsConfiguration::autoStartCommand(), error)) << error;
    OtherOptionsConfiguration page(nullptr);
    ASSERT_TRUE(page.startAtLoginBox().isChecked());
    gtk_button_clicked(GTK_BUTTON(page.startAtLoginBox().gtk()));
    EXPECT_FALSE(page.startAtLoginBox().isChecked());
    EXPECT_FALSE(Poco::File(entry.path()).exists());
    // Removing an entry that is gone fails, and the box shows it is still checked.
    gtk_button_clicked(GTK_BUTTON(page.startAtLoginBox().gtk()));
    // The last click checked the box and wrote the entry anew. It is then deleted behind the
    // page's back, so that the next click has nothing to remove.
    ASSERT_TRUE(Poco::File(entry.path()).exists());
    entry.disable(error);
    gtk_button_clicked(GTK_BUTTON(page.startAtLoginBox().gtk()));
    EXPECT_TRUE(page.startAtLoginBox().isChecked());
}

TEST_F(PreferencePageTest, OtherOptionsCustomPortThroughTheServerControlCalls)
{
    server.setResult("GetUseCustomInitialPort", true);
    server.setResult("GetCustomInitialPort", 50000);
    // The frame outlives the page, as the preferences window does.
    Frame frame("Other options");
    OtherOptionsConfiguration page(nullptr);
    frame.setLayout("sY[s%]", {&page});
    frame.bringToFront();
    // The page must be mapped before keys are sent, since key() needs the widget's window.
    ASSERT_TRUE(pumpUntil([&] { return gtk_widget_get_mapped(page.gtk()); }));
    EXPECT_FALSE(page.customPortBox().isEnabled());
    EXPECT_FALSE(page.portField().isVisible());
    EXPECT_TRUE(page.createArchiveButton().isEnabled()) << "the log buttons work before the feed connects";

    page.onServerConnected();
    // The field appears only after the replies have come back through the message loop, so its
    // visibility marks the end of loading.
    ASSERT_TRUE(pumpUntil([&] { return page.portField().isVisible(); }));
    EXPECT_TRUE(page.customPortBox().isChecked());
    EXPECT_EQ("50000", page.portField().text());
    // Connecting reads the flag first and then the port, one call for each, with no parameters.
    EXPECT_EQ((std::vector<std::string>{"GetUseCustomInitialPort null", "GetCustomInitialPort null"}), server.calls());
    // Hardware acceleration is not available here: both boxes disabled.
    EXPECT_FALSE(page.hardwareDecodingBox().isEnabled());
    EXPECT_FALSE(page.hardwareEncodingBox().isEnabled());

    // The failure table: each bad number shows the box and restores the stored port.
    for (const char* bad : {"1023", "55001", "80", "12a"})
    {
        // Cleared for each number, so the comparison proves that exactly one box appeared for it.
        boxes.clear();
        page.portField().setText(bad);
        key(page.portField(), GDK_KEY_Return);
        EXPECT_EQ(std::vector<std::string>{"Error: Port must be an integer value in range from 1024 to 55000"}, boxes)
            << bad;
        EXPECT_EQ("50000", page.portField().text()) << bad;
    }
    // Gives a stray call time to arrive. The total must still be the two reads made on connecting.
    pumpFor(100);
    EXPECT_EQ(2u, server.calls().size()) << "nothing sent";

    // Escape restores without sending; an empty field sends nothing.
    page.portField().setText("2000");
    key(page.portField(), GDK_KEY_Escape);
    EXPECT_EQ("50000", page.portField().text());
    // An empty field is treated differently from a bad number: there is no box, and the stored
    // port is not put back.
    page.portField().setText("");
    key(page.portField(), GDK_KEY_Return);
    EXPECT_EQ("", page.portField().text());
    pumpFor(100);
    EXPECT_EQ(2u, server.calls().size());

    // 1024 and "1,024" style numbers are applied and stored through the two calls.
    page.portField().setText("1024");
    key(page.portField(), GDK_KEY_Return);
    // Two reads plus two writes make four. The flag goes first at index 2, then the port at index
    // 3.
    ASSERT_TRUE(server.waitForCalls(4));
    EXPECT_EQ("SetUseCustomInitialPort true", server.calls()[2]);
    EXPECT_EQ("SetCustomInitialPort 1024", server.calls()[3]);
    // "1,024" reads as the stored port: nothing sent, no box, plain digits shown.
    boxes.clear();
    page.portField().setText("1,024");
    key(page.portField(), GDK_KEY_Return);
    EXPECT_EQ("1024", page.portField().text());
    EXPECT_TRUE(boxes.empty());
    pumpFor(100);
    EXPECT_EQ(4u, server.calls().size());
    boxes.clear();
    // 5000 differs from the stored 1024, so unlike "1,024" above it is sent. Tab commits the field
    // just as Enter does, and the pair of calls brings the total to six.
    page.portField().setText("5,000");
    key(page.portField(), GDK_KEY_Tab);
    ASSERT_TRUE(server.waitForCalls(6));
    EXPECT_EQ("SetCustomInitialPort 5000", server.calls()[5]);
    EXPECT_EQ("5000", page.portField().text()) << "shown in plain digits";
    EXPECT_TRUE(boxes.empty()) << "no box";
    // The upper limit itself is accepted. The total is now eight, with the port at index 7.
    page.portField().setText("55000");
    key(page.portField(), GDK_KEY_Return);
    ASSERT_TRUE(server.waitForCalls(8));
    EXPECT_EQ("SetCustomInitialPort 55000", server.calls()[7]);

    // Unchecking sends the flag alone and hides the field.
    gtk_button_clicked(GTK_BUTTON(page.customPortBox().gtk()));
    ASSERT_TRUE(server.waitForCalls(9));
    EXPECT_EQ("SetUseCustomInitialPort false", server.calls()[8]);
    ASSERT_TRUE(pumpUntil([&] { return !page.portField().isVisible(); }));
    // The pump would let a port call that followed the flag arrive, so a total of nine proves the
    // flag went out alone.
    pumpFor(100);
    EXPECT_EQ(9u, server.calls().size());

    page.onServerDisconnected();
    EXPECT_FALSE(page.customPortBox().isEnabled());
    EXPECT_FALSE(page.hardwareDecodingBox().isEnabled());
    EXPECT_TRUE(page.stackDumpButton().isEnabled());

    // The page is destroyed while its field has the focus.
    page.onServerConnected();
    // Connecting again repeats both reads, so the total goes from nine to eleven.
    ASSERT_TRUE(server.waitForCalls(11));
    ASSERT_TRUE(pumpUntil([&] { return page.portField().isVisible(); }));
    gtk_widget_grab_focus(page.portField().gtk());
    // The typed number is left uncommitted. The page was declared after the frame, so it is
    // destroyed first, with the focus still in its field; the test passes if that goes through
    // without a crash.
    page.portField().setText("2222");
}

// An unreachable server yields false and 0; a reply after the page is gone is dropped.
TEST_F(PreferencePageTest, OtherOptionsTasksOutlivingThePageAreHarmless)
{
    server.setResult("GetUseCustomInitialPort", true);
    server.setResult("GetCustomInitialPort", 50000);
    // The delay is far longer than the page lives, so both replies arrive after it has been
    // destroyed.
    server.setDelayMilliseconds(300);
    {
        OtherOptionsConfiguration page(nullptr);
        page.onServerConnected();
    }
    // The reads are still carried out although the page that asked for them is gone.
    ASSERT_TRUE(server.waitForCalls(2));
    pumpFor(200);
    // Replies for the destroyed page must leave the message queue too, not just be ignored while
    // waiting in it.
    EXPECT_TRUE(pumpUntil([] { return Messages::pendingCount() == 0; }));

    server.setDelayMilliseconds(0);
    // The procedure calls hold a pointer to this object, so the change takes effect at once.
    // Nothing is expected to listen on port 1, so the calls fail.
    connection.port = 1;
    OtherOptionsConfiguration page(nullptr);
    page.onServerConnected();
    ASSERT_TRUE(pumpUntil([&] { return page.storedPort() == 0; }));
    EXPECT_TRUE(pumpUntil([] { return Messages::pendingCount() == 0; }));
    EXPECT_FALSE(page.customPortBox().isChecked());
    EXPECT_FALSE(page.portField().isVisible());
    EXPECT_EQ(0, page.storedPort());
}

TEST_F(PreferencePageTest, OtherOptionsHardwareBoxesUseTheCrossedKeys)
{
    using Transcoding::TranscodingPreferences;
    // The preferences are one shared instance, so values set by earlier tests would otherwise show
    // through here.
    Transcoding::TranscodingPreferences::resetForTesting();
    auto& preferences = TranscodingPreferences::instance();
    EXPECT_FALSE(preferences.value(TranscodingPreferences::kHardwareAccelerationAvailable).boolValue());
    OtherOptionsConfiguration page(nullptr);
    // The decoding box writes the encoding key, and the encoding box writes the decoding key. The
    // handlers are called directly because the boxes are disabled while acceleration is
    // unavailable.
    page.hardwareDecodingBox().setChecked(true);
    page.onHardwareDecodingClicked();
    EXPECT_TRUE(preferences.value(TranscodingPreferences::kEnableHardwareAcceleratedEncoding).boolValue());
    EXPECT_FALSE(preferences.value(TranscodingPreferences::kEnableHardwareAcceleratedDecoding).boolValue());
    // Both boxes are cleared by hand so that the update has to set them from the keys. Reading is
    // crossed in the same way as writing: the encoding key is true, so the decoding box comes back
    // checked and the encoding box stays clear.
    page.hardwareDecodingBox().setChecked(false);
    page.hardwareEncodingBox().setChecked(false);
    page.updateHardwareAcceleration();
    EXPECT_TRUE(page.hardwareDecodingBox().isChecked());
    EXPECT_FALSE(page.hardwareEncodingBox().isChecked());
    EXPECT_FALSE(page.hardwareDecodingBox().isEnabled());
    page.hardwareEncodingBox().setChecked(true);
    page.onHardwareEncodingClicked();
    EXPECT_TRUE(preferences.value(TranscodingPreferences::kEnableHardwareAcceleratedDecoding).boolValue());
    page.helpButton().click();
    ASSERT_EQ(1u, opened.size());
    EXPECT_EQ(Core::InfoUtil::instance().homePage().str() + "hw-accel", opened[0]);
}

// The log archive is shown through FileManager1 on a private session bus, whose stand-in
// records the call; "Show Logs" opens the Logs folder; "Stack Dump" forces a crash report.
TEST_F(PreferencePageTest, OtherOptionsLogButtonsAndStackDump)
{
    if (commandOutput("command -v dbus-daemon").empty())
        GTEST_SKIP() << "dbus-daemon is not installed";
    // A session bus of the test's own.
    const std::string address = commandOutput("dbus-daemon --session --fork --nopidfile --print-address=1 "
                                              "--address=unix:tmpdir=/tmp --print-pid=1 2>/dev/null");
    // The daemon forks into the background, so the command returns after printing the bus address
    // on the first line and the process id on the second.
    std::istringstream lines(address);
    std::string busAddress;
    std::string pid;
    std::getline(lines, busAddress);
    std::getline(lines, pid);
    ASSERT_FALSE(busAddress.empty());
    ::setenv("DBUS_SESSION_BUS_ADDRESS", busAddress.c_str(), 1);
    // Ends the daemon and clears the variable from a destructor, so it also happens when a failed
    // ASSERT or a skip leaves the test early.
    struct BusEnd
    {
        std::string pid;
        ~BusEnd()
        {
            if (!pid.empty())
                ::kill(std::stoi(pid), SIGTERM);
            ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        }
    } busEnd{pid};

    // The file manager stand-in, on a thread and connection of its own.
    std::mutex shownMutex;
    std::vector<std::string> shown;
    std::atomic<bool> owned{false};
    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    std::thread fileManager([&] {
        // GDBus delivers method calls to the context that is the thread's default when the object
        // is registered, so this has to come first.
        g_main_context_push_thread_default(context);
        GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
            busAddress.c_str(), GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                     G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
            "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
            "<arg type='as' direction='in'/><arg type='s' direction='in'/></method></interface></node>",
            nullptr);
        static const GDBusInterfaceVTable table = {
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
               GDBusMethodInvocation* invocation, gpointer data) {
                // The user data is a pair of pointers, to the mutex and to the list owned by the
                // test, because a plain function pointer cannot capture them.
                auto* record = static_cast<std::pair<std::mutex*, std::vector<std::string>*>*>(data);
                GVariantIter* uris = nullptr;
                const gchar* startup = nullptr;
                // "as" yields an iterator that has to be freed below, while "&s" borrows its
                // string from the parameters.
                g_variant_get(parameters, "(as&s)", &uris, &startup);
                const gchar* uri = nullptr;
                std::lock_guard<std::mutex> lock(*record->first);
                while (g_variant_iter_loop(uris, "&s", &uri))
                    record->second->push_back(std::string(method) + " " + uri);
                g_variant_iter_free(uris);
                // The caller waits for this reply. A null value stands for an empty one, since the
                // method declares no output.
                g_dbus_method_invocation_return_value(invocation, nullptr);
            },
            nullptr, nullptr, {}};
        // Lives on this thread's stack and is handed over by address. That holds because calls are
        // dispatched only inside the loop below, while the pair still exists.
        auto record = std::make_pair(&shownMutex, &shown);
        g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", node->interfaces[0], &table, &record,
                                          nullptr, nullptr);
        // The name is requested after the object is registered, so a caller that finds the name
        // also finds something to call.
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", "org.freedesktop.FileManager1", 4u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
            nullptr);
        if (reply)
            g_variant_unref(reply);
        owned = true;
        g_main_loop_run(loop);
        g_dbus_node_info_unref(node);
        g_object_unref(bus);
        g_main_context_pop_thread_default(context);
    });
    // Declared last of the group so that it is destroyed first. The thread is joined while the
    // mutex, the list and the bus are still there, and before the std::thread itself is destroyed,
    // which would end the program if it were still joinable.
    struct LoopEnd
    {
        GMainLoop* loop;
        GMainContext* context;
        std::thread& thread;
        ~LoopEnd()
        {
            g_main_loop_quit(loop);
            thread.join();
            g_main_loop_unref(loop);
            g_main_context_unref(context);
        }
    } loopEnd{loop, context, fileManager};
    ASSERT_TRUE(pumpUntil([&] { return owned.load(); }));
    // Removes the fixture's launcher for this part, since the archive has to reach the file
    // manager over the bus instead of ending up in the opened list.
    Shell::setLauncherForTesting({});

    // The crash-report service of the test's own.
    char pattern[] = "/tmp/crash-runtime-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so the pattern must be a writable array and not
    // a literal.
    ASSERT_NE(nullptr, ::mkdtemp(pattern));
    const std::string runtime = pattern;
    Poco::TemporaryFile::registerForDeletion(runtime);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    ASSERT_EQ(0, ::mkdir((runtime + "/MyrtaskServer").c_str(), 0700));
    Ombrik::TestSupport::CrashServiceStandIn crashService(CrashHandling::CrashClient::pipeName());
    ASSERT_TRUE(crashService.listening());
    CrashHandling::CrashClient crashClient(u"MyrtaskServer_Win32", u"2.2.2");
    crashClient.install();

    const std::string logs = PathManager::instance().getPath(PathManager::eLogsFolder, true).str();
    PathManager::instance().getPath(PathManager::eDesktopFolder, true);
    // Puts at least one log file in the folder, so the archive has something to pack.
    std::ofstream(logs + "/Server.log") << "a line of the log\n";
    OtherOptionsConfiguration page(&crashClient);
    page.createArchiveButton().click();
    // The archive is shown some time after the click returns. On a timeout the message prints the
    // first box and the first opened address, which tell what happened instead.
    ASSERT_TRUE(pumpUntil([&] {
        std::lock_guard<std::mutex> lock(shownMutex);
        return !shown.empty();
    })) << "boxes " << boxes.size() << (boxes.empty() ? "" : boxes[0]) << " opened " << opened.size()
        << (opened.empty() ? "" : opened[0]);
    {
        std::lock_guard<std::mutex> lock(shownMutex);
        ASSERT_EQ(1u, shown.size());
        // Searching backwards from position 0 can match only at the start, so a result of 0 means
        // the text begins with this prefix.
        EXPECT_EQ(0u, shown[0].rfind("ShowItems file://", 0)) << shown[0];
        EXPECT_NE(std::string::npos, shown[0].find("MyrtaskServerLogs-")) << shown[0];
        EXPECT_EQ(".zip", shown[0].substr(shown[0].size() - 4));
    }
    EXPECT_TRUE(boxes.empty());

    // Puts the recorder back, because the next click is expected to go through the launcher.
    Shell::setLauncherForTesting([this](const std::string& uri) {
        opened.push_back(uri);
        return true;
    });
    page.showLogsButton().click();
    ASSERT_EQ(1u, opened.size());
    // The conversion escapes special characters as a file URI requires, so the comparison also
    // holds for unusual paths. The string belongs to the caller and is freed below.
    gchar* uri = g_filename_to_uri(logs.c_str(), nullptr, nullptr);
    EXPECT_EQ(uri, opened[0]);
    g_free(uri);

    page.stackDumpButton().click();
    // Writing a report can be slow, hence the wait of up to 30 seconds. The "forced" entry marks
    // it as requested, and the process goes on running afterwards.
    const auto reports = crashService.waitForReports(1, 30000);
    ASSERT_EQ(1u, reports.size());
    EXPECT_EQ("yes", Ombrik::TestSupport::CrashServiceStandIn::entry(reports[0], "forced"));
}

// ---- Conversion folder ----

TEST_F(PreferencePageTest, ConversionFolderChooseSaveReloadAndShow)
{
    // The path ends in a slash, so file names are simply appended. A stored file from an earlier
    // test would hide the default folder, so it is removed before the configuration is built.
    const std::string data = PathManager::instance().getPath(PathManager::eDataFolder, true).str();
    if (Poco::File(data + "Sharing.prefs").exists())
        Poco::File(data + "Sharing.prefs").remove();
    Model::SharingConfiguration sharing;
    ConversionFolderConfiguration page(sharing);
    EXPECT_EQ(data + "ConvertedFiles/", page.pathLabel().text()) << "the default folder";
    EXPECT_FALSE(page.changeButton().isEnabled());
    picture(page, "ConversionFolderConfiguration-disabled");
    page.onServerConnected();
    EXPECT_TRUE(page.changeButton().isEnabled());
    picture(page, "ConversionFolderConfiguration");

    Poco::TemporaryFile folder;
    Poco::File(folder.path()).createDirectories();
    std::vector<std::string> asked;
    // Records the title and the start folder, which shows that the chooser opens at the folder
    // currently displayed.
    FolderChooser::setAnswerer([&](const std::string& title, const std::string& start) {
        asked.push_back(title + " | " + start);
        return folder.path();
    });
    page.changeButton().click();
    ASSERT_EQ(1u, asked.size());
    EXPECT_EQ("Select Conversion Folder Directory | " + data + "ConvertedFiles/", asked[0]);
    EXPECT_EQ(folder.path(), page.pathLabel().text());
    ASSERT_TRUE(server.waitForCalls(1));
    EXPECT_EQ("ReloadSharingConfiguration null", server.calls()[0]);
    // A second configuration object loaded from disk proves that the choice was saved to the file
    // and not just kept in the page's own object.
    Model::SharingConfiguration saved;
    saved.load();
    EXPECT_EQ(folder.path(), saved.defaultConversionFolder().resolvedPath(false).str());

    // A location without a local path: the error box, nothing stored.
    FolderChooser::setAnswerer([](const std::string&, const std::string&) { return std::string("sftp://nas.invalid/media"); });
    page.changeButton().click();
    EXPECT_EQ(std::vector<std::string>{"Conversion Folder selection failed: Please select a valid directory!"}, boxes);
    EXPECT_EQ(folder.path(), page.pathLabel().text());
    pumpFor(100);
    // Still the single reload from the first choice, so the rejected location sent nothing to the
    // server.
    EXPECT_EQ(1u, server.calls().size());
    // A cancelled choice does nothing.
    FolderChooser::setAnswerer([](const std::string&, const std::string&) { return std::string(); });
    // An empty path from the chooser means it was cancelled. The list was not cleared, so the one
    // box is still that of the rejected location.
    page.changeButton().click();
    EXPECT_EQ(1u, boxes.size());

    // "Show in Explorer" reads the file again: a folder stored there by other means is opened.
    Poco::TemporaryFile other;
    Poco::File(other.path()).createDirectories();
    // This is a separate object from the one the page holds, so the new folder can reach the page
    // only through the saved file.
    saved.setConversionFolder(other.path());
    saved.save();
    page.showButton().click();
    ASSERT_EQ(1u, opened.size());
    gchar* uri = g_filename_to_uri(other.path().c_str(), nullptr, nullptr);
    EXPECT_EQ(uri, opened[0]);
    g_free(uri);
}

// ---- Remote access ----

Json::Value document(const std::string& file)
{
    std::ifstream in(std::string(STATUS_DOCUMENTS) + "/" + file);
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::string errors;
    // A missing or malformed file marks the test as failed, but the helper still returns what it
    // has and the test goes on.
    EXPECT_TRUE(Json::parseFromStream(builder, in, &value, &errors)) << file << ": " << errors;
    return value;
}

TEST_F(PreferencePageTest, RemoteAccessMirrorsTheStateAndSendsTheSwitches)
{
    RemoteAccessConfiguration page;
    EXPECT_FALSE(page.isEnabled());
    EXPECT_EQ(0, page.testedPort()) << "before the first state";
    picture(page, "RemoteAccessConfiguration-disabled");

    page.onServerConnected();
    // Kept as a copy that can be changed, so the later steps alter single fields and leave the
    // rest as in the document.
    Json::Value state = document("busy.json");
    page.onManagerStateChanged(state);
    EXPECT_EQ("123 456 789", page.pinLabel().text());
    EXPECT_TRUE(page.externalAccessBox().isChecked());
    EXPECT_TRUE(page.portMappingBox().isChecked());
    EXPECT_EQ(state["PortMappingState"]["Description"].asString(), page.statusLabel().text());
    EXPECT_TRUE(page.helpButton().isVisible());
    EXPECT_EQ(51234, page.testedPort()) << "the mapped port";
    picture(page, "RemoteAccessConfiguration");
    // Setting a box from the state must not count as a click, or the page would send the server's
    // own state back to it as a command.
    pumpFor(100);
    EXPECT_TRUE(server.calls().empty()) << "boxes set from the state send nothing";

    // Five characters are not a full PIN, so "n/a" is shown. The success status without double NAT
    // hides help, and a remote port of 0 counts as no mapping, so the tested port falls back to
    // 45633.
    state["ServerStateItem"]["Pin"] = "12345";
    state["ServerStateItem"]["ExternalAccess"] = false;
    state["PortMappingState"]["Status"] = "MAPPING_SUCCEEDED";
    state["PortMappingState"]["RemotePort"] = 0;
    page.onManagerStateChanged(state);
    EXPECT_EQ("n/a", page.pinLabel().text());
    EXPECT_FALSE(page.externalAccessBox().isChecked());
    EXPECT_FALSE(page.helpButton().isVisible());
    EXPECT_EQ(45633, page.testedPort()) << "no mapped port: the server's own";

    page.onManagerStateChanged(document("stopped.json"));
    EXPECT_EQ("Server Not Running", page.statusLabel().text());
    // With the server running and no mapping item there is nothing to report, so both the text and
    // the help button must be cleared from the earlier states.
    state.removeMember("PortMappingState");
    state["ServerStateItem"]["State"] = "eServerRunning";
    page.onManagerStateChanged(state);
    EXPECT_EQ("", page.statusLabel().text());
    EXPECT_FALSE(page.helpButton().isVisible());

    // The last state left external access off and port mapping on, so one click starts the first
    // and the other stops the second.
    gtk_button_clicked(GTK_BUTTON(page.externalAccessBox().gtk()));
    gtk_button_clicked(GTK_BUTTON(page.portMappingBox().gtk()));
    ASSERT_TRUE(server.waitForCalls(2));
    std::vector<std::string> calls = server.calls();
    // The two calls may be handled on different threads and arrive in either order, so they are
    // sorted before comparing.
    std::sort(calls.begin(), calls.end());
    EXPECT_EQ((std::vector<std::string>{"StartExternalAccess null", "StopPortMapping null"}), calls);

    page.onServerDisconnected();
    EXPECT_FALSE(page.testButton().isEnabled());
    EXPECT_EQ("n/a", page.pinLabel().text()) << "the last values stay";
}

TEST_F(PreferencePageTest, RemoteAccessTestConnectionPostsItsAnswer)
{
    // Held by pointer so that the test can destroy the page while a request is still under way.
    auto page = std::make_unique<RemoteAccessConfiguration>();
    page->onServerConnected();
    page->onManagerStateChanged(document("busy.json"));
    const struct
    {
        Json::Value answer;
        const char* box;
    } cases[] = {
        {true, "Information: Server is accessible from the internet"},
        {false, "Information: Server is NOT accessible from the internet!"},
        {Json::Value(), "Information: Can't connect to verification server!"},
    };
    for (const auto& c : cases)
    {
        boxes.clear();
        server.setReachable(c.answer);
        page->testButton().click();
        // The click returns before the answer is known; the box appears once the posted result is
        // handled by the message loop.
        ASSERT_TRUE(pumpUntil([&] { return !boxes.empty(); })) << c.box;
        EXPECT_EQ(std::vector<std::string>{c.box}, boxes);
    }
    EXPECT_EQ((std::vector<int>{51234, 51234, 51234}), server.verifiedPorts());

    // An answer that comes after the page is gone is dropped.
    boxes.clear();
    server.setReachable(true);
    server.setDelayMilliseconds(300);
    page->testButton().click();
    page.reset();
    pumpFor(600);
    EXPECT_TRUE(pumpUntil([] { return Messages::pendingCount() == 0; }));
    EXPECT_TRUE(boxes.empty());

    // A page that has received no state and no connection still opens its help address.
    RemoteAccessConfiguration other;
    other.helpButton().click();
    ASSERT_EQ(1u, opened.size());
    EXPECT_EQ(Core::InfoUtil::instance().homePage().str() + "double-nat", opened[0]);
}

// The other options page as it looks before and after the feed connects.
TEST_F(PreferencePageTest, OtherOptionsPictures)
{
    server.setResult("GetUseCustomInitialPort", true);
    server.setResult("GetCustomInitialPort", 45700);
    OtherOptionsConfiguration page(nullptr);
    picture(page, "OtherOptionsConfiguration-disabled");
    page.onServerConnected();
    // The second picture has to wait for the replies, or it would be taken before the port field
    // appears.
    ASSERT_TRUE(pumpUntil([&] { return page.portField().isVisible(); }));
    picture(page, "OtherOptionsConfiguration");
}

} // namespace
