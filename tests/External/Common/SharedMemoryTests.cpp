#include "PeerProcess.h"

#include "External/Common/CalculatingWriter.h"
#include "External/Common/BufferWriter.h"
#include "External/Common/EndOfStreamAtom.h"
#include "External/Common/OutputDataAtom.h"
#include "External/Common/SharedMemoryManager.h"

#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

using namespace Ombrik::Talveen::External;
using namespace Ombrik::Talveen::External::Testing;
using Ombrik::Platform::SharedMemory;

namespace {

std::string objectOf(const SharedMemoryHandle& handle, pid_t owner)
{
    return SharedMemory::systemName(SharedMemoryManager::ObjectPrefix, owner, handle.name());
}

// How many read-only mappings of this process show an object.
int readOnlyMappingsOf(const std::string& systemName)
{
    std::ifstream maps("/proc/self/maps");
    int count = 0;
    for (std::string line; std::getline(maps, line);)
    {
        if (line.find("/dev/shm" + systemName) != std::string::npos
            && line.substr(line.find(' ') + 1, 4) == "r--s")
            ++count;
    }
    return count;
}

} // namespace

TEST(SharedMemoryManagerTest, SegmentSizesKeepRoomForTheRequestThatMadeThem)
{
    struct Case
    {
        std::size_t request;
        std::size_t segment;
    };
    for (const Case& c : {Case{0, 0x800000}, Case{1920 * 1080 * 3 / 2, 0x800000}, Case{0x800000 - 1024 + 7, 0x800000},
                          Case{0x800000 - 1024 + 8, 0x800000 + 8}, Case{10000000, 10001024}})
        EXPECT_EQ(SharedMemoryManager::segmentSizeFor(c.request), c.segment) << c.request;

    SharedMemoryManager& manager = SharedMemoryManager::instance();
    SharedMemoryHandle big = manager.allocate(10000000);
    EXPECT_TRUE(SharedMemoryManager::isSegmentName(big.name())) << big.name();
    EXPECT_EQ(big.segmentSize(), 10001024);
    EXPECT_GT(big.offset(), 0);
    struct stat status{};
    ASSERT_EQ(stat(("/dev/shm" + objectOf(big, getpid())).c_str(), &status), 0);
    EXPECT_EQ(status.st_size, 10001024);
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    // A small request is served from a segment with room, and a freed block is used again.
    SharedMemoryHandle small = manager.allocate(1000);
    SharedMemoryHandle second = manager.allocate(1000);
    EXPECT_EQ(second.name(), small.name());
    EXPECT_NE(second.offset(), small.offset());
    EXPECT_EQ(manager.map(small, 1000), manager.addressOf(small));
    SharedMemoryHandle freed = small;
    manager.free(small);
    EXPECT_TRUE(small.isEmpty());
    SharedMemoryHandle again = manager.allocate(1000);
    EXPECT_EQ(again, freed);
    for (SharedMemoryHandle* handle : {&big, &second, &again})
        manager.free(*handle);

    SharedMemoryHandle foreign(64, std::string(28, 'f'), 0x800000);
    testing::internal::CaptureStderr();
    manager.free(foreign);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "WARNING! Trying to free buffer that don't belong to this SharedMemoryManager (" + std::string(28, 'f')
                  + ")\n");
    EXPECT_FALSE(foreign.isEmpty());
    EXPECT_EQ(SharedMemoryHandle(64, "a", 1), SharedMemoryHandle(64, "a", 2));
}

// After the last stream: the pages of the own segments go back once their last block is
// free, unless a block is taken first; a segment is held again before its next block.
TEST(SharedMemoryManagerTest, OwnSegmentsGiveTheirPagesBackOnceIdle)
{
    SharedMemoryManager& manager = SharedMemoryManager::instance();
    const std::size_t picture = 1280 * 720 * 3 / 2;
    SharedMemoryHandle first = manager.allocate(picture);
    SharedMemoryHandle second = manager.allocate(picture);
    ASSERT_EQ(first.name(), second.name());
    const std::string segment = first.name();
    const std::string object = "/dev/shm" + objectOf(first, getpid());
    auto held = [&] {
        struct stat status{};
        return stat(object.c_str(), &status) == 0 ? static_cast<long long>(status.st_blocks) * 512 : -1;
    };
    const long long whole = first.segmentSize();
    std::memset(manager.addressOf(first), 1, picture);
    std::memset(manager.addressOf(second), 2, picture);
    ASSERT_EQ(held(), whole);

    manager.releaseMemoryWhenIdle();
    EXPECT_EQ(held(), whole) << "blocks in use";
    manager.free(first);
    EXPECT_EQ(held(), whole) << "one block in use";
    manager.free(second);
    EXPECT_LE(held(), 4096) << "only the page of the segment's first bytes";

    SharedMemoryHandle next = manager.allocate(picture);
    EXPECT_EQ(next.name(), segment);
    EXPECT_EQ(held(), whole);
    std::memset(manager.addressOf(next), 3, picture);
    EXPECT_EQ(manager.map(next, picture)[picture - 1], 3);

    // A block taken after the request cancels it: streams have started again.
    manager.releaseMemoryWhenIdle();
    SharedMemoryHandle another = manager.allocate(picture);
    manager.free(next);
    manager.free(another);
    EXPECT_EQ(held(), whole);
}

