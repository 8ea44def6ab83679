/*
 * Implements a byte string whose copies share one reference-counted holder, and converts it to
 * Base64, hexadecimal and a SHA-1 digest. Readers go through getBytes and leave the holder shared;
 * writers go through detach, which swaps a shared holder for a private copy. The decoders fill a
 * fresh Buffer through one detached reference and then return it. Malformed Base64 throws, while
 * malformed hexadecimal yields an empty Buffer.
 */
#include "Server/Foundation/Buffer.h"

#include <Poco/Base64Decoder.h>
#include <Poco/Base64Encoder.h>
#include <Poco/DigestEngine.h>
#include <Poco/SHA1Engine.h>

#include <sstream>

namespace Ombrik::Foundation {

Buffer::BufferHolder::BufferHolder(std::size_t size)
{
    bytes->resize(size);
}

Buffer::BufferHolder::BufferHolder(const Bytes& source)
    : bytes(source)
{
}

Buffer::Buffer(std::size_t size)
    : _holder(new BufferHolder(size))
{
}

Buffer Buffer::fromRange(const unsigned char* begin, const unsigned char* end)
{
    Buffer buffer;
    // A null begin, or an end at or before begin, leaves the Buffer empty.
    if (begin && end > begin)
        buffer.detach()->assign(begin, end);
    return buffer;
}

std::size_t Buffer::getSize() const
{
    return _holder->bytes->size();
}

const Buffer::Bytes& Buffer::getBytes() const
{
    return _holder->bytes;
}

// The returned reference is private only until this Buffer is copied. Call detach again after a
// copy, since a write through the older reference would show in both.
Buffer::Bytes& Buffer::detach()
{
    // A count read while another thread changes it can only cause an unneeded copy.
    if (_holder->referenceCount() > 1)
        _holder = AutoPtr<BufferHolder>(new BufferHolder(_holder->bytes));
    return _holder->bytes;
}

String Buffer::sha1Hex() const
{
    Poco::SHA1Engine engine;
    const Bytes& bytes = getBytes();
    if (!bytes->empty())
        engine.update(bytes->data(), static_cast<unsigned>(bytes->size()));
    return String(Poco::DigestEngine::digestToHex(engine.digest()));
}

String Buffer::toBase64() const
{
    std::ostringstream stream;
    Poco::Base64Encoder encoder(stream);
    const Bytes& bytes = getBytes();
    encoder.write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
    encoder.close();
    return String(stream.str());
}

Buffer Buffer::fromBase64(const String& text)
{
    // Poco's decoder drops a last group of a single character silently; such text is malformed.
    std::size_t significant = 0;
    for (char c : text.str())
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n')
            ++significant;
    // White space is left out of the count, padding is not: "TWFu\r\nTWE=" counts 8 and passes,
    // "TWFuT" counts 5 and throws.
    if (significant % 4 != 0)
        throw Poco::DataFormatException("Base64 text ends in an incomplete group");
    std::istringstream stream(text.str());
    Poco::Base64Decoder decoder(stream);
    // Let the decoder's DataFormatException through instead of a silently failed stream.
    decoder.exceptions(std::ios::badbit);
    Buffer buffer;
    Bytes& bytes = buffer.detach();
    char chunk[4096];
    while (decoder) {
        decoder.read(chunk, sizeof chunk);
        // The last read usually comes up short and sets the stream's fail state, so gcount, not
        // that state, tells how many bytes to keep.
        const std::streamsize got = decoder.gcount();
        if (got <= 0)
            break;
        bytes->insert(bytes->end(), chunk, chunk + got);
    }
    return buffer;
}

String Buffer::toHex() const
{
    const Bytes& bytes = getBytes();
    std::string text;
    text.reserve(bytes->size() * 2);
    for (unsigned char byte : *bytes)
        text += String::fromNumberHex(static_cast<unsigned>(byte), 2).str();
    return String(text);
}

namespace {

// Knows lower-case letters only, so fromHex lowers its text first: 'c' gives 12, 'C' gives -1.
int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

} // namespace

Buffer Buffer::fromHex(const String& text)
{
    const std::string lower = text.toLowerCase().str();
    Buffer buffer;
    if (lower.size() % 2 != 0)
        return buffer;
    Bytes& bytes = buffer.detach();
    bytes->reserve(lower.size() / 2);
    for (std::size_t i = 0; i < lower.size(); i += 2) {
        const int high = hexDigit(lower[i]);
        const int low = hexDigit(lower[i + 1]);
        // A fresh Buffer drops the pairs decoded so far, so callers never get a partial result.
        if (high < 0 || low < 0)
            return Buffer();
        // For "4f", high is 4 and low is 15, giving 4 * 16 + 15 = 79.
        bytes->push_back(static_cast<unsigned char>(high << 4 | low));
    }
    return buffer;
}

} // namespace Ombrik::Foundation
