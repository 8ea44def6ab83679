/*
 * Speaks the session protocol from the client's side over a plain or TLS socket. An upgrade comes
 * first; then send packs a message into a length-prefixed record, deflates it and puts it in a
 * masked frame, and receive undoes the same steps for the server's frames. The deflater and the
 * inflater live as long as the client, so blocks must be inflated in the order they arrive.
 * Timeouts and closed connections come back as false or a short string, while malformed server
 * data throws std::runtime_error.
 */
#include "KorvellinkTestClient.h"


#include <cerrno>
#include <poll.h>
#include <sys/socket.h>


#include <Poco/Net/SocketAddress.h>

#include <algorithm>
#include <stdexcept>
#include <string_view>

// Window bits of 15 select the zlib format with its header, not raw deflate. Nothing resets the
// streams later, so one client serves one session.
KorvellinkTestClient::KorvellinkTestClient()
{
    deflateInit2(&_deflater, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY);
    inflateInit2(&_inflater, 15);
}

KorvellinkTestClient::~KorvellinkTestClient()
{
    deflateEnd(&_deflater);
    inflateEnd(&_inflater);
}

// Returns what upgrade read: the response head with its headers, not just the status line. Callers
// compare its beginning.
std::string KorvellinkTestClient::connect(int port, const std::string& path, const std::string& extraHeaders)
{
    socket.connect(Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(port)));
    return upgrade(socket, false, path, extraHeaders);
}

// Keeps a copy of the socket handle, which refers to the same connection as the caller's. If the
// server stops answering, the part of the head read so far is returned, possibly nothing.
std::string KorvellinkTestClient::upgrade(const Poco::Net::StreamSocket& connected, bool secure,
                                          const std::string& path, const std::string& extraHeaders)
{
    socket = connected;
    _secure = secure;
    socket.setNoDelay(true);
    // Headers given by the caller replace the four handshake headers instead of joining them,
    // which lets a test leave out the key or all of them.
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        + (extraHeaders.empty() ? std::string("Connection: Upgrade\r\nUpgrade: websocket\r\n"
                                              "Sec-WebSocket-Version: 13\r\n"
                                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n")
                                : extraHeaders)
        + "\r\n";
    socket.sendBytes(request.data(), static_cast<int>(request.size()));
    std::string head;
    char c;
    // Read one byte at a time so that nothing past the blank line is taken: frames may follow it
    // at once, and receiveFrame must find their first byte.
    while (head.find("\r\n\r\n") == std::string::npos && readExactly(&c, 1, 5000))
        head += c;
    return head;
}

void KorvellinkTestClient::sendHeader(const std::string& header)
{
    sendFrame(header);
}

// Writes one final frame in the client's form: opcode byte, length, 4-byte mask, masked payload.
// The 0x80 in the first byte marks the final fragment, so a binary frame begins with 0x82.
void KorvellinkTestClient::sendFrame(const std::string& payload, int opcode)
{
    std::string frame(1, static_cast<char>(0x80 | opcode));
    const std::size_t n = payload.size();
    // The 7-bit length holds up to 125. 126 announces two length bytes and 127 eight, most
    // significant first: 300 becomes 01 2c, and 70000 becomes 00 00 00 00 00 01 11 70.
    if (n <= 125) {
        frame += static_cast<char>(0x80 | n);
    } else if (n <= 65535) {
        frame += static_cast<char>(0x80 | 126);
        frame += static_cast<char>(n >> 8);
        frame += static_cast<char>(n);
    } else {
        frame += static_cast<char>(0x80 | 127);
        for (int shift = 56; shift >= 0; shift -= 8)
            frame += static_cast<char>(static_cast<std::uint64_t>(n) >> shift);
    }
    // A fixed mask gives the same frame for the same payload. The server undoes it with the same
    // XOR, byte i with mask byte i % 4.
    const char mask[4] = {'\x5a', '\x1c', '\x7e', '\x03'};
    frame.append(mask, 4);
    for (std::size_t i = 0; i < n; ++i)
        frame += static_cast<char>(payload[i] ^ mask[i % 4]);
    socket.sendBytes(frame.data(), static_cast<int>(frame.size()));
}

// Least significant byte first, so 1000 is written as e8 03 00 00. This is the opposite of the
// order in WebSocket lengths.
void KorvellinkTestClient::appendU32(std::string& s, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        s += static_cast<char>((v >> (8 * i)) & 0xff);
}

// Inverse of appendU32. A position with fewer than four bytes left throws instead of reading past
// the end.
std::uint32_t KorvellinkTestClient::readU32(const std::string& s, std::size_t pos)
{
    if (pos + 4 > s.size())
        throw std::runtime_error("short payload");
    std::uint32_t v = 0;
    // The cast to unsigned char stops bytes from 0x80 up from being sign-extended into the higher
    // bits.
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(s[pos + static_cast<std::size_t>(i)]);
    return v;
}

// Compresses the record as the next piece of the client's stream. The sync flush pushes out all of
// it, so the server can inflate the block without waiting for the next one.
std::string KorvellinkTestClient::deflateRecord(const std::string& record)
{
    std::string out;
    _deflater.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(record.data()));
    _deflater.avail_in = static_cast<uInt>(record.size());
    char chunk[4096];
    do {
        _deflater.next_out = reinterpret_cast<Bytef*>(chunk);
        _deflater.avail_out = sizeof(chunk);
        // When the last round filled the chunk exactly, one more call finds nothing to do and
        // returns Z_BUF_ERROR. That is harmless here, so only Z_STREAM_ERROR throws.
        if (deflate(&_deflater, Z_SYNC_FLUSH) == Z_STREAM_ERROR)
            throw std::runtime_error("deflate failed");
        out.append(chunk, sizeof(chunk) - _deflater.avail_out);
    } while (_deflater.avail_out == 0);
    return out;
}