TEST(SharedMemoryManagerTest, PeerSegmentsAreOpenedReadOnlyOnceAndCheckedAgainstTheirObject)
{
    ensureGStreamer();
    SharedMemoryManager& manager = SharedMemoryManager::instance();
    // A stand-in peer: an object under another process id, as that process would make it. The
    // process must run, or any manager starting meanwhile would remove the object as stale.
    const pid_t peer = getppid();
    const std::string name = "0123456789abcdef0123456789ab";
    SharedMemory object = SharedMemory::create(SharedMemory::systemName(SharedMemoryManager::ObjectPrefix, peer, name),
                                               0x800000);
    std::memcpy(object.begin() + 64, "peer", 4);
    const pid_t previous = manager.peerProcessId();
    manager.setPeerProcessId(peer);

    // Announcing more than the object holds would fault on the first read: refused.
    EXPECT_THROW(manager.map(SharedMemoryHandle(64, name, 0x1000000), 4), Poco::DataFormatException);
    const char* first = manager.map(SharedMemoryHandle(64, name, 0x800000), 4);
    const char* second = manager.map(SharedMemoryHandle(128, name, 0x800000), 4);
    EXPECT_EQ(std::string(first, 4), "peer");
    EXPECT_EQ(second, first + 64);
    EXPECT_EQ(readOnlyMappingsOf(object.systemName()), 1);
    // A later handle cannot widen what was mapped.
    EXPECT_THROW(manager.map(SharedMemoryHandle(0x800000 - 8, name, 0x7fffffff), 64), Poco::DataFormatException);

    manager.forgetPeer(peer);
    EXPECT_EQ(readOnlyMappingsOf(object.systemName()), 0);
    manager.setPeerProcessId(previous);
}

TEST(SharedMemoryManagerTest, TwoSerialisationsPlaceOnePayloadBlock)
{
    ensureGStreamer();
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, 5000, nullptr);
    gst_buffer_memset(buffer, 0, 0x5a, 5000);
    AtomPtr atom(new OutputDataAtom("s", nullptr, nullptr, buffer));
    auto& data = dynamic_cast<AtomWithIdCapsSegmentAndBuffer&>(*atom);

    CalculatingWriter counter;
    atom->write(counter);
    const SharedMemoryHandle placed = data.memoryHandle();
    ASSERT_FALSE(placed.isEmpty());
    std::vector<char> frame(counter.total());
    BufferWriter writer(frame.data());
    atom->write(writer);
    EXPECT_EQ(writer.cursor() - frame.data(), static_cast<long>(counter.total()));
    EXPECT_EQ(data.memoryHandle(), placed);
    EXPECT_EQ(SharedMemoryManager::instance().addressOf(placed)[4999], 0x5a);

    // Destroying the sender's atom gives its block back.
    atom = nullptr;
    SharedMemoryHandle again = SharedMemoryManager::instance().allocate(5000);
    EXPECT_EQ(again, placed);
    SharedMemoryManager::instance().free(again);
}

TEST(SharedMemoryManagerTest, NothingOfAKilledPeerStaysInDevShm)
{
    ensureGStreamer();
    pid_t dead = 0;
    {
        PeerProcess peer("echo");
        dead = peer.pid();
        GstBuffer* buffer = gst_buffer_new_allocate(nullptr, 10, nullptr);
        AtomPtr atom(new OutputDataAtom("s", nullptr, nullptr, buffer));
        peer.send(*atom);
        ASSERT_TRUE(peer.receive());
        const std::string prefix = std::string(SharedMemoryManager::ObjectPrefix) + "-" + std::to_string(dead) + "-";
        ASSERT_EQ(sharedMemoryObjects(prefix).size(), 1u);
        peer.kill();  // a killed process cannot clean up
        // A restarted peer removes what ended processes left behind, at its start.
        PeerProcess restarted("echo");
        AtomPtr probe(new EndOfStreamAtom("s"));
        restarted.send(*probe);
        ASSERT_TRUE(restarted.receive());
        EXPECT_TRUE(sharedMemoryObjects(prefix).empty());
        EXPECT_EQ(restarted.finish(), 0);
    }

    // The main program's side: the objects of an ended encoder go when it learns of the end.
    PeerProcess peer("echo");
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, 10, nullptr);
    AtomPtr atom(new OutputDataAtom("s", nullptr, nullptr, buffer));
    peer.send(*atom);
    ASSERT_TRUE(peer.receive());
    const pid_t pid = peer.pid();
    const std::string prefix = std::string(SharedMemoryManager::ObjectPrefix) + "-" + std::to_string(pid) + "-";
    peer.kill();
    SharedMemoryManager::instance().forgetPeer(pid);
    EXPECT_TRUE(sharedMemoryObjects(prefix).empty());

    // A peer that ends normally unlinks its own objects.
    PeerProcess normal("echo");
    normal.send(*AtomPtr(new OutputDataAtom("s", nullptr, nullptr, gst_buffer_new_allocate(nullptr, 10, nullptr))));
    ASSERT_TRUE(normal.receive());
    const std::string normalPrefix =
        std::string(SharedMemoryManager::ObjectPrefix) + "-" + std::to_string(normal.pid()) + "-";
    EXPECT_EQ(normal.finish(), 0);
    EXPECT_TRUE(sharedMemoryObjects(normalPrefix).empty());
}
