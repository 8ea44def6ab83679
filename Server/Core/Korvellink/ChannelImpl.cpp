/*
 * Turns messages into binary payloads and back, and moves them over a WebSocket. A payload is a
 * version byte, a length-prefixed compressed block of strings and, for some versions, uncompressed
 * attachments. Each direction has its own zlib stream and scratch buffers, and each block builds
 * on the ones before it. Payloads must therefore be sent once each in the order they were
 * serialized, and parsed in the order they arrived.
 */
#include "Server/Core/Korvellink/ChannelImpl.h"

#include "Server/Core/Korvellink/Bytes.h"
#include "Server/Core/Korvellink/InternalUrns.h"
#include "Server/Core/Network/WebSocket.h"

#include <Poco/Exception.h>
#include <Poco/Format.h>

#include <cstring>

namespace Ombrik::Korvellink {

const char ChannelImpl::kHeader[] = "Korvellink 1.0;";

namespace {

// First byte of a payload. Ping and pong are that byte alone; the other versions go on with a
// compressed block. parseMessage accepts the range from 1 to kReplyWithAttachments, so a version
// added after it needs that check changed too.
enum Version : unsigned char {
    kPlain = 1,
    kWithAttachments = 2,
    kPing = 3,
    kPong = 4,
    kReply = 5,
    kReplyWithAttachments = 6,
};

// Writes four bytes, lowest first: 300 is 0x12c and becomes 2c 01 00 00.
void appendU32(std::string& out, std::size_t value)
{
    if (value > 0xffffffffu)
        throw Poco::IOException("Message field too large");
    for (int i = 0; i < 4; ++i)
        out += static_cast<char>((value >> (8 * i)) & 0xff);
}

void appendBytes(std::string& out, std::string_view bytes)
{
    appendU32(out, bytes.size());
    out.append(bytes.data(), bytes.size());
}

std::uint32_t readU32(const char* p)
{
    // Read as unsigned: where char is signed, a byte such as 0xff would otherwise widen to a
    // negative number and spoil the higher bytes.
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    return std::uint32_t(b[0]) | (std::uint32_t(b[1]) << 8) | (std::uint32_t(b[2]) << 16)
        | (std::uint32_t(b[3]) << 24);
}

// Reads from a payload whose every length must lie within it.
class PayloadReader {
public:
    PayloadReader(const char* data, std::size_t length) : _data(data), _left(length) {}

    std::uint32_t u32()
    {
        need(4);
        const std::uint32_t v = readU32(_data);
        skip(4);
        return v;
    }
    // The pointer leads into the caller's payload and is not a copy.
    const char* take(std::size_t n)
    {
        need(n);
        const char* p = _data;
        skip(n);
        return p;
    }
    std::size_t left() const { return _left; }

private:
    void need(std::size_t n) const
    {
        // The length is compared with what is left before the pointer moves, so a huge length
        // cannot wrap an address sum.
        if (n > _left)
            throw Poco::IOException("Incomplete message received");
    }
    void skip(std::size_t n)
    {
        _data += n;
        _left -= n;
    }

    const char* _data;
    std::size_t _left;
};

// Reads the length-prefixed strings of a record; a length beyond the end shortens the string.
class RecordReader {
public:
    explicit RecordReader(const std::string& record) : _record(record) {}

