/*
 * Gives the sharing page tests their surroundings: a loopback HTTP server that records JSON calls,
 * a preferences file in the test home, scripted answers for dialogs, and helpers that find GTK
 * widgets. SetUp starts the server before it fills in the connection, which needs the port, and
 * TearDown stops it before it withdraws the connection. Calls arrive on the server's threads while
 * the test reads them on its own, so the lists they share are reached under one mutex. Waiting is
 * done by running the user interface loop, so the page can go on working meanwhile.
 */
#include "SharingPagesTestSupport.h"

#include "Client/Core/ServerProcedureCall.h"
#include "Platform/WindowKit/Messages.h"
#include "Server/Core/Settings/InfoUtil.h"
#include "tests/support/CommandOutput.h"
#include "tests/support/ProcessHome.h"
#include "tests/support/WindowShots/VirtualDisplay.h"

#include <Poco/File.h>
#include <Poco/FileStream.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/StreamCopier.h>

#include <gtk/gtk.h>
#include <json/reader.h>
#include <json/writer.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace Ombrik::Talveen::UI::Testing {

namespace {

class Recorder : public Poco::Net::HTTPRequestHandler
{
public:
    explicit Recorder(LocalServerStandIn& standIn) : standIn(standIn) {}
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override
    {
        std::string body;
        Poco::StreamCopier::copyToString(request.stream(), body, 64 * 1024);
        Json::Value call;
        Json::Value reply;
        reply["result"] = Json::Value();
        // The order matters: the body is parsed only for the JSON endpoint, and the method is read
        // only after parsing succeeded. A body that fails here still gets a normal reply with a
        // null result, but is not recorded.
        if (request.getURI() == "/json-1.0" && Json::Reader().parse(body, call, false) && call["method"].isString())
        {
            // Recorded before the reply is sent, so a client that has its answer can rely on the
            // call being in the list.
            standIn.record(call["method"].asString(), call["params"]);
            reply["result"] = standIn.resultOf(call["method"].asString());
        }
        // Only the JSON endpoint: the state feed's client finds no feed here.
        if (request.getURI() != "/json-1.0")
        {
            response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_NOT_FOUND);
            response.send();
            return;
        }
        response.setContentType("application/json");
        response.send() << Json::FastWriter().write(reply);
    }

private:
    LocalServerStandIn& standIn;
};

class RecorderFactory : public Poco::Net::HTTPRequestHandlerFactory
{
public:
    explicit RecorderFactory(LocalServerStandIn& standIn) : standIn(standIn) {}
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override
    {
        // Poco deletes the handler after its request, so each request needs a new one.
        return new Recorder(standIn);
    }

private:
    LocalServerStandIn& standIn;
};

// Searches depth first, testing a widget before its children, and returns the first match, which
// may be root itself. Null input or no match gives null.
GtkWidget* find(GtkWidget* root, const std::function<bool(GtkWidget*)>& matches)
{
    if (!root)
        return nullptr;
    if (matches(root))
        return root;
    if (!GTK_IS_CONTAINER(root))
        return nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(root));
    GtkWidget* found = nullptr;
    for (GList* child = children; child && !found; child = child->next)
        found = find(GTK_WIDGET(child->data), matches);
    // Only the list is owned here; the widgets in it still belong to their container.
    g_list_free(children);
    return found;
}

} // namespace

LocalServerStandIn::LocalServerStandIn()
{
    // Port 0 lets the system pick a free port, so runs side by side don't collide; port() tells
    // which one it was.
    Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
    auto* params = new Poco::Net::HTTPServerParams;
    params->setMaxThreads(4);
    // The server takes over the factory and the params, so neither is deleted here.
    server = std::make_unique<Poco::Net::HTTPServer>(new RecorderFactory(*this), socket, params);
    server->start();
}

LocalServerStandIn::~LocalServerStandIn()
{
    // The handlers refer to this object, so the server stops while the lists and the mutex still
    // exist; true also aborts connections that are open.
    server->stopAll(true);
}

int LocalServerStandIn::port() const
{
    return server->port();
}

void LocalServerStandIn::record(const std::string& method, const Json::Value& callParams)
{
    std::lock_guard<std::mutex> lock(mutex);
    received.push_back(method);
    // Later calls overwrite the params of earlier ones, while the list above keeps every call,
    // repeated ones too, in order of arrival.
    params[method] = callParams;
}

