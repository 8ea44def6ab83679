#pragma once

#include "External/Common/SharedMemoryHandle.h"
#include "Platform/SharedMemory/SharedMemory.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace Ombrik {
namespace Talveen {
namespace External {

// The payload blocks of this process's data atoms and the peer's segments it has opened.
//
// Own segments are at least 8 MiB and carry many blocks; a peer's segment is opened read-only
// once and stays mapped. On the system a segment named N of process P is the POSIX object
// "/ombrik-shm-P-N" (see Platform::SharedMemory): the peer's process id, which the peer
// derives the object name from, defaults to the parent process (Vorkast's side) and is set
// by the main program to the encoder's id.
class SharedMemoryManager
{
public:
    static constexpr const char* ObjectPrefix = "ombrik-shm";
    static constexpr std::size_t MinimumSegmentSize = 0x800000;

    // The process-wide manager, made on first use. Making it removes the objects that ended
    // processes left behind.
    static SharedMemoryManager& instance();

    // A block of at least size bytes in one of the own segments.
    SharedMemoryHandle allocate(std::size_t size);

    // The block's address when the handle names an own segment, else null.
    char* addressOf(const SharedMemoryHandle& handle);

    // The address of length bytes at the handle's block, in an own or a peer segment; a peer
    // segment is opened on first use. Throws Poco::DataFormatException when the bytes do not
    // lie inside the segment, and the shared-memory layer's exceptions when it cannot be opened.
    const char* map(const SharedMemoryHandle& handle, std::size_t length);

    // Gives the block back and empties the handle; for a handle of no own segment it only warns.
    void free(SharedMemoryHandle& handle);

    bool owns(const SharedMemoryHandle& handle);

    // Whose segments map opens.
    void setPeerProcessId(pid_t pid);
    pid_t peerProcessId();

    // Unmaps and forgets the segments of an ended peer and unlinks what it left in /dev/shm.
    void forgetPeer(pid_t pid);

    // Gives the pages of the own segments back to the system once no block is in use (at once,
    // or when the last one is freed), unless a block is allocated before: for when the last
    // stream has ended. The segments stay, mapped on both sides, and are reserved again before
    // their next block.
    void releaseMemoryWhenIdle();

    // Unlinks every own segment (mappings stay valid): for a process that ends without its
    // static destructors, from a signal thread.
    void unlinkOwnSegments();

    // The segment size for a request of size bytes: max((size + 1024) & ~7, 8 MiB).
    static std::size_t segmentSizeFor(std::size_t size);

    // Whether a text is a segment name: 28 lower-case hexadecimal digits.
    static bool isSegmentName(const std::string& name);

    ~SharedMemoryManager();

private:
    class Segment;

    SharedMemoryManager();
    std::string createSegmentName();
    void releaseIfIdle();

    std::recursive_mutex _lock;
    std::map<std::string, std::shared_ptr<Segment>> _ownSegments;
    std::map<std::string, Platform::SharedMemory> _peerSegments;
    pid_t _peer;
    bool _releasePending = false;
};

} // namespace External
} // namespace Talveen
} // namespace Ombrik
