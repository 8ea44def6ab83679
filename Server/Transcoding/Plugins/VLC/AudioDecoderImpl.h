#pragma once

#include "Server/Transcoding/Plugins/VLC/AudioDecoder.h"
#include "Server/Transcoding/Plugins/VLC/Core.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace VLC {

struct CodecDescriptor;

// The audio decoder over a libvlccore core: a decoder object, and an audio filter to float when
// the module's output is still the input codec.
class AudioDecoderImpl : public AudioDecoder, private ObjectOwner
{
public:
    // Codec-specific data larger than this is refused.
    static constexpr std::size_t kMaxExtraSize = 16 * 1024 * 1024;

    AudioDecoderImpl(std::unique_ptr<Core> core, const GstCaps* caps);
    ~AudioDecoderImpl() override;

    bool getAudioInfo(GstAudioInfo* info) override;
    GByteArray* decodeBuffer(GstBuffer* buffer) override;
    void flush() override;
    bool acceptsCaps(const GstCaps* caps) override;
    bool isInitialized() override;

    // The size of the block for decoded samples of the output format.
    static std::size_t audioBufferSize(const EsFormat& output, unsigned samples);
    // Completes an output format that a module left partly unset.
    static void completeAudioFormat(EsFormat& output);
    // Xiph lacing of stream headers: the count minus one, the sizes of all but the last in
    // lacing, then every header. False when there are none or the result would be too large.
    static bool xiphLace(const std::vector<std::pair<const uint8_t*, std::size_t>>& headers, std::vector<uint8_t>& laced);

private:
    BlockPtr newAudioBuffer(Object& decoder, unsigned samples) override;
    int audioFormatUpdate(Object& decoder) override;

    bool initialize();
    bool addFloatFilter(const EsFormat& decoderInput);
    EsFormat currentOutput() const;
    void resetSkip();

    std::unique_ptr<Core> core;
    GstCaps* caps = nullptr;
    const CodecDescriptor* descriptor = nullptr;
    std::unique_ptr<Object> decoder;
    std::unique_ptr<Object> filter;
    int skipCount = 0;
};

} // namespace VLC
