// MB/s of one and of four parallel transfers of a 1 GiB file from the page cache over loopback:
// "/itemDirectStream" by mapped id and "/itemDownload" of our HTTP server beside a plain Poco
// HTTPServer that sends the same file with sendFile, same curl clients, same run. Each figure is
// the median of five rounds, the three servers taking turns within each round.

#include "Server/Core/Library/ItemLoader.h"
#include "Server/Core/Model/Value.h"
#include "Server/Core/Network/HTTPServer.h"
#include "Server/Core/Network/CompoundFactory.h"
#include "Server/Core/Services/ItemDownloadRequestHandlerFactory.h"
#include "Server/Core/Services/ItemMap.h"
#include "Server/Core/Services/ItemRequestHandler.h"
#include "Server/Core/Services/ItemRequestCommon.h"
#include "Server/Foundation/DoNothingOwnershipPolicy.h"
#include "Server/Foundation/RunLoop.h"

#include <Poco/File.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/TemporaryFile.h>
#include <Poco/ThreadPool.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Ombrik::Foundation::String;
using Ombrik::Talveen::Model::ItemId;
using Ombrik::Talveen::Model::Value;

// 1,073,741,824 bytes. It is a long long because four parallel transfers add up to 4,294,967,296,
// which no longer fits in 32 bits.
constexpr long long kFileSize = 1LL << 30;

// Answers for ids whose loader is "bench" and takes the file path from the id's own Path property,
// so no real library is needed. load leaves its result untouched.
class PathLoader : public Ombrik::Talveen::Model::ItemLoader
{
public:
    bool canLoad(const ItemId& itemId) override { return itemId.getLoaderId() == "bench"; }
    void load(const ItemId&, const LoadSettings&, LoadResult*, ModificationWatcher*) override {}
    // The watcher is deleted here, so the caller must not use it afterwards.
    void removeWatcher(ModificationWatcher* watcher) override { delete watcher; }
    bool hasAccess(const ItemId&, const String&) override { return true; }
    String getFilePath(const ItemId& itemId) override { return itemId.getProperty("Path", Value::empty()).stringValue(); }
    void cancelLoad(const ItemId&) override {}
};

class FileHandler : public Poco::Net::HTTPRequestHandler
{
public:
    explicit FileHandler(std::string path) : path(std::move(path)) {}
    void handleRequest(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response) override
    {
        // Sends the whole file whatever the URL or headers of the request, opening it anew each
        // time.
        response.sendFile(path, "video/mp4");
    }
    std::string path;
};

class FileFactory : public Poco::Net::HTTPRequestHandlerFactory
{
public:
    explicit FileFactory(std::string path) : path(std::move(path)) {}
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override
    {
        // The handler gets its own copy of the path and does not depend on the factory.
        return new FileHandler(path);
    }
    std::string path;
};

// Bytes received by one curl; -1 when it failed.
long long download(const std::string& arguments)
{
    // The body goes to /dev/null and only the byte count reaches the pipe. The command runs
    // through a shell, so callers must quote their URLs and headers. The time limit ends a
    // transfer that hangs.
    FILE* pipe = ::popen(("curl -s --max-time 600 -o /dev/null -w '%{size_download}' " + arguments).c_str(), "r");
    if (!pipe)
        return -1;
    char text[64] = {0};
    const std::size_t n = std::fread(text, 1, sizeof text - 1, pipe);
    text[n] = 0;
    // A non-zero exit of curl gives -1. An HTTP error reply still exits with 0 here and shows only
    // in the byte count, which is why rate compares it with the expected size.
    return ::pclose(pipe) == 0 ? std::atoll(text) : -1;
}

// MB/s (10^6 bytes) of one round of parallel downloads of the same URL; 0 when one failed.
double rate(int parallel, const std::string& arguments, long long expectedBytes)
{
    // Sized before the threads start, and each thread writes only its own element, so no lock is
    // needed. The elements are read after the joins.
    std::vector<long long> received(parallel, 0);
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> clients;
    for (int i = 0; i < parallel; ++i)
        clients.emplace_back([&, i] { received[i] = download(arguments); });
    for (std::thread& client : clients)
        client.join();
    // The span runs from before the first curl is started until the last has ended, so process
    // start-up is part of it, equally for each server.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    long long total = 0;
    for (long long bytes : received)
    {
        if (bytes != expectedBytes)
        {
            std::fprintf(stderr, "a download received %lld bytes instead of %lld\n", bytes, expectedBytes);
            return 0;
        }
        total += bytes;
    }
    // For example, 4 transfers of 1,073,741,824 bytes in 2 s give 2147.5 MB/s.
    return total / seconds / 1e6;
}

