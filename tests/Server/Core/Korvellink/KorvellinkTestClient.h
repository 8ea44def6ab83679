#pragma once

#include <Poco/Net/StreamSocket.h>

#include <zlib.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// A session-protocol client written independently of the server's classes: its own HTTP
// upgrade, WebSocket framing (masked, as clients send) and one zlib stream per direction.
class KorvellinkTestClient {
public:
    struct Message {
        int version = 0;                 // 1, 2, 5, 6, or 3/4 for the one-byte heartbeats
        std::string id;
        std::string inReplyTo;
        std::string serviceUrn;
        std::string bodyText;
        std::map<std::string, std::string> attachments;
    };

    KorvellinkTestClient();
    ~KorvellinkTestClient();

    // Connects to 127.0.0.1:port and upgrades path; returns the HTTP status line.
    std::string connect(int port, const std::string& path = "/korvel-link",
                        const std::string& extraHeaders = "");
    // Upgrades path over a socket already connected, such as a TLS one (secure true), whose
    // bytes are read through the socket rather than from its descriptor.
    std::string upgrade(const Poco::Net::StreamSocket& connected, bool secure, const std::string& path = "/korvel-link",
                        const std::string& extraHeaders = "");
    void sendHeader(const std::string& header = "Korvellink 1.0;");
    void sendFrame(const std::string& payload, int opcode = 2);
    // Serializes and sends; returns the compressed block that went out.
    std::string send(const Message& message);
    void sendHello(const std::string& clientId = "client-1");
    void sendPing() { sendFrame(std::string(1, '\x03')); }
    void sendPong() { sendFrame(std::string(1, '\x04')); }

    // Receives one frame payload; false when the connection ended or nothing came in time.
    bool receiveFrame(std::string& payload, int timeoutMs = 5000);
    // Receives and parses one message; the block of the last message is kept in lastBlock.
    bool receive(Message& message, int timeoutMs = 5000);
    // True when the server closed the connection within timeoutMs.
    bool waitForClose(int timeoutMs);

    std::string lastBlock;
    Poco::Net::StreamSocket socket;

    static std::string hello(const std::string& clientId);
    static std::uint32_t readU32(const std::string& s, std::size_t pos);
    static void appendU32(std::string& s, std::uint32_t v);

private:
    bool readExactly(char* out, std::size_t n, int timeoutMs);
    std::string deflateRecord(const std::string& record);
    // Inflates into _inflated, which keeps its room from message to message: a listing's
    // answer inflates to megabytes, and the benchmarks time this client.
    void inflateBlock(const std::string& block);

    z_stream _deflater{};
    z_stream _inflater{};
    std::string _inflated;
    bool _secure = false;
};
