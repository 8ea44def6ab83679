/*
 * Tests how CompoundFactory picks a handler and what surrounds its run: factory order, the
 * default, thread-local clean-up and the TLS requirement. Small factories and handlers answer with
 * fixed or telling texts, and each test puts some of them behind a TestServer and reads the result
 * through curl. The body or status code then shows which handler ran and how its connection was
 * seen.
 */
#include "HttpTestClient.h"

#include "Server/Core/Network/CompoundFactory.h"
#include "Server/Core/Network/SecureHTTPRequestHandler.h"

#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/ThreadLocal.h>

#include <gtest/gtest.h>

#include <atomic>

using namespace Ombrik::Talveen::Network;
using namespace Ombrik::Talveen::Network::Testing;

namespace {

class TextHandler : public Poco::Net::HTTPRequestHandler
{
public:
    explicit TextHandler(std::string text) : text(std::move(text)) {}
    void handleRequest(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response) override
    {
        response.sendBuffer(text.data(), text.size());
    }
    std::string text;
};

// Serves every URI that begins with its prefix, answering its name; counts what it is asked.
class PrefixFactory : public HTTPRequestHandlerFactory
{
public:
    PrefixFactory(std::string prefix, std::string name) : prefix(std::move(prefix)), name(std::move(name)) {}
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest& request) override
    {
        // Counted before the prefix is checked, so requests that this factory declines are
        // included.
        ++asked;
        // Compares only the start of the URI. One shorter than the prefix simply doesn't match,
        // and the null result passes the request on to the next factory.
        if (request.getURI().compare(0, prefix.size(), prefix) != 0)
            return nullptr;
        return new TextHandler(name);
    }
    std::string prefix;
    std::string name;
    std::atomic<int> asked{0};
};

// Answers "secure" or "plain" as its connection is; optionally demands TLS.
class ReportingHandler : public SecureHTTPRequestHandler
{
public:
    explicit ReportingHandler(bool tlsOnly) : tlsOnly(tlsOnly) {}
    // The isSecure argument is all this handler knows of the connection, so its answer shows what
    // it was told.
    void handleRequest(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response, bool isSecure) override
    {
        const std::string text = isSecure ? "secure" : "plain";
        response.sendBuffer(text.data(), text.size());
    }
    bool requiresSecureConnection(const Poco::Net::HTTPServerRequest&) override { return tlsOnly; }
    bool tlsOnly;
};

Poco::ThreadLocal<int> storedValue;

// Answers the value kept in thread-local storage, then keeps 42 there (and throws on "/tls-throw").
class ThreadLocalHandler : public Poco::Net::HTTPRequestHandler
{
public:
    explicit ThreadLocalHandler(bool fail) : fail(fail) {}
    void handleRequest(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response) override
    {
        // Reads the value before overwriting it. A fresh Poco thread-local int is 0, so an answer
        // of "42" would mean that an earlier request's value was still there.
        const std::string text = std::to_string(*storedValue);
        *storedValue = 42;
        // Throws only after 42 has been stored, so the value would stay on the thread unless it is
        // cleared on the failure path too.
        if (fail)
            throw Poco::IOException("after storing");
        response.sendBuffer(text.data(), text.size());
    }
    bool fail;
};

class HandlerFactory : public HTTPRequestHandlerFactory
{
public:
    // Matches whole URIs, and the URI alone decides which handler is made. Anything else gets
    // null.
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest& request) override
    {
        const std::string& uri = request.getURI();
        if (uri == "/tls-only")
            return new ReportingHandler(true);
        if (uri == "/either")
            return new ReportingHandler(false);
        if (uri == "/poco")
            return new TextHandler("poco");
        if (uri == "/tls")
            return new ThreadLocalHandler(false);
        if (uri == "/tls-throw")
            return new ThreadLocalHandler(true);
        return nullptr;
    }
};

// Builds the list in the order given, which is the order in which factories are asked. Without a
// second argument there is no default factory.
Poco::SharedPtr<CompoundFactory> compound(std::initializer_list<CompoundFactory::FactoryPtr> factories,
                                          CompoundFactory::FactoryPtr defaultFactory = nullptr)
{
    CompoundFactory::FactoryList list;
    for (const auto& factory : factories)
        list.append(factory);
    return new CompoundFactory(list, defaultFactory);
}

