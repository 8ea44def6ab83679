#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace VLC {

class Instance;

// The fields of a libvlccore video format record that the codec wrappers read and write.
struct VideoFormat
{
    uint32_t chroma = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t visibleWidth = 0;
    uint32_t visibleHeight = 0;
    uint32_t bitsPerPixel = 0;
    uint32_t sarNum = 0;
    uint32_t sarDen = 0;
    uint32_t frameRate = 0;
    uint32_t frameRateBase = 0;
};

// The fields of an elementary-stream format record that the codec wrappers use.
struct EsFormat
{
    enum Category : uint32_t
    {
        eUnknown = 0,
        eVideo = 1,
        eAudio = 2
    };

    uint32_t category = eUnknown;
    uint32_t codec = 0;
    uint32_t audioFormat = 0;
    uint32_t rate = 0;
    uint32_t physicalChannels = 0;
    uint32_t sourceChannels = 0;
    uint32_t bytesPerFrame = 0;
    uint32_t frameLength = 0;
    uint32_t bitsPerSample = 0;
    uint32_t blockAlign = 0;
    uint8_t channels = 0;
    VideoFormat video;
    uint32_t bitrate = 0;
    std::vector<uint8_t> extra;

    // What es_format_Init leaves: everything cleared, then the category and the codec.
    static EsFormat init(Category category, uint32_t codec)
    {
        EsFormat format;
        format.category = category;
        format.codec = codec;
        return format;
    }
};

// A libvlccore data block; destroying it releases it.
class Block
{
public:
    // Flag of the empty block that flushes a codec.
    static constexpr uint32_t eFlagDiscontinuity = 0x1;
    // Flag of the last video block before draining.
    static constexpr uint32_t eFlagEndOfSequence = 0x100;

    virtual ~Block() = default;
    virtual uint8_t* data() = 0;
    virtual std::size_t size() const = 0;
    // Shortens the block; a size above the current one is ignored.
    virtual void shrink(std::size_t size) = 0;

    uint32_t flags = 0;
    uint32_t samples = 0;
    // Microseconds; 0 for none.
    int64_t pts = 0;
    int64_t dts = 0;
    int64_t length = 0;
};
using BlockPtr = std::unique_ptr<Block>;

// A decoded libvlccore picture; destroying it releases it (picture_Release).
class Picture
{
public:
    static constexpr int kMaxPlanes = 5;

    struct Plane
    {
        const uint8_t* pixels = nullptr;
        int pitch = 0;
        int visibleLines = 0;
    };

    virtual ~Picture() = default;

    VideoFormat format;
    Plane planes[kMaxPlanes];
    // As the module set it; may exceed kMaxPlanes or the planes the frame has.
    int planeCount = 0;
    // Microseconds; 0 for none.
    int64_t date = 0;
    bool progressive = true;
    bool topFieldFirst = false;
    int fields = 2;
};
using PicturePtr = std::unique_ptr<Picture>;

class Object;

// The wrapper's side of the callbacks that a codec module makes on its decoder.
class ObjectOwner
{
public:
    virtual ~ObjectOwner() = default;
    // A block for the given number of decoded samples (libvlccore 2.0 and 2.1); null when none.
    virtual BlockPtr newAudioBuffer(Object& decoder, unsigned samples);
    // The module changed the decoder's output format (libvlccore 2.2); returns 0.
    virtual int audioFormatUpdate(Object& decoder);
};

// A libvlccore object ("decoder", "audio filter" or "encoder") with the module it was given.
// Destroying it unloads the module and releases the object.
class Object
{
public:
    virtual ~Object() = default;

    virtual EsFormat input() const = 0;
    virtual EsFormat output() const = 0;
    virtual void setOutput(const EsFormat& format) = 0;

    // module_need; an empty module name lets libvlccore choose.
    virtual bool needModule(const char* capability, const char* moduleName, bool strict) = 0;

    // The module's functions. The decoders take the block on their first call (it becomes
    // null) and are called again with null until they give nothing more.
    virtual BlockPtr decodeAudio(BlockPtr& block) = 0;
    virtual PicturePtr decodeVideo(BlockPtr& block) = 0;
    virtual BlockPtr filter(BlockPtr block) = 0;
    virtual BlockPtr encodeAudio(Block& block) = 0;
};

// libvlccore as the codec wrappers use it: objects under the instance's root object, and blocks.
// One implementation per libvlccore record layout.
class Core
{
public:
    enum ObjectKind
    {
        eDecoder,
        eAudioFilter,
        eEncoder
    };

    virtual ~Core() = default;

    // A new object of the kind with the formats, its callbacks going to the owner (may be
    // null); throws when libvlccore cannot make one.
    virtual std::unique_ptr<Object> createObject(ObjectKind kind, const EsFormat& input, const EsFormat& output,
                                                 ObjectOwner* owner) = 0;
    // block_Alloc; throws when it fails.
    virtual BlockPtr allocateBlock(std::size_t size) = 0;
};

// The core for the instance's libvlccore version (1, 2 or 3); throws when it cannot be had.
std::unique_ptr<Core> makeCore(Instance& instance, int version);

// Makes every core through the factory instead (tests with a fake codec module); null restores
// the libvlccore cores.
using CoreFactory = std::unique_ptr<Core> (*)(Instance& instance, int version);
void setCoreFactoryForTesting(CoreFactory factory);

} // namespace VLC
