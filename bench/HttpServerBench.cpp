// Requests per second over loopback with keep-alive for a small handler: our HTTP server beside
// a plain Poco HTTPServer serving the same handler, same clients, same run. Then the JSON
// endpoint over TLS ("GetServerState" as the tray application calls it) beside a bare Poco
// HTTPS server answering the same reply bytes with the same certificate and cipher; both run
// at once and are measured in interleaved rounds, and the medians are compared.

#include "Networking/Configuration/NetworkSettingsInitializer.h"
#include "Server/Core/Network/CompoundFactory.h"
#include "Server/Core/Network/HTTPServer.h"
#include "Server/Core/Network/JsonRequestHandlerFactory.h"
#include "Server/Core/Network/Server.h"
#include "Server/Core/ServerControl/ServerControlService.h"
#include "Server/Core/Settings/InfoUtil.h"

#include <Poco/File.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Path.h>
#include <Poco/TemporaryFile.h>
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
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <openssl/ssl.h>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Both servers of the first comparison hand out this same handler, so the work per request is
// equal and a difference in the figures comes from the servers around it.
class SmallHandler : public Poco::Net::HTTPRequestHandler
{
public:
    void handleRequest(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response) override
    {
        static const char body[] = "{\"result\":\"ok\"}";
        response.setContentType("application/json");
        // The length leaves out the literal's terminating null: the array holds 16 bytes and 15
        // are sent. sendBuffer also sets Content-Length, which tells a keep-alive client where the
        // reply ends.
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

// The same factory for Poco's own interface, which is a different base class from the one
// OurFactory implements. Poco's server deletes the handler once the request is done.
class PocoFactory : public Poco::Net::HTTPRequestHandlerFactory
{
public:
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override
    {
        return new SmallHandler;
    }
};

// Makes a fresh object on each call, so that no two servers share their parameters, while all of
// them run with the same limits.
Poco::Net::HTTPServerParams::Ptr makeParams()
{
    Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
    // Eight seconds, zero microseconds. The clients send their next request as soon as a reply is
    // read, so their connections do not reach this idle limit during a run.
    params->setKeepAliveTimeout(Poco::Timespan(8, 0));
    // Connections that find no free pool thread wait in a queue of this length; Poco refuses those
    // beyond it.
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
            // Each thread has its own session, and so its own connection; a session carries one
            // request at a time.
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
                    // The reply must be read to its end before the connection can carry the next
                    // request, so the body is drained even though nobody looks at it.
                    Poco::StreamCopier::copyStream(in, sink);
                    ++count;
                }
                catch (const Poco::Exception&)
                {
                    // A failure does not end the client. The reset closes the connection, and the
                    // next sendRequest opens a new one instead of going on with a half-read reply.
                    ++failed;
                    session.reset();
                }
            }
            // Each thread counts in a local variable and adds it once at the end, so the clients
            // do not contend for the shared counter while they are being timed.
            done += count;
        });
    }
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    running = false;
    for (auto& thread : threads)
        thread.join();
    // Read after the joins, because requests in flight when running turned false are still
    // finished and counted. If 3.0 s were asked for and the last reply came 0.01 s later, the
    // count is divided by 3.01.
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (failed)
        std::fprintf(stderr, "  %ld failed requests\n", failed.load());
    return static_cast<double>(done) / elapsed;
}


// The JSON endpoint's benchmark. The reply body is fixed once taken from our endpoint, so the
// base answers the very same bytes.
class FixedBodyHandler : public Poco::Net::HTTPRequestHandler
{
public:
    // Keeps a reference and no copy, so the string must outlive every handler and must not change
    // while the server runs.
    explicit FixedBodyHandler(const std::string& body) : body(body) {}
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override
    {
        // The posted call is read although its content is not used. Left unread, its bytes would
        // stand on the kept-alive connection in front of the next request.
        Poco::NullOutputStream sink;
        Poco::StreamCopier::copyStream(request.stream(), sink);
        response.setContentType("application/json");
        response.sendBuffer(body.data(), body.size());
    }

private:
    const std::string& body;
};

// Passes its own reference on to each handler, so all of them send from the one string that
// jsonBench owns.
class FixedBodyFactory : public Poco::Net::HTTPRequestHandlerFactory
{
public:
    explicit FixedBodyFactory(const std::string& body) : body(body) {}
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override
    {
        return new FixedBodyHandler(body);
    }

private:
    const std::string& body;
};

