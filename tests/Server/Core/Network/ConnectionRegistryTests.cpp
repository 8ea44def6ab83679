/*
 * Checks how a connection registry groups peer addresses and how its per-peer bound acts inside a
 * running HTTP server. The grouping test is a plain table of addresses. The bound test runs in a
 * network namespace because it needs a peer that is not on loopback, and hands its results back as
 * strings for the assertions outside. Inside, the order matters: the idle connections come first,
 * then the loopback request, and the registry is read before the server stops.
 */
#include "HttpTestClient.h"
#include "NetworkNamespace.h"

#include "Server/Core/Network/ConnectionRegistry.h"
#include "Server/Core/Network/HTTPServer.h"

#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Thread.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace Ombrik::Talveen::Network;
using namespace Ombrik::Talveen::Network::Testing;

namespace {

class OkFactory : public HTTPRequestHandlerFactory
{
    class Ok : public Poco::Net::HTTPRequestHandler
    {
    public:
        void handleRequest(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response) override
        {
            response.sendBuffer("ok", 2);
        }
    };

public:
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override { return new Ok; }
};

} // namespace

TEST(ConnectionRegistryTest, PeersAreGroupedByIPv4AddressOrIPv6Network)
{
    // An IPv4-mapped address falls into the group of its plain IPv4 form. IPv6 addresses share a
    // group when their first 64 bits agree, so 2001:db8:1:2::1 joins the row above it while
    // 2001:db8:1:3::1 does not.
    const struct
    {
        const char* address;
        const char* group;
    } rows[] = {
        {"10.1.2.3", "10.1.2.3"},
        {"::ffff:10.1.2.3", "10.1.2.3"},
        {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
        {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
        {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(ConnectionRegistry::peerGroup(Poco::Net::IPAddress(row.address)), row.group) << row.address;
}

TEST(ConnectionRegistryTest, OnePeerOverItsBoundLeavesThreadsForLoopbackCallers)
{
    constexpr int kBound = 4;
    constexpr int kOpened = 12;
    const auto texts = inNetworkNamespace([] {
        // At most 8 threads, which is more than the bound of 4 but fewer than the 12 connections
        // opened. Without the bound the idle connections could hold all the threads and the
        // loopback request would wait.
        Poco::ThreadPool pool(1, 8, 60);
        Poco::Net::ServerSocket listening(Poco::Net::SocketAddress("0.0.0.0", 0), true);
        const int port = listening.address().port();
        Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
        // Long enough that only the bound, not a deadline, can free a thread during the test.
        params->setTimeout(Poco::Timespan(60, 0));
        Poco::SharedPtr<ConnectionRegistry> registry = new ConnectionRegistry(kBound, params->getTimeout());
        auto server = std::make_unique<HTTPServer>(new OkFactory, pool, listening, params,
                                                   TCPServer::ErrorCallback(), registry);
        server->start();

        // Idle connections from an address that is not loopback: they never send a request.
        std::vector<std::unique_ptr<RawClient>> idle;
        for (int i = 0; i < kOpened; ++i)
            idle.push_back(std::make_unique<RawClient>(kOtherAddress, port));
        int closed = 0;
        for (const auto& client : idle)
            closed += client->waitForClose(500) ? 1 : 0;

        RawClient local("127.0.0.1", port);
        local.send("GET / HTTP/1.1\r\nHost: test\r\n\r\n");
        const int status = statusOf(local.readResponse(10000));
        // Read while the idle clients are still open, so the count shows the bound at work.
        const int held = registry->connectionsOf(Poco::Net::IPAddress(kOtherAddress));

        // The pool is a local that lends its threads to the server, so the server is stopped and
        // destroyed before the pool is joined.
        server->stopAll(true);
        server.reset();
        pool.joinAll();
        return std::vector<std::string>{std::to_string(closed), std::to_string(status), std::to_string(held)};
    });
    if (!texts)
        GTEST_SKIP() << "no network namespace here (it needs root or user namespaces, and no ThreadSanitizer), so there is no "
                        "peer outside the loopback network";
    ASSERT_EQ(texts->size(), 3u);
    EXPECT_EQ((*texts)[0], std::to_string(kOpened - kBound)) << "connections past the bound are closed at once";
    EXPECT_EQ((*texts)[1], "200") << "a loopback caller is still served";
    EXPECT_EQ((*texts)[2], std::to_string(kBound));
}
