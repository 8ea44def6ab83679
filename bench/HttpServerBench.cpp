// Requests per second over loopback with keep-alive for a small handler: our HTTP server beside
// a plain Poco HTTPServer serving the same handler, same clients, same run.

#include "Server/Core/Network/CompoundFactory.h"
#include "Server/Core/Network/HTTPServer.h"

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/NullStream.h>
#include <Poco/StreamCopier.h>
#include <Poco/ThreadPool.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

namespace {

class SmallHandler : public Poco::Net::HTTPRequestHandler
{
public:
    void handleRequest(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response) override
    {
        static const char body[] = "{\"result\":\"ok\"}";
        response.setContentType("application/json");
        response.sendBuffer(body, sizeof body - 1);
    }
};

class OurFactory : public Ombrik::Talveen::Network::HTTPRequestHandlerFactory
{
public:
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override
    {
        return new SmallHandler;
    }
};

class PocoFactory : public Poco::Net::HTTPRequestHandlerFactory
{
public:
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override
    {
        return new SmallHandler;
    }
};

Poco::Net::HTTPServerParams::Ptr makeParams()
{
    Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
    params->setKeepAliveTimeout(Poco::Timespan(8, 0));
    params->setMaxQueued(64);
    return params;
}

// Runs `clients` keep-alive clients for `seconds` against the port; returns requests per second.
double measure(int port, int clients, double seconds)
{
    std::atomic<bool> running{true};
    std::atomic<long> done{0};
    std::atomic<long> failed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i)
    {
        threads.emplace_back([&] {
            Poco::Net::HTTPClientSession session("127.0.0.1", static_cast<Poco::UInt16>(port));
            session.setKeepAlive(true);
            Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, "/small", Poco::Net::HTTPMessage::HTTP_1_1);
            request.setKeepAlive(true);
            long count = 0;
            while (running)
            {
                try
                {
                    session.sendRequest(request);
                    Poco::Net::HTTPResponse response;
                    std::istream& in = session.receiveResponse(response);
                    Poco::NullOutputStream sink;
                    Poco::StreamCopier::copyStream(in, sink);
                    ++count;
                }
                catch (const Poco::Exception&)
                {
                    ++failed;
                    session.reset();
                }
            }
            done += count;
        });
    }
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    running = false;
    for (auto& thread : threads)
        thread.join();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (failed)
        std::fprintf(stderr, "  %ld failed requests\n", failed.load());
    return static_cast<double>(done) / elapsed;
}

} // namespace

int main(int argc, char** argv)
{
    const int clients = argc > 1 ? std::atoi(argv[1]) : 4;
    const double seconds = argc > 2 ? std::atof(argv[2]) : 3.0;

    double ours = 0;
    {
        Poco::ThreadPool pool(2, 16, 60);
        Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0), 64);
        // The servers' own dispatch path: the compound factory and its handler wrapper.
        Ombrik::Talveen::Network::CompoundFactory::FactoryList factories;
        factories.append(new OurFactory);
        Poco::SharedPtr<Ombrik::Talveen::Network::HTTPRequestHandlerFactory> compound =
            new Ombrik::Talveen::Network::CompoundFactory(factories, nullptr);
        Ombrik::Talveen::Network::HTTPServer server(compound, pool, socket, makeParams(), Ombrik::Foundation::Callback<void>());
        server.start();
        measure(socket.address().port(), clients, 0.5); // warm-up
        ours = measure(socket.address().port(), clients, seconds);
        server.stopAll(true);
        pool.joinAll();
    }
    double poco = 0;
    {
        Poco::ThreadPool pool(2, 16, 60);
        Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0), 64);
        Poco::Net::HTTPServer server(new PocoFactory, pool, socket, makeParams());
        server.start();
        measure(socket.address().port(), clients, 0.5);
        poco = measure(socket.address().port(), clients, seconds);
        server.stopAll(true);
        pool.joinAll();
    }
    std::printf("HTTP keep-alive, small handler, %d clients, %.1f s each:\n", clients, seconds);
    std::printf("  Ombrik HTTPServer      %10.0f requests/s\n", ours);
    std::printf("  Poco HTTPServer (base) %10.0f requests/s\n", poco);
    std::printf("  ratio ours/base        %10.2f\n", poco > 0 ? ours / poco : 0.0);
    return 0;
}
