// Time from LOAD_ITEMS to the first and to the final result over the session protocol, through
// the real file-system loader and media-information store, for folders of 200 and 1000 real
// video files analysed once beforehand, beside a plain readdir and stat walk of the same folder
// in the same run (interleaved rounds, medians).

#include "bench/AnalysedFolder.h"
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
#include "Server/Transcoding/GStreamerStartup.h"
#include "tests/support/ProcessHome.h"
#include "tests/support/RunLoopForTests.h"

#include <Poco/File.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/TemporaryFile.h>
#include <Poco/ThreadPool.h>

#include <glib.h>
#include <gst/gst.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace Ombrik;
using namespace Ombrik::Talveen::Model;
using Foundation::AutoPtr;
using Foundation::String;

namespace {

constexpr int kFolderSizes[] = {200, 1000};
constexpr int kRounds = 9;

double median(std::vector<double> times)
{
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

double msSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// One LOAD_ITEMS of a share's folder with its children; the time to the first and to the
// final result, the children and the body bytes received.
struct Load
{
    double first = -1;
    double final = 0;
    int children = 0;
    std::size_t bytes = 0;
};

Load loadItems(KorvellinkTestClient& client, const std::string& shareId, int round)
{
    const std::string itemId = FileSystemLoader::makeItemId(String(shareId), "").serialize().str();
    std::string escaped;
    for (char c : itemId)
    {
        if (c == '"' || c == '\\')
            escaped += '\\';
        escaped += c;
    }
    KorvellinkTestClient::Message request;
    request.id = "load-" + shareId + "-" + std::to_string(round);
    request.serviceUrn = "urn:korvel-link:com.ombrik.v2.item-loader";
    request.bodyText = R"({"type":"LOAD_ITEMS","itemId":")" + escaped + R"(","properties":{"LoadChildren":true}})";
    Load load;
    const auto start = std::chrono::steady_clock::now();
    client.send(request);
    KorvellinkTestClient::Message m;
    while (client.receive(m, 60000))
    {
        if (m.inReplyTo != request.id)
            continue;
        if (load.first < 0)
            load.first = msSince(start);
        load.bytes += m.bodyText.size();
        for (std::size_t at = 0; (at = m.bodyText.find("FileSystemLoader:VideoFile", at)) != std::string::npos; ++at)
            ++load.children;
        if (m.bodyText.find("\"final\":true") != std::string::npos)
            break;
    }
    load.final = msSince(start);
    return load;
}

} // namespace

int main()
{
    const std::string home = TestSupport::processHome();
    std::filesystem::create_directories(home + "/.local/share/MyrtaskServer");
    TestSupport::ensureRunLoop();
    gst_init(nullptr, nullptr);
    Talveen::Transcoding::registerStaticPluginTable();
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    std::thread loopThread([loop] { g_main_loop_run(loop); });

    const std::string base = Poco::TemporaryFile::tempName();
    Poco::File(base).createDirectories();
    const std::string clip = base + "/clip.mp4";
    int status = makeBenchClip(clip) ? 0 : 1;
    std::vector<std::string> folders;
    for (int size : kFolderSizes)
    {
        folders.push_back(base + "/folder" + std::to_string(size));
        const int analysed = fillAnalysedFolder(folders.back(), clip, size);
        if (analysed != size)
        {
            std::printf("only %d of %d files analysed\n", analysed, size);
            status = 1;
        }
        const String shareId("bench" + std::to_string(size));
        ShareManager::instance().addShare(AutoPtr<Share>(new FileSystemShare(
            shareId, shareId, String(folders.back()),
            Foundation::Bookmark::fromPath(String(folders.back() + "/"), String(folders.back())), {}, true)));
    }
    ItemLoader::registerLoader(new FileSystemLoader);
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

    if (status == 0)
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

        for (std::size_t index = 0; index < folders.size(); ++index)
        {
            const int size = kFolderSizes[index];
            const std::string shareId = "bench" + std::to_string(size);
            // The first load warms the caches and is not counted.
            Load load = loadItems(client, shareId, -1);
            std::vector<double> firsts, finals, walks;
            int walked = 0;
            for (int round = 0; round < kRounds; ++round)
            {
                load = loadItems(client, shareId, round);
                firsts.push_back(load.first);
                finals.push_back(load.final);
                const auto start = std::chrono::steady_clock::now();
                walked = walkDirectory(folders[index]);
                walks.push_back(msSince(start));
            }
            std::printf("LOAD_ITEMS of %d analysed video files, to the first result: %.2f ms\n", size, median(firsts));
            std::printf("LOAD_ITEMS of %d analysed video files, to the final result: %.2f ms (%d items, %zu bytes)\n",
                        size, median(finals), load.children, load.bytes);
            std::printf("baseline readdir + stat walk of the same folder:          %.2f ms (%d entries)\n",
                        median(walks), walked);
            std::printf("ratio final result / walk: %.1f\n", median(walks) > 0 ? median(finals) / median(walks) : 0.0);
            if (load.children != size || walked != size)
                status = 1;
        }
    }
    korvel->disconnectAllSessions();
    http->stopAll(true);
    http.reset();
    pool.joinAll();
    korvel.reset();
    Talveen::Model::MediaInfoService::instance().cancelAnalyses();
    Foundation::RunLoop::shutdown();
    ShareManager::instance().clear();
    g_main_loop_quit(loop);
    loopThread.join();
    g_main_loop_unref(loop);
    Poco::File(base).remove(true);
    return status;
}