TEST(CompoundFactoryTest, AsksFactoriesInOrderThenTheDefault)
{
    // Kept in typed pointers so that the test can read the asked counters after the server has
    // used the factories.
    Poco::SharedPtr<PrefixFactory> first = new PrefixFactory("/a", "first");
    Poco::SharedPtr<PrefixFactory> second = new PrefixFactory("/a", "second");
    Poco::SharedPtr<PrefixFactory> other = new PrefixFactory("/b", "other");
    Poco::SharedPtr<PrefixFactory> fallback = new PrefixFactory("/", "default");
    TestServer server(compound({first, second, other}, fallback));
    const struct
    {
        const char* path;
        const char* body;
    } cases[] = {{"/a", "first"}, {"/abc", "first"}, {"/b", "other"}, {"/zzz", "default"}};
    for (const auto& c : cases)
        EXPECT_EQ(c.body, runCurl(server.url("127.0.0.1", c.path))) << c.path;
    // All four requests reach the first factory. It declines "/b" and "/zzz", and only "/zzz" gets
    // as far as the default.
    EXPECT_EQ(4, first->asked);
    // Asked only for the two requests that the first factory declined.
    EXPECT_EQ(2, second->asked);
    EXPECT_EQ(1, fallback->asked);
}

TEST(CompoundFactoryTest, NoMatchAndNullEntry)
{
    {
        TestServer server(compound({new PrefixFactory("/a", "a")}));
        // The body is dropped and curl prints just the status code. With no match and no default,
        // that is 501.
        EXPECT_EQ("501", runCurl("-o /dev/null -w '%{http_code}' " + server.url("127.0.0.1", "/b")));
    }
    {
        // A null entry in the list isn't skipped: the request ends in 500, not in the 501 of a
        // plain mismatch.
        TestServer server(compound({CompoundFactory::FactoryPtr()}));
        EXPECT_EQ("500", runCurl("-o /dev/null -w '%{http_code}' " + server.url("127.0.0.1", "/a")));
    }
}

TEST(CompoundFactoryTest, ThreadLocalStorageIsClearedAroundEachHandler)
{
    // One pool thread, so every request runs on the same thread.
    TestServer server(compound({new HandlerFactory}), nullptr, 1);
    // The first request stores 42 on the only pool thread. The second would answer "42" if nothing
    // cleared the storage in between.
    EXPECT_EQ("0", runCurl(server.url("127.0.0.1", "/tls")));
    EXPECT_EQ("0", runCurl(server.url("127.0.0.1", "/tls")));
    EXPECT_EQ("500", runCurl("-o /dev/null -w '%{http_code}' " + server.url("127.0.0.1", "/tls-throw")));
    // Follows the handler that threw after storing, so a "0" here shows that the value was cleared
    // after a failure as well.
    EXPECT_EQ("0", runCurl(server.url("127.0.0.1", "/tls")));
}

TEST(SecureHandlerTest, PlainConnectionRefusesTlsOnlyHandler)
{
    TestServer server(compound({new HandlerFactory}));
    for (const std::string& host : server.hosts())
    {
        // Prints the status and the number of body bytes: the refusal is a 403 with an empty body.
        EXPECT_EQ("403 0", runCurl("-o /dev/null -w '%{http_code} %{size_download}' " + server.url(host, "/tls-only")));
        EXPECT_EQ("plain", runCurl(server.url(host, "/either")));
        // TextHandler doesn't derive from SecureHTTPRequestHandler, so it states no TLS
        // requirement and is served on either kind of connection.
        EXPECT_EQ("poco", runCurl(server.url(host, "/poco")));
    }
}

TEST(SecureHandlerTest, TlsConnectionRunsHandlersWithIsSecure)
{
    TestCertificate certificate;
    if (!certificate.made)
        GTEST_SKIP() << "the openssl command could not make a test certificate";
    // Poco's SSL support has to be set up before the context is made, and the call is paired with
    // uninitializeSSL() at the end.
    Poco::Net::initializeSSL();
    Poco::Net::Context::Ptr context = certificate.serverContext();
    {
        // The inner block destroys the server, and its TLS connections with it, before SSL support
        // is shut down.
        TestServer server(compound({new HandlerFactory}), context);
        for (const std::string& host : server.hosts())
        {
            // -k makes curl accept the test certificate, which no known authority has signed.
            EXPECT_EQ("secure", runCurl("-k " + server.url(host, "/tls-only")));
            EXPECT_EQ("secure", runCurl("-k " + server.url(host, "/either")));
            EXPECT_EQ("poco", runCurl("-k " + server.url(host, "/poco")));
        }
    }
    Poco::Net::uninitializeSSL();
}

} // namespace
