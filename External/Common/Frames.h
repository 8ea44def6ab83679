#pragma once

#include "External/Common/Atom.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Ombrik {
namespace Talveen {
namespace External {

// Frames of the encoder protocol on a pipe: a 4-byte little-endian length that counts
// itself, then one atom.
class Frames
{
public:
    // The smallest frame: length, type, an empty stream name.
    static constexpr std::uint32_t MinimumLength = 17;
    // Bodies are below this; payloads travel in shared memory, so no sender comes near it.
    static constexpr std::size_t MaximumBodySize = 0xA00000;

    // The whole frame of an atom, counted first so that it is written in one piece. The first
    // pass places a data atom's payload in shared memory.
    static std::vector<char> make(Atom& atom);

    // The atom of a frame body; null for an unknown type (see createAtom).
    static AtomPtr parse(const std::vector<char>& body);

    // Reads the next frame's body. False at the end of input, also in the middle of a frame.
    // Throws Poco::DataFormatException for a length below MinimumLength or a body of
    // MaximumBodySize bytes or more, and Poco::IOException for a read error.
    static bool readBody(int fd, std::vector<char>& body);

    // Reads exactly length bytes over short reads and interruptions; false at the end of input.
    static bool readFully(int fd, void* destination, std::size_t length);

    // Writes every byte over short writes and interruptions; false when the pipe fails.
    static bool writeFully(int fd, const void* bytes, std::size_t length);
};

} // namespace External
} // namespace Talveen
} // namespace Ombrik
