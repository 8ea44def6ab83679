// LOAD_ITEMS over the session protocol of a folder of 500 analysed videos with an SRT and a
// two-class SAMI file beside each, beside the same videos in a folder without subtitle files, in
// the same run (interleaved rounds, medians): the cost of finding and reading subtitle files,
// which happens for every answer.

#include "bench/AnalysedFolder.h"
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

constexpr int kVideos = 500;
constexpr int kRounds = 7;

const char* const kSami =
    "<SAMI>\n<HEAD>\n<STYLE TYPE=\"text/css\">\n<!--\nP { font-family: arial; }\n"
    ".ENCC { Name: English; lang: en-US; }\n.KRCC { Name: Korean; lang: ko-KR; }\n-->\n</STYLE>\n</HEAD>\n<BODY>\n"
    "<SYNC Start=500><P Class=ENCC>Hello\n<P Class=KRCC>Annyeong\n<SYNC Start=1500><P Class=ENCC>&nbsp;\n</BODY>\n</SAMI>\n";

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
    // "subref" names seen in the answers.
    int subtitles = 0;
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
        for (std::size_t at = 0; (at = m.bodyText.find("subref", at)) != std::string::npos; ++at)
            ++load.subtitles;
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
    // The same videos twice: with an SRT and a two-class SAMI file beside each, and bare.
    const char* const kinds[] = {"subtitled", "bare"};
    std::vector<std::string> folders;
    for (const char* kind : kinds)
    {
        folders.push_back(base + "/" + kind);
        const int analysed = fillAnalysedFolder(folders.back(), clip, kVideos);
        if (analysed != kVideos)
        {
            std::printf("only %d of %d files analysed\n", analysed, kVideos);
            status = 1;
        }
        const String shareId(kind);
        ShareManager::instance().addShare(AutoPtr<Share>(new FileSystemShare(
            shareId, shareId, String(folders.back()),
            Foundation::Bookmark::fromPath(String(folders.back() + "/"), String(folders.back())), {}, true)));
    }
    for (int i = 0; i < kVideos; ++i)
    {
        const std::string name = folders[0] + "/film-" + std::to_string(i);
        std::ofstream(name + ".en.srt") << "1\n00:00:00,500 --> 00:00:01,500\nHello\n\n";
        std::ofstream(name + ".smi") << kSami;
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

        // The first loads warm the caches and are not counted; then the two folders take turns.
        Load loads[2] = {loadItems(client, kinds[0], -1), loadItems(client, kinds[1], -1)};
        std::vector<double> finals[2];
        for (int round = 0; round < kRounds; ++round)
        {
            for (int kind = 0; kind < 2; ++kind)
            {
                loads[kind] = loadItems(client, kinds[kind], round);
                finals[kind].push_back(loads[kind].final);
            }
        }
        std::printf("LOAD_ITEMS of %d analysed videos, each with an SRT and a two-class SAMI file: %.2f ms "
                    "(%d items, %d subtitle references)\n",
                    kVideos, median(finals[0]), loads[0].children, loads[0].subtitles);
        std::printf("baseline: LOAD_ITEMS of the same %d videos without subtitle files:          %.2f ms (%d items)\n",
                    kVideos, median(finals[1]), loads[1].children);
        std::printf("ratio with / without subtitle files: %.2f\n", median(finals[1]) > 0 ? median(finals[0]) / median(finals[1]) : 0.0);
        if (loads[0].children != kVideos || loads[1].children != kVideos || loads[0].subtitles < 3 * kVideos
            || loads[1].subtitles != 0)
            status = 1;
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
