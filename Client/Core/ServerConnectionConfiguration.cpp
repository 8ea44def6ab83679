/*
 * Sends one JSON request to the local server as an HTTP POST and hands back the reply body, all
 * under a single deadline. sendRequest fixes that deadline first, asks targetPort where to go,
 * opens a fresh LocalSession and gives each later step only the time that is left. Poco and
 * standard exceptions end as a log entry and a false result, and replyText is written only on
 * success. The length of the deadline is shared by the whole process, while the session belongs to
 * the object that sent the request.
 */
#include "Client/Core/ServerConnectionConfiguration.h"

#include "Client/Core/LocalSession.h"
#include "Server/Core/Logging/EscapedText.h"
#include "Server/Core/Network/LocalServer.h"
#include "Server/Core/Settings/InfoUtil.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>

#include <atomic>
#include <istream>

OMBRIK_DEFINE_LOGGER(Ombrik::Talveen::Networking::ServerConnectionConfiguration, "client.serverProcedureCall")

namespace Ombrik::Talveen::Networking {

namespace {

// Atomic because any thread may start a call while the value is being changed. A call reads it
// once, so a change affects only calls that start later.
std::atomic<long> callDeadlineMilliseconds{ServerConnectionConfiguration::kCallDeadlineMilliseconds};

// What is left of the call's time, at least a millisecond so that Poco takes it as a time-out.
Poco::Timespan remainingUntil(const Poco::Timestamp& deadline)
{
    // Timestamp differences are in microseconds, so 1000 is one millisecond: 2500000 left gives
    // 2.5 seconds, while 300 left or an overrun of 40000 both give 1 millisecond.
    const Poco::Timestamp::TimeDiff left = deadline - Poco::Timestamp();
    return Poco::Timespan(left > 1000 ? left : 1000);
}

} // namespace

ServerConnectionConfiguration::ServerConnectionConfiguration() = default;

// Names the members one by one so that session stays null; a defaulted copy would share the
// source's session. A new field has to be added here too, or copies keep its default value.
ServerConnectionConfiguration::ServerConnectionConfiguration(const ServerConnectionConfiguration& other)
    : host(other.host), version(other.version), clientId(other.clientId), password(other.password),
      verification(other.verification), port(other.port)
{
}

ServerConnectionConfiguration::~ServerConnectionConfiguration() = default;

void ServerConnectionConfiguration::setCallDeadlineForTesting(long milliseconds)
{
    // A negative value restores the default just as 0 does.
    callDeadlineMilliseconds = milliseconds > 0 ? milliseconds : kCallDeadlineMilliseconds;
}

Poco::UInt16 ServerConnectionConfiguration::targetPort() const
{
    // The range test comes before the cast, which would otherwise cut a larger number down to 16
    // bits. A running port of 45700 is used as it is; 0 or 70000 falls back to port.
    const int running = Network::LocalServer::runningPort();
    return running > 0 && running <= 65535 ? static_cast<Poco::UInt16>(running) : port;
}

bool ServerConnectionConfiguration::sendRequest(const std::string& requestText, std::string& replyText)
{
    // Timestamp counts in microseconds, hence the factor: 10000 milliseconds become 10000000.
    // Taken before anything else, so that connecting uses up part of the same time.
    const Poco::Timestamp deadline = Poco::Timestamp() + callDeadlineMilliseconds.load() * 1000;
    const Poco::UInt16 target = targetPort();
    OMBRIK_LOG(Debug, "======================================");
    OMBRIK_LOG(Debug, "Attempting connection to:\n%s:%d", host.c_str(), target);
    OMBRIK_LOG(Debug, "======================================");
    try
    {
        const bool secure = Core::InfoUtil::instance().isSecureConnectionEnabled();
        // Assigned before open is called, so the member is set even when connecting throws.
        session = std::make_shared<LocalSession>();
        session->open(host.str(), target, secure, remainingUntil(deadline), deadline);
        Poco::Net::HTTPClientSession& http = session->http();

        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_POST, "/json-1.0", Poco::Net::HTTPMessage::HTTP_1_1);
        request.setHost(host.str(), target);
        request.setContentLength(static_cast<std::streamsize>(requestText.size()));
        // Opening has used some of the time: after 3 of 10 seconds, 7 are left. A socket time-out
        // limits one operation and not the sum of them, so a slow trickle of data is caught by the
        // aborted() checks instead.
        const Poco::Timespan left = remainingUntil(deadline);
        http.setTimeout(left, left, left);
        std::ostream& out = http.sendRequest(request);
        out.write(requestText.data(), static_cast<std::streamsize>(requestText.size()));
        out.flush();

        Poco::Net::HTTPResponse response;
        std::istream& body = http.receiveResponse(response);
        // A header that the deadline cut short parses as one that ended.
        if (session->aborted())
            throw Poco::TimeoutException("The call took longer than its deadline");
        OMBRIK_LOG(Debug, "HTTP status        : %d %s", static_cast<int>(response.getStatus()),
                   Logging::escapeControlCharacters(response.getReason()).c_str());
        OMBRIK_LOG(Debug, "HTTP content type  : %s", Logging::escapeControlCharacters(response.getContentType()).c_str());
        OMBRIK_LOG(Debug, "HTTP content length: %lld", static_cast<long long>(response.getContentLength64()));
        OMBRIK_LOG(Debug, "HTTP version       : %s", Logging::escapeControlCharacters(response.getVersion()).c_str());
        OMBRIK_LOG(Debug, "Transfer encoding  : %s",
                   Logging::escapeControlCharacters(response.getTransferEncoding()).c_str());
        // The match is exact, so "application/json; charset=utf-8" is refused, as is a reply
        // without a content type. The HTTP status plays no part: an error status with a JSON body
        // still counts as a reply.
        if (response.getContentType() != "application/json")
        {
            OMBRIK_LOG(Error, "wrong content type, expected 'application/json'");
            return false;
        }
        // Turns an oversized reply away before any of it is read. Without a Content-Length header
        // Poco gives -1, which passes here, so the loop below counts the bytes as well.
        if (response.getContentLength64() > static_cast<Poco::Int64>(kMaxReplyBytes))
            throw Poco::DataFormatException("The reply is too large");
        std::string text;
        char buffer[16384];
        // A short last block puts the stream in a failed state although bytes arrived, and gcount
        // keeps the loop going for it: 20000 bytes come as 16384 and 3616, then a read of 0 ends
        // it.
        while (body.read(buffer, sizeof buffer) || body.gcount() > 0)
        {
            text.append(buffer, static_cast<std::size_t>(body.gcount()));
            if (text.size() > kMaxReplyBytes)
                throw Poco::DataFormatException("The reply is too large");
        }
        // A deadline that cut the reply short leaves a body that merely ended.
        if (session->aborted())
            throw Poco::TimeoutException("The call took longer than its deadline");
        // Only bad() marks a real read error; the end-of-file and fail bits are set whenever the
        // loop ends normally.
        if (body.bad())
            throw Poco::IOException("The reply could not be read");
        // The session lives on in the member after this call, so the deadline is lifted from it
        // once the reply is in.
        session->clearDeadline();
        replyText = std::move(text);
        return true;
    }
    catch (const Poco::Exception& exc)
    {
        OMBRIK_LOG(Error, "Error while connection to the server: %s",
                   Logging::escapeControlCharacters(exc.displayText()).c_str());
    }
    catch (const std::exception& exc)
    {
        OMBRIK_LOG(Error, "Error while connection to the server: %s", Logging::escapeControlCharacters(exc.what()).c_str());
    }
    return false;
}

} // namespace Ombrik::Talveen::Networking
