// Round trips per second of a small session-protocol message on one session and on 16
// sessions at once: a client request, an echo service on the executor, the reply. Beside it,
// the same clients' frames echoed by a bare thread-per-connection TCP server (the base), in
// the same run. Both servers run at once and are measured in interleaved rounds; the medians of
// the rounds are compared, with the round-trip latency (p50, p99) of every round pooled, and the
// processor time the whole process (clients and server) spent per round trip.

#include "KorvellinkTestClient.h"

#include "Server/Core/Korvellink/HTTPServerImpl.h"
#include "Server/Core/Network/HTTPServer.h"
#include "Server/Foundation/RunLoop.h"

#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/ThreadPool.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include <sys/resource.h>

using namespace Ombrik;

namespace {

// Answers from inside the delivery callback, so a round trip includes the server's dispatch to its
// delegates. It holds no state but the reference, so the server must outlive it.
class EchoService : public Korvellink::Server::Delegate {
public:
    explicit EchoService(Korvellink::Server& server) : _server(server) {}
    void sessionOpened(const Foundation::String&) override {}
    void sessionClosed(const Foundation::String&, Korvellink::Server::DisconnectReason) override {}
    void messageReceived(const Foundation::String& sessionId, const Korvellink::Message& message) override
    {
        Korvellink::Message reply(message.serviceUrn, message.body());
        // sessionRoundTrip accepts a reply only when this matches the id it sent; without it the
        // first trip would fail and the client's loop would end with nothing counted.
        reply.inReplyTo = message.id;
        _server.sendMessage(sessionId, reply);
    }

private:
    Korvellink::Server& _server;
};

using Clock = std::chrono::steady_clock;

// The result of one run. The rate and the processor time cover all its clients together; latencies
// holds one entry for each completed round trip.
struct Rate {
    double perSecond = 0;
    std::vector<double> latencies; // microseconds
    double cpuPerRoundTrip = 0;    // microseconds of user and system time
};

// RUSAGE_SELF sums over all threads of the process, so a difference of two readings covers clients
// and server alike. For example, 1.5 s of user and 0.25 s of system time give 1,750,000.
double processCpuMicroseconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return (static_cast<double>(usage.ru_utime.tv_sec) + static_cast<double>(usage.ru_stime.tv_sec)) * 1e6
        + static_cast<double>(usage.ru_utime.tv_usec) + static_cast<double>(usage.ru_stime.tv_usec);
}

// Gives each client a thread and a state of its own. setup returns a pointer-like object that the
// thread owns until it ends; roundTrip gets the object itself and returns false to stop that
// client early. Connecting happens before the start signal, so it counts in neither the rate nor
// the processor time.
template <class Setup, class RoundTrip>
Rate run(int clients, double seconds, Setup setup, RoundTrip roundTrip)
{
    std::atomic<long> total{0};
    std::atomic<bool> go{false};
    std::atomic<int> ready{0};
    // Sized before the threads start and never resized, so each thread can keep a reference to its
    // own element and append without a lock.
    std::vector<std::vector<double>> latencies(static_cast<std::size_t>(clients));
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c)
        threads.emplace_back([&, c] {
            auto state = setup(c);
            // Counted only after setup, so the signal comes once every client is connected and all
            // of them load the server together.
            ++ready;
            while (!go)
                std::this_thread::yield();
            long n = 0;
            auto& mine = latencies[static_cast<std::size_t>(c)];
            const auto end = Clock::now() + std::chrono::duration<double>(seconds);
            for (auto start = Clock::now(); start < end; ++n) {
                // A failed trip is not counted and ends only this client; the others go on to the
                // deadline.
                if (!roundTrip(*state))
                    break;
                const auto now = Clock::now();
                mine.push_back(std::chrono::duration<double, std::micro>(now - start).count());
                // One clock reading ends a trip and starts the next, so the latencies adjoin and
                // the push_back above falls into the following one. The deadline is tested only
                // between trips: one begun before it counts in full.
                start = now;
            }
            // Added once per thread, which keeps the shared counter out of the timed loop.
            total += n;
        });
    while (ready < clients)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double cpuBefore = processCpuMicroseconds();
    go = true;
    for (auto& t : threads)
        t.join();
    Rate rate;
    // Divides by the nominal time: 16 clients with 30,000 trips each in 1.5 s give 320,000 per
    // second.
    rate.perSecond = static_cast<double>(total) / seconds;
    rate.cpuPerRoundTrip = total > 0 ? (processCpuMicroseconds() - cpuBefore) / static_cast<double>(total) : 0;
    for (auto& l : latencies)
        rate.latencies.insert(rate.latencies.end(), l.begin(), l.end());
    return rate;
}

