#pragma once

#include <cstdint>
#include <string>

namespace Ombrik {
namespace Talveen {
namespace External {

// Names one payload block in a shared-memory segment: the segment's name, the size of the
// whole segment and the block's offset in it. Offset 0 and an empty name mean no block.
class SharedMemoryHandle
{
public:
    SharedMemoryHandle() = default;
    SharedMemoryHandle(std::int32_t offset, std::string name, std::int32_t segmentSize)
        : _offset(offset)
        , _name(std::move(name))
        , _segmentSize(segmentSize)
    {
    }

    std::int32_t offset() const { return _offset; }
    const std::string& name() const { return _name; }
    std::int32_t segmentSize() const { return _segmentSize; }

    bool isEmpty() const { return _offset == 0 && _name.empty(); }
    void clear() { *this = SharedMemoryHandle(); }

    // The segment size is not compared: it only tells a peer how much to map.
    bool operator==(const SharedMemoryHandle& other) const
    {
        return _offset == other._offset && _name == other._name;
    }

private:
    std::int32_t _offset = 0;
    std::string _name;
    std::int32_t _segmentSize = 0;
};

} // namespace External
} // namespace Talveen
} // namespace Ombrik
