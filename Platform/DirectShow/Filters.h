#pragma once

#include "Platform/DirectShow/MediaTypes.h"

#include <memory>
#include <string>
#include <vector>

// Our DirectShow layer: the decoder filters a graph is built from, the store that makes them
// (by class identifier, as a DirectX Media Object, or by a search over their registered types
// and merits), and the sample and renderer interfaces through which data flows. A filter
// decodes synchronously: its output reaches the renderer inside the call that delivered the
// input.
namespace DirectShow {

constexpr uint32_t MERIT_UNLIKELY = 0x200000;
constexpr uint32_t MERIT_NORMAL = 0x600000;

// Flags of a video sample's type-specific properties.
constexpr uint32_t SAMPLE_FIELD1 = 0x1;
constexpr uint32_t SAMPLE_FIELD2 = 0x2;
constexpr uint32_t SAMPLE_FIELD1_FIRST = 0x4;
constexpr uint32_t SAMPLE_WEAVE = 0x8;
constexpr uint32_t SAMPLE_REPEAT_FIELD = 0x40;

// One media sample: a buffer of a fixed capacity with its data length, times and flags.
class MediaSample
{
public:
    explicit MediaSample(std::size_t capacity) : bytes(capacity) {}

    uint8_t* pointer() { return bytes.empty() ? nullptr : bytes.data(); }
    const uint8_t* pointer() const { return bytes.empty() ? nullptr : bytes.data(); }
    std::size_t size() const { return bytes.size(); }
    std::size_t actualDataLength() const { return length; }
    HRESULT setActualDataLength(std::size_t value);
    // S_OK with both times, VFW_S_NO_STOP_TIME (here S_FALSE) with the start only, an error
    // without times.
    HRESULT getTime(ReferenceTime* start, ReferenceTime* stop) const;
    void setTime(ReferenceTime start, ReferenceTime stop);
    void clearTime() { timeState = 0; }
    void setDiscontinuity(bool value) { discontinuity = value; }
    bool isDiscontinuity() const { return discontinuity; }
    void setSyncPoint(bool value) { syncPoint = value; }
    bool isSyncPoint() const { return syncPoint; }
    void setPreroll(bool value) { preroll = value; }
    // The second sample interface's type-specific flags; false when the sample has none.
    bool typeSpecificFlags(uint32_t* flags) const;
    void setTypeSpecificFlags(uint32_t flags);

private:
    std::vector<uint8_t> bytes;
    std::size_t length = 0;
    ReferenceTime startTime = 0;
    ReferenceTime stopTime = 0;
    int timeState = 0;
    bool discontinuity = false;
    bool syncPoint = false;
    bool preroll = false;
    bool hasFlags = false;
    uint32_t flags = 0;
};

// A pool of equal samples of one size (the memory allocator of a connection).
class Allocator
{
public:
    // Asks for count buffers of size bytes; takes effect at the next commit.
    HRESULT setProperties(int count, std::size_t size);
    void properties(int* count, std::size_t* size) const;
    HRESULT commit();
    HRESULT decommit();
    // A new empty sample; VFW_E_NOT_COMMITTED while decommitted.
    HRESULT getBuffer(std::unique_ptr<MediaSample>* sample);

private:
    int count = 0;
    std::size_t bufferSize = 0;
    bool committed = false;
};

// What a decoder's output pin is connected to: it checks the types the decoder offers and
// receives the decoded samples.
class Renderer
{
public:
    virtual ~Renderer() = default;
    // S_OK accepts the type (the next samples have it), anything else refuses it.
    virtual HRESULT checkMediaType(const MediaType* type) = 0;
    virtual HRESULT render(MediaSample& sample) = 0;
};

// An installed decoder filter with one input and one output pin.
class Filter
{
public:
    virtual ~Filter() = default;
    // The class identifier, GUID_NULL when the filter does not tell.
    virtual Guid classId() const = 0;
    virtual bool hasInputPin() const { return true; }
    virtual bool hasOutputPin() const { return true; }
    // Whether the input pin would connect with the type (S_OK), without connecting.
    virtual HRESULT queryAccept(const MediaType& type) = 0;
    // Connects the input pin with the type; the connecting source then sizes and commits
    // inputAllocator().
    virtual HRESULT connectInput(const MediaType& type) = 0;
    // Connects the output pin: offers the output types, in the filter's order, to the
    // renderer's checkMediaType and keeps the first accepted one.
    virtual HRESULT connectOutput(Renderer& renderer) = 0;
    virtual void disconnect() = 0;
    virtual HRESULT run() = 0;
    virtual HRESULT stop() = 0;
    virtual HRESULT newSegment(ReferenceTime start, ReferenceTime stop, double rate) = 0;
    // Decodes one sample; the output goes to the renderer before it returns.
    virtual HRESULT receive(const MediaSample& sample) = 0;
    virtual HRESULT beginFlush() = 0;
    virtual HRESULT endFlush() = 0;
    // Renders whatever the decoder still holds.
    virtual HRESULT endOfStream() = 0;
    // The allocator of the input connection, which the source fills.
    virtual Allocator& inputAllocator() = 0;
};

// One result of the store's search: a filter not made yet.
class FilterMoniker
{
public:
    virtual ~FilterMoniker() = default;
    // The class identifier registered for the filter; false when it cannot be read.
    virtual bool readClassId(Guid* clsid) const = 0;
    // Makes the filter; null when that fails.
    virtual std::unique_ptr<Filter> bind() = 0;
};

struct TypePair
{
    Guid major;
    Guid subtype;
};

// The decoder filters installed on this machine.
class FilterStore
{
public:
    virtual ~FilterStore() = default;
    // The filter registered under the class identifier, or null.
    virtual std::unique_ptr<Filter> create(const Guid& clsid) = 0;
    // The media object registered under the identifier and category, through the wrapper
    // filter; null when the wrapper cannot load it.
    virtual std::unique_ptr<Filter> createMediaObject(const Guid& clsid, const Guid& category) = 0;
    // The filters of at least the merit that have an input type among inputs and an output
    // type among outputs, highest merit first; false when the search cannot run.
    virtual bool findMatching(uint32_t minimumMerit, const std::vector<TypePair>& inputs,
                              const std::vector<TypePair>& outputs,
                              std::vector<std::unique_ptr<FilterMoniker>>* found) = 0;

    // The store of this machine: the decoders of libavcodec, or null where it has none.
    // Looked up once per process.
    static FilterStore* installed();
    // Replaces the store installed() answers (null: none), for tests; the caller keeps it.
    static void setInstalledForTesting(FilterStore* store);
};

} // namespace DirectShow
