/*
 * Plays the part of a codec module so that tests can run the wrappers without a real libvlccore. A
 * FakeCore creates the objects and blocks, and each FakeObject consults its core's hooks at the
 * moment of a call, falling back on a plain default where a hook is empty. Decoder input is copied
 * into a record, passed to the hook, and the outputs are queued and handed out one per call.
 * Objects enter and remove themselves in their core's list, so the core must outlive them.
 */
#include "FakeCore.h"

#include <algorithm>

namespace VLCTests {

int FakePicture::released = 0;

FakePicture::FakePicture(uint32_t chroma, uint32_t width, uint32_t height,
                         const std::vector<std::pair<int, int>>& planeLinesAndPitch)
{
    format.chroma = chroma;
    format.width = width;
    format.height = height;
    format.visibleWidth = width;
    format.visibleHeight = height;
    planeCount = static_cast<int>(planeLinesAndPitch.size());
    storage.resize(planeLinesAndPitch.size());
    // The second bound keeps the writes inside the fixed array of planes. Each plane points into
    // its own storage vector, which must not be resized afterwards.
    for (std::size_t i = 0; i < planeLinesAndPitch.size() && i < static_cast<std::size_t>(kMaxPlanes); ++i)
    {
        const auto [lines, pitch] = planeLinesAndPitch[i];
        storage[i].assign(static_cast<std::size_t>(lines) * static_cast<std::size_t>(pitch), static_cast<uint8_t>(i + 1));
        planes[i].pixels = storage[i].data();
        planes[i].pitch = pitch;
        planes[i].visibleLines = lines;
    }
}

FakePicture::~FakePicture()
{
    ++released;
}

Received receivedOf(const Block& block)
{
    Received received;
    // The block offers its data only through a non-const method, so the const is cast away for
    // reading; nothing is written.
    auto& mutableBlock = const_cast<Block&>(block);
    received.bytes.assign(mutableBlock.data(), mutableBlock.data() + block.size());
    received.flags = block.flags;
    received.pts = block.pts;
    received.dts = block.dts;
    received.length = block.length;
    return received;
}

FakeObject::FakeObject(FakeCore& core, VLC::Core::ObjectKind kind, const EsFormat& input, const EsFormat& output,
                       VLC::ObjectOwner* owner)
    : core(core), kind(kind), in(input), out(output), owner(owner)
{
    ++core.objectsMade;
    core.live.push_back(this);
}

FakeObject::~FakeObject()
{
    ++core.objectsReleased;
    // The constructor entered the object exactly once, so the search finds it.
    core.live.erase(std::find(core.live.begin(), core.live.end(), this));
}

bool FakeObject::needModule(const char* capability, const char* moduleName, bool)
{
    // The request is noted before the hook decides, so refused ones are listed too, for example as
    // "encoder:ffmpeg".
    modulesAsked.push_back(std::string(capability) + ":" + (moduleName ? moduleName : "(null)"));
    return core.openModule ? core.openModule(*this, capability, moduleName) : true;
}

// Consumes the input and returns at most one output per call. If the hook makes three blocks, the
// first call returns one, two more calls with the now empty pointer return the others, and the
// fourth returns null.
BlockPtr FakeObject::decodeAudio(BlockPtr& block)
{
    if (block)
    {
        received.push_back(receivedOf(*block));
        block.reset();
        if (core.decodeAudio)
        {
            std::vector<BlockPtr> outputs = core.decodeAudio(*this, received.back());
            for (auto& output : outputs)
                queuedBlocks.push_back(std::move(output));
        }
    }
    if (queuedBlocks.empty())
        return nullptr;
    BlockPtr next = std::move(queuedBlocks.front());
    queuedBlocks.erase(queuedBlocks.begin());
    return next;
}

PicturePtr FakeObject::decodeVideo(BlockPtr& block)
{
    if (block)
    {
        received.push_back(receivedOf(*block));
        block.reset();
        if (core.decodeVideo)
        {
            std::vector<PicturePtr> outputs = core.decodeVideo(*this, received.back());
            for (auto& output : outputs)
                queuedPictures.push_back(std::move(output));
        }
    }
    if (queuedPictures.empty())
        return nullptr;
    PicturePtr next = std::move(queuedPictures.front());
    queuedPictures.erase(queuedPictures.begin());
    return next;
}

BlockPtr FakeObject::filter(BlockPtr block)
{
    return core.filter ? core.filter(*this, std::move(block)) : std::move(block);
}

BlockPtr FakeObject::encodeAudio(Block& block)
{
    received.push_back(receivedOf(block));
    return core.encode ? core.encode(*this, received.back()) : nullptr;
}

std::unique_ptr<VLC::Object> FakeCore::createObject(ObjectKind kind, const EsFormat& input, const EsFormat& output,
                                                    VLC::ObjectOwner* owner)
{
    return std::make_unique<FakeObject>(*this, kind, input, output, owner);
}

BlockPtr FakeCore::allocateBlock(std::size_t size)
{
    return std::make_unique<FakeBlock>(size);
}

} // namespace VLCTests
