#include "Networking/TrackerService/TrackerConfigurationRetriever.h"
#include "Server/Core/Settings/InfoUtil.h"

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

using namespace Ombrik::Talveen;
using Networking::TrackerService::TrackerConfigurationRetriever;
using Ombrik::Foundation::String;

namespace {

std::string plist(const std::string& body)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + body + "</dict></plist>\n";
}

std::string lists(const std::string& white, const std::string& black)
{
    auto array = [](const std::string& items) {
        std::string result = "<array>";
        std::istringstream in(items);
        std::string item;
        while (std::getline(in, item, ' '))
            if (!item.empty())
                result += "<string>" + item + "</string>";
        return result + "</array>";
    };
    return "<key>serverAddresses</key><array><string>t1</string></array><key>server</key><dict><key>whiteList</key>" +
           array(white) + "<key>blackList</key>" + array(black) + "</dict>";
}

class FixedVersionRetriever : public TrackerConfigurationRetriever
{
public:
    explicit FixedVersionRetriever(double v) : version(v) {}
    double serverVersion() override { return version; }
    double version;
};

TEST(TrackerConfigurationRetrieverTest, ConfigurationIsParsedAndReadBack)
{
    TrackerConfigurationRetriever retriever;
    const String text(plist("<key>pollingInterval</key><integer>6</integer><key>other</key><string>x</string>"
                            "<key>serverAddresses</key><array><string>a.example:1</string><string>b</string>"
                            "<string>c</string></array>"));
    EXPECT_TRUE(retriever.setConfiguration(text, "5 Mar 2026 07:08:09", "6 Mar 2026 10:11:12", 0));
    std::vector<std::string> addresses;
    for (const String& address : retriever.getServerAddresses())
        addresses.push_back(address.c_str());
    EXPECT_EQ((std::vector<std::string>{"a.example:1", "b", "c"}), addresses);

    String readText, modified, polled;
    int interval = 0;
    EXPECT_TRUE(retriever.getConfiguration(readText, modified, polled, interval));
    EXPECT_EQ(text, readText);
    EXPECT_EQ("5 Mar 2026 07:08:09", std::string(modified.c_str()));
    EXPECT_EQ("6 Mar 2026 10:11:12", std::string(polled.c_str()));
    EXPECT_EQ(6, interval); // the document's interval wins

    // Unreadable times reset the last-modified time; a document without addresses is refused.
    EXPECT_FALSE(retriever.setConfiguration(String(plist("")), "yesterday", "6 Mar 2026 10:11:12", 3));
    retriever.getConfiguration(readText, modified, polled, interval);
    EXPECT_EQ("1 Jan 1970 00:00:00", std::string(modified.c_str()));
    EXPECT_EQ(24, interval);
}

TEST(TrackerConfigurationRetrieverTest, VersionListsDecide)
{
    const struct
    {
        double version;
        const char* white;
        const char* black;
        bool allowed;
    } cases[] = {
        {202.02, "", "", true},          {202.02, "200-", "202.02", false}, {202.02, "200-", "202.01", true},
        {202.02, "-202", "", false},     {202.02, "", "202-203", false},    {1000.5, "1,000.5", "", true},
        {0.0, "letters", "", true},      {202.02, "100 202.02", "", true},
    };
    for (const auto& c : cases)
    {
        FixedVersionRetriever retriever(c.version);
        ASSERT_TRUE(retriever.parseConfiguration(String(plist(lists(c.white, c.black)))));
        EXPECT_EQ(c.allowed, retriever.isTrackerServiceAllowed()) << c.version << " [" << c.white << "] [" << c.black << "]";
    }
}

// Serves the configuration document with a fixed Last-Modified time.
class ConfigurationHandler : public Poco::Net::HTTPRequestHandler
{
public:
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override
    {
        ++requests;
        response.set("Last-Modified", "Tue, 10 Mar 2026 08:00:00 GMT");
        const std::string body = plist("<key>pollingInterval</key><integer>12</integer><key>serverAddresses</key>"
                                       "<array><string>new.example</string></array>");
        if (request.getMethod() == "HEAD")
        {
            response.setContentLength(static_cast<std::streamsize>(body.size()));
            response.send();
            return;
        }
        response.sendBuffer(body.data(), body.size());
    }
    static std::atomic<int> requests;
};
std::atomic<int> ConfigurationHandler::requests{0};

class ConfigurationFactory : public Poco::Net::HTTPRequestHandlerFactory
{
public:
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override
    {
        return new ConfigurationHandler;
    }
};

TEST(TrackerConfigurationRefreshTest, StoredConfigurationIsRestoredAndANewerOneStored)
{
    char pattern[] = "/tmp/tracker-home-XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(pattern));
    const std::string root = pattern;
    ::setenv("HOME", root.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root + "/share").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
    const std::string data = root + "/share/MyrtaskServer/";
    std::filesystem::create_directories(data);
    std::ofstream(data + "Application.prefs")
        << "\"trackerConfiguration\": \"<plist version='1.0'><dict><key>serverAddresses</key><array><string>old.example"
           "</string></array></dict></plist>\",\n\"trackerConfigurationTimestamp\": \"1 Mar 2026 08:00:00\",\n"
           "\"trackerConfigurationPollingTimestamp\": \"1 Mar 2026 08:00:00\",\n"
           "\"trackerConfigurationPollingInterval\": 24\n";

    // Nothing listens: the stored configuration is restored and nothing new is stored.
    Poco::Net::ServerSocket closed(Poco::Net::SocketAddress("127.0.0.1", 0));
    const std::string closedHost = "127.0.0.1:" + std::to_string(closed.address().port());
    closed.close();
    TrackerConfigurationRetriever::instance().setConfigurationHost(String(closedHost));
    Core::InfoUtil info;
    auto addresses = info.trackerServerAddresses();
    ASSERT_EQ(1u, addresses.size());
    EXPECT_EQ("old.example", std::string(addresses->front().c_str()));

    Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
    Poco::Net::HTTPServer server(new ConfigurationFactory, socket, new Poco::Net::HTTPServerParams);
    server.start();
    TrackerConfigurationRetriever::instance().setConfigurationHost(
        String("127.0.0.1:" + std::to_string(socket.address().port())));
    addresses = info.trackerServerAddresses();
    server.stop();
    ASSERT_EQ(1u, addresses.size());
    EXPECT_EQ("new.example", std::string(addresses->front().c_str()));
    EXPECT_EQ(2, ConfigurationHandler::requests.load()); // HEAD, then GET

    std::ifstream in(data + "Application.prefs");
    std::stringstream stored;
    stored << in.rdbuf();
    EXPECT_NE(std::string::npos, stored.str().find("new.example"));
    EXPECT_NE(std::string::npos, stored.str().find("10 Mar 2026 08:00:00"));
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
}

} // namespace
