/*
 * Runs a server and its one client in the same process, so that a load is timed across a real
 * loopback socket. The constructor brings up the main loop and the media folder, addShare fills
 * the process-wide share manager, and start opens the port and logs the client in. After that,
 * loadItems and runAnsweringHeartbeats both read from the same client connection, so they have to
 * be called one at a time. The destructor takes everything down from the client inwards.
 */
#include "bench/LoadItemsServer.h"

#include "bench/AnalysedFolder.h"

#include "Server/Core/KorvellinkSecurity/KorvellinkSecurityHandler.h"
#include "Server/Core/Library/FileSystemLoader.h"
#include "Server/Core/Library/ItemLoaderKorvellinkHandler.h"
#include "Server/Core/MediaInfo/MediaInfoService.h"
#include "Server/Core/Model/FileSystemShare.h"
#include "Server/Core/Network/AuthenticationManager.h"
#include "Server/Core/Network/ShareManager.h"
#include "Server/Foundation/Bookmark.h"
#include "Server/Foundation/RunLoop.h"
#include "Server/Transcoding/GStreamerStartup.h"
#include "tests/support/ProcessHome.h"
#include "tests/support/RunLoopForTests.h"

#include <Poco/File.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/TemporaryFile.h>

#include <gst/gst.h>

#include <algorithm>
#include <atomic>
#include <filesystem>