// One keep-alive HTTPS client posting the call until running turns false; returns its count.
long postLoop(int port, const std::string& call, const std::atomic<bool>& running, std::atomic<long>& failed,
              std::string* reply = nullptr, std::string* cipher = nullptr)
{
    // No TLS context is given, so Poco falls back on its default client context. jsonBench
    // therefore initializes the network settings before the first call.
    Poco::Net::HTTPSClientSession session("127.0.0.1", static_cast<Poco::UInt16>(port));
    session.setKeepAlive(true);
    long count = 0;
    // The test comes after the body, so one call is made even when running is false from the
    // start. jsonBench and the warm-up in measureJson rely on this to make exactly one call.
    do
    {
        try
        {
            Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_POST, "/json-1.0", Poco::Net::HTTPMessage::HTTP_1_1);
            request.setKeepAlive(true);
            request.setContentType("application/json");
            // The length is that of the body written after the headers; the server needs it to
            // find where the call ends.
            request.setContentLength(static_cast<std::streamsize>(call.size()));
            session.sendRequest(request) << call;
            Poco::Net::HTTPResponse response;
            std::istream& in = session.receiveResponse(response);
            // With a reply string the body is kept, and each further call overwrites it; without
            // one it is drained and dropped, which spares the timed loops the copy.
            if (reply)
            {
                std::ostringstream text;
                Poco::StreamCopier::copyStream(in, text);
                *reply = text.str();
            }
            else
            {
                Poco::NullOutputStream sink;
                Poco::StreamCopier::copyStream(in, sink);
            }
            if (cipher)
            {
                // Wraps the session's existing socket, sharing its connection and opening none, to
                // reach the TLS session and the name of the negotiated cipher.
                Poco::Net::SecureStreamSocket socket(session.socket());
                Poco::Net::Session::Ptr tls = socket.currentSession();
                *cipher = tls ? SSL_CIPHER_get_name(SSL_SESSION_get0_cipher(tls->sslSession())) : "?";
            }
            ++count;
        }
        catch (const Poco::Exception&)
        {
            ++failed;
            session.reset();
        }
    } while (running);
    return count;
}

// Works like measure, but with a gate: each client makes one warm-up call, reports ready and waits
// for go, so that all of them start the timed loop together.
double measureJson(int port, const std::string& call, int clients, double seconds)
{
    std::atomic<bool> running{true};
    std::atomic<bool> go{false};
    std::atomic<long> done{0};
    std::atomic<long> failed{0};
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i)
    {
        threads.emplace_back([&] {
            // The handshake and first call are not counted.
            std::atomic<bool> once{false};
            // Failures of the warm-up call land here and do not reach the printed count. The
            // client reports ready in either case, so the wait below also ends when a warm-up call
            // failed.
            std::atomic<long> ignored{0};
            postLoop(port, call, once, ignored);
            ++ready;
            while (!go)
                std::this_thread::yield();
            done += postLoop(port, call, running, failed);
        });
    }
    while (ready < clients)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The clock is read before the gate opens, so no counted call can begin ahead of the measured
    // span.
    const auto start = std::chrono::steady_clock::now();
    go = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    running = false;
    for (auto& thread : threads)
        thread.join();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (failed)
        std::fprintf(stderr, "  %ld failed calls\n", failed.load());
    return static_cast<double>(done) / elapsed;
}

// Takes a copy, so sorting leaves the caller's order alone. An even count gives the mean of the
// middle two: 3, 1, 10, 2 sorts to 1, 2, 3, 10 and yields 2.5. An empty list yields 0.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n == 0 ? 0.0 : (n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2);
}

// A data folder of its own, so that the certificate, ids and salt are made here and no setting
// reaches out to the network.
std::string temporaryHome()
{
    // tempName only makes up a name; the folder comes into being with createDirectories. The XDG
    // variables are cleared below because, where set, they take precedence over HOME by
    // convention. The caller removes the folder.
    const std::string home = Poco::TemporaryFile::tempName();
    Poco::File(home + "/.local/share/MyrtaskServer").createDirectories();
    std::ofstream(home + "/.local/share/MyrtaskServer/Application.prefs")
        << "\"ExternalAccess\": false, \"PortMapping\": false, \"TrackerConfigurationHost\": \"127.0.0.1:1\", "
           "\"ReachabilityServiceHost\": \"127.0.0.1\"";
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("XDG_CONFIG_HOME");
    return home;
}