    // With 6 bytes left after a length field that says 20, the string gets those 6. With fewer
    // than 4 bytes left for the length itself, this and later calls return empty strings.
    Foundation::String next()
    {
        if (_pos + 4 > _record.size()) {
            _pos = _record.size();
            return Foundation::String();
        }
        const std::size_t length = readU32(_record.data() + _pos);
        _pos += 4;
        const std::size_t n = std::min(length, _record.size() - _pos);
        Foundation::String s = Bytes::text(_record.data() + _pos, n);
        _pos += n;
        return s;
    }

private:
    // Held by reference: the record must stay alive and unchanged while it is read.
    const std::string& _record;
    std::size_t _pos = 0;
};

std::string zlibError(const z_stream& stream, int rc)
{
    // zlib sets no message for some failures; the code is reported then.
    return stream.msg ? std::string(stream.msg) : Poco::format("zlib error %d", rc);
}

} // namespace

ChannelImpl::ChannelImpl(Talveen::Network::WebSocket& socket)
    : _socket(socket)
{
    int rc = deflateInit2(&_deflater, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY);
    if (rc != Z_OK)
        throw Poco::IOException(zlibError(_deflater, rc));
    rc = inflateInit2(&_inflater, 15);
    if (rc != Z_OK) {
        // The destructor does not run when the constructor throws, so the deflater is released
        // here.
        deflateEnd(&_deflater);
        throw Poco::IOException(zlibError(_inflater, rc));
    }
}

ChannelImpl::~ChannelImpl()
{
    deflateEnd(&_deflater);
    inflateEnd(&_inflater);
}

// Loops because a read may return only part of the header. A connection that ends before the first
// byte leaves the zeroed array, which does not match, so the result is false; one that ends midway
// throws.
bool ChannelImpl::readHeader()
{
    char header[kHeaderLength] = {};
    std::size_t filled = 0;
    while (filled < kHeaderLength) {
        const int n = _socket.receiveBytes(header + filled, static_cast<int>(kHeaderLength - filled));
        if (n <= 0) {
            if (filled == 0)
                break;
            throw Poco::IOException("Incomplete message received");
        }
        filled += static_cast<std::size_t>(n);
    }
    return std::memcmp(header, kHeader, kHeaderLength) == 0;
}

bool ChannelImpl::sendMessage(const Message& message)
{
    const Foundation::Buffer payload = serializeMessage(message);
    const std::string_view bytes = Bytes::of(payload);
    _socket.sendFrame(bytes.data(), static_cast<int>(bytes.size()), 0x82);
    return true;
}

bool ChannelImpl::receiveMessage(Message& out)
{
    int flags = 0;
    _socket.receiveFrame(_frame, flags);
    parseMessage(out, _frame.begin(), _frame.size());
    return true;
}

void ChannelImpl::deflateRecord(std::initializer_list<std::string_view> strings)
{
    _compressedOutput.clear();
    // A field too large for its length fails before the stream has taken any of the record.
    for (const std::string_view& bytes : strings) {
        if (bytes.size() > 0xffffffffu)
            throw Poco::IOException("Message field too large");
    }
    for (const std::string_view& bytes : strings) {
        std::string length;
        appendU32(length, bytes.size());
        deflatePiece(length.data(), length.size(), Z_NO_FLUSH);
        deflatePiece(bytes.data(), bytes.size(), Z_NO_FLUSH);
    }
    // The sync flush puts out all pending data, so the receiver can restore the whole record from
    // this block, while the stream and its history stay open for the next message.
    deflatePiece(nullptr, 0, Z_SYNC_FLUSH);
}

void ChannelImpl::deflatePiece(const char* data, std::size_t length, int flush)
{
    _deflater.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    _deflater.avail_in = static_cast<uInt>(length);
    char chunk[16384];
    // A full chunk may mean more output is waiting, so deflate is called again. Z_BUF_ERROR only
    // says that no progress was possible, as with an empty string or when the last output exactly
    // filled the chunk.
    do {
        _deflater.next_out = reinterpret_cast<Bytef*>(chunk);
        _deflater.avail_out = sizeof(chunk);
        const int rc = deflate(&_deflater, flush);
        if (rc != Z_OK && rc != Z_BUF_ERROR)
            throw Poco::IOException(zlibError(_deflater, rc));
        _compressedOutput.append(chunk, sizeof(chunk) - _deflater.avail_out);
    } while (_deflater.avail_out == 0);
}

void ChannelImpl::inflateBlock(const char* block, std::size_t length)
{
    _inflatedInput.clear();
    _inflater.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(block));
    _inflater.avail_in = static_cast<uInt>(length);
    char chunk[16384];
    do {
        _inflater.next_out = reinterpret_cast<Bytef*>(chunk);
        _inflater.avail_out = sizeof(chunk);
        const int rc = inflate(&_inflater, Z_SYNC_FLUSH);
        // The stream has to last as long as the channel, so an end marker from the peer is an
        // error.
        if (rc == Z_STREAM_END)
            throw Poco::IOException("Compressed stream ended");
        if (rc != Z_OK && rc != Z_BUF_ERROR)
            throw Poco::IOException(zlibError(_inflater, rc));
        _inflatedInput.append(chunk, sizeof(chunk) - _inflater.avail_out);
        // Checked after each chunk, so a small block that expands hugely is stopped at most 16384
        // bytes past the limit.
        if (_inflatedInput.size() > kMaxRecordLength)
            throw Poco::IOException(
                Poco::format("Message inflates beyond %z bytes", kMaxRecordLength));
        // No progress is possible: the input is used up, for example after output of exactly 16384
        // bytes.
        if (rc == Z_BUF_ERROR)
            break;
    } while (_inflater.avail_out == 0 || _inflater.avail_in > 0);
}

