#pragma once

// What the LOAD_ITEMS benchmarks share: a session-protocol server in this process with the
// real file-system loader, the item-loader session service and the process-wide
// media-information service and store, a logged-in client on 127.0.0.1, folders of real
// analysed video files as shares, and the timing of one LOAD_ITEMS as the client sees it.

#include "KorvellinkTestClient.h"

#include "Server/Core/Korvellink/HTTPServerImpl.h"
#include "Server/Core/Network/HTTPServer.h"

#include <glib.h>

#include <Poco/Net/ServerSocket.h>
#include <Poco/ThreadPool.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace Ombrik::Bench {

double median(std::vector<double> values);
double msSince(std::chrono::steady_clock::time_point start);

// One LOAD_ITEMS of a share's folder with its children, as the client saw it.
struct Load
{
    // Milliseconds to the first and to the final result.
    double first = -1;
    double final = 0;
    // Video items and "subref" names in the answers, and the body bytes received.
    int children = 0;
    int subtitles = 0;
    std::size_t bytes = 0;
    // The body of the final result, taken after the clock stopped.
    std::string finalBody;
};

class LoadItemsServer
{
public:
    // Data folder, run loop, GStreamer with the static plug-ins, a temporary folder for the
    // media (base()) holding one generated clip (clip(); ok() is false when ffmpeg failed).
    LoadItemsServer();
    ~LoadItemsServer();
    LoadItemsServer(const LoadItemsServer&) = delete;
    LoadItemsServer& operator=(const LoadItemsServer&) = delete;

    bool ok() const { return m_ok; }
    const std::string& base() const { return m_base; }
    const std::string& clip() const { return m_clip; }

    // Shares the folder under the id, which is also its display name.
    void addShare(const std::string& shareId, const std::string& folder);
    // Registers the loader, starts the server and logs the client in; call after the shares.
    void start();
    // LOAD_ITEMS of the share's root with "LoadChildren" and the given extra properties
    // (JSON members, such as "\"ChildrenDetailsLoadPolicy\":1").
    Load loadItems(const std::string& shareId, const std::string& extraProperties = "");

    // Runs the work on another thread while the client answers the server's heartbeats, for
    // baselines that take longer than the server waits for one.
    void runAnsweringHeartbeats(const std::function<void()>& work);

private:
    bool m_ok = false;
    std::string m_base;
    std::string m_clip;
    GMainLoop* m_loop = nullptr;
    std::thread m_loopThread;
    std::unique_ptr<Korvellink::HTTPServerImpl> m_korvel;
    Poco::Net::ServerSocket m_listening;
    std::unique_ptr<Poco::ThreadPool> m_pool;
    std::unique_ptr<Talveen::Network::HTTPServer> m_http;
    std::unique_ptr<KorvellinkTestClient> m_client;
    int m_requests = 0;
};

} // namespace Ombrik::Bench