namespace Ombrik::Bench {

using namespace Talveen::Model;
using Foundation::AutoPtr;
using Foundation::String;

// Sorts its own copy, so the caller's order is kept. With an even count the upper of the two
// middle values is taken: {4, 1, 3, 2} gives element 2 of the sorted list, which is 3. An empty
// list gives 0.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

double msSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

LoadItemsServer::LoadItemsServer()
{
    const std::string home = TestSupport::processHome();
    std::filesystem::create_directories(home + "/.local/share/MyrtaskServer");
    TestSupport::ensureRunLoop();
    gst_init(nullptr, nullptr);
    Talveen::Transcoding::registerStaticPluginTable();
    // A null context means GLib's default one, which this thread then serves until the destructor
    // quits the loop.
    m_loop = g_main_loop_new(nullptr, FALSE);
    m_loopThread = std::thread([loop = m_loop] { g_main_loop_run(loop); });
    // tempName() only makes up a name, so the folder has to be created before the clip can be
    // written into it.
    m_base = Poco::TemporaryFile::tempName();
    Poco::File(m_base).createDirectories();
    m_clip = m_base + "/clip.mp4";
    m_ok = makeBenchClip(m_clip);
}

// The order matters: sessions are disconnected and the pool's threads joined while m_korvel still
// exists, because the request handlers come from a factory it made. The null checks cover an
// object that was never started.
LoadItemsServer::~LoadItemsServer()
{
    m_client.reset();
    if (m_korvel)
        m_korvel->disconnectAllSessions();
    if (m_http)
        m_http->stopAll(true);
    m_http.reset();
    if (m_pool)
        m_pool->joinAll();
    m_korvel.reset();
    MediaInfoService::instance().cancelAnalyses();
    Foundation::RunLoop::shutdown();
    ShareManager::instance().clear();
    // Quitting lets g_main_loop_run return, without which the join would never end. The loop is
    // released once its thread has left it.
    g_main_loop_quit(m_loop);
    m_loopThread.join();
    g_main_loop_unref(m_loop);
    Poco::File(m_base).remove(true);
}

void LoadItemsServer::addShare(const std::string& shareId, const std::string& folder)
{
    // The two bookmark paths differ in the closing slash: for "/tmp/a" they are "/tmp/a/" and
    // "/tmp/a".
    const String id(shareId);
    ShareManager::instance().addShare(AutoPtr<Share>(new FileSystemShare(
        id, id, String(folder), Foundation::Bookmark::fromPath(String(folder + "/"), String(folder)), {}, true)));
}

void LoadItemsServer::start()
{
    ItemLoader::registerLoader(new FileSystemLoader);
    AuthenticationManager::instance().setMultiUserMode(false);
    AuthenticationManager::instance().setServerPassword("bench-user", "");

    Korvellink::ServerInfo info;
    // Both handlers are installed before the HTTP server starts, so the client's first message
    // already finds them.
    m_korvel.reset(Korvellink::HTTPServerImpl::create(info, "/korvel-link"));
    Talveen::Network::KorvellinkSecurityHandler::install(*m_korvel);
    ItemLoaderKorvellinkHandler::install(*m_korvel);
    // Port 0 lets the system pick a free port, which the client below reads back from the bound
    // socket.
    m_listening.bind(Poco::Net::SocketAddress("127.0.0.1", 0), true, false);
    m_listening.listen(4);
    m_pool = std::make_unique<Poco::ThreadPool>(1, 4, 60);
    Poco::SharedPtr<Talveen::Network::HTTPRequestHandlerFactory> factory(m_korvel->createRequestHandlerFactory());
    m_http = std::make_unique<Talveen::Network::HTTPServer>(factory, *m_pool, m_listening,
                                                           new Poco::Net::HTTPServerParams, Foundation::Callback<void>());
    m_http->start();

    m_client = std::make_unique<KorvellinkTestClient>();
    m_client->connect(m_listening.address().port());
    m_client->sendHeader();
    m_client->sendHello();
    KorvellinkTestClient::Message m;
    m_client->receive(m);
    KorvellinkTestClient::Message login;
    login.id = "login";
    login.serviceUrn = "urn:korvel-link:com.ombrik.v2.authentication";
    login.bodyText = R"({"type":"LOGIN","userName":"","password":""})";
    m_client->send(login);
    m_client->receive(m);
}

// The calling thread keeps the client while the work runs elsewhere, so the work must not call
// loadItems. It must not throw either, since an exception leaving a thread function ends the
// process.
void LoadItemsServer::runAnsweringHeartbeats(const std::function<void()>& work)
{
    std::atomic<bool> done{false};
    std::thread worker([&] {
        work();
        done = true;
    });
    KorvellinkTestClient::Message m;
    while (!done)
    {
        // Messages other than heartbeats are dropped here. The flag is looked at again after each
        // receive, so the return can lag the end of the work by one such call.
        if (m_client->receive(m, 100) && m.version == 3)
            m_client->sendPong();
    }
    worker.join();
}

Load LoadItemsServer::loadItems(const std::string& shareId, const std::string& extraProperties)
{
    const std::string itemId = FileSystemLoader::makeItemId(String(shareId), "").serialize().str();
    std::string escaped;
    for (char c : itemId)
    {
        // The id is placed inside a JSON string, so a"b has to be sent as a\"b.
        if (c == '"' || c == '\\')
            escaped += '\\';
        escaped += c;
    }
    KorvellinkTestClient::Message request;
    // The counter makes the id unique for this server ("load-1", "load-2"), which lets the loop
    // below tell this load's answers from other messages.
    request.id = "load-" + std::to_string(++m_requests);
    request.serviceUrn = "urn:korvel-link:com.ombrik.v2.item-loader";
    request.bodyText = R"({"type":"LOAD_ITEMS","itemId":")" + escaped + R"(","properties":{"LoadChildren":true)" +
                       (extraProperties.empty() ? "" : "," + extraProperties) + "}}";
    // The client may have been silent for longer than the server waits for a heartbeat.
    m_client->sendPing();
    Load load;
    const auto start = std::chrono::steady_clock::now();
    m_client->send(request);
    // The answers are counted once the clock has stopped: the client's own scans of them are
    // no part of the answer's time.
    std::vector<std::string> bodies;
    KorvellinkTestClient::Message m;
    while (m_client->receive(m, 120000))
    {
        // A long load outlasts the server's heartbeat period.
        if (m.version == 3)
            m_client->sendPong();
        if (m.inReplyTo != request.id)
            continue;
        // The initial -1 marks "no answer yet", so later answers leave this time alone. It stays
        // -1 when receive fails before an answer arrives.
        if (load.first < 0)
            load.first = msSince(start);
        bodies.push_back(std::move(m.bodyText));
        // The result's own members follow its children, so the last "final" is the result's.
        if (bodies.back().rfind("\"final\":true") != std::string::npos)
            break;
    }
    load.final = msSince(start);
    for (const std::string& body : bodies)
    {
        load.bytes += body.size();
        // Stepping one character past the start of a match is enough to find the next one: with
        // matches at 10 and 80 the searches begin at 0, 11 and 81.
        for (std::size_t at = 0; (at = body.find("FileSystemLoader:VideoFile", at)) != std::string::npos; ++at)
            ++load.children;
        for (std::size_t at = 0; (at = body.find("subref", at)) != std::string::npos; ++at)
            ++load.subtitles;
    }
    if (!bodies.empty())
        load.finalBody = bodies.back();
    return load;
}

} // namespace Ombrik::Bench
