/*
 * Sends one JSON method call to the first tracker address and reports the outcome as a result
 * code. callMethod builds the request and parses the reply; sendRequest, between the two, does the
 * HTTP exchange. Each exchange puts its session in a process-wide list through a Registration, and
 * the list's lock also guards the aborted flags. abortAllCalls, run from another thread, marks the
 * listed calls and shuts their sockets down. The sending thread notices this at its next check or
 * when its socket operation fails, and leaves through the common handler.
 */
#include "Networking/TrackerService/TrackerMethodCall.h"

#include "Server/Core/Logging/EscapedText.h"
#include "Server/Core/Network/SocketShutdown.h"
#include "Server/Core/Settings/InfoUtil.h"
#include "Server/Foundation/CompactJsonWriter.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSessionFactory.h>
#include <Poco/Net/NetException.h>
#include <Poco/URI.h>

#include <json/reader.h>

#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

OMBRIK_DEFINE_LOGGER(Ombrik::Talveen::Networking::TrackerService::TrackerMethodCall,
                     "core.trackerService.trackerMethodCall")

namespace Ombrik::Talveen::Networking::TrackerService {

namespace {

// A call in progress. Once aborted, its thread gives up at the next step; the flag and the
// shut-down happen under the list's lock, so an abort that comes before the connection exists
// is not lost.
struct CallInProgress
{
    // Set before the call is listed, so abortAllCalls can use it without a null test.
    std::unique_ptr<Poco::Net::HTTPClientSession> session;
    bool aborted = false;
};

std::mutex& callsMutex()
{
    // Allocated once and not freed, so a call still running on another thread while statics are
    // destroyed at exit finds the mutex alive. The list below is kept the same way.
    static std::mutex* mutex = new std::mutex;
    return *mutex;
}

std::vector<std::shared_ptr<CallInProgress>>& callsInProgress()
{
    static auto* calls = new std::vector<std::shared_ptr<CallInProgress>>;
    return *calls;
}

class Registration
{
public:
    explicit Registration(std::shared_ptr<CallInProgress> c) : call(std::move(c))
    {
        std::lock_guard<std::mutex> lock(callsMutex());
        callsInProgress().push_back(call);
    }
    ~Registration()
    {
        std::lock_guard<std::mutex> lock(callsMutex());
        auto& calls = callsInProgress();
        // abortAllCalls empties the list, so the entry may be gone already; the search then ends
        // without a match and nothing is erased.
        for (auto it = calls.begin(); it != calls.end(); ++it)
            if (*it == call)
            {
                calls.erase(it);
                break;
            }
    }
    // Throws when the call was aborted: its socket may have been opened after the abort.
    void check() const
    {
        std::lock_guard<std::mutex> lock(callsMutex());
        // NetException derives from Poco::Exception, so the handler in sendRequest turns it into
        // code 102.
        if (call->aborted)
            throw Poco::Net::NetException("The tracker call was aborted");
    }

private:
    std::shared_ptr<CallInProgress> call;
};

// Reads block by block and gives up once the limit is passed, which also bounds a reply that
// declares no length. With the limit of 1048576 bytes, 128 full blocks of 8192 still pass and one
// byte more throws.
std::string readBounded(std::istream& body)
{
    std::string text;
    char block[8192];
    // The last read usually falls short and puts the stream in its fail state, though bytes have
    // arrived. Testing gcount instead of the stream keeps that final partial block.
    while (body.read(block, sizeof block), body.gcount() > 0)
    {
        text.append(block, static_cast<std::size_t>(body.gcount()));
        if (text.size() > TrackerMethodCall::kMaxReplySize)
            throw Poco::DataFormatException("The tracker's reply is larger than " +
                                            std::to_string(TrackerMethodCall::kMaxReplySize) + " bytes");
    }
    // Reaching the end sets the eof and fail bits but not the bad bit, so a normal end isn't taken
    // for an error.
    if (body.bad())
        throw Poco::IOException("The tracker's reply could not be read");
    return text;
}

} // namespace

TrackerMethodCall::Result TrackerMethodCall::callMethod(bool secure, const Foundation::String& methodName,
                                                        const Json::Value& parameters, Json::Value& reply)
{
    // Cleared first, so a failed call can't leave the caller with the values of an earlier one.
    reply = Json::Value();
    // Anything but an object is replaced by an empty object, because JsonCpp refuses named members
    // on, say, an array. The two members below are written last and so overwrite parameters of the
    // same name.
    Json::Value request = parameters.isObject() ? parameters : Json::Value(Json::objectValue);
    request["name"] = methodName.c_str();
    request["version"] = kProtocolVersion;

    Foundation::String replyText;
    Result result = sendRequest(secure, Foundation::CompactJsonWriter::write(request), replyText);
    if (result.code != 0)
        return result;

    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    const std::string text(replyText.c_str(), replyText.length());
    std::string errors;
    Json::Value parsed;
    if (!reader->parse(text.data(), text.data() + text.size(), &parsed, &errors))
        return {103, "Json parsing failed!"};
    reply = parsed;

    // Valid JSON without an error code counts as success: both {"serverPin":"x"} and [] give 0
    // with the reply filled. Callers therefore have to check the shape of what they read.
    if (!reply.isObject() || !reply.isMember("errorCode") || reply["errorCode"].isNull())
        return {};
    const Json::Value& errorCode = reply["errorCode"];
    // An error code such as "5" in quotes, or one beyond 32 bits, gives 103, although the reply
    // stays filled.
    if (!errorCode.isInt())
        return {103, "Json parsing failed!"};
    const Poco::Int32 code = errorCode.asInt();
    OMBRIK_LOG(Debug, "%s: %s", "errorCode", code != 0 ? "failed" : "succeeded");
    if (reply.isMember("description"))
        OMBRIK_LOG(Debug, "%s: %s", "description",
                   Logging::escapeControlCharacters(reply["description"].isString() ? reply["description"].asString()
                                                                                    : std::string())
                       .c_str());
    // The tracker's own code is passed on as it came: {"errorCode":7} gives 7 with an empty
    // message, as the description is only logged.
    return {code, {}};
}

TrackerMethodCall::Result TrackerMethodCall::sendRequest(bool secure, const Foundation::String& body,
                                                         Foundation::String& reply)
{
    reply = Foundation::String();
    const Foundation::List<Foundation::String> addresses = Core::InfoUtil::instance().trackerServerAddresses();
    if (addresses.isEmpty())
    {
        OMBRIK_LOG(Error, "None of tracker servers responded!");
        return {100, "Server is not responding"};
    }
    // Only the front address is tried; the others don't serve as a fallback within a call.
    const std::string host = addresses->front().c_str();
    const int port = secure ? kSecurePort : kPlainPort;
    OMBRIK_LOG(Debug, "======================================");
    OMBRIK_LOG(Debug, "Attempting connection to:\n%s:%d", Logging::escapeControlCharacters(host).c_str(), port);
    OMBRIK_LOG(Debug, "======================================");

    try
    {
        Poco::URI uri;
        uri.setScheme(secure ? "https" : "http");
        uri.setHost(host);
        uri.setPort(static_cast<Poco::UInt16>(port));
        auto call = std::make_shared<CallInProgress>();
        // Creating the session doesn't connect yet; that happens in sendRequest on the session. A
        // scheme the factory doesn't know throws here and ends as 102.
        call->session.reset(Poco::Net::HTTPSessionFactory::defaultFactory().createClientSession(uri));
        // Its destructor takes the call off the list on every way out of the block, early returns
        // and exceptions included.
        Registration registration(call);
        Poco::Net::HTTPClientSession& session = *call->session;

        const std::string text(body.c_str(), body.length());
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_POST, "/method", Poco::Net::HTTPMessage::HTTP_1_1);
        // Must equal the number of bytes written below, since the server finds the end of the body
        // by it.
        request.setContentLength(static_cast<std::streamsize>(text.size()));
        OMBRIK_LOG(Debug, "Sending request:\n%s", text.c_str());
        // An abort since the registration found no open socket to shut down, so the flag has to
        // stop the call before it connects. The check after sendRequest covers an abort that came
        // while the connection was being opened.
        registration.check();
        std::ostream& out = session.sendRequest(request);
        registration.check();
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        out.flush();

        Poco::Net::HTTPResponse response;
        std::istream& in = session.receiveResponse(response);
        registration.check();
        OMBRIK_LOG(Debug, "HTTP status        : %s",
                   Logging::escapeControlCharacters(std::to_string(int(response.getStatus())) + " " +
                                                    response.getReason())
                       .c_str());
        OMBRIK_LOG(Debug, "HTTP content type  : %s", Logging::escapeControlCharacters(response.getContentType()).c_str());
        OMBRIK_LOG(Debug, "HTTP content length: %d", int(response.getContentLength()));
        OMBRIK_LOG(Debug, "HTTP version       : %s", Logging::escapeControlCharacters(response.getVersion()).c_str());
        OMBRIK_LOG(Debug, "Transfer encoding  : %s",
                   Logging::escapeControlCharacters(response.getTransferEncoding()).c_str());

        // The comparison is with the whole header value, so "application/json; charset=utf-8"
        // gives 101 as well. The HTTP status is only logged and doesn't decide the result.
        if (response.getContentType() != "application/json")
        {
            OMBRIK_LOG(Error, "wrong content type, expected 'application/json'");
            return {101, "Wrong content type"};
        }
        for (const auto& header : response)
            OMBRIK_LOG(Debug, "parameter: %s = %s", Logging::escapeControlCharacters(header.first).c_str(),
                       Logging::escapeControlCharacters(header.second).c_str());
        // A declared length over the limit is refused before any of the body is read; readBounded
        // covers replies that declare none.
        if (response.hasContentLength() && response.getContentLength64() > Poco::Int64(kMaxReplySize))
            throw Poco::DataFormatException("The tracker's reply is larger than " + std::to_string(kMaxReplySize) +
                                            " bytes");
        const std::string replyText = readBounded(in);
        // A socket shut down by an abort can look like the normal end of the body, so a text cut
        // short must not be handed on as a reply.
        registration.check();
        OMBRIK_LOG(Debug, "Received response:\n%s\n", Logging::escapeControlCharactersInMessage(replyText).c_str());
        reply = Foundation::String(replyText);
        return {};
    }
    catch (const Poco::Exception& e)
    {
        // Connection failures, time-outs, aborted calls and oversized replies all arrive here and
        // share code 102; only the text tells them apart.
        const std::string text = e.displayText();
        OMBRIK_LOG(Error, "Error while connecting to the server: %s", Logging::escapeControlCharacters(text).c_str());
        return {102, Foundation::String(text)};
    }
}

void TrackerMethodCall::abortAllCalls()
{
    std::lock_guard<std::mutex> lock(callsMutex());
    for (const std::shared_ptr<CallInProgress>& call : callsInProgress())
    {
        // The flag is set before the shut-down and under the lock that check() takes, so a thread
        // woken by its failing socket finds it set.
        call->aborted = true;
        Network::shutdownDescriptor(call->session->socket());
    }
    // The sending threads hold their own shared pointers, so clearing the list frees no session in
    // use. Calls registered later start unmarked.
    callsInProgress().clear();
}

} // namespace Ombrik::Talveen::Networking::TrackerService