Json::Value LocalServerStandIn::lastParams(const std::string& method) const
{
    std::lock_guard<std::mutex> lock(mutex);
    const auto found = params.find(method);
    return found == params.end() ? Json::Value() : found->second;
}

void LocalServerStandIn::setResult(const std::string& method, const Json::Value& result)
{
    std::lock_guard<std::mutex> lock(mutex);
    results[method] = result;
}

Json::Value LocalServerStandIn::resultOf(const std::string& method) const
{
    std::lock_guard<std::mutex> lock(mutex);
    const auto found = results.find(method);
    return found == results.end() ? Json::Value() : found->second;
}

// Returns a copy made under the lock, so the caller can walk it while further calls come in.
std::vector<std::string> LocalServerStandIn::methods() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return received;
}

std::vector<std::string> LocalServerStandIn::waitForMethods(std::size_t count) const
{
    // Each check takes the lock only for the copy, so handlers can record in between. On a timeout
    // the shorter list is returned, and the caller's comparison then shows what is missing.
    Ombrik::TestSupport::pumpUntil([&] { return methods().size() >= count; }, 10000);
    return methods();
}

void SharingPagesTest::SetUp()
{
    std::string why;
    if (!Ombrik::TestSupport::ensureDisplay(&why))
        GTEST_SKIP() << "no virtual display: " << why;
    Platform::WindowKit::Messages::openLoop();
    // Pictures show the final look of a change, not a step of its transition.
    g_object_set(gtk_settings_get_default(), "gtk-enable-animations", FALSE, nullptr);
    ASSERT_FALSE(home().empty());
    Poco::File(home() + "/.local/share/MyrtaskServer").createDirectories();
    // The home outlives a single test, so a file left by an earlier one would otherwise supply its
    // settings here.
    if (Poco::File(prefsPath()).exists())
        Poco::File(prefsPath()).remove();

    standIn = std::make_unique<LocalServerStandIn>();
    Core::InfoUtil::instance().setSecureConnectionEnabled(false);
    connection.port = static_cast<Poco::UInt16>(standIn->port());
    connection.verification = "verification of the test";
    Networking::ServerProcedureCall::setServerConnectionConfiguration(&connection);

    using Platform::WindowKit::FolderChooser;
    using Platform::WindowKit::MessageBox;
    // The request is kept before it is answered, so tests can check boxes they gave no answer for.
    // Answers are used up in the order queued; once they run out, the box's own default applies.
    MessageBox::setAnswerer([this](const MessageBox::Request& request) {
        boxes.push_back(request);
        if (answers.empty())
            return request.defaultAnswer;
        const MessageBox::Answer answer = answers.front();
        answers.pop_front();
        return answer;
    });
    FolderChooser::setAnswerer([this](const std::string& title, const std::string&) {
        chooserTitles.push_back(title);
        // An empty queue stands for a cancelled chooser, so a test cancels by queueing nothing.
        if (chosenFolders.empty())
            return std::string();
        const std::string chosen = chosenFolders.front();
        chosenFolders.pop_front();
        return chosen;
    });
}

void SharingPagesTest::TearDown()
{
    // Both answerers capture this fixture, so they must be gone before it is destroyed.
    Platform::WindowKit::MessageBox::setAnswerer(nullptr);
    Platform::WindowKit::FolderChooser::setAnswerer(nullptr);
    if (standIn)
    {
        // Requests still on their way end before the settings they use go.
        Ombrik::TestSupport::pumpFor(100);
        standIn.reset();
    }
    Networking::ServerProcedureCall::setServerConnectionConfiguration(nullptr);
}

std::string SharingPagesTest::home()
{
    return Ombrik::TestSupport::processHome();
}

std::string SharingPagesTest::prefsPath()
{
    return home() + "/.local/share/MyrtaskServer/Sharing.prefs";
}

void SharingPagesTest::writePrefs(Model::SharingConfiguration& configuration)
{
    configuration.save();
}

