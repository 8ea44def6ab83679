/*
 * Sends one GET request and turns the plain-text reply into a socket address. Port and time-out
 * are process-wide atomics, so they may be set while another thread resolves; the time-out is read
 * once per call, and a later change applies from the next one.
 */
#include "Server/Core/Network/ExternalAddressResolver.h"

#include "Server/Core/Network/ReachabilityService.h"

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>

#include <atomic>

OMBRIK_DEFINE_LOGGER(Ombrik::Talveen::Network::ExternalAddressResolver, "core.server")

namespace Ombrik::Talveen::Network {

namespace {

std::atomic<int> port{1112};
// Held in microseconds, 5,000,000 at start; timeout() and setTimeout() convert to and from
// Timespan.
std::atomic<Poco::Timespan::TimeDiff> exchangeTimeout{5 * Poco::Timespan::SECONDS};

} // namespace

int ExternalAddressResolver::servicePort()
{
    return port;
}

void ExternalAddressResolver::setServicePort(int value)
{
    port = value;
}

Poco::Timespan ExternalAddressResolver::timeout()
{
    return Poco::Timespan(exchangeTimeout);
}

void ExternalAddressResolver::setTimeout(const Poco::Timespan& value)
{
    exchangeTimeout = value.totalMicroseconds();
}

bool ExternalAddressResolver::resolveExternalAddress(Poco::Net::SocketAddress& address)
{
    try
    {
        std::unique_ptr<Poco::Net::HTTPClientSession> session = ReachabilityService::openSession();
        // Must come before sendRequest(), which opens the connection, so that connecting is
        // bounded too.
        session->setTimeout(timeout());
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, "/resolve", Poco::Net::HTTPMessage::HTTP_1_1);
        session->sendRequest(request);
        Poco::Net::HTTPResponse response;
        std::istream& stream = session->receiveResponse(response);
        // A prefix test, so "text/plain; charset=utf-8" passes as well.
        if (response.getContentType().rfind("text/plain", 0) != 0) {
            OMBRIK_SLOG(Error, "wrong content type, expected 'text/plain'");
            return false;
        }
        const std::string body = ReachabilityService::readBody(stream);
        try
        {
            // The constructor throws on text it can't parse before the assignment takes place, so
            // the caller's value stays as it was. The inner catch keeps this case apart from
            // connection failures in the log.
            address = Poco::Net::SocketAddress(body);
            return true;
        }
        catch (const Poco::Exception&)
        {
            OMBRIK_SLOG(Error, "Error while parsing response from the server (%s)", body.c_str());
            return false;
        }
    }
    catch (const Poco::Exception& e)
    {
        OMBRIK_SLOG(Error, "Error while connection to the server: %s", e.displayText().c_str());
        return false;
    }
}

} // namespace Ombrik::Talveen::Network
