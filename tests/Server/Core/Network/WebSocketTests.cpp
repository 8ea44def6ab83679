/*
 * Runs the server's WebSocket over a real loopback connection and plays the client by hand. A
 * fixture sends the text of a request, has Poco parse it on the accepted end and builds the
 * WebSocket from that request and response; the tests then compare raw bytes on the client end or
 * feed in frames made by sendClientFrame. One thread does both sides, so data must be sent before
 * the other side reads it. The last test checks createSocketPair on its own.
 */
#include "Server/Core/Network/SocketPair.h"
#include "Server/Core/Network/WebSocket.h"
#include "Server/Core/Network/WebSocketImpl.h"

#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/HTTPServerResponseImpl.h>
#include <Poco/Net/HTTPServerSession.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

using Ombrik::Talveen::Network::WebSocket;
using Ombrik::Talveen::Network::WebSocketImpl;
using Ombrik::Talveen::Network::createSocketPair;

namespace {

// A loopback connection whose server end reads one HTTP request, as the HTTP layer would.
class HandshakeFixture : public ::testing::Test {
protected:
    // Port 0 lets the system pick a free port. The listen queue completes the connection before
    // acceptConnection() is called, so one thread can connect and accept in turn.
    void SetUp() override
    {
        _listener.bind(Poco::Net::SocketAddress("127.0.0.1", 0));
        _listener.listen(1);
        _client.connect(_listener.address());
        _server = _listener.acceptConnection();
        // An answer that never reaches the client ends in a timeout exception after 5 s instead of
        // a hanging test.
        _client.setReceiveTimeout(Poco::Timespan(5, 0));
        _server.setReceiveTimeout(Poco::Timespan(5, 0));
    }

    // Sends the request text and parses it on the server end.
    void receiveRequest(const std::string& headers)
    {
        // Each line in headers must bring its own CRLF; the one added here is the blank line that
        // ends the head.
        const std::string text = "GET /korvel-link HTTP/1.1\r\nHost: localhost\r\n" + headers + "\r\n";
        _client.sendBytes(text.data(), static_cast<int>(text.size()));
        _params = new Poco::Net::HTTPServerParams;
        _session = std::make_unique<Poco::Net::HTTPServerSession>(_server, _params);
        _response = std::make_unique<Poco::Net::HTTPServerResponseImpl>(*_session);
        // Constructing the request reads the head from the socket, so the text must already be
        // sent.
        _request = std::make_unique<Poco::Net::HTTPServerRequestImpl>(*_response, *_session, _params.get());
        _response->setVersion(_request->getVersion());
    }

    std::unique_ptr<WebSocket> upgrade(const std::string& key = "dGhlIHNhbXBsZSBub25jZQ==")
    {
        receiveRequest("Connection: keep-alive, Upgrade\r\nUpgrade: WebSocket\r\n"
                       "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " + key + "\r\n");
        auto socket = std::make_unique<WebSocket>(*_request, *_response);
        // Takes the 101 answer off the client end; otherwise its bytes would be read as the start
        // of the first frame.
        readResponseHead();
        return socket;
    }

    std::string readResponseHead()
    {
        std::string head;
        char c;
        // Reads one byte at a time so that nothing after the blank line is swallowed. A closed
        // connection ends the loop with whatever came so far.
        while (head.find("\r\n\r\n") == std::string::npos && _client.receiveBytes(&c, 1) == 1)
            head += c;
        return head;
    }

    std::vector<unsigned char> readExactly(std::size_t n)
    {
        std::vector<unsigned char> bytes(n);
        std::size_t got = 0;
        // TCP may deliver a frame in pieces, so reading goes on until n bytes are there. On a
        // close the result is shortened to what came, and its size tells the caller.
        while (got < n) {
            const int r = _client.receiveBytes(bytes.data() + got, static_cast<int>(n - got));
            if (r <= 0)
                break;
            got += static_cast<std::size_t>(r);
        }
        bytes.resize(got);
        return bytes;
    }

