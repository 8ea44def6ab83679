#pragma once

#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/RefCountedObject.h"
#include "Server/Foundation/String.h"
#include "Server/Foundation/Vector.h"

#include <cstddef>

namespace Ombrik::Foundation {

// The system's byte string. Copies share their bytes until one of them writes (copy on write):
// a writer calls detach() first, which gives it a private copy when the bytes are shared.
class Buffer
{
public:
    typedef Vector<unsigned char> Bytes;

    // Owner of the bytes; a holder referenced more than once is never changed.
    class BufferHolder : public RefCountedObject
    {
    public:
        explicit BufferHolder(std::size_t size = 0);
        explicit BufferHolder(const Bytes& bytes);

        Bytes bytes;
    };

    // A Buffer of size zero bytes; the default is the empty Buffer.
    explicit Buffer(std::size_t size = 0);

    // A copy of the bytes from begin up to, not including, end.
    static Buffer fromRange(const unsigned char* begin, const unsigned char* end);

    std::size_t getSize() const;

    // Read access; shared with every copy of this Buffer.
    const Bytes& getBytes() const;

    // Write access: makes the bytes private to this Buffer first.
    Bytes& detach();

    // SHA-1 of the bytes as 40 lower-case hexadecimal digits.
    String sha1Hex() const;

    // Base64 with lines of 72 characters ended by "\r\n".
    String toBase64() const;

    // Throws Poco::DataFormatException for malformed text.
    static Buffer fromBase64(const String& text);

    // Two upper-case hexadecimal digits per byte.
    String toHex() const;

    // Pairs of hexadecimal digits in either case; malformed text gives an empty Buffer.
    static Buffer fromHex(const String& text);

private:
    AutoPtr<BufferHolder> _holder;
};

} // namespace Ombrik::Foundation