// Picks an element by rank, without interpolating. Of 10 values, p = 0.99 gives index 9, the
// largest; of 4 values, p = 0.5 gives index 2, the upper of the middle two. The copy is needed
// because nth_element reorders it.
double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    const std::size_t k = std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())));
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end());
    return values[k];
}

double median(std::vector<double> values)
{
    return percentile(std::move(values), 0.5);
}

KorvellinkTestClient::Message request()
{
    KorvellinkTestClient::Message m;
    m.id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    m.serviceUrn = "urn:korvel-link:com.ombrik.v2.echo";
    m.bodyText = "{\"type\":\"ECHO\",\"value\":42}\n";
    return m;
}

// The base: the client's frames echoed back unchanged by a plain TCP server.
class RawEcho {
public:
    RawEcho()
    {
        // Port 0 lets the system choose a free one, which port() reads back.
        _listener.bind(Poco::Net::SocketAddress("127.0.0.1", 0), true);
        _listener.listen(64);
        // Started in the body, when all members exist: the thread uses _workers, which is declared
        // after _acceptor.
        _acceptor = std::thread([this] {
            for (;;) {
                Poco::Net::StreamSocket s;
                try {
                    s = _listener.acceptConnection();
                } catch (...) {
                    return;
                }
                // Reached by the destructor's own connection, which is dropped without a worker.
                if (_stopping)
                    return;
                _workers.emplace_back([s]() mutable {
                    s.setNoDelay(true);
                    char buffer[4096];
                    try {
                        int n;
                        while ((n = s.receiveBytes(buffer, sizeof buffer)) > 0)
                            s.sendBytes(buffer, n);
                    } catch (...) {
                    }
                });
            }
        });
    }
    ~RawEcho()
    {
        // Set before the wake-up connection, so that the acceptor sees it when accept returns. The
        // acceptor is joined before _workers is read, as it alone adds to that list. A worker ends
        // when its client closes, so the clients must be gone by now.
        _stopping = true;
        Poco::Net::StreamSocket wake;
        wake.connect(_listener.address());
        _acceptor.join();
        for (auto& w : _workers)
            w.join();
    }
    int port() const { return _listener.address().port(); }

private:
    Poco::Net::ServerSocket _listener;
    std::atomic<bool> _stopping{false};
    std::thread _acceptor;
    std::vector<std::thread> _workers;
};

} // namespace

