#pragma once

#include "Server/Transcoding/Plugins/VLC/Core.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace VLCTests {

using VLC::Block;
using VLC::BlockPtr;
using VLC::EsFormat;
using VLC::Picture;
using VLC::PicturePtr;

// A block of plain memory.
class FakeBlock : public Block
{
public:
    explicit FakeBlock(std::size_t size) : bytes(size) {}
    uint8_t* data() override { return bytes.data(); }
    std::size_t size() const override { return bytes.size(); }
    void shrink(std::size_t size) override
    {
        if (size < bytes.size())
            bytes.resize(size);
    }

    std::vector<uint8_t> bytes;
};

// A picture whose planes point into its own storage.
class FakePicture : public Picture
{
public:
    // Planes of lines x pitch bytes, each filled with its plane number plus one.
    FakePicture(uint32_t chroma, uint32_t width, uint32_t height, const std::vector<std::pair<int, int>>& planeLinesAndPitch);
    ~FakePicture() override;

    std::vector<std::vector<uint8_t>> storage;
    static int released;
};

// What a fake object received.
struct Received
{
    std::vector<uint8_t> bytes;
    uint32_t flags = 0;
    int64_t pts = 0;
    int64_t dts = 0;
    int64_t length = 0;
};

class FakeCore;

// A libvlccore object whose module is scripted by its core.
class FakeObject : public VLC::Object
{
public:
    FakeObject(FakeCore& core, VLC::Core::ObjectKind kind, const EsFormat& input, const EsFormat& output,
               VLC::ObjectOwner* owner);
    ~FakeObject() override;

    EsFormat input() const override { return in; }
    EsFormat output() const override { return out; }
    void setOutput(const EsFormat& format) override { out = format; }
    bool needModule(const char* capability, const char* moduleName, bool strict) override;
    BlockPtr decodeAudio(BlockPtr& block) override;
    PicturePtr decodeVideo(BlockPtr& block) override;
    BlockPtr filter(BlockPtr block) override;
    BlockPtr encodeAudio(Block& block) override;

    FakeCore& core;
    VLC::Core::ObjectKind kind;
    EsFormat in;
    EsFormat out;
    VLC::ObjectOwner* owner;
    std::vector<std::string> modulesAsked;
    std::vector<Received> received;
    std::vector<BlockPtr> queuedBlocks;
    std::vector<PicturePtr> queuedPictures;
};

// The fake codec module behind the wrappers' core interface. Each hook has a plain default.
class FakeCore : public VLC::Core
{
public:
    std::unique_ptr<VLC::Object> createObject(ObjectKind kind, const EsFormat& input, const EsFormat& output,
                                              VLC::ObjectOwner* owner) override;
    BlockPtr allocateBlock(std::size_t size) override;

    // Whether a module of the capability opens (default: every one); may change the output.
    std::function<bool(FakeObject& object, const std::string& capability, const char* moduleName)> openModule;
    // The outputs for one decoder input block (audio: blocks, through the owner's callbacks
    // when the test asks for them).
    std::function<std::vector<BlockPtr>(FakeObject& object, const Received& input)> decodeAudio;
    std::function<std::vector<PicturePtr>(FakeObject& object, const Received& input)> decodeVideo;
    std::function<BlockPtr(FakeObject& object, BlockPtr block)> filter;
    std::function<BlockPtr(FakeObject& object, const Received& input)> encode;

    std::vector<FakeObject*> live;
    int objectsMade = 0;
    int objectsReleased = 0;
};

// Received for a block.
Received receivedOf(const Block& block);

} // namespace VLCTests
