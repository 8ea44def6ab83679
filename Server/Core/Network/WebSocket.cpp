/*
 * Turns a received HTTP request into a WebSocket connection. The constructor runs handshake, which
 * checks the request headers, sends the 101 answer, detaches the TCP socket from the HTTP layer
 * and wraps it in a WebSocketImpl. That object becomes this socket's impl(), which is why
 * sendFrame and receiveFrame can cast impl() without a check. The framing itself happens in
 * WebSocketImpl.
 */
#include "Server/Core/Network/WebSocket.h"

#include "Server/Core/Network/WebSocketImpl.h"

#include <Poco/Base64Encoder.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/NetException.h>
#include <Poco/SHA1Engine.h>
#include <Poco/String.h>
#include <Poco/StringTokenizer.h>

#include <sstream>

namespace Ombrik::Talveen::Network {

using Poco::Net::WebSocketException;

const std::string WebSocket::kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
const std::string WebSocket::kSupportedVersion = "13";

namespace {

// Connection holds a comma-separated list, so the token is searched for rather than compared with
// the whole value: "keep-alive, Upgrade" splits into two tokens and the second one matches,
// whatever its case.
bool hasUpgradeToken(const std::string& connection)
{
    Poco::StringTokenizer tokens(connection, ",",
                                 Poco::StringTokenizer::TOK_TRIM | Poco::StringTokenizer::TOK_IGNORE_EMPTY);
    for (const auto& token : tokens)
        if (Poco::icompare(token, "upgrade") == 0)
            return true;
    return false;
}

} // namespace

WebSocket::WebSocket(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response)
    : Poco::Net::StreamSocket(handshake(request, response))
{
}

WebSocket::~WebSocket() = default;

int WebSocket::sendFrame(const void* data, int length, int flags)
{
    return static_cast<WebSocketImpl*>(impl())->sendBytes(data, length, flags);
}

int WebSocket::receiveFrame(Poco::Buffer<char>& buffer, int& flags)
{
    auto* socketImpl = static_cast<WebSocketImpl*>(impl());
    const int n = socketImpl->receiveFrame(buffer);
    // The flags belong to the frame just read, so they are fetched before another receive
    // overwrites them.
    flags = socketImpl->frameFlags();
    return n;
}

std::string WebSocket::computeAccept(const std::string& key)
{
    Poco::SHA1Engine sha1;
    sha1.update(key + kAcceptGuid);
    const Poco::DigestEngine::Digest& digest = sha1.digest();
    std::ostringstream out;
    Poco::Base64Encoder encoder(out);
    // The 20 digest bytes become 28 characters; a line length of 0 turns line breaks off, as the
    // text goes into a header.
    encoder.rdbuf()->setLineLength(0);
    encoder.write(reinterpret_cast<const char*>(digest.data()), static_cast<std::streamsize>(digest.size()));
    // Writes out the last group with its padding; until then the text in out is incomplete.
    encoder.close();
    return out.str();
}

Poco::Net::SocketImpl* WebSocket::handshake(Poco::Net::HTTPServerRequest& request,
                                            Poco::Net::HTTPServerResponse& response)
{
    if (!hasUpgradeToken(request.get("Connection", ""))
        || Poco::icompare(request.get("Upgrade", ""), "websocket") != 0)
        throw WebSocketException("No WebSocket handshake", WebSocketImpl::kErrorNoHandshake);
    const std::string version = request.get("Sec-WebSocket-Version", "");
    if (version.empty())
        throw WebSocketException("Missing Sec-WebSocket-Version in handshake request",
                                 WebSocketImpl::kErrorHandshakeNoVersion);
    if (version != kSupportedVersion)
        throw WebSocketException("Unsupported WebSocket version requested", version,
                                 WebSocketImpl::kErrorHandshakeUnsupportedVersion);
    const std::string key = Poco::trim(request.get("Sec-WebSocket-Key", ""));
    if (key.empty())
        throw WebSocketException("Missing Sec-WebSocket-Key in handshake request",
                                 WebSocketImpl::kErrorHandshakeNoKey);
    // Detaching the socket needs the concrete request class, so the cast is tested while the
    // response is still untouched.
    auto* requestImpl = dynamic_cast<Poco::Net::HTTPServerRequestImpl*>(&request);
    if (!requestImpl)
        throw WebSocketException("No WebSocket handshake", WebSocketImpl::kErrorNoHandshake);

    response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_SWITCHING_PROTOCOLS);
    response.set("Upgrade", "websocket");
    response.set("Connection", "Upgrade");
    response.set("Sec-WebSocket-Accept", computeAccept(key));
    response.setContentLength(0);
    // The answer must leave before the socket is detached, as the connection carries frames from
    // then on.
    response.send().flush();

    Poco::Net::StreamSocket socket = requestImpl->detachSocket();
    // WebSocketImpl takes its own reference, so the stream socket outlives the local handle.
    return new WebSocketImpl(static_cast<Poco::Net::StreamSocketImpl*>(socket.impl()), false);
}

} // namespace Ombrik::Talveen::Network
