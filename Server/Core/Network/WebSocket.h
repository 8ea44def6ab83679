#pragma once

#include <Poco/Buffer.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/StreamSocket.h>

#include <string>

namespace Ombrik::Talveen::Network {

// Server side of a WebSocket connection: performs the opening handshake on a received HTTP
// request and then exchanges whole binary frames over the request's TCP connection.
class WebSocket : public Poco::Net::StreamSocket {
public:
    static const std::string kAcceptGuid;
    static const std::string kSupportedVersion;

    // Answers the handshake (101) and takes the connection over from the HTTP layer. Fails with
    // Poco::Net::WebSocketException when the request is no valid handshake; nothing is sent then.
    WebSocket(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response);
    ~WebSocket() override;

    int sendFrame(const void* data, int length, int flags = 0x82);
    // Receives one frame; buffer is resized to the payload, flags gets its first header byte.
    int receiveFrame(Poco::Buffer<char>& buffer, int& flags);

    static std::string computeAccept(const std::string& key);

private:
    static Poco::Net::SocketImpl* handshake(Poco::Net::HTTPServerRequest& request,
                                            Poco::Net::HTTPServerResponse& response);
};

} // namespace Ombrik::Talveen::Network
