#include "External/Common/SharedMemoryManager.h"

#include <Poco/Exception.h>
#include <Poco/RandomStream.h>

#include <unistd.h>

#include <iostream>
#include <limits>

namespace Ombrik {
namespace Talveen {
namespace External {

namespace {

// The first bytes of a segment hold no block, so that no real block has offset 0.
constexpr std::size_t Reserved = 64;
constexpr std::size_t Alignment = 16;

} // namespace

// One own segment: its mapping and a first-fit allocator of blocks inside it. The
// allocator's books live in this process's heap; the peer only ever reads block bytes.
class SharedMemoryManager::Segment
{
public:
    Segment(const std::string& systemName, std::size_t size)
        : _region(Platform::SharedMemory::create(systemName, size))
    {
        _free.emplace(Reserved, size - Reserved);
    }

    // The block's offset, or 0 when no free run is large enough. Throws the shared-memory
    // layer's exception when given-back pages cannot be reserved again.
    std::size_t allocate(std::size_t size)
    {
        std::size_t wanted = size == 0 ? Alignment : (size + Alignment - 1) / Alignment * Alignment;
        if (wanted < size)
            return 0;
        for (auto it = _free.begin(); it != _free.end(); ++it)
        {
            if (it->second < wanted)
                continue;
            if (_released)
            {
                _region.reserve();
                _released = false;
            }
            std::size_t offset = it->first;
            std::size_t rest = it->second - wanted;
            _free.erase(it);
            if (rest > 0)
                _free.emplace(offset + wanted, rest);
            _used.emplace(offset, wanted);
            return offset;
        }
        return 0;
    }

    bool free(std::size_t offset)
    {
        auto used = _used.find(offset);
        if (used == _used.end())
            return false;
        std::size_t size = used->second;
        _used.erase(used);
        auto next = _free.lower_bound(offset);
        if (next != _free.end() && offset + size == next->first)
        {
            size += next->second;
            next = _free.erase(next);
        }
        if (next != _free.begin())
        {
            auto previous = std::prev(next);
            if (previous->first + previous->second == offset)
            {
                previous->second += size;
                return true;
            }
        }
        _free.emplace(offset, size);
        return true;
    }

    bool idle() const { return _used.empty(); }

    // Gives the pages of the free runs back; the first block taken afterwards reserves the
    // segment again, so that a full /dev/shm fails there rather than with SIGBUS on a write.
    void releaseFreePages()
    {
        for (const auto& [offset, length] : _free)
            _region.releasePages(offset, length);
        _released = true;
    }