void KorvellinkTestClient::inflateBlock(const std::string& block)
{
    std::string& out = _inflated;
    // Starts with the room kept from earlier messages, or 64 KiB at first. The erase at the end
    // shortens the string but keeps its capacity.
    out.resize(std::max<std::size_t>(out.capacity(), 65536));
    std::size_t filled = 0;
    _inflater.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(block.data()));
    _inflater.avail_in = static_cast<uInt>(block.size());
    for (;;) {
        // Taken anew in each round, because the append below may move the string's storage.
        _inflater.next_out = reinterpret_cast<Bytef*>(out.data() + filled);
        _inflater.avail_out = static_cast<uInt>(out.size() - filled);
        const int rc = inflate(&_inflater, Z_SYNC_FLUSH);
        // Z_BUF_ERROR only says that no progress was possible, as when the output had been filled
        // exactly by the last of the input.
        if (rc != Z_OK && rc != Z_BUF_ERROR)
            throw std::runtime_error("inflate failed");
        filled = out.size() - _inflater.avail_out;
        // Room left over means that the input is used up. Otherwise the buffer is full and
        // doubles, from 65536 to 131072 and so on.
        if (_inflater.avail_out != 0)
            break;
        out.append(filled, '\0');
    }
    out.erase(filled);
}

std::string KorvellinkTestClient::send(const Message& message)
{
    const bool reply = !message.inReplyTo.empty();
    const bool attached = !message.attachments.empty();
    // 1 is a plain message, 2 has attachments, 5 has an inReplyTo and 6 has both. 3 and 4 are the
    // heartbeats, which go out through sendPing and sendPong.
    const int version = attached ? (reply ? 6 : 2) : (reply ? 5 : 1);
    std::string record;
    auto appendString = [&record](const std::string& s) {
        appendU32(record, static_cast<std::uint32_t>(s.size()));
        record += s;
    };
    // The order of the strings is fixed. An empty id is still written, as a zero length, while
    // inReplyTo is left out unless the version says it is there.
    appendString(message.id);
    if (reply)
        appendString(message.inReplyTo);
    appendString(message.serviceUrn);
    appendString(message.bodyText);
    const std::string block = deflateRecord(record);
    std::string payload(1, static_cast<char>(version));
    appendU32(payload, static_cast<std::uint32_t>(block.size()));
    payload += block;
    // Attachments stay outside the compressed block: a count, then name and data, each behind its
    // length, in the map's sorted order.
    if (attached) {
        appendU32(payload, static_cast<std::uint32_t>(message.attachments.size()));
        for (const auto& [name, data] : message.attachments) {
            appendU32(payload, static_cast<std::uint32_t>(name.size()));
            payload += name;
            appendU32(payload, static_cast<std::uint32_t>(data.size()));
            payload += data;
        }
    }
    sendFrame(payload);
    return block;
}

// The id is put in without escaping, so it must not contain quotes, backslashes or control
// characters.
std::string KorvellinkTestClient::hello(const std::string& clientId)
{
    return "{\"clientInfo\":{\"clientId\":\"" + clientId
        + "\",\"deviceName\":\"Test device\",\"displayName\":\"Tester\",\"userAgent\":\"test-client\","
          "\"version\":3.5}}\n";
}

void KorvellinkTestClient::sendHello(const std::string& clientId)
{
    Message m;
    m.id = "hello-" + clientId;
    m.serviceUrn = "urn:korvel-link-internal:hello";
    m.bodyText = hello(clientId);
    send(m);
}

