/*
 * Runs in-process HTTP servers that play the tracker and its configuration host for tests. A POST
 * reaches a Factory, which makes one Handler per request; the Handler reads the body, records it,
 * waits out any hold, then answers with the reply scripted for the body's method name. Server
 * threads and the test's thread share the script, the records and the hold flags under one mutex,
 * with a condition variable to wake held requests. The configuration server is simpler: set()
 * swaps in a new document and its date together, and later requests serve that pair.
 */
#include "tests/Networking/TrackerService/TrackerStandIn.h"

#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/StreamCopier.h>
#include <Poco/Timestamp.h>

#include <json/reader.h>

#include <chrono>
#include <random>
#include <sstream>
#include <stdexcept>

namespace Ombrik::TestSupport {

class TrackerStandIn::Handler : public Poco::Net::HTTPRequestHandler
{
public:
    Handler(TrackerStandIn& s, bool tls) : standIn(s), secure(tls) {}
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override
    {
        std::string body;
        Poco::StreamCopier::copyToString(request.stream(), body);
        Json::Value parsed;
        std::istringstream in(body);
        std::string method;
        // A body that is not a JSON object, or has no "name", leaves the method empty. It is still
        // recorded and gets whatever replyFor("") finds.
        if (Json::parseFromStream(Json::CharReaderBuilder(), in, &parsed, nullptr) && parsed.isObject())
            method = parsed.get("name", "").asString();
        Reply reply;
        {
            std::unique_lock<std::mutex> lock(standIn.mutex);
            // Recorded before the wait, so a test can see a request in requests() while its reply
            // is still held back.
            standIn.recorded.push_back({secure, request.getURI(), body, method});
            ++standIn.holding;
            // The wait gives up the mutex, so script(), hold() and other handlers can go on
            // meanwhile. After 60 seconds the reply goes out even if the hold was never lifted.
            standIn.released.wait_for(lock, std::chrono::seconds(60), [&] { return !standIn.held || standIn.ending; });
            --standIn.holding;
            // Looked up after the wait: a reply scripted during the hold is the one sent.
            reply = standIn.replyFor(method);
        }
        // Sent from a copy and outside the lock, so a slow client does not block the other
        // handlers or the test.
        response.setStatus(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(reply.status));
        response.setContentType(reply.contentType);
        response.sendBuffer(reply.body.data(), reply.body.size());
    }
    TrackerStandIn& standIn;
    bool secure;
};

class TrackerStandIn::Factory : public Poco::Net::HTTPRequestHandlerFactory
{
public:
    Factory(TrackerStandIn& s, bool tls) : standIn(s), secure(tls) {}
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override
    {
        // The HTTP server owns the handler and deletes it once the request is done.
        return new Handler(standIn, secure);
    }
    TrackerStandIn& standIn;
    bool secure;
};

TrackerStandIn::TrackerStandIn(Poco::Net::Context::Ptr context)
{
    // Scripted from the start because the default reply carries no pin. A script() call for this
    // method replaces it whole.
    replies["generateServerPin"].body = "{\"errorCode\":0,\"serverPin\":\"4711\"}";
    // The ports are fixed: a random loopback address keeps concurrent test programs apart.
    std::random_device random;
    // A set secure pointer marks success, as it is assigned last. Both ports must be free on the
    // same address, so a failure on either one drops the pair and draws a new address.
    for (int attempt = 0; attempt < 20 && !secure; ++attempt)
    {
        address = "127." + std::to_string(1 + random() % 250) + "." + std::to_string(random() % 256) + "." +
                  std::to_string(1 + random() % 250);
        try
        {
            Poco::Net::ServerSocket plainSocket(Poco::Net::SocketAddress(address, 1112));
            Poco::Net::SecureServerSocket secureSocket =
                context ? Poco::Net::SecureServerSocket(Poco::Net::SocketAddress(address, 1113), 64, context)
                        : Poco::Net::SecureServerSocket(Poco::Net::SocketAddress(address, 1113));
            // Called once for each server, so each owns its own parameter object. A held request
            // keeps its thread, so at most eight connections per server are served at a time.
            auto params = [] {
                auto* p = new Poco::Net::HTTPServerParams;
                p->setMaxThreads(8);
                return p;
            };
            plain = std::make_unique<Poco::Net::HTTPServer>(new Factory(*this, false), plainSocket, params());
            secure = std::make_unique<Poco::Net::HTTPServer>(new Factory(*this, true), secureSocket, params());
        }
        catch (const Poco::Exception&)
        {
            // The plain server may already exist when building the secure one throws. It goes too,
            // since its address is about to change.
            plain.reset();
        }
    }
    if (!secure)
        throw std::runtime_error("no loopback address for the tracker stand-in");
    // Started only when both servers exist, so no request is taken on an address that is later
    // given up.
    plain->start();
    secure->start();
}

// Held handlers are let go before the servers stop; otherwise they could sit in their wait for up
// to 60 seconds while using this object's members.
TrackerStandIn::~TrackerStandIn()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        ending = true;
    }
    released.notify_all();
    plain->stopAll(true);
    secure->stopAll(true);
}