    char* begin() const { return _region.begin(); }
    std::size_t size() const { return _region.size(); }
    const std::string& systemName() const { return _region.systemName(); }

private:
    Platform::SharedMemory _region;
    std::map<std::size_t, std::size_t> _free;  // offset → length of each free run
    std::map<std::size_t, std::size_t> _used;  // offset → length of each block handed out
    bool _released = false;
};

SharedMemoryManager& SharedMemoryManager::instance()
{
    static SharedMemoryManager manager;
    return manager;
}

SharedMemoryManager::SharedMemoryManager()
    : _peer(::getppid())
{
    Platform::SharedMemory::removeStaleObjects(ObjectPrefix);
}

SharedMemoryManager::~SharedMemoryManager()
{
    std::lock_guard<std::recursive_mutex> guard(_lock);
    _peerSegments.clear();
    _ownSegments.clear();
}

std::size_t SharedMemoryManager::segmentSizeFor(std::size_t size)
{
    std::size_t rounded = (size + 1024) & ~std::size_t(7);
    return rounded < MinimumSegmentSize ? MinimumSegmentSize : rounded;
}

bool SharedMemoryManager::isSegmentName(const std::string& name)
{
    if (name.size() != 28)
        return false;
    for (char c : name)
    {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

std::string SharedMemoryManager::createSegmentName()
{
    // Random rather than time-based: another account that shares /dev/shm must not be able
    // to guess the next name.
    static const char digits[] = "0123456789abcdef";
    Poco::RandomInputStream random;
    std::string name;
    while (name.size() < 28)
    {
        unsigned char byte = static_cast<unsigned char>(random.get());
        name += digits[byte >> 4];
        name += digits[byte & 15];
    }
    return name;
}

SharedMemoryHandle SharedMemoryManager::allocate(std::size_t size)
{
    if (size > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()) - 1024)
        throw Poco::InvalidArgumentException("Shared memory block too large");
    std::lock_guard<std::recursive_mutex> guard(_lock);
    _releasePending = false;
    for (auto& [name, segment] : _ownSegments)
    {
        if (std::size_t offset = segment->allocate(size))
            return SharedMemoryHandle(static_cast<std::int32_t>(offset), name,
                                      static_cast<std::int32_t>(segment->size()));
    }
    std::size_t segmentSize = segmentSizeFor(size);
    for (;;)
    {
        std::string name = createSegmentName();
        if (_ownSegments.count(name))
            continue;
        std::shared_ptr<Segment> segment;
        try
        {
            segment = std::make_shared<Segment>(
                Platform::SharedMemory::systemName(ObjectPrefix, ::getpid(), name), segmentSize);
        }
        catch (const Poco::FileExistsException&)
        {
            continue;  // someone holds that name already: take another
        }
        std::size_t offset = segment->allocate(size);
        _ownSegments.emplace(name, segment);
        return SharedMemoryHandle(static_cast<std::int32_t>(offset), name,
                                  static_cast<std::int32_t>(segmentSize));
    }
}

char* SharedMemoryManager::addressOf(const SharedMemoryHandle& handle)
{
    std::lock_guard<std::recursive_mutex> guard(_lock);
    auto it = _ownSegments.find(handle.name());
    if (it == _ownSegments.end())
        return nullptr;
    return it->second->begin() + handle.offset();
}

const char* SharedMemoryManager::map(const SharedMemoryHandle& handle, std::size_t length)
{
    // A handle comes from the peer: only a well-formed name, a block that starts after the
    // segment's first byte and lies inside the announced size, and an announced size that the
    // object really has, are used.
    if (!isSegmentName(handle.name()))
        throw Poco::DataFormatException("Invalid shared memory segment name");
    if (handle.offset() <= 0 || handle.segmentSize() <= 0
        || static_cast<std::size_t>(handle.offset()) > static_cast<std::size_t>(handle.segmentSize())
        || length > static_cast<std::size_t>(handle.segmentSize() - handle.offset()))
        throw Poco::DataFormatException("Shared memory block outside its segment");

    std::lock_guard<std::recursive_mutex> guard(_lock);
    std::size_t end = static_cast<std::size_t>(handle.offset()) + length;
    auto own = _ownSegments.find(handle.name());
    if (own != _ownSegments.end())
    {
        if (end > own->second->size())
            throw Poco::DataFormatException("Shared memory block outside its segment");
        return own->second->begin() + handle.offset();
    }
    std::string systemName = Platform::SharedMemory::systemName(ObjectPrefix, _peer, handle.name());
    auto peer = _peerSegments.find(systemName);
    if (peer == _peerSegments.end())
    {
        peer = _peerSegments
                   .emplace(systemName, Platform::SharedMemory::openReadOnly(
                                            systemName, static_cast<std::size_t>(handle.segmentSize())))
                   .first;
    }
    // An opened segment keeps the size of its first mapping, whatever later handles announce.
    if (end > peer->second.size())
        throw Poco::DataFormatException("Shared memory block outside its segment");
    return peer->second.begin() + handle.offset();
}

void SharedMemoryManager::free(SharedMemoryHandle& handle)
{
    std::lock_guard<std::recursive_mutex> guard(_lock);
    auto it = _ownSegments.find(handle.name());
    if (it == _ownSegments.end())
    {
        std::cerr << "WARNING! Trying to free buffer that don't belong to this SharedMemoryManager ("
                  << handle.name() << ")" << std::endl;
        return;
    }
    it->second->free(static_cast<std::size_t>(handle.offset()));
    handle.clear();
    if (_releasePending)
        releaseIfIdle();
}

void SharedMemoryManager::releaseMemoryWhenIdle()
{
    std::lock_guard<std::recursive_mutex> guard(_lock);
    _releasePending = true;
    releaseIfIdle();
}

void SharedMemoryManager::releaseIfIdle()
{
    for (const auto& entry : _ownSegments)
        if (!entry.second->idle())
            return;
    for (const auto& entry : _ownSegments)
        entry.second->releaseFreePages();
    _releasePending = false;
}

bool SharedMemoryManager::owns(const SharedMemoryHandle& handle)
{
    std::lock_guard<std::recursive_mutex> guard(_lock);
    return _ownSegments.count(handle.name()) != 0;
}

void SharedMemoryManager::setPeerProcessId(pid_t pid)
{
    std::lock_guard<std::recursive_mutex> guard(_lock);
    _peer = pid;
}

pid_t SharedMemoryManager::peerProcessId()
{
    std::lock_guard<std::recursive_mutex> guard(_lock);
    return _peer;
}

void SharedMemoryManager::forgetPeer(pid_t pid)
{
    std::lock_guard<std::recursive_mutex> guard(_lock);
    std::string start = Platform::SharedMemory::systemName(ObjectPrefix, pid, "");
    for (auto it = _peerSegments.begin(); it != _peerSegments.end();)
        it = it->first.compare(0, start.size(), start) == 0 ? _peerSegments.erase(it) : std::next(it);
    Platform::SharedMemory::removeObjectsOf(ObjectPrefix, pid);
}

void SharedMemoryManager::unlinkOwnSegments()
{
    Platform::SharedMemory::removeObjectsOf(ObjectPrefix, ::getpid());
}

} // namespace External
} // namespace Talveen
} // namespace Ombrik
