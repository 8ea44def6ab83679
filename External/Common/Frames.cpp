/*
 * Converts between atoms and length-prefixed frames, and moves bytes through file descriptors. An
 * outgoing atom is written twice, once to count and once to fill the buffer. On the way in,
 * readBody yields the body without its length, which parse turns into an atom.
 */
#include "External/Common/Frames.h"

#include "External/Common/BufferReader.h"
#include "External/Common/BufferWriter.h"
#include "External/Common/CalculatingWriter.h"
#include "External/Common/CreateAtom.h"

#include <Poco/Exception.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace Ombrik {
namespace Talveen {
namespace External {

std::vector<char> Frames::make(Atom& atom)
{
    CalculatingWriter counter;
    atom.write(counter);
    std::uint32_t length = counter.total() + 4;
    std::vector<char> frame(length);
    BufferWriter writer(frame.data());
    writer.write(&length, 4);
    // BufferWriter gets no size, so this pass must produce exactly as many bytes as the counting
    // pass did.
    atom.write(writer);
    return frame;
}

AtomPtr Frames::parse(const std::vector<char>& body)
{
    BufferReader reader(body.data(), body.size());
    return createAtom(reader);
}

bool Frames::readBody(int fd, std::vector<char>& body)
{
    std::uint32_t length = 0;
    if (!readFully(fd, &length, 4))
        return false;
    // Lengths 0 to 3 stop at the first test, so the unsigned subtraction cannot wrap; 17 gives a
    // 13-byte body.
    if (length < MinimumLength || length - 4 >= MaximumBodySize)
        throw Poco::DataFormatException("Invalid frame length", std::to_string(length));
    body.resize(length - 4);
    return readFully(fd, body.data(), body.size());
}

bool Frames::readFully(int fd, void* destination, std::size_t length)
{
    char* cursor = static_cast<char*>(destination);
    while (length > 0)
    {
        ssize_t count = ::read(fd, cursor, length);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            throw Poco::IOException("Cannot read a frame", std::strerror(errno));
        // End of input may come midway, leaving the destination partly filled.
        if (count == 0)
            return false;
        cursor += count;
        length -= static_cast<std::size_t>(count);
    }
    return true;
}

bool Frames::writeFully(int fd, const void* bytes, std::size_t length)
{
    const char* cursor = static_cast<const char*>(bytes);
    while (length > 0)
    {
        ssize_t count = ::write(fd, cursor, length);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return false;
        cursor += count;
        length -= static_cast<std::size_t>(count);
    }
    return true;
}

} // namespace External
} // namespace Talveen
} // namespace Ombrik