    // Builds one final frame with the shortest length form, for payloads up to 65535 bytes. An
    // unmasked payload of 300 bytes gives the length bytes 126, 0x01, 0x2C.
    void sendClientFrame(int opcode, const std::string& payload, bool masked)
    {
        std::vector<unsigned char> frame{static_cast<unsigned char>(0x80 | opcode)};
        const unsigned char maskBit = masked ? 0x80 : 0;
        if (payload.size() <= 125) {
            frame.push_back(static_cast<unsigned char>(maskBit | payload.size()));
        } else {
            frame.push_back(maskBit | 126);
            frame.push_back(static_cast<unsigned char>(payload.size() >> 8));
            frame.push_back(static_cast<unsigned char>(payload.size()));
        }
        const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
        if (masked)
            frame.insert(frame.end(), mask, mask + 4);
        // Byte i is XORed with mask byte i % 4, so a masked payload starting with 'p' (0x70) goes
        // out as 0x70 ^ 0x12 = 0x62.
        for (std::size_t i = 0; i < payload.size(); ++i)
            frame.push_back(static_cast<unsigned char>(payload[i] ^ (masked ? mask[i % 4] : 0)));
        _client.sendBytes(frame.data(), static_cast<int>(frame.size()));
    }

    Poco::Net::ServerSocket _listener;
    Poco::Net::StreamSocket _client;
    Poco::Net::StreamSocket _server;
    Poco::Net::HTTPServerParams::Ptr _params;
    // Request and response refer to the session, so they are declared after it and destroyed
    // before it.
    std::unique_ptr<Poco::Net::HTTPServerSession> _session;
    std::unique_ptr<Poco::Net::HTTPServerResponseImpl> _response;
    std::unique_ptr<Poco::Net::HTTPServerRequestImpl> _request;
};

} // namespace

