#pragma once

#include <Poco/Buffer.h>
#include <Poco/Net/StreamSocketImpl.h>
#include <Poco/Random.h>

namespace Ombrik::Talveen::Network {

// Server-side WebSocket framing over a TCP stream socket. Every byte that leaves through
// this object is framed: each send is one frame, each receive one frame's payload. The
// descriptor is shared with the underlying socket, so select and socket options act on the
// real connection; only the underlying socket closes it.
class WebSocketImpl : public Poco::Net::StreamSocketImpl {
public:
    static constexpr int kMaxHeaderLength = 14;
    static constexpr int kDefaultSendFlags = 0x82;
    // Largest payload accepted from the peer; a longer announced frame fails before any
    // allocation.
    static constexpr Poco::UInt64 kMaxPayloadLength = 16 * 1024 * 1024;

    // Codes of the WebSocket errors raised here.
    enum ErrorCode {
        kErrorNoHandshake = 1,
        kErrorHandshakeNoVersion = 2,
        kErrorHandshakeUnsupportedVersion = 3,
        kErrorHandshakeNoKey = 4,
        kErrorPayloadTooBig = 10,
        kErrorIncompleteFrame = 11,
    };

    WebSocketImpl(Poco::Net::StreamSocketImpl* streamSocket, bool mustMaskPayload);

    Poco::Net::SocketImpl* acceptConnection(Poco::Net::SocketAddress& clientAddr) override;
    void connect(const Poco::Net::SocketAddress& address) override;
    void connect(const Poco::Net::SocketAddress& address, const Poco::Timespan& timeout) override;
    void connectNB(const Poco::Net::SocketAddress& address) override;
    void bind(const Poco::Net::SocketAddress& address, bool reuseAddress = false) override;
    void bind(const Poco::Net::SocketAddress& address, bool reuseAddress, bool reusePort) override;
    void bind6(const Poco::Net::SocketAddress& address, bool reuseAddress = false,
               bool ipV6Only = false) override;
    void bind6(const Poco::Net::SocketAddress& address, bool reuseAddress, bool reusePort,
               bool ipV6Only) override;
    void listen(int backlog = 64) override;
    void close() override;
    void shutdownReceive() override;
    void shutdownSend() override;
    void shutdown() override;

    int sendBytes(const void* buffer, int length, int flags = 0) override;
    // Gathers the buffers into one frame.
    int sendBytes(const Poco::Net::SocketBufVec& buffers, int flags = 0) override;
    int receiveBytes(void* buffer, int length, int flags = 0) override;
    int receiveBytes(Poco::Net::SocketBufVec& buffers, int flags = 0) override;
    // Receives one frame; the buffer is resized to its payload.
    int receiveBytes(Poco::Buffer<char>& buffer, int flags = 0,
                     const Poco::Timespan& timeout = 100000) override;
    int sendTo(const void* buffer, int length, const Poco::Net::SocketAddress& address,
               int flags = 0) override;
    int sendTo(const Poco::Net::SocketBufVec& buffers, const Poco::Net::SocketAddress& address,
               int flags = 0) override;
    int receiveFrom(void* buffer, int length, Poco::Net::SocketAddress& address,
                    int flags = 0) override;
    int receiveFrom(Poco::Net::SocketBufVec& buffers, Poco::Net::SocketAddress& address,
                    int flags = 0) override;
    void sendUrgent(unsigned char data) override;

    void setSendTimeout(const Poco::Timespan& timeout) override;
    Poco::Timespan getSendTimeout() override;
    void setReceiveTimeout(const Poco::Timespan& timeout) override;
    Poco::Timespan getReceiveTimeout() override;
    bool secure() const override;

    // Receives one frame into buffer, resized to the payload length.
    int receiveFrame(Poco::Buffer<char>& buffer);
    int frameFlags() const { return _frameFlags; }

protected:
    ~WebSocketImpl() override;

private:
    // Reads the header; returns 0 when the connection delivered nothing, else the payload length
    // through payloadLength and the mask through mask/masked.
    int receiveHeader(Poco::UInt64& payloadLength, unsigned char mask[4], bool& masked);
    int receiveNBytes(void* buffer, int length);
    void receivePayload(char* buffer, int length, const unsigned char mask[4], bool masked);

    Poco::Net::StreamSocketImpl* _streamSocket;
    int _frameFlags = 0;
    bool _mustMaskPayload;
    Poco::Random _rnd;
};

} // namespace Ombrik::Talveen::Network