Foundation::Buffer ChannelImpl::serializeMessage(const Message& message)
{
    // Pings and pongs shrink to one byte and leave the deflater untouched; their id and other
    // fields are not sent. A heartbeat with another type takes the full format below.
    if (message.serviceUrn == kHeartbeatServiceUrn) {
        const Json::Value type = message.body().isObject() ? message.body()["type"] : Json::Value();
        if (type.isString() && type.asString() == "PING")
            return Bytes::buffer("\x03", 1);
        if (type.isString() && type.asString() == "PONG")
            return Bytes::buffer("\x04", 1);
    }
    // The version tells the parser which parts to expect: a reply with attachments is 6, and its
    // record has inReplyTo as second string. The string order here must match the reads in
    // parseMessage.
    const bool reply = !message.inReplyTo.isEmpty();
    const bool attached = !message.attachments.isEmpty();
    const unsigned char version = attached ? (reply ? kReplyWithAttachments : kWithAttachments)
                                           : (reply ? kReply : kPlain);
    // The body of a listing is megabytes: it is deflated where it is, not copied into a record.
    if (reply)
        deflateRecord({Bytes::of(message.id), Bytes::of(message.inReplyTo), Bytes::of(message.serviceUrn),
                       Bytes::of(message.bodyText)});
    else
        deflateRecord({Bytes::of(message.id), Bytes::of(message.serviceUrn), Bytes::of(message.bodyText)});

    std::string payload(1, static_cast<char>(version));
    appendBytes(payload, _compressedOutput);
    // One attachment with a 1-byte name and 3 bytes of data adds 4 + (4 + 1) + (4 + 3) = 16 bytes.
    if (attached) {
        appendU32(payload, message.attachments.size());
        for (const auto& [name, data] : message.attachments) {
            appendBytes(payload, Bytes::of(name));
            appendBytes(payload, Bytes::of(data));
        }
    }
    return Bytes::buffer(payload.data(), payload.size());
}

// Sets only the fields the version carries, so out should start empty: inReplyTo, for instance, is
// left as it was unless the message is a reply. Bytes after the last expected part are ignored.
void ChannelImpl::parseMessage(Message& out, const char* data, std::size_t length)
{
    PayloadReader payload(data, length);
    const auto version = static_cast<unsigned char>(*payload.take(1));
    if (version == 0 || version > kReplyWithAttachments)
        throw Poco::IOException("Invalid message version");
    if (version == kPing || version == kPong) {
        out.serviceUrn = kHeartbeatServiceUrn;
        Json::Value body(Json::objectValue);
        body["type"] = version == kPing ? "PING" : "PONG";
        out.setBody(body);
        return;
    }
    const std::uint32_t blockLength = payload.u32();
    inflateBlock(payload.take(blockLength), blockLength);
    const bool reply = version == kReply || version == kReplyWithAttachments;
    RecordReader record(_inflatedInput);
    out.id = record.next();
    if (reply)
        out.inReplyTo = record.next();
    out.serviceUrn = record.next();
    out.bodyText = record.next();

    if (version == kWithAttachments || version == kReplyWithAttachments) {
        // With 20 bytes left after the count, 3 attachments are refused before any is read, since
        // 20 / 8 gives 2.
        const std::uint32_t count = payload.u32();
        // Each attachment takes at least its two length fields.
        if (count > payload.left() / 8)
            throw Poco::IOException("Incomplete message received");
        // An attachment whose name repeats an earlier one replaces its data.
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::uint32_t nameLength = payload.u32();
            const char* name = payload.take(nameLength);
            const std::uint32_t dataLength = payload.u32();
            const char* bytes = payload.take(dataLength);
            (*out.attachments)[Bytes::text(name, nameLength)] = Bytes::buffer(bytes, dataLength);
        }
    }
}

} // namespace Ombrik::Korvellink