TEST(WebSocketAccept, MatchesTheWorkedExample)
{
    // Key and answer are the sample pair of RFC 6455, so the expected value does not come from the
    // code under test.
    EXPECT_EQ(WebSocket::computeAccept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST_F(HandshakeFixture, AcceptsMixedCaseUpgradeAndAnswers101)
{
    // Upgrade is only one entry of the Connection list, the protocol name is in mixed case, and
    // the key has blanks around it that must be trimmed before the accept value is computed.
    receiveRequest("Connection: keep-alive, Upgrade\r\nUpgrade: WebSocket\r\n"
                   "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key:  dGhlIHNhbXBsZSBub25jZQ==  \r\n");
    WebSocket socket(*_request, *_response);
    const std::string head = readResponseHead();
    EXPECT_EQ(head.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u) << head;
    EXPECT_NE(head.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos);
    EXPECT_NE(head.find("Upgrade: websocket\r\n"), std::string::npos);
    EXPECT_NE(head.find("Connection: Upgrade\r\n"), std::string::npos);
}

TEST_F(HandshakeFixture, RefusesBadHandshakes)
{
    struct Case {
        std::string headers;
        std::string message;
        int code;
    };
    // Each case spoils one header and leaves the others in order, so message and code point to
    // that header. A key of blanks alone counts as missing.
    const std::vector<Case> cases = {
        {"Connection: keep-alive\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: a\r\n",
         "No WebSocket handshake", 1},
        {"Connection: Upgrade\r\nUpgrade: h2c\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: a\r\n",
         "No WebSocket handshake", 1},
        {"Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Key: a\r\n",
         "Missing Sec-WebSocket-Version in handshake request", 2},
        {"Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 8\r\nSec-WebSocket-Key: a\r\n",
         "Unsupported WebSocket version requested", 3},
        {"Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key:    \r\n",
         "Missing Sec-WebSocket-Key in handshake request", 4},
    };
    for (const auto& c : cases) {
        // Each case needs a connection of its own, as the one before has used up its request. The
        // HTTP objects go before the sockets, and the session last among them, since the other two
        // refer to it.
        TearDown();
        _request.reset();
        _response.reset();
        _session.reset();
        _listener.close();
        _client.close();
        _server.close();
        _listener = Poco::Net::ServerSocket();
        _client = Poco::Net::StreamSocket();
        SetUp();
        receiveRequest(c.headers);
        try {
            WebSocket socket(*_request, *_response);
            ADD_FAILURE() << "accepted: " << c.headers;
        } catch (const Poco::Net::WebSocketException& e) {
            EXPECT_EQ(e.message().rfind(c.message, 0), 0u) << e.message();
            EXPECT_EQ(e.code(), c.code);
        }
        // A refusal leaves the response unsent, so the caller can still answer the request in its
        // own way.
        EXPECT_FALSE(_response->sent());
    }
}

TEST_F(HandshakeFixture, SendsUnmaskedBinaryFramesWithTheShortestLength)
{
    auto socket = upgrade();
    struct Case {
        std::size_t payload;
        std::size_t header;
    };
    // The sizes sit on both sides of each length form: up to 125 fits the second byte (2 header
    // bytes), up to 65535 takes two more (4), and beyond that eight more (10). The count that
    // sendFrame returns leaves out the header.
    for (const Case c : {Case{0, 2}, Case{125, 2}, Case{126, 4}, Case{65535, 4}, Case{65536, 10}}) {
        const std::string payload(c.payload, 'x');
        EXPECT_EQ(socket->sendFrame(payload.data(), static_cast<int>(payload.size())), static_cast<int>(c.payload));
        const auto frame = readExactly(c.payload + c.header);
        ASSERT_EQ(frame.size(), c.payload + c.header);
        EXPECT_EQ(frame[0], 0x82);
        EXPECT_EQ(frame[1] & 0x80, 0) << "mask bit set";
        EXPECT_EQ(std::string(frame.begin() + static_cast<long>(c.header), frame.end()), payload);
    }
}

TEST_F(HandshakeFixture, ReceivesMaskedUnmaskedAndControlFramesAlike)
{
    auto socket = upgrade();
    struct Case {
        int opcode;
        std::string payload;
        bool masked;
    };
    // Control frames reach the caller like data frames. The text frame follows a close frame, so a
    // received close does not stop later frames from being read; its 300 bytes use the two-byte
    // length.
    const std::vector<Case> cases = {
        {2, "payload", true}, {2, "payload", false}, {2, "", true}, {2, "", false},
        {9, "ping", false},   {10, "pong", true},    {8, "", false}, {1, std::string(300, 't'), true},
    };
    for (const auto& c : cases) {
        sendClientFrame(c.opcode, c.payload, c.masked);
        // The buffer starts empty, so receiveFrame must size it to the payload itself.
        Poco::Buffer<char> buffer(0);
        int flags = 0;
        EXPECT_EQ(socket->receiveFrame(buffer, flags), static_cast<int>(c.payload.size()));
        EXPECT_EQ(std::string(buffer.begin(), buffer.size()), c.payload);
        // flags is the first header byte as sent: 0x80 | 9 = 0x89 for the ping.
        EXPECT_EQ(flags, 0x80 | c.opcode);
    }
    EXPECT_EQ(_client.available(), 0) << "nothing is sent back";
}

TEST_F(HandshakeFixture, ReceiveBytesChecksTheCallerBuffer)
{
    auto socket = upgrade();
    sendClientFrame(2, std::string(20, 'a'), true);
    char buffer[15];
    try {
        socket->receiveBytes(buffer, sizeof(buffer));
        FAIL() << "accepted a 20-byte frame into 15 bytes";
    } catch (const Poco::Net::WebSocketException& e) {
        EXPECT_EQ(e.message(), "Insufficient buffer for payload size 20");
        EXPECT_EQ(e.code(), 10);
    }
}

TEST_F(HandshakeFixture, PeerCloseAndTruncatedFrames)
{
    auto socket = upgrade();
    // The header announces 5 payload bytes, only 2 follow, and shutdownSend() ends the stream
    // there.
    const unsigned char truncated[] = {0x82, 0x05, 'a', 'b'};
    _client.sendBytes(truncated, sizeof(truncated));
    _client.shutdownSend();
    Poco::Buffer<char> buffer(0);
    int flags = 0;
    try {
        socket->receiveFrame(buffer, flags);
        FAIL();
    } catch (const Poco::Net::WebSocketException& e) {
        EXPECT_EQ(e.message(), "Incomplete frame received");
        EXPECT_EQ(e.code(), 11);
    }
    char small[4];
    // At the end of the stream the two calls differ: receiveBytes gives 0, receiveFrame throws.
    EXPECT_EQ(socket->receiveBytes(small, sizeof(small)), 0);
    EXPECT_THROW(socket->receiveFrame(buffer, flags), Poco::Net::WebSocketException);
}

TEST_F(HandshakeFixture, RefusesOversizedFramesWithoutAllocating)
{
    auto socket = upgrade();
    // 127 announces an eight-byte length, here 2^63 - 1, and no payload follows, so the refusal
    // has to come from the header alone.
    const unsigned char header[] = {0x82, 127, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    _client.sendBytes(header, sizeof(header));
    Poco::Buffer<char> buffer(0);
    int flags = 0;
    EXPECT_THROW(socket->receiveFrame(buffer, flags), Poco::Net::WebSocketException);
    EXPECT_EQ(buffer.size(), 0u);
}

TEST_F(HandshakeFixture, EverySendAndReceiveOverloadStaysFramed)
{
    auto socket = upgrade();
    std::string a = "ab", b = "cd";
    Poco::Net::SocketBufVec vec{Poco::Net::Socket::makeBuffer(a.data(), a.size()),
                                Poco::Net::Socket::makeBuffer(b.data(), b.size())};
    // Two buffers go out as one frame: 2 header bytes and 4 of payload, hence the 6 bytes read
    // below.
    EXPECT_EQ(socket->sendBytes(vec), 4);
    const auto frame = readExactly(6);
    ASSERT_EQ(frame.size(), 6u);
    EXPECT_EQ(frame[0], 0x82);
    EXPECT_EQ(frame[1], 4);

    Poco::FIFOBuffer fifo("xyz", 3);
    EXPECT_EQ(socket->sendBytes(fifo), 3);
    EXPECT_EQ(readExactly(5)[1], 3);

    // Calls that would put raw bytes on the connection or turn it into another kind of socket are
    // refused.
    EXPECT_THROW(socket->sendUrgent(1), Poco::InvalidAccessException);
    EXPECT_THROW(socket->impl()->sendTo("a", 1, Poco::Net::SocketAddress("127.0.0.1", 9)),
                 Poco::InvalidAccessException);
    EXPECT_THROW(socket->impl()->sendTo(vec, Poco::Net::SocketAddress("127.0.0.1", 9)),
                 Poco::InvalidAccessException);
    EXPECT_THROW(socket->impl()->connect(Poco::Net::SocketAddress("127.0.0.1", 9)), Poco::InvalidAccessException);
    EXPECT_THROW(socket->impl()->listen(), Poco::InvalidAccessException);
    EXPECT_THROW(socket->impl()->bind(Poco::Net::SocketAddress("127.0.0.1", 0), true, true),
                 Poco::InvalidAccessException);
    EXPECT_THROW(socket->receiveBytes(vec), Poco::InvalidAccessException);

    sendClientFrame(2, "whole", true);
    Poco::Buffer<char> buffer(0);
    EXPECT_EQ(socket->receiveBytes(buffer), 5);
    EXPECT_EQ(std::string(buffer.begin(), buffer.size()), "whole");
}

TEST(SocketPair, ConnectsTwoLoopbackSockets)
{
    int fds[2] = {0, 0};
    ASSERT_EQ(createSocketPair(AF_INET, SOCK_STREAM, 0, fds), 0);
    const char byte = 0;
    ASSERT_EQ(::write(fds[0], &byte, 1), 1);
    // Starts as 1 so that a 0 proves the byte really came across.
    char got = 1;
    EXPECT_EQ(::read(fds[1], &got, 1), 1);
    EXPECT_EQ(got, 0);
    ::close(fds[0]);
    ::close(fds[1]);
    EXPECT_EQ(createSocketPair(AF_INET, SOCK_STREAM, 0, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
}
