/*
 * Writes and reads WebSocket frames on a connected stream socket that it shares by reference
 * count. A send builds header and payload in one buffer and passes it down in a single call. A
 * receive goes through receiveHeader, then a size check, then receivePayload, and this order keeps
 * the stream at a frame boundary. The flags byte of the latest header stays in _frameFlags for the
 * caller to read afterwards. Operations that make no sense on an established, framed connection
 * throw InvalidAccessException.
 */
#include "Server/Core/Network/WebSocketImpl.h"

#include <Poco/Exception.h>
#include <Poco/Format.h>
#include <Poco/Net/NetException.h>

#include <cstring>
#include <vector>

namespace Ombrik::Talveen::Network {

using Poco::Net::WebSocketException;

// Both objects hold the same descriptor number, and the reference taken here keeps the underlying
// socket alive until the destructor gives it back.
WebSocketImpl::WebSocketImpl(Poco::Net::StreamSocketImpl* streamSocket, bool mustMaskPayload)
    : Poco::Net::StreamSocketImpl(streamSocket->sockfd())
    , _streamSocket(streamSocket)
    , _mustMaskPayload(mustMaskPayload)
{
    _streamSocket->duplicate();
    // The mask keys in sendBytes are drawn from this generator.
    _rnd.seed();
}

WebSocketImpl::~WebSocketImpl()
{
    try {
        // A destructor must not throw, so an error while the underlying socket is let go is
        // swallowed.
        _streamSocket->release();
    } catch (...) {
    }
    // Forgets the descriptor without closing it. Otherwise the base destructor would close the
    // same number a second time, by when it may belong to another connection.
    reset();
}

// The server side wraps a connection that is already accepted, so this and the connect, bind and
// listen overrides below refuse to work on the shared descriptor.
Poco::Net::SocketImpl* WebSocketImpl::acceptConnection(Poco::Net::SocketAddress&)
{
    throw Poco::InvalidAccessException("Cannot acceptConnection() on a WebSocketImpl");
}

void WebSocketImpl::connect(const Poco::Net::SocketAddress&)
{
    throw Poco::InvalidAccessException("Cannot connect() a WebSocketImpl");
}

void WebSocketImpl::connect(const Poco::Net::SocketAddress&, const Poco::Timespan&)
{
    throw Poco::InvalidAccessException("Cannot connect() a WebSocketImpl");
}

void WebSocketImpl::connectNB(const Poco::Net::SocketAddress&)
{
    throw Poco::InvalidAccessException("Cannot connectNB() a WebSocketImpl");
}

void WebSocketImpl::bind(const Poco::Net::SocketAddress&, bool)
{
    throw Poco::InvalidAccessException("Cannot bind() a WebSocketImpl");
}

void WebSocketImpl::bind(const Poco::Net::SocketAddress&, bool, bool)
{
    throw Poco::InvalidAccessException("Cannot bind() a WebSocketImpl");
}

void WebSocketImpl::bind6(const Poco::Net::SocketAddress&, bool, bool)
{
    throw Poco::InvalidAccessException("Cannot bind6() a WebSocketImpl");
}

void WebSocketImpl::bind6(const Poco::Net::SocketAddress&, bool, bool, bool)
{
    throw Poco::InvalidAccessException("Cannot bind6() a WebSocketImpl");
}

void WebSocketImpl::listen(int)
{
    throw Poco::InvalidAccessException("Cannot listen() on a WebSocketImpl");
}

void WebSocketImpl::close()
{
    // The underlying socket does the real close; the reset that follows drops this object's copy
    // of the number, so it can't be used or closed again.
    _streamSocket->close();
    reset();
}

void WebSocketImpl::shutdownReceive() { _streamSocket->shutdownReceive(); }
void WebSocketImpl::shutdownSend() { _streamSocket->shutdownSend(); }
void WebSocketImpl::shutdown() { _streamSocket->shutdown(); }

// Sends the buffer as one frame and returns the payload length, without the header bytes. A length
// of 0 gives a frame that is a header alone, and the buffer is not read then.
int WebSocketImpl::sendBytes(const void* buffer, int length, int flags)
{
    if (length < 0)
        throw Poco::InvalidArgumentException("Negative frame length");
    // Room for the longest header, so pos can't run past the end; only the part that was filled is
    // sent.
    std::vector<unsigned char> frame(static_cast<std::size_t>(length) + kMaxHeaderLength);
    std::size_t pos = 0;
    // Flags of 0 mean the caller gave none, since the inherited send methods default to 0; the
    // default byte is used then. Otherwise the low eight bits go out unchanged.
    frame[pos++] = static_cast<unsigned char>(flags == 0 ? kDefaultSendFlags : (flags & 0xff));
    const unsigned char maskBit = _mustMaskPayload ? 0x80 : 0x00;
    const auto len = static_cast<Poco::UInt64>(length);
    // The length takes the shortest of three forms. Up to 125 it sits in the second byte; up to
    // 65535 that byte holds 126 and two bytes follow; above that it holds 127 and eight follow,
    // highest byte first. An unmasked payload of 300 bytes gives 0x7e, 0x01, 0x2c.
    if (len <= 125) {
        frame[pos++] = static_cast<unsigned char>(maskBit | len);
    } else if (len <= 65535) {
        frame[pos++] = maskBit | 126;
        frame[pos++] = static_cast<unsigned char>(len >> 8);
        frame[pos++] = static_cast<unsigned char>(len);
    } else {
        frame[pos++] = maskBit | 127;
        for (int shift = 56; shift >= 0; shift -= 8)
            frame[pos++] = static_cast<unsigned char>(len >> shift);
    }
    const auto* payload = static_cast<const unsigned char*>(buffer);
    if (_mustMaskPayload) {
        // Each frame gets a new key. It travels in front of the payload in the same byte order in
        // which it is applied, so the machine's own byte order doesn't matter.
        const Poco::UInt32 key = _rnd.next();
        unsigned char mask[4];
        std::memcpy(mask, &key, 4);
        std::memcpy(&frame[pos], mask, 4);
        pos += 4;
        for (int i = 0; i < length; ++i)
            frame[pos + i] = payload[i] ^ mask[i % 4];
    } else if (length > 0) {
        std::memcpy(&frame[pos], payload, static_cast<std::size_t>(length));
    }
    // Header and payload leave in one call, so they are not split into separate small writes.
    _streamSocket->sendBytes(frame.data(), static_cast<int>(pos + static_cast<std::size_t>(length)));
    return length;
}

int WebSocketImpl::sendBytes(const Poco::Net::SocketBufVec& buffers, int flags)
{
    // The buffers are copied together first, because a call of sendBytes for each one would turn
    // them into separate frames.
    std::vector<char> joined;
    for (const auto& b : buffers)
        joined.insert(joined.end(), static_cast<const char*>(b.iov_base),
                      static_cast<const char*>(b.iov_base) + b.iov_len);
    return sendBytes(joined.data(), static_cast<int>(joined.size()), flags);
}

// Reads exactly length bytes, however the stream splits them. A result of 0 or less from the first
// read is returned as it is, which lets the caller tell a connection that ended between frames
// from one cut off inside; once a byte has arrived, an end is an error.
int WebSocketImpl::receiveNBytes(void* buffer, int length)
{
    char* p = static_cast<char*>(buffer);
    int received = _streamSocket->receiveBytes(p, length);
    if (received <= 0)
        return received;
    while (received < length) {
        const int n = _streamSocket->receiveBytes(p + received, length - received);
        if (n <= 0)
            throw WebSocketException("Incomplete frame received",
                                     kErrorIncompleteFrame);
        received += n;
    }
    return received;
}

// Reads the two fixed bytes first, since they tell how many more belong to the header. For 0x82
// 0xfe 0x01 0x2c and four mask bytes, the length byte is 126 and the mask bit is set, so extra is
// 2 + 4 = 6, the payload length is 300 and the mask starts at offset 4.
int WebSocketImpl::receiveHeader(Poco::UInt64& payloadLength, unsigned char mask[4], bool& masked)
{
    unsigned char header[kMaxHeaderLength];
    const int n = receiveNBytes(header, 2);
    if (n <= 0) {
        // Leaves no flags of an earlier frame behind when the connection has ended.
        _frameFlags = 0;
        return n;
    }
    const int lengthByte = header[1] & 0x7f;
    masked = (header[1] & 0x80) != 0;
    // At most 8 + 4, which with the two bytes already read fills the 14 bytes of header exactly.
    const int extra = (lengthByte == 126 ? 2 : lengthByte == 127 ? 8 : 0) + (masked ? 4 : 0);
    if (extra > 0 && receiveNBytes(header + 2, extra) <= 0)
        throw WebSocketException("Incomplete frame received",
                                 kErrorIncompleteFrame);
    // Set once the whole header is in, so a header cut short leaves the former value in place.
    _frameFlags = header[0];
    int pos = 2;
    if (lengthByte == 126) {
        payloadLength = (Poco::UInt64(header[2]) << 8) | header[3];
        pos = 4;
    } else if (lengthByte == 127) {
        payloadLength = 0;
        for (int i = 0; i < 8; ++i)
            payloadLength = (payloadLength << 8) | header[2 + i];
        pos = 10;
    } else {
        payloadLength = static_cast<Poco::UInt64>(lengthByte);
    }
    if (masked)
        std::memcpy(mask, header + pos, 4);
    return 2 + extra;
}

void WebSocketImpl::receivePayload(char* buffer, int length, const unsigned char mask[4], bool masked)
{
    // An empty payload has to return here, because receiveNBytes would give 0 for it and that
    // counts as an incomplete frame below.
    if (length == 0)
        return;
    if (receiveNBytes(buffer, length) <= 0)
        throw WebSocketException("Incomplete frame received",
                                 kErrorIncompleteFrame);
    // The mask repeats every four bytes from the start of the payload, so byte 5 uses mask[1].
    // Applying the same XOR again restores the text.
    if (masked)
        for (int i = 0; i < length; ++i)
            buffer[i] = static_cast<char>(buffer[i] ^ mask[i % 4]);
}

// Receives one frame into a buffer of fixed size. It returns 0 both for an ended connection and
// for an empty payload; frameFlags() is 0 after the first and holds the header byte after the
// second.
int WebSocketImpl::receiveBytes(void* buffer, int length, int)
{
    Poco::UInt64 payloadLength = 0;
    unsigned char mask[4] = {};
    bool masked = false;
    if (receiveHeader(payloadLength, mask, masked) <= 0)
        return 0;
    // Checked before the payload is read, so nothing is written to a buffer that is too small. The
    // payload then remains unread in the stream, and another receive would not start at a header.
    if (payloadLength > static_cast<Poco::UInt64>(length)) {
        std::string text;
        if (payloadLength <= 125)
            text = Poco::format("Insufficient buffer for payload size %u",
                                static_cast<unsigned>(payloadLength));
        else if (payloadLength <= 65535)
            text = Poco::format("Insufficient buffer for payload size %hu",
                                static_cast<unsigned short>(payloadLength));
        else
            text = Poco::format("Insufficient buffer for payload size %Lu",
                                static_cast<Poco::UInt64>(payloadLength));
        throw WebSocketException(text, kErrorPayloadTooBig);
    }
    receivePayload(static_cast<char*>(buffer), static_cast<int>(payloadLength), mask, masked);
    return static_cast<int>(payloadLength);
}

// Unlike receiveBytes on a raw buffer, this throws when the connection ends before a frame, so a
// returned 0 means an empty payload.
int WebSocketImpl::receiveFrame(Poco::Buffer<char>& buffer)
{
    Poco::UInt64 payloadLength = 0;
    unsigned char mask[4] = {};
    bool masked = false;
    if (receiveHeader(payloadLength, mask, masked) <= 0)
        throw WebSocketException("Connection closed before a frame was received",
                                 kErrorIncompleteFrame);
    // The announced length comes from the peer. The limit of 16777216 also guarantees that the
    // conversion to int below loses nothing.
    if (payloadLength > kMaxPayloadLength)
        throw WebSocketException(
            Poco::format("Frame payload of %Lu bytes exceeds the limit of %Lu bytes",
                         static_cast<Poco::UInt64>(payloadLength),
                         static_cast<Poco::UInt64>(kMaxPayloadLength)),
            kErrorPayloadTooBig);
    const int length = static_cast<int>(payloadLength);
    // False means the old content needn't be kept, as the payload overwrites it.
    buffer.resize(static_cast<std::size_t>(length), false);
    receivePayload(buffer.begin(), length, mask, masked);
    return length;
}

int WebSocketImpl::receiveBytes(Poco::Buffer<char>& buffer, int, const Poco::Timespan&)
{
    return receiveFrame(buffer);
}

int WebSocketImpl::receiveBytes(Poco::Net::SocketBufVec&, int)
{
    throw Poco::InvalidAccessException("Cannot receiveBytes() into buffer vectors on a WebSocketImpl");
}

// The peer is fixed by the connection and data must be framed, so the addressed and urgent
// variants below are refused.
int WebSocketImpl::sendTo(const void*, int, const Poco::Net::SocketAddress&, int)
{
    throw Poco::InvalidAccessException("Cannot sendTo() on a WebSocketImpl");
}

int WebSocketImpl::sendTo(const Poco::Net::SocketBufVec&, const Poco::Net::SocketAddress&, int)
{
    throw Poco::InvalidAccessException("Cannot sendTo() on a WebSocketImpl");
}

int WebSocketImpl::receiveFrom(void*, int, Poco::Net::SocketAddress&, int)
{
    throw Poco::InvalidAccessException("Cannot receiveFrom() on a WebSocketImpl");
}

int WebSocketImpl::receiveFrom(Poco::Net::SocketBufVec&, Poco::Net::SocketAddress&, int)
{
    throw Poco::InvalidAccessException("Cannot receiveFrom() on a WebSocketImpl");
}

void WebSocketImpl::sendUrgent(unsigned char)
{
    throw Poco::InvalidAccessException("Cannot sendUrgent() on a WebSocketImpl");
}

// Timeouts and the secure state belong to the underlying socket, which does the reading and
// writing, so these calls pass straight through.
void WebSocketImpl::setSendTimeout(const Poco::Timespan& timeout) { _streamSocket->setSendTimeout(timeout); }
Poco::Timespan WebSocketImpl::getSendTimeout() { return _streamSocket->getSendTimeout(); }
void WebSocketImpl::setReceiveTimeout(const Poco::Timespan& timeout) { _streamSocket->setReceiveTimeout(timeout); }
Poco::Timespan WebSocketImpl::getReceiveTimeout() { return _streamSocket->getReceiveTimeout(); }
bool WebSocketImpl::secure() const { return _streamSocket->secure(); }

} // namespace Ombrik::Talveen::Network
