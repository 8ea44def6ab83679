/*
 * Posts a hashed server id and a port as JSON and reads a yes or no from the JSON reply. The
 * return value and reachable answer separate questions: true with reachable false means that the
 * service replied without confirming the port, while false means that nothing was learned. The
 * body is built first because the request header needs its length.
 */
#include "Server/Core/Network/ExternalConnectionTester.h"

#include "Server/Core/Network/ReachabilityService.h"
#include "Server/Foundation/Buffer.h"
#include "Server/Foundation/CompactJsonWriter.h"

#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>

#include <json/reader.h>
#include <json/value.h>

#include <sstream>

OMBRIK_DEFINE_LOGGER(Ombrik::Talveen::Network::ExternalConnectionTester, "core.server")

namespace Ombrik::Talveen::Network {

bool ExternalConnectionTester::testConnection(const Foundation::String& serverId, int port, bool& reachable)
{
    reachable = false;
    try
    {
        const auto* bytes = reinterpret_cast<const unsigned char*>(serverId.c_str());
        Json::Value object(Json::objectValue);
        // What is sent is the SHA-1 of the id's bytes as 40 hex digits, not the id itself.
        object["serverId"] = Foundation::Buffer::fromRange(bytes, bytes + serverId.length()).sha1Hex().c_str();
        object["port"] = port;
        std::string body;
        Foundation::CompactJsonWriter::write(object, body);

        std::unique_ptr<Poco::Net::HTTPClientSession> session = ReachabilityService::openSession();
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_POST, "/verify", Poco::Net::HTTPMessage::HTTP_1_1);
        // The body goes out with a Content-Length instead of in chunks; that length counts bytes
        // and must equal what is streamed after the header.
        request.setChunkedTransferEncoding(false);
        request.setContentType("application/json");
        request.setContentLength(static_cast<std::streamsize>(body.size()));
        session->sendRequest(request) << body << std::flush;
        Poco::Net::HTTPResponse response;
        std::istream& stream = session->receiveResponse(response);
        // Another status is only logged. The content type and the body still decide the outcome,
        // so a JSON error reply is parsed like any other.
        if (response.getStatus() != Poco::Net::HTTPResponse::HTTP_OK) {
            OMBRIK_SLOG(Error, "HTTP status        : %d %s", static_cast<int>(response.getStatus()),
                        response.getReason().c_str());
            OMBRIK_SLOG(Error, "HTTP content type  : %s", response.getContentType().c_str());
            OMBRIK_SLOG(Error, "HTTP content length: %d", static_cast<int>(response.getContentLength()));
            OMBRIK_SLOG(Error, "HTTP version       : %s", response.getVersion().c_str());
            OMBRIK_SLOG(Error, "Transfer encoding  : %s", response.getTransferEncoding().c_str());
        }
        if (response.getContentType().rfind("application/json", 0) != 0) {
            OMBRIK_SLOG(Error, "wrong content type, expected 'application/json'");
            return false;
        }
        const std::string text = ReachabilityService::readBody(stream);
        OMBRIK_SLOG(Debug, "Received data: %s", text.c_str());
        Json::Value reply;
        Json::CharReaderBuilder reader;
        reader["collectComments"] = false;
        std::string errors;
        std::istringstream input(text);
        try
        {
            if (Json::parseFromStream(reader, input, &reply, &errors)) {
                // Looking up a name in an array or a number would throw, hence the isObject()
                // test. {"result":true} sets reachable; {} and [] both give null, so reachable is
                // false and the call still returns true.
                const Json::Value& result = reply.isObject() ? reply["result"] : Json::Value::nullSingleton();
                // asBool() throws for a string such as "yes"; the catch below then leads on to the
                // parse error in the log and a false return.
                reachable = result.isNull() ? false : result.asBool();
                return true;
            }
        }
        catch (const Json::Exception&)
        {
            reachable = false;
        }
        OMBRIK_SLOG(Error, "Error while parsing response from the server (%s)", text.c_str());
        return false;
    }
    catch (const Poco::Exception& e)
    {
        OMBRIK_SLOG(Error, "Error while connection to the server: %s", e.displayText().c_str());
        return false;
    }
}

} // namespace Ombrik::Talveen::Network