// Returns 0, or 1 when the contexts could not be made or the servers' replies differ; main passes
// this on as the exit code.
int jsonBench(double seconds, int rounds)
{
    // This has to come first: whatever looks up HOME from here on, the settings included, finds
    // the temporary folder.
    const std::string home = temporaryHome();
    using Ombrik::Talveen::Network::NetworkSettingsInitializer;
    if (!NetworkSettingsInitializer::instance().initialize(true))
    {
        std::fprintf(stderr, "JSON endpoint: the TLS contexts could not be made\n");
        return 1;
    }
    // The token comes from this very process, in which the server under test runs too, so both
    // sides use the same one.
    const std::string call = "{\"method\":\"GetServerState\",\"params\":null,\"clientInfo\":{\"clientId\":\"UI\","
                             "\"verification\":\""
        + Ombrik::Talveen::Core::InfoUtil::instance().verificationToken().str() + "\"}}";

    // Declared outside the block because the bare server's handlers refer to it until that server
    // is gone.
    std::string body;
    int status = 0;
    {
        // Both servers take the process's server context, as the server's own sockets do.
        Poco::ThreadPool ourPool(2, 40, 60);
        // Port 0 lets the system pick a free port, which address().port() then reports. The pool
        // and the socket are declared before the server that uses them, so they are destroyed
        // after it.
        Poco::Net::SecureServerSocket ourSocket(Poco::Net::SocketAddress("127.0.0.1", 0), 64);
        Poco::SharedPtr<Ombrik::Talveen::Network::JsonRequestHandlerFactory> json =
            new Ombrik::Talveen::Network::JsonRequestHandlerFactory;
        Ombrik::Talveen::Model::ServerControlService::registerJsonHandler(*json);
        Ombrik::Talveen::Network::CompoundFactory::FactoryList factories;
        factories.append(json);
        Poco::SharedPtr<Ombrik::Talveen::Network::HTTPRequestHandlerFactory> compound =
            new Ombrik::Talveen::Network::CompoundFactory(factories, nullptr);
        Ombrik::Talveen::Network::HTTPServer ours(compound, ourPool, ourSocket, makeParams(),
                                                  Ombrik::Foundation::Callback<void>());
        ours.start();

        // Stays false, so each postLoop given it makes a single call.
        std::atomic<bool> once{false};
        std::atomic<long> failed{0};
        std::string cipher;
        postLoop(ourSocket.address().port(), call, once, failed, &body, &cipher);

        Poco::ThreadPool basePool(2, 40, 60);
        Poco::Net::SecureServerSocket baseSocket(Poco::Net::SocketAddress("127.0.0.1", 0), 64);
        // Created only now, since its reply is the body just fetched from our endpoint. From here
        // on that string must stay unchanged.
        Poco::Net::HTTPServer base(new FixedBodyFactory(body), basePool, baseSocket, makeParams());
        base.start();
        std::string baseBody;
        std::string baseCipher;
        postLoop(baseSocket.address().port(), call, once, failed, &baseBody, &baseCipher);
        // The ratio means something only if both sides send the same bytes under the same cipher.
        // A mismatch sets the exit status, but the rounds still run and are printed.
        if (failed || body.empty() || baseBody != body || cipher != baseCipher)
        {
            std::fprintf(stderr, "JSON endpoint: the two servers do not answer alike\n");
            status = 1;
        }

        std::printf("JSON endpoint over TLS, keep-alive, \"GetServerState\" (%zu-byte reply, %s), "
                    "median of %d interleaved rounds of %.1f s:\n",
                    body.size(), cipher.c_str(), rounds, seconds);
        // One client shows the cost of a call by itself, sixteen show it under parallel load. The
        // pools grow to 40 threads, so each kept-alive connection can hold one.
        for (int clients : {1, 16})
        {
            std::vector<double> ourRates;
            std::vector<double> baseRates;
            for (int round = 0; round < rounds; ++round)
            {
                // Alternating which server goes first spreads a drift in the machine's load.
                if (round % 2 == 0)
                {
                    ourRates.push_back(measureJson(ourSocket.address().port(), call, clients, seconds));
                    baseRates.push_back(measureJson(baseSocket.address().port(), call, clients, seconds));
                }
                else
                {
                    baseRates.push_back(measureJson(baseSocket.address().port(), call, clients, seconds));
                    ourRates.push_back(measureJson(ourSocket.address().port(), call, clients, seconds));
                }
            }
            const double ourRate = median(ourRates);
            const double baseRate = median(baseRates);
            std::printf("  %2d client(s): JSON endpoint %8.0f calls/s   bare Poco HTTPS (base) %8.0f calls/s   "
                        "ratio %.2f\n",
                        clients, ourRate, baseRate, baseRate > 0 ? ourRate / baseRate : 0.0);
            std::fflush(stdout);
        }
        // Stops both servers, closing connections still open, then waits for the pool threads, so
        // that no handler is running when the sockets and factories go at the end of the block.
        base.stopAll(true);
        basePool.joinAll();
        ours.stopAll(true);
        ourPool.joinAll();
    }
    // The public server that "GetServerState" asks goes before the settings' statics do.
    Ombrik::Talveen::Network::Server::releaseInstance();
    // The secure sockets were closed with the block above, so nothing here still uses the TLS
    // contexts.
    NetworkSettingsInitializer::instance().uninitialize();
    Poco::File(home).remove(true);
    return status;
}

} // namespace

// Takes up to three arguments: clients, seconds per measurement and rounds of the JSON part. The
// first two servers run one after the other, each in its own block, so that one is gone before the
// next starts.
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
        // The same pool limits as for our server. A Poco connection keeps its thread while it is
        // kept alive, so of more than 16 clients some would wait in the queue.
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
    std::fflush(stdout);

    const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
    // A JSON measurement lasts half as long because there are more of them: by default 5 rounds of
    // 2 servers at 2 client counts, 20 measurements of 1.5 s, or about 30 s.
    return jsonBench(seconds / 2, rounds);
}