int main(int argc, char** argv)
{
    // The argument covers a pair of measurements, one of each server: the default 3.0 gives 1.5 s
    // to each.
    const double seconds = (argc > 1 ? std::atof(argv[1]) : 3.0) / 2;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    // The session counts to measure, comma-separated (for profiling one of them).
    std::vector<int> sessionCounts;
    for (const char* p = argc > 3 ? argv[3] : "1,16"; *p;) {
        char* end;
        const long n = std::strtol(p, &end, 10);
        if (end == p)
            break;
        if (n > 0)
            sessionCounts.push_back(static_cast<int>(n));
        // Skips one separator of whatever kind, or stays on the terminator and ends the loop.
        // "4,0,x" yields just 4: zero is dropped and x stops the parsing.
        p = *end ? end + 1 : end;
    }
    // Sessions hold sleep-preventer usages, which post to the run loop.
    Foundation::RunLoop::initialize();

    Korvellink::ServerInfo info;
    info.serverId = "bench";
    std::unique_ptr<Korvellink::HTTPServerImpl> korvel(Korvellink::HTTPServerImpl::create(info, "/korvel-link"));
    korvel->addDelegate(new EchoService(*korvel));
    Poco::Net::ServerSocket listening;
    listening.bind(Poco::Net::SocketAddress("127.0.0.1", 0), true);
    listening.listen(64);
    Poco::ThreadPool pool(2, 40, 60);
    Poco::SharedPtr<Talveen::Network::HTTPRequestHandlerFactory> factory(korvel->createRequestHandlerFactory());
    Talveen::Network::HTTPServer http(factory, pool, listening, new Poco::Net::HTTPServerParams, Foundation::Callback<void>());
    http.start();
    const int port = listening.address().port();
    const KorvellinkTestClient::Message message = request();

    auto session = [&](int) {
        auto client = std::make_unique<KorvellinkTestClient>();
        client->connect(port);
        client->sendHeader();
        client->sendHello("bench");
        KorvellinkTestClient::Message hello;
        // Takes the answer to the hello off the connection; left there, it would be read as the
        // first echo and fail the id check.
        client->receive(hello);
        return client;
    };
    auto sessionRoundTrip = [&](KorvellinkTestClient& client) {
        client.send(message);
        KorvellinkTestClient::Message reply;
        return client.receive(reply) && reply.inReplyTo == message.id;
    };

    RawEcho echo;
    struct Raw {
        KorvellinkTestClient client;
        std::string frame;
    };
    auto raw = [&](int) {
        auto state = std::make_unique<Raw>();
        state->client.socket.connect(Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(echo.port())));
        // Set on both ends, so that small frames are not held back to be merged with later ones.
        state->client.socket.setNoDelay(true);
        return state;
    };
    auto rawRoundTrip = [&](Raw& state) {
        // The same framed payload size as a session request, echoed as is.
        static const std::string payload(64, 'x');
        state.client.sendFrame(payload);
        char buffer[128];
        int got = 0;
        // TCP may deliver the echo in pieces, say 40 and then 30 bytes, so reads are summed until
        // the trip is complete.
        while (got < 70) {
            const int n = state.client.socket.receiveBytes(buffer, sizeof buffer);
            if (n <= 0)
                return false;
            got += n;
        }
        return true;
    };

    std::printf("Korvellink round trip of a small message (request, echo service, reply), median of %d "
                "interleaved rounds of %.1f s:\n",
                rounds, seconds);
    for (int clients : sessionCounts) {
        // Rates and processor times get one entry per round, for the medians; latencies are
        // pooled, so longer lists stand behind p99.
        std::vector<double> ours, base, ourLatency, baseLatency, ourCpu, baseCpu;
        for (int round = 0; round < rounds; ++round) {
            auto measureOurs = [&] {
                Rate r = run(clients, seconds, session, sessionRoundTrip);
                ours.push_back(r.perSecond);
                ourCpu.push_back(r.cpuPerRoundTrip);
                ourLatency.insert(ourLatency.end(), r.latencies.begin(), r.latencies.end());
            };
            auto measureBase = [&] {
                Rate r = run(clients, seconds, raw, rawRoundTrip);
                base.push_back(r.perSecond);
                baseCpu.push_back(r.cpuPerRoundTrip);
                baseLatency.insert(baseLatency.end(), r.latencies.begin(), r.latencies.end());
            };
            // Alternating which goes first spreads a drift in the machine's load over both.
            if (round % 2 == 0) {
                measureOurs();
                measureBase();
            } else {
                measureBase();
                measureOurs();
            }
        }
        // With no rounds the lists are empty and both medians are 0, which the ratio below allows
        // for.
        const double ourRate = median(ours);
        const double baseRate = median(base);
        std::printf("  %2d session(s): Korvellink %8.0f msg/s (p50 %6.0f us, p99 %6.0f us, cpu %5.1f us)   raw TCP "
                    "echo (base) %8.0f msg/s (p50 %5.0f us, p99 %5.0f us, cpu %5.1f us)   ratio %.3f\n",
                    clients, ourRate, percentile(ourLatency, 0.5), percentile(ourLatency, 0.99), median(ourCpu),
                    baseRate, percentile(baseLatency, 0.5), percentile(baseLatency, 0.99), median(baseCpu),
                    baseRate > 0 ? ourRate / baseRate : 0.0);
        std::fflush(stdout);
    }
    // Sessions end first, then the HTTP server, and last the pool, since joinAll waits for threads
    // still serving a connection.
    korvel->disconnectAllSessions();
    http.stopAll(true);
    pool.joinAll();
    return 0;
}
