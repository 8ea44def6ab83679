/*
 * Checks over real HTTP that "/clear/" URIs delete the media database files, that only exact
 * commands count, and that clients from a non-loopback address are refused. Each test starts with
 * an empty data folder and its own TestServer. makeDatabases() puts both files in place, get()
 * sends a request through curl, and the tests then compare status, headers and body with the files
 * left on disk.
 */
#include "HttpTestClient.h"
#include "tests/support/LocalAddress.h"
#include "tests/support/RunLoopForTests.h"

#include "Server/Core/MediaInfo/MediaInfoBlacklist.h"
#include "Server/Core/MediaInfo/MediaInfoStore.h"
#include "Server/Core/Network/ClearRequestHandlerFactory.h"
#include "Server/Core/Network/CompoundFactory.h"
#include "Server/Foundation/RunLoop.h"
#include "tests/support/ProcessHome.h"

#include <gtest/gtest.h>

#include <Poco/File.h>

#include <netinet/in.h>

#include <cstdlib>
#include <filesystem>

using namespace Ombrik::Talveen;
using namespace Ombrik::Talveen::Network::Testing;

namespace {

using Ombrik::TestSupport::nonLoopbackAddress;

// Ends in a slash because file names are appended to it directly.
const std::string& dataFolder()
{
    static const std::string folder = Ombrik::TestSupport::processHome() + "/.local/share/MyrtaskServer/Data/";
    return folder;
}

// With no default factory, a URI that the clear factory declines ends in a 501 response.
Poco::SharedPtr<Network::HTTPRequestHandlerFactory> clearFactory()
{
    Network::CompoundFactory::FactoryList factories;
    factories.append(new Network::ClearRequestHandlerFactory);
    return new Network::CompoundFactory(factories, nullptr);
}

class ClearRequestHandlerTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        Ombrik::TestSupport::ensureRunLoop();
    }

    void SetUp() override
    {
        // Wipes the folder with all its contents, so processHome() must never point at a home
        // directory whose data matters.
        std::filesystem::remove_all(dataFolder());
        std::filesystem::create_directories(dataFolder());
        server = std::make_unique<TestServer>(clearFactory());
    }

    // Both database files exist.
    void makeDatabases()
    {
        {
            // Opening a connection is enough to create the file. The inner block closes it again
            // before any request tries to delete the database.
            Data::DatabaseAccess::Connection connection(&Model::MediaInfoStore::instance());
        }
        // Constructing the blacklist creates its file; the object is released when this method
        // returns.
        Ombrik::Foundation::AutoPtr<Model::MediaInfoBlacklist> made(new Model::MediaInfoBlacklist);
        ASSERT_TRUE(Poco::File(mediaInfo).exists());
        ASSERT_TRUE(Poco::File(blacklist).exists());
    }

    std::string get(const std::string& host, const std::string& path)
    {
        // --include puts the headers in the output for statusOf(), hasHeader() and bodyOf().
        // --globoff stops curl from reading the brackets of an IPv6 address as a pattern, and the
        // quotes keep "?" away from the shell.
        return runCurl("--include --globoff '" + server->url(host, path) + "'");
    }

    static std::string bodyOf(const std::string& response)
    {
        // The headers end at the first blank line, and the body starts 4 characters after the
        // match. Without a blank line the result is empty.
        const auto end = response.find("\r\n\r\n");
        return end == std::string::npos ? std::string() : response.substr(end + 4);
    }

    std::unique_ptr<TestServer> server;
    const std::string mediaInfo = dataFolder() + "MediaInfo.db";
    const std::string blacklist = dataFolder() + "MediaBlacklist.db";
};

TEST_F(ClearRequestHandlerTest, DeletesTheDatabaseTheUriNames)
{
    makeDatabases();
    struct Case
    {
        std::string path;
        std::string body;
        bool mediaInfoKept;
        bool blacklistKept;
    };
    // The order of the rows matters, as files are not restored between them. Invalid commands come
    // first and must leave both files, and the last row expects mediaInfo gone because the row
    // before deleted it.
    const Case cases[] = {
        {"/clear/mediaInfo/", "Invalid command", true, true},
        {"/clear/", "Invalid command", true, true},
        {"/clear/mediaInfo?now", "Invalid command", true, true},
        {"/clear/MediaInfo", "Invalid command", true, true},
        {"/clear/mediaInfo", "Media Info Cleared", false, true},
        {"/clear/mediaBlacklist", "Media Blacklist Cleared", false, false},
    };
    for (const std::string& host : server->hosts())
    {
        for (const Case& c : cases)
        {
            const std::string response = get(host, c.path);
            EXPECT_EQ(200, statusOf(response)) << host << c.path;
            EXPECT_EQ(c.body, bodyOf(response)) << host << c.path;
            // The length must match the body exactly: "Invalid command" needs "Content-Length:
            // 15".
            EXPECT_NE(std::string::npos, response.find("Content-Length: " + std::to_string(c.body.size()) + "\r\n"))
                << response;
            EXPECT_FALSE(hasHeader(response, "Content-Type")) << response;
            EXPECT_EQ(c.mediaInfoKept, Poco::File(mediaInfo).exists()) << host << c.path;
            EXPECT_EQ(c.blacklistKept, Poco::File(blacklist).exists()) << host << c.path;
        }
        // Puts both files back for the next host, whose rows start from the same state.
        makeDatabases();
    }
    // Only URIs beginning "/clear/" are served by this factory.
    for (const char* path : {"/clear", "/clearx", "/Clear/mediaInfo", "/x/clear/mediaInfo"})
        EXPECT_EQ(501, statusOf(get("127.0.0.1", path))) << path;
}

TEST_F(ClearRequestHandlerTest, OtherComputersAreRefused)
{
    // A connection to the machine's own outward address also comes from that address, so the
    // server sees a client that isn't loopback.
    const std::string address = nonLoopbackAddress();
    if (address.empty())
        GTEST_SKIP() << "this machine has no non-loopback IPv4 address to connect from";
    if (!server->ipv6)
        GTEST_SKIP() << "the test server listens on 127.0.0.1 only (no IPv6 here)";
    makeDatabases();
    for (const char* path : {"/clear/mediaInfo", "/clear/mediaBlacklist", "/clear/"})
    {
        const std::string response = get(address, path);
        EXPECT_EQ(403, statusOf(response)) << path << ": " << response;
        EXPECT_EQ("", bodyOf(response)) << path;
        EXPECT_NE(std::string::npos, response.find("Content-Length: 0\r\n")) << response;
    }
    // A refusal has to come before any deletion, so both files are still there after all three
    // requests.
    EXPECT_TRUE(Poco::File(mediaInfo).exists());
    EXPECT_TRUE(Poco::File(blacklist).exists());
}

} // namespace