std::string SharingPagesTest::prefsBytes()
{
    std::ifstream in(prefsPath(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void SharingPagesTest::keepPrefs()
{
    Poco::File(prefsPath()).copyTo(home() + "/Sharing.prefs.kept");
}

void SharingPagesTest::expectPrefsUnchanged()
{
    // Starts as a failure, so the check can't pass unless the command sets it to 0, cmp's code for
    // equal files.
    int exitCode = -1;
    const std::string differs =
        Ombrik::TestSupport::commandOutput("cmp '" + home() + "/Sharing.prefs.kept' '" + prefsPath() + "'", &exitCode);
    EXPECT_EQ(0, exitCode) << "Sharing.prefs changed: " << differs;
}

Json::Value SharingPagesTest::prefsJson()
{
    const std::string wrapped = home() + "/Sharing.prefs.json";
    // The file holds members without the outer braces, so they are added in a copy; an empty file
    // becomes a valid empty object. Python's parser is stricter than JsonCpp's reader and refuses,
    // for example, a trailing comma.
    std::ofstream(wrapped, std::ios::binary) << "{\n" << prefsBytes() << "\n}\n";
    int exitCode = -1;
    const std::string text = Ombrik::TestSupport::commandOutput("python3 -m json.tool '" + wrapped + "'", &exitCode);
    Json::Value json;
    EXPECT_EQ(0, exitCode) << "python3 -m json.tool refused " << prefsBytes();
    EXPECT_TRUE(Json::Reader().parse(text, json, false)) << text;
    return json;
}

std::string SharingPagesTest::folder(const std::string& name)
{
    const std::string path = home() + "/Media/" + name;
    Poco::File(path).createDirectories();
    return path;
}

std::string SharingPagesTest::uriOf(const std::string& path)
{
    // Escapes what a URI can't hold, so "Audio books" becomes "Audio%20books". The path must be
    // absolute; a relative one gives null and so an empty string.
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    std::string text = uri ? uri : "";
    g_free(uri);
    return text;
}

// The argument is the total since SetUp, not the number of new calls: after eleven reloads a test
// passes 11.
void SharingPagesTest::expectNoMoreRequests(std::size_t already)
{
    // Requests go out on executor threads: give a stray one the time to arrive.
    Ombrik::TestSupport::pumpFor(400);
    EXPECT_EQ(already, standIn->methods().size());
}

GtkWidget* findButton(GtkWidget* root, const std::string& label)
{
    return find(root, [&](GtkWidget* widget) {
        // Toggle buttons derive from GtkButton, check and radio buttons too, so they are ruled out
        // by hand. A button without a label gives null and never matches.
        if (!GTK_IS_BUTTON(widget) || GTK_IS_TOGGLE_BUTTON(widget))
            return false;
        const char* text = gtk_button_get_label(GTK_BUTTON(widget));
        return text && label == text;
    });
}

GtkWidget* findEntry(GtkWidget* root)
{
    return find(root, [](GtkWidget* widget) { return GTK_IS_ENTRY(widget); });
}

GtkWidget* findWindow(const std::string& title)
{
    GList* windows = gtk_window_list_toplevels();
    GtkWidget* found = nullptr;
    for (GList* window = windows; window && !found; window = window->next)
    {
        const char* text = gtk_window_get_title(GTK_WINDOW(window->data));
        // Popup windows such as menus and tooltips are passed over, and a window without a title
        // counts as having an empty one.
        if (gtk_window_get_window_type(GTK_WINDOW(window->data)) == GTK_WINDOW_TOPLEVEL &&
            gtk_widget_get_visible(GTK_WIDGET(window->data)) && title == (text ? text : ""))
            found = GTK_WIDGET(window->data);
    }
    g_list_free(windows);
    return found;
}

// Returns at once, and step first runs after 50 ms. It is moved to the heap because it outlives
// this call, and GLib deletes it through the last callback when the source is removed. Whatever
// step captures must live until it returns true.
void whenIdle(std::function<bool()> step)
{
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, 50,
        [](gpointer data) -> gboolean {
            return (*static_cast<std::function<bool()>*>(data))() ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
        },
        new std::function<bool()>(std::move(step)), [](gpointer data) { delete static_cast<std::function<bool()>*>(data); });
}

GtkWidget* editorOf(GtkWidget* window)
{
    // Relies on an opened cell editor taking the window's keyboard focus, so no search through the
    // widgets is needed; focus on anything but an entry gives null.
    GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(window));
    return focus && GTK_IS_ENTRY(focus) && GTK_IS_CELL_EDITABLE(focus) ? focus : nullptr;
}

} // namespace Ombrik::Talveen::UI::Testing
