/*
 * Answers JSON method calls sent to one fixed path. createRequestHandler makes a Handler per
 * matching request; its handleRequest calls process, then adds the error code and server details
 * and sends the document, gzipped if the client accepts that. process reads and parses the body,
 * finds the JsonHandler by method name and checks in order: client verification, known method,
 * loopback, authentication; then it makes the call. The parsed request and the reply are the same
 * Json::Value. Connection threads share the method table, so addHandler and findHandler lock it.
 */
#include "Server/Core/Network/JsonRequestHandlerFactory.h"

#include "Server/Core/Logging/EscapedText.h"
#include "Server/Core/Logging/Logging.h"
#include "Server/Core/Network/AddHandler.h"
#include "Server/Core/Network/AuthenticationException.h"
#include "Server/Core/Network/AuthenticationManager.h"
#include "Server/Core/Network/LoopbackAddress.h"
#include "Server/Core/Settings/InfoUtil.h"
#include "Server/Foundation/BoundedJsonReader.h"
#include "Server/Foundation/CompactJsonWriter.h"

#include <Poco/DeflatingStream.h>
#include <Poco/Exception.h>
#include <Poco/Timestamp.h>

#include <exception>
#include <istream>
#include <sstream>
#include <string>

OMBRIK_DEFINE_LOGGER(Ombrik::Talveen::Network::JsonRequestHandlerFactory, "core.json")

