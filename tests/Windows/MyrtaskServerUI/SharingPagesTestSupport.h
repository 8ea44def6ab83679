#pragma once

#include "tests/support/WindowShots/WindowShots.h"

#include "Client/Core/ServerConnectionConfiguration.h"
#include "Platform/WindowKit/MessageBox.h"
#include "Server/Core/Settings/SharingConfiguration.h"

#include <Poco/Net/HTTPServer.h>

#include <gtest/gtest.h>
#include <json/value.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

typedef struct _GtkWidget GtkWidget;

namespace Ombrik::Talveen::UI::Testing {

// The local server's JSON endpoint as a stand-in on 127.0.0.1, over plain HTTP: it records the
// method of every call and answers each with an empty result, or with the result set for it.
class LocalServerStandIn
{
public:
    LocalServerStandIn();
    ~LocalServerStandIn();

    int port() const;
    std::vector<std::string> methods() const;
    // The methods once there are count of them (or what came within ten seconds).
    std::vector<std::string> waitForMethods(std::size_t count) const;

    void record(const std::string& method, const Json::Value& params = Json::Value());
    // The params of the method's last call, null when there was none.
    Json::Value lastParams(const std::string& method) const;
    // What later calls of the method get as their result.
    void setResult(const std::string& method, const Json::Value& result);
    Json::Value resultOf(const std::string& method) const;

private:
    mutable std::mutex mutex;
    std::vector<std::string> received;
    std::map<std::string, Json::Value> results;
    std::map<std::string, Json::Value> params;
    std::unique_ptr<Poco::Net::HTTPServer> server;
};

// Each test of the sharing pages: the program's private home with a fresh "Sharing.prefs",
// the procedure calls going to a stand-in, message boxes and the folder chooser answered by
// the test and remembered.
class SharingPagesTest : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    static std::string home();
    static std::string prefsPath();
    // Writes "Sharing.prefs" from the configuration, as the tray application would.
    static void writePrefs(Model::SharingConfiguration& configuration);
    static std::string prefsBytes();
    // Keeps a copy of "Sharing.prefs"; expectUnchanged compares the file with it by cmp.
    void keepPrefs();
    void expectPrefsUnchanged();
    // "Sharing.prefs" as python3 -m json.tool reads it with its members wrapped in braces.
    static Json::Value prefsJson();
    // A folder below the home, made when missing.
    static std::string folder(const std::string& name);
    static std::string uriOf(const std::string& path);

    // No request reaches the stand-in for a while after a step that must send none.
    void expectNoMoreRequests(std::size_t already);

    std::unique_ptr<LocalServerStandIn> standIn;
    Networking::ServerConnectionConfiguration connection;
    std::vector<Platform::WindowKit::MessageBox::Request> boxes;
    std::deque<Platform::WindowKit::MessageBox::Answer> answers;
    std::deque<std::string> chosenFolders;
    std::vector<std::string> chooserTitles;
};

// Widgets of a window found by what they show, for dialogs that a page makes itself.
GtkWidget* findButton(GtkWidget* root, const std::string& label);
GtkWidget* findEntry(GtkWidget* root);
// The visible top-level window with this title, or null.
GtkWidget* findWindow(const std::string& title);
using TestSupport::pressKey;
// Runs step on the user-interface loop every 50 ms until it answers true (inside modal loops).
void whenIdle(std::function<bool()> step);
// The entry of the in-place editor that is open in the window, or null.
GtkWidget* editorOf(GtkWidget* window);

} // namespace Ombrik::Talveen::UI::Testing
