// Time from LOAD_ITEMS to the first and to the final result over the session protocol, for a
// folder of 1000 video files whose media information is cached, beside a plain readdir and
// stat walk of the same folder in the same run.

#include "bench/DirectoryWalk.h"
#include "KorvellinkTestClient.h"

#include "Server/Core/Korvellink/HTTPServerImpl.h"
#include "Server/Core/KorvellinkSecurity/KorvellinkSecurityHandler.h"
#include "Server/Core/Library/FileSystemLoader.h"
#include "Server/Core/Library/ItemLoaderKorvellinkHandler.h"
#include "Server/Core/Model/FileSystemShare.h"
#include "Server/Core/Network/AuthenticationManager.h"
#include "Server/Core/Network/HTTPServer.h"
#include "Server/Core/Network/ShareManager.h"
#include "Server/Foundation/Bookmark.h"
#include "Server/Foundation/RunLoop.h"
#include "tests/support/ProcessHome.h"
#include "tests/support/RunLoopForTests.h"

#include <Poco/File.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/TemporaryFile.h>
#include <Poco/ThreadPool.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

using namespace Ombrik;
using namespace Ombrik::Talveen::Model;
using Foundation::AutoPtr;
using Foundation::String;

namespace {

constexpr int kFiles = 1000;
constexpr int kRounds = 20;

// Answers every file from a ready record, as a store hit would.
class CachedLoader : public FileSystemLoader
{
protected:
    AutoPtr<MediaInfo> fetchMediaInfo(const Foundation::FileInfo& file, bool) override
    {
        AutoPtr<MediaInfo> info(new MediaInfo);
        info->setProperty("Duration", Value(5.0));
        info->setProperty("MimeType", Value("video/x-matroska"));
        info->setProperty("Path", Value(file.path()));
        return info;
    }
};

double median(std::vector<double> times)
{
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

double msSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int main()
{
    std::filesystem::create_directories(TestSupport::processHome() + "/.local/share/MyrtaskServer");
    TestSupport::ensureRunLoop();
    const std::string folder = Poco::TemporaryFile::tempName();
    Poco::File(folder).createDirectories();
    for (int i = 0; i < kFiles; ++i)
        std::ofstream(folder + "/film-" + std::to_string(i) + ".mkv") << "x";
    ShareManager::instance().addShare(AutoPtr<Share>(new FileSystemShare(
        String("bench"), String("Bench"), String(folder),
        Foundation::Bookmark::fromPath(String(folder + "/"), String(folder)), {}, true)));
    ItemLoader::registerLoader(new CachedLoader);
    AuthenticationManager::instance().setMultiUserMode(false);
    AuthenticationManager::instance().setServerPassword("bench-user", "");

    Korvellink::ServerInfo info;
    std::unique_ptr<Korvellink::HTTPServerImpl> korvel(Korvellink::HTTPServerImpl::create(info, "/korvel-link"));
    Talveen::Network::KorvellinkSecurityHandler::install(*korvel);
    ItemLoaderKorvellinkHandler::install(*korvel);
    Poco::Net::ServerSocket listening;
    listening.bind(Poco::Net::SocketAddress("127.0.0.1", 0), true, false);
    listening.listen(4);
    Poco::ThreadPool pool(1, 4, 60);
    Poco::SharedPtr<Talveen::Network::HTTPRequestHandlerFactory> factory(korvel->createRequestHandlerFactory());
    auto http = std::make_unique<Talveen::Network::HTTPServer>(factory, pool, listening,
                                                              new Poco::Net::HTTPServerParams,
                                                              Foundation::Callback<void>());
    http->start();

    int status = 0;
    {
        KorvellinkTestClient client;
        client.connect(listening.address().port());
        client.sendHeader();
        client.sendHello();
        KorvellinkTestClient::Message m;
        client.receive(m);
        KorvellinkTestClient::Message login;
        login.id = "login";
        login.serviceUrn = "urn:korvel-link:com.ombrik.v2.authentication";
        login.bodyText = R"({"type":"LOGIN","userName":"","password":""})";
        client.send(login);
        client.receive(m);

        const std::string itemId = FileSystemLoader::makeItemId("bench", "").serialize().str();
        std::string escaped;
        for (char c : itemId)
        {
            if (c == '"' || c == '\\')
                escaped += '\\';
            escaped += c;
        }
        std::vector<double> firsts, finals;
        int children = 0;
        for (int round = 0; round <= kRounds; ++round)
        {
            KorvellinkTestClient::Message request;
            request.id = "load-" + std::to_string(round);
            request.serviceUrn = "urn:korvel-link:com.ombrik.v2.item-loader";
            request.bodyText = R"({"type":"LOAD_ITEMS","itemId":")" + escaped
                + R"(","properties":{"LoadChildren":true}})";
            const auto start = std::chrono::steady_clock::now();
            client.send(request);
            double first = -1;
            children = 0;
            while (client.receive(m, 60000))
            {
                if (m.inReplyTo != request.id)
                    continue;
                if (first < 0)
                    first = msSince(start);
                for (std::size_t at = 0; (at = m.bodyText.find("FileSystemLoader:VideoFile", at)) != std::string::npos; ++at)
                    ++children;
                if (m.bodyText.find("\"final\":true") != std::string::npos)
                    break;
            }
            // The first round warms the caches and is not counted.
            if (round > 0)
            {
                firsts.push_back(first);
                finals.push_back(msSince(start));
            }
        }
        std::vector<double> walks;
        int walked = 0;
        for (int round = 0; round < kRounds; ++round)
        {
            const auto start = std::chrono::steady_clock::now();
            walked = walkDirectory(folder);
            walks.push_back(msSince(start));
        }
        std::printf("LOAD_ITEMS of %d cached video files, to the first result: %.2f ms\n", kFiles, median(firsts));
        std::printf("LOAD_ITEMS of %d cached video files, to the final result: %.2f ms (%d items)\n", kFiles,
                    median(finals), children);
        std::printf("baseline readdir + stat walk of the same folder:         %.2f ms (%d entries)\n",
                    median(walks), walked);
        std::printf("ratio final result / walk: %.1f\n", median(walks) > 0 ? median(finals) / median(walks) : 0.0);
        status = children == kFiles && walked == kFiles ? 0 : 1;
    }
    korvel->disconnectAllSessions();
    http->stopAll(true);
    http.reset();
    pool.joinAll();
    korvel.reset();
    Foundation::RunLoop::shutdown();
    ShareManager::instance().clear();
    Poco::File(folder).remove(true);
    return status;
}