void TrackerStandIn::script(const std::string& method, const Reply& reply)
{
    std::lock_guard<std::mutex> lock(mutex);
    replies[method] = reply;
}

void TrackerStandIn::hold(bool h)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        held = h;
    }
    // Needed for hold(false). After hold(true) the woken handlers find the condition still false
    // and go on waiting.
    released.notify_all();
}

// Returns a copy, which stays valid while handlers append further requests.
std::vector<TrackerStandIn::Request> TrackerStandIn::requests()
{
    std::lock_guard<std::mutex> lock(mutex);
    return recorded;
}

// A request that meets no hold is not counted: its handler raises and lowers the count without
// giving up the mutex in between. Just after a release the count falls one by one as the handlers
// wake.
int TrackerStandIn::waiting()
{
    std::lock_guard<std::mutex> lock(mutex);
    return holding;
}

// The caller must hold the mutex, as Handler does. Taking it here would deadlock, because
// std::mutex is not recursive.
TrackerStandIn::Reply TrackerStandIn::replyFor(const std::string& method)
{
    const auto it = replies.find(method);
    return it == replies.end() ? Reply() : it->second;
}

class TrackerConfigurationStandIn::Handler : public Poco::Net::HTTPRequestHandler
{
public:
    explicit Handler(TrackerConfigurationStandIn& s) : standIn(s) {}
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override
    {
        std::string body;
        {
            // Date and body are read under one lock, so a set() in between cannot pair an old date
            // with a new document.
            std::lock_guard<std::mutex> lock(standIn.mutex);
            response.set("Last-Modified", standIn.lastModified);
            body = standIn.body;
        }
        // HEAD gives the same headers and length as GET but no body, so a client can check the
        // date without fetching the document.
        if (request.getMethod() == "HEAD")
        {
            response.setContentLength(static_cast<std::streamsize>(body.size()));
            response.send();
            return;
        }
        response.sendBuffer(body.data(), body.size());
    }
    TrackerConfigurationStandIn& standIn;
};

class TrackerConfigurationStandIn::Factory : public Poco::Net::HTTPRequestHandlerFactory
{
public:
    explicit Factory(TrackerConfigurationStandIn& s) : standIn(s) {}
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override
    {
        return new Handler(standIn);
    }
    TrackerConfigurationStandIn& standIn;
};

TrackerConfigurationStandIn::TrackerConfigurationStandIn()
{
    // Port 0 lets the system choose a free port, which is then read back from the bound socket for
    // host().
    Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
    port = socket.address().port();
    server = std::make_unique<Poco::Net::HTTPServer>(new Factory(*this), socket, new Poco::Net::HTTPServerParams);
    server->start();
}

TrackerConfigurationStandIn::~TrackerConfigurationStandIn()
{
    server->stopAll(true);
}

std::string TrackerConfigurationStandIn::host() const
{
    return "127.0.0.1:" + std::to_string(port);
}

void TrackerConfigurationStandIn::set(const std::vector<std::string>& trackers, const std::string& blackList)
{
    // Every document is newer than any stored one, so it is fetched at the next use.
    static int documents = 0;
    // The white list is always empty, and an empty blackList argument gives an empty array rather
    // than an array with one empty string.
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                       "<key>pollingInterval</key><integer>0</integer><key>serverAddresses</key><array>";
    for (const std::string& tracker : trackers)
        text += "<string>" + tracker + "</string>";
    text += "</array><key>server</key><dict><key>whiteList</key><array/><key>blackList</key><array>";
    if (!blackList.empty())
        text += "<string>" + blackList + "</string>";
    text += "</array></dict></dict></plist>\n";
    std::lock_guard<std::mutex> lock(mutex);
    body = text;
    Poco::Timestamp when;
    // Dates start an hour back and move on two seconds per call: the first document is dated 3598
    // seconds ago, the second 3596. HTTP dates have whole seconds, so two calls within the same
    // second still differ. The counter is shared by all instances, so a later instance does not
    // start over.
    when -= Poco::Timespan(3600, 0);
    when += Poco::Timespan(2 * ++documents, 0);
    lastModified = Poco::DateTimeFormatter::format(when, Poco::DateTimeFormat::HTTP_FORMAT);
}

} // namespace Ombrik::TestSupport