// The list must not be empty. Of five values it takes the third smallest; failed rounds count as 0
// and sort to the front, so two of them still leave a real rate and three make the result 0.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main()
{
    Ombrik::Foundation::RunLoop::initialize();
    // The object removes the folder when it is destroyed at the end of main.
    Poco::TemporaryFile folder;
    folder.createDirectories();
    const std::string path = folder.path() + "/download.mp4";
    {
        // The inner scope closes the file, so all of it is written out before cat reads it.
        std::ofstream file(path, std::ios::binary);
        std::vector<char> block(1 << 20);
        for (std::size_t i = 0; i < block.size(); ++i)
            block[i] = static_cast<char>(i * 31 + 7);
        // 1024 blocks of 1 MiB, which is exactly kFileSize; a file size that is no multiple of the
        // block would overshoot and fail the byte check in rate.
        for (long long written = 0; written < kFileSize; written += static_cast<long long>(block.size()))
            file.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    // Into the page cache before either server reads it.
    if (std::system(("cat '" + path + "' > /dev/null").c_str()) != 0)
        return 1;

    auto* loader = new PathLoader;
    Ombrik::Talveen::Model::ItemLoader::registerLoader(loader);
    ItemId id("bench", "bench");
    id.setProperty("Path", Value(String(path)));
    // Computed once Path is set, since the tag is derived from the id.
    const std::string tag = Ombrik::Talveen::Network::ItemRequestCommon::computeETag(id).str();

    Poco::ThreadPool ourPool(2, 16, 60);
    Poco::Net::ServerSocket ourSocket(Poco::Net::SocketAddress("127.0.0.1", 0), 64);
    Poco::Net::HTTPServerParams::Ptr ourParams = new Poco::Net::HTTPServerParams;
    Ombrik::Talveen::Network::CompoundFactory::FactoryList factories;
    factories.append(Ombrik::Talveen::Network::CompoundFactory::FactoryPtr(new Ombrik::Talveen::Network::ItemRequestHandlerFactory));
    factories.append(
        Ombrik::Talveen::Network::CompoundFactory::FactoryPtr(new Ombrik::Talveen::Network::ItemDownloadRequestHandlerFactory));
    Ombrik::Talveen::Network::HTTPServer ours(new Ombrik::Talveen::Network::CompoundFactory(factories, nullptr), ourPool,
                                              ourSocket, ourParams,
                                              Ombrik::Talveen::Network::TCPServer::ErrorCallback());
    ours.start();

    Poco::ThreadPool plainPool(2, 16, 60);
    Poco::Net::ServerSocket plainSocket(Poco::Net::SocketAddress("127.0.0.1", 0), 64);
    Poco::Net::HTTPServer plain(new FileFactory(path), plainPool, plainSocket, new Poco::Net::HTTPServerParams);
    plain.start();

    // A valid entity tag names the item without a queue; the body is the file and its first
    // 128 bytes again. The direct stream names it by a mapped id.
    const std::string ourAddress = "'http://127.0.0.1:" + std::to_string(ourSocket.address().port());
    // ourAddress begins with a single quote that is closed here, so the shell passes the URL with
    // its question mark on as one word.
    const std::string downloadArguments = "-H 'If-Range: " + tag + "' " + ourAddress + "/itemDownload?clientId=bench'";
    const std::string mapped =
        Ombrik::Talveen::Network::ItemMap::instance().mapItem(id, String(), Ombrik::Talveen::Network::ItemMap::Requester()).str();
    const std::string streamArguments = ourAddress + "/itemDirectStream?mappedId=" + mapped + "'";
    const std::string plainArguments = "'http://127.0.0.1:" + std::to_string(plainSocket.address().port()) + "/file'";
    // One server's curl arguments, the body size that counts as success, and the rates collected
    // over the rounds.
    struct Target
    {
        const char* name;
        std::string arguments;
        long long bytes;
        std::vector<double> rates;
    };
    int status = 0;
    for (int parallel : {1, 4})
    {
        // Built anew for each parallel count, so the rates start empty. The item download must
        // deliver 1,073,741,952 bytes, its extra 128 included.
        std::vector<Target> targets = {{"direct stream", streamArguments, kFileSize, {}},
                                       {"item download", downloadArguments, kFileSize + 128, {}},
                                       {"plain Poco sendFile", plainArguments, kFileSize, {}}};
        for (int round = 0; round < 5; ++round)
            for (Target& target : targets)
                target.rates.push_back(rate(parallel, target.arguments, target.bytes));
        // Index 2 has to remain the plain Poco entry, as it is the base of the ratios; its own
        // line therefore shows 1.00.
        const double plainRate = median(targets[2].rates);
        std::printf("%d parallel, 1 GiB from the page cache, medians of 5 interleaved rounds:\n", parallel);
        for (const Target& target : targets)
        {
            const double ourRate = median(target.rates);
            std::printf("  %-20s %6.0f MB/s, ratio to plain Poco %.2f\n", target.name, ourRate,
                        plainRate > 0 ? ourRate / plainRate : 0.0);
            // A median of 0 means that at least three of the five rounds failed; the exit code
            // reports it after the other figures are printed.
            if (ourRate == 0)
                status = 1;
        }
    }
    std::fflush(stdout);

    // Both servers are stopped and their threads joined before the file is removed and the run
    // loop shut down, so no handler is still using either.
    ours.stopAll(true);
    plain.stopAll(true);
    ourPool.joinAll();
    plainPool.joinAll();
    Poco::File(path).remove();
    Ombrik::Foundation::RunLoop::shutdown();
    return status;
}