// True only when all n bytes have arrived. The timeout applies to each wait, not to the whole
// read, and bytes taken before a failure are not put back, so the stream cannot be resumed after
// false.
bool KorvellinkTestClient::readExactly(char* out, std::size_t n, int timeoutMs)
{
    std::size_t got = 0;
    if (_secure) {
        // Decrypted bytes may wait inside the TLS layer, out of sight of a poll on the descriptor.
        socket.setReceiveTimeout(Poco::Timespan(static_cast<long>(timeoutMs) * 1000));
        while (got < n) {
            int r = 0;
            try {
                r = socket.receiveBytes(out + got, static_cast<int>(n - got));
            } catch (const Poco::Exception&) {
                return false;
            }
            if (r <= 0)
                return false;
            got += static_cast<std::size_t>(r);
        }
        return true;
    }
    while (got < n) {
        // What has arrived already is taken without a wait, and the wait is a plain poll: Poco's
        // builds a descriptor set per call, which the benchmark would count against the server.
        const ssize_t ready = ::recv(socket.impl()->sockfd(), out + got, n - got, MSG_DONTWAIT);
        if (ready > 0) {
            got += static_cast<std::size_t>(ready);
            continue;
        }
        // 0 is the server's orderly close. The three errno values listed mean only that nothing
        // could be read right now, and lead on to the poll.
        if (ready == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            return false;
        pollfd wanted{socket.impl()->sockfd(), POLLIN, 0};
        if (::poll(&wanted, 1, timeoutMs) <= 0)
            return false;
        int r = 0;
        try {
            // poll also reports a hang-up or an error as ready. This read then returns 0 or
            // throws, and both end in false.
            r = socket.receiveBytes(out + got, static_cast<int>(n - got));
        } catch (const Poco::Exception&) {
            return false;
        }
        if (r <= 0)
            return false;
        got += static_cast<std::size_t>(r);
    }
    return true;
}

bool KorvellinkTestClient::receiveFrame(std::string& payload, int timeoutMs)
{
    unsigned char head[2];
    if (!readExactly(reinterpret_cast<char*>(head), 2, timeoutMs))
        return false;
    // A server must not mask its frames. Control frames such as a close, and fragments, are
    // refused here too.
    if (head[0] != 0x82 || (head[1] & 0x80))
        throw std::runtime_error("server frame is not a final unmasked binary frame");
    std::uint64_t n = head[1] & 0x7f;
    if (n >= 126) {
        unsigned char ext[8];
        // 126 is followed by 2 length bytes and 127 by 8, most significant first.
        const std::size_t len = n == 126 ? 2 : 8;
        if (!readExactly(reinterpret_cast<char*>(ext), len, timeoutMs))
            return false;
        n = 0;
        for (std::size_t i = 0; i < len; ++i)
            n = (n << 8) | ext[i];
    }
    payload.assign(n, '\0');
    // An empty frame is a success with an empty payload, which receive then turns into false.
    return n == 0 || readExactly(payload.data(), n, timeoutMs);
}

bool KorvellinkTestClient::receive(Message& message, int timeoutMs)
{
    std::string payload;
    if (!receiveFrame(payload, timeoutMs) || payload.empty())
        return false;
    message = Message();
    message.version = static_cast<unsigned char>(payload[0]);
    // The one-byte heartbeats have no block: the body is supplied here, and the inflater and
    // lastBlock stay as the previous message left them.
    if (message.version == 3 || message.version == 4) {
        message.serviceUrn = "urn:korvel-link-internal:heartbeat";
        message.bodyText = message.version == 3 ? "{\"type\":\"PING\"}\n" : "{\"type\":\"PONG\"}\n";
        return true;
    }
    // Offset 0 is the version, 1 to 4 the block length, and the block starts at 5.
    const std::uint32_t blockLength = readU32(payload, 1);
    lastBlock = payload.substr(5, blockLength);
    inflateBlock(lastBlock);
    const std::string& record = _inflated;
    std::size_t pos = 0;
    // Reads the string at pos and moves past it. The calls below must follow the order in which
    // the record was written.
    auto readString = [&]() {
        const std::uint32_t len = readU32(record, pos);
        std::string s(std::string_view(record).substr(pos + 4, len));
        pos += 4 + len;
        return s;
    };
    message.id = readString();
    if (message.version == 5 || message.version == 6)
        message.inReplyTo = readString();
    message.serviceUrn = readString();
    message.bodyText = readString();
    if (message.version == 2 || message.version == 6) {
        // With a block of 20 bytes the count is at 25 and the first name's length at 29.
        std::size_t at = 5 + blockLength;
        const std::uint32_t count = readU32(payload, at);
        at += 4;
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::uint32_t nameLength = readU32(payload, at);
            const std::string name = payload.substr(at + 4, nameLength);
            at += 4 + nameLength;
            const std::uint32_t dataLength = readU32(payload, at);
            message.attachments[name] = payload.substr(at + 4, dataLength);
            at += 4 + dataLength;
        }
    }
    return true;
}

// Reads and drops what still arrives until the connection ends. A receive error, such as a reset,
// counts as closed.
bool KorvellinkTestClient::waitForClose(int timeoutMs)
{
    char c;
    const auto deadline = Poco::Timestamp() + static_cast<Poco::Timestamp::TimeDiff>(timeoutMs) * 1000;
    while (Poco::Timestamp() < deadline) {
        // Rounded up, so that 400 microseconds left still give a wait of 1 ms instead of none.
        const auto left = static_cast<int>((deadline - Poco::Timestamp()) / 1000) + 1;
        if (!socket.poll(Poco::Timespan(static_cast<long>(left) * 1000), Poco::Net::Socket::SELECT_READ))
            return false;
        int r = 0;
        try {
            r = socket.receiveBytes(&c, 1);
        } catch (const Poco::Exception&) {
            return true;
        }
        if (r <= 0)
            return true;
    }
    return false;
}