namespace Ombrik::Talveen::Network {

using Foundation::AutoPtr;
using Foundation::String;

namespace {

const char kPath[] = "/json-1.0";

int millisecondsSince(const Poco::Timestamp& start)
{
    return static_cast<int>(start.elapsed() / 1000);
}

/// Reads at most limit bytes of the body; false when it is longer.
bool readBody(std::istream& stream, std::size_t limit, std::string& body)
{
    char chunk[8192];
    // The last read usually fails for want of a full chunk yet still delivers bytes, so gcount
    // decides: a body of 10000 bytes comes as 8192, then 1808, then 0, which ends the loop.
    while (stream.read(chunk, sizeof(chunk)) || stream.gcount() > 0)
    {
        body.append(chunk, static_cast<std::size_t>(stream.gcount()));
        // Tested after the append, so body can exceed limit by up to one chunk before reading
        // stops; exactly limit bytes still pass.
        if (body.size() > limit)
            return false;
    }
    return true;
}

std::string gzip(const std::string& text)
{
    std::ostringstream compressed;
    Poco::DeflatingOutputStream deflater(compressed, Poco::DeflatingStreamBuf::STREAM_GZIP);
    deflater.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Closing writes the remaining data and the gzip trailer; calling str() before it would return
    // a truncated stream.
    deflater.close();
    return compressed.str();
}

} // namespace

/// The outcome of the checks and the method call of one request.
struct JsonRequestHandlerFactory::Handler::Outcome
{
    // Zero is success; process sets a negative code for each failure.
    int errorCode = 0;
    String errorMessage;
    String userId;
    bool authenticated = false;
};

JsonRequestHandlerFactory::JsonRequestHandlerFactory()
{
    (*handlers)["add"] = AutoPtr<JsonHandler>(new AddHandler);
}

JsonRequestHandlerFactory::~JsonRequestHandlerFactory() = default;

Poco::Net::HTTPRequestHandler* JsonRequestHandlerFactory::createRequestHandler(
    const Poco::Net::HTTPServerRequest& request)
{
    // The whole URI is compared, so a query string after the path makes the factory decline.
    if (request.getURI() != kPath)
        return nullptr;
    return new Handler(this);
}

// Registering a name again replaces its handler; calls already running keep the one they found.
void JsonRequestHandlerFactory::addHandler(String method, AutoPtr<JsonHandler> handler)
{
    std::unique_lock<std::shared_mutex> guard(lock);
    (*handlers)[method] = handler;
}

AutoPtr<JsonHandler> JsonRequestHandlerFactory::findHandler(const String& method)
{
    std::shared_lock<std::shared_mutex> guard(lock);
    // An unregistered name yields this null pointer, which process answers with -2.
    static const AutoPtr<JsonHandler> none;
    return handlers.get(method, none);
}

JsonRequestHandlerFactory::Handler::Handler(JsonRequestHandlerFactory* factory) : factory(factory) {}

bool JsonRequestHandlerFactory::Handler::requiresSecureConnection(const Poco::Net::HTTPServerRequest&)
{
    return true;
}

// Each early return leaves root an object or null, because handleRequest then adds members to it
// and jsoncpp throws on other types.
JsonRequestHandlerFactory::Handler::Outcome JsonRequestHandlerFactory::Handler::process(
    Poco::Net::HTTPServerRequest& request, Json::Value& root)
{
    Outcome outcome;
    auto malformed = [&]() {
        outcome.errorCode = -1;
        outcome.errorMessage = "Malformed request.";
        return outcome;
    };

    std::string body;
    // A body past the size, value or nesting bounds is answered as one that is not JSON.
    if (!readBody(request.stream(), JsonRequestHandlerFactory::kMaxRequestSize, body)
        || !Foundation::BoundedJsonReader::parse(body.data(), body.data() + body.size(), root))
    {
        if (!root.isObject())
            root = Json::Value(Json::objectValue);
        return malformed();
    }
    // Only an object (or null, read as an empty request) is a request document.
    if (!root.isObject() && !root.isNull())
    {
        root = Json::Value(Json::objectValue);
        return malformed();
    }

    AutoPtr<JsonHandler> handler;
    String method;
    String userName;
    String password;
    Json::Value clientInfo;
    try
    {
        method = root.get("method", "").asString();
        clientInfo = root.get("clientInfo", Json::Value(Json::objectValue));
        // Only the conversion matters: it throws on, say, a text currentTime, which is then
        // answered as a malformed request.
        static_cast<void>(clientInfo.get("currentTime", 0).asInt64());

        handler = factory->findHandler(method);

        // Tested before the null handler, so a client without the token gets -5 whether or not the
        // method exists.
        if (clientInfo.get("verification", "").asString() != Core::InfoUtil::instance().verificationToken().str())
        {
            outcome.errorCode = -5;
            outcome.errorMessage = "Client verification failed.";
            return outcome;
        }
        if (handler.isNull())
        {
            outcome.errorCode = -2;
            outcome.errorMessage = "Unknown method.";
            return outcome;
        }
        if (!isLoopbackAddress(request.clientAddress().host()) && handler->isLocalhostOnly())
        {
            outcome.errorCode = -3;
            outcome.errorMessage = "Localhost only.";
            return outcome;
        }

        userName = clientInfo.get("userName", "").asString();
        password = clientInfo.get("password", "").asString();
    }
    catch (const Json::Exception&)
    {
        return malformed();
    }

    // Runs even for methods that need no authentication, since the handler and the reply's
    // serverInfo both use its result.
    outcome.authenticated = Model::AuthenticationManager::instance().authenticate(userName, password, outcome.userId);
    if (!outcome.authenticated && handler->requiresAuthentication())
    {
        outcome.errorCode = -666;
        outcome.errorMessage = "Authentication error.";
        return outcome;
    }

    String deviceName;
    String clientId;
    double version = 0;
    try
    {
        // A wrong type here is found after authentication, so this malformed reply still carries
        // what authentication found.
        deviceName = clientInfo.get("deviceName", "").asString();
        clientId = clientInfo.get("clientId", "").asString();
        version = clientInfo.get("version", 0).asDouble();
    }
    catch (const Json::Exception&)
    {
        return malformed();
    }
    // Filled by position: the neighbouring strings userId, userName and deviceName would compile
    // in any order, so keep to the struct's.
    const JsonHandler::ClientInfo info{request, clientId, version, outcome.authenticated, outcome.userId,
                                       userName, deviceName};

    try
    {
        // The right side runs first, so a handler that throws adds no result. A missing params
        // arrives as null, and a message the handler writes is sent even with code 0.
        root["result"] = handler->handleMethod(method, root.get("params", Json::Value()), outcome.errorMessage, info);
        outcome.errorCode = 0;
    }
    catch (const AuthenticationException&)
    {
        outcome.errorCode = -666;
        outcome.errorMessage = "Authentication error.";
    }
    catch (const Poco::FileException& exc)
    {
        // The message of a file error is the server's path: the client gets the kind alone.
        OMBRIK_LOG(Warning, "Method %s failed: %s", Logging::escapeControlCharacters(method.str()).c_str(),
                   Logging::escapeControlCharacters(exc.displayText()).c_str());
        outcome.errorCode = -4;
        outcome.errorMessage = exc.name();
    }
    catch (const Poco::PathSyntaxException& exc)
    {
        // This branch must stand before the one for Poco::Exception, its base, which sends the
        // full display text.
        OMBRIK_LOG(Warning, "Method %s failed: %s", Logging::escapeControlCharacters(method.str()).c_str(),
                   Logging::escapeControlCharacters(exc.displayText()).c_str());
        outcome.errorCode = -4;
        outcome.errorMessage = exc.name();
    }
    catch (const Poco::Exception& exc)
    {
        // Poco::Exception is itself a std::exception, but its what() gives the name alone; caught
        // here, the client gets name and message.
        outcome.errorCode = -4;
        outcome.errorMessage = exc.displayText();
    }
    catch (const std::exception& exc)
    {
        outcome.errorCode = -4;
        outcome.errorMessage = exc.what();
    }
    catch (...)
    {
        outcome.errorCode = -4;
        outcome.errorMessage = "Unexpected exception.";
    }
    return outcome;
}

// Method failures travel as errorCode in an ordinary 200 reply. Exceptions end here; if nothing
// was sent by then, HTTPServerConnection::processRequest answers 500 and closes the connection.
void JsonRequestHandlerFactory::Handler::handleRequest(Poco::Net::HTTPServerRequest& request,
                                                       Poco::Net::HTTPServerResponse& response, bool)
{
    const Poco::Timestamp start;
    try
    {
        OMBRIK_LOG(Debug, "JsonRequestHandlerFactory::handleRequest()");

        Json::Value root;
        const Outcome outcome = process(request, root);

        if (!outcome.errorMessage.isEmpty())
        {
            OMBRIK_LOG(Debug, "Sending error message: %s",
                       Logging::escapeControlCharacters(outcome.errorMessage.str()).c_str());
            root["errorMessage"] = outcome.errorMessage.str();
        }
        // Set after process, so errorCode and serverInfo replace any members of those names that
        // the request document brought.
        root["errorCode"] = outcome.errorCode;
        root["serverInfo"] = serverInfo(outcome.userId, 0, outcome.authenticated);

        std::string body = Foundation::CompactJsonWriter::write(root).str();
        if (request.has("Accept-Encoding") && request.get("Accept-Encoding").find("gzip") != std::string::npos)
        {
            body = gzip(body);
            response.set("Content-Encoding", "gzip");
        }
        response.setContentType("application/json");
        // sendBuffer sends the headers with the body's final length, so the compression and the
        // header changes must come before it.
        response.sendBuffer(body.data(), body.size());

        OMBRIK_LOG(Debug, "handleRequest took: %i ms", millisecondsSince(start));
    }
    catch (const Poco::Exception& exc)
    {
        OMBRIK_LOG(Warning, "Exception caught after %i ms: %s", millisecondsSince(start), exc.message().c_str());
    }
    catch (...)
    {
        OMBRIK_LOG(Warning, "Unknown exception occured after %i ms", millisecondsSince(start));
    }
}

Json::Value JsonRequestHandlerFactory::Handler::serverInfo(const String& userId, std::int64_t timeDifference,
                                                          bool authenticated)
{
    Core::InfoUtil& info = Core::InfoUtil::instance();
    Json::Value result;
    result["version"] = info.buildNumber();
    result["id"] = info.publicServerId().str();
    result["name"] = info.computerName().str();
    result["multiUserMode"] = Model::AuthenticationManager::instance().isMultiUserMode();
    result["serverPasswordSalt"] = info.serverPasswordSalt().str();
    result["timeDifference"] = static_cast<Json::Int64>(timeDifference);
    if (authenticated)
        result["remoteId"] = info.remoteServerId().str();
    result["operatingSystemName"] = info.platformName().str();
    result["operatingSystemVersion"] = info.operatingSystemVersion().str();
    // Still empty when process returned before authenticating, as with -5, and the member is then
    // left out.
    if (!userId.isEmpty())
        result["userId"] = userId.str();
    return result;
}

} // namespace Ombrik::Talveen::Network
