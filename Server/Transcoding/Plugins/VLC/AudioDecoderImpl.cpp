/*
 * Turns compressed audio buffers into interleaved PCM by driving a libvlccore decoder object set
 * up from the stream's caps. Construction translates the caps into an input format, opens a module
 * and, where needed, chains a float filter behind it; a failure there leaves no decoder, which
 * later calls test for first. A decode call drains the decoder, passes its blocks through the
 * filter and puts the channels in the order that getAudioInfo reports. The class is also the owner
 * of both objects, supplying their output blocks and completing their formats. For AAC, a skip
 * counter armed at construction and by a flush discards early output.
 */
#include "Server/Transcoding/Plugins/VLC/AudioDecoderImpl.h"

#include "Server/Transcoding/Plugins/CodecTable.h"
#include "Server/Transcoding/Plugins/VLC/AudioUtil.h"
#include "Server/Transcoding/Plugins/VLC/Blocks.h"
#include "Server/Transcoding/Plugins/VLC/Debug.h"
#include "Server/Transcoding/Plugins/VLC/Descriptors.h"
#include "Server/Transcoding/Plugins/VLC/Instance.h"

#include <Poco/Exception.h>

#include <algorithm>
#include <exception>

#define GST_CAT_DEFAULT (VLC::debugCategory())

namespace VLC {

namespace {

const uint32_t kAac = fourccLowFirst("mp4a");
const uint32_t kFloat = fourccLowFirst("f32l");
// Decoded audio of one buffer larger than this is a broken module's.
constexpr std::size_t kMaxDecodedSize = 64 * 1024 * 1024;

// A missing field and one that is not an int both give 0, so callers can't tell them from a real
// 0.
int intField(const GstStructure* structure, const char* name)
{
    int value = 0;
    return gst_structure_get_int(structure, name, &value) ? value : 0;
}

// Clamps before the cast: -1 in the caps becomes 0 rather than 4294967295.
uint32_t unsignedField(const GstStructure* structure, const char* name)
{
    return static_cast<uint32_t>(std::max(0, intField(structure, name)));
}

// The headers of a "streamheader" array: three Xiph-laced, any other count the first one.
bool streamHeaderData(const GstStructure* structure, std::vector<uint8_t>& extra)
{
    const GValue* array = gst_structure_get_value(structure, "streamheader");
    if (!array || !GST_VALUE_HOLDS_ARRAY(array) || gst_value_array_get_size(array) == 0)
        return false;
    const guint count = gst_value_array_get_size(array);
    std::vector<GstMapInfo> maps;
    std::vector<GstBuffer*> buffers;
    std::vector<std::pair<const uint8_t*, std::size_t>> headers;
    // With three entries all three are needed; otherwise entry 0 alone is read. An entry that is
    // not a mappable buffer ends the loop early, the count check below then fails, and extra keeps
    // its old content.
    for (guint i = 0; i < (count == 3 ? 3u : 1u); ++i)
    {
        const GValue* value = gst_value_array_get_value(array, i);
        GstBuffer* buffer = value && GST_VALUE_HOLDS_BUFFER(value) ? gst_value_get_buffer(value) : nullptr;
        GstMapInfo map;
        if (!buffer || !gst_buffer_map(buffer, &map, GST_MAP_READ))
            break;
        buffers.push_back(buffer);
        maps.push_back(map);
        // The pointer leads to the buffer's mapped memory, not into maps, so it stays good when
        // that vector grows.
        headers.emplace_back(map.data, map.size);
    }
    bool taken = false;
    if (headers.size() == (count == 3 ? 3u : 1u))
    {
        if (count == 3)
        {
            taken = AudioDecoderImpl::xiphLace(headers, extra);
        }
        else if (headers[0].second <= AudioDecoderImpl::kMaxExtraSize)
        {
            extra.assign(headers[0].first, headers[0].first + headers[0].second);
            taken = true;
        }
    }
    // Unmapping has to wait until the headers are copied into extra. It also covers the buffers
    // mapped before an early break.
    for (std::size_t i = 0; i < buffers.size(); ++i)
        gst_buffer_unmap(buffers[i], &maps[i]);
    return taken;
}

} // namespace

AudioDecoder* AudioDecoder::newForCaps(Instance* instance, const GstCaps* caps)
{
    if (!instance)
        return nullptr;
    const int version = instance->getVersion();
    if (version == 0)
        return nullptr;
    // Exceptions from makeCore or the constructor stop here, and the caller sees null. A module
    // that doesn't open is not an exception: the constructor swallows that and the object is
    // returned without a decoder.
    try
    {
        return new AudioDecoderImpl(makeCore(*instance, version), caps);
    }
    catch (const Poco::Exception& exc)
    {
        GST_WARNING("Exception during decoder initialization: %s", exc.displayText().c_str());
    }
    catch (const std::exception& exc)
    {
        GST_WARNING("Exception during decoder initialization: %s", exc.what());
    }
    return nullptr;
}

AudioDecoderImpl::AudioDecoderImpl(std::unique_ptr<Core> core, const GstCaps* caps)
    : core(std::move(core)), caps(caps ? gst_caps_copy(caps) : nullptr)
{
    // The parameter caps hides the member, so this-> selects the copy that the object owns.
    descriptor = findCodecDescriptor(this->caps);
    if (descriptor && !initialize())
    {
        // A half-built chain is dropped as a whole, for example a decoder whose float filter found
        // no module. So a decoder that exists after construction is a usable one.
        filter.reset();
        decoder.reset();
    }
    resetSkip();
}

AudioDecoderImpl::~AudioDecoderImpl()
{
    try
    {
        // Both objects are released while core, a member destroyed after this body, still exists.
        filter.reset();
        decoder.reset();
    }
    catch (const Poco::Exception& exc)
    {
        GST_ERROR("~AudioDecoderImpl: %s", exc.displayText().c_str());
    }
    catch (const std::exception& exc)
    {
        GST_ERROR("~AudioDecoderImpl: %s", exc.what());
    }
    if (caps)
        gst_caps_unref(caps);
}

bool AudioDecoderImpl::initialize()
{
    const GstStructure* structure = gst_caps_get_structure(caps, 0);
    if (!structure)
        return false;
    EsFormat input = EsFormat::init(EsFormat::eAudio, descriptor->vlcFourcc);
    input.rate = unsignedField(structure, "rate");
    const int channels = intField(structure, "channels");
    // Checked before the narrowing to uint8_t, which would turn 258 channels into 2. A count of 0,
    // also the result of a missing field, is let through.
    if (channels < 0 || channels > static_cast<int>(AudioUtil::kMaxChannels))
    {
        GST_WARNING("Refusing %d audio channels", channels);
        return false;
    }
    input.channels = static_cast<uint8_t>(channels);
    input.bitrate = unsignedField(structure, "bitrate");
    input.blockAlign = unsignedField(structure, "block_align");
    // Some caps carry the block size as leaf_size; it is read when block_align is absent, zero or
    // negative.
    if (input.blockAlign == 0)
        input.blockAlign = unsignedField(structure, "leaf_size");
    input.bitsPerSample = unsignedField(structure, "depth");
    codecDataOf(structure, input.extra, kMaxExtraSize);
    std::vector<uint8_t> headers;
    // Stream headers take precedence: when they can be read they replace the codec data taken just
    // above.
    if (streamHeaderData(structure, headers))
        input.extra = std::move(headers);

    decoder = core->createObject(Core::eDecoder, input, EsFormat(), this);
    const char* module = descriptor->moduleName.empty() ? nullptr : descriptor->moduleName.c_str();
    if (!decoder->needModule("decoder", module, true))
        return false;
    // An unchanged codec means that the module has not named a PCM format of its own, so the
    // filter decides whether initialisation succeeds.
    if (decoder->output().codec == decoder->input().codec)
        return addFloatFilter(input);
    return true;
}

// The filter's input is the decoder's input format with the codec repeated as audio format. The
// caps give just a channel count, so the speaker mask is derived from it, and the output gets the
// same rate and channels in 32-bit float. The second module capability is tried when the first
// finds nothing.
bool AudioDecoderImpl::addFloatFilter(const EsFormat& decoderInput)
{
    EsFormat input = decoderInput;
    input.audioFormat = input.codec;
    input.physicalChannels = AudioUtil::channelCountMask(input.channels);
    input.sourceChannels = input.physicalChannels;
    EsFormat output = EsFormat::init(EsFormat::eAudio, kFloat);
    output.audioFormat = kFloat;
    output.bitsPerSample = 32;
    output.rate = input.rate;
    output.channels = input.channels;
    output.physicalChannels = input.physicalChannels;
    output.sourceChannels = input.sourceChannels;
    filter = core->createObject(Core::eAudioFilter, input, output, this);
    if (filter->needModule("audio filter", "", false) || filter->needModule("audio converter", "", false))
        return true;
    return false;
}

// Sets the number of non-empty decode results to discard: 2 for AAC with a live decoder. Other
// codecs keep the initial 0. It must run after the decoder is set up, since it tests for it.
void AudioDecoderImpl::resetSkip()
{
    if (decoder && descriptor && descriptor->vlcFourcc == kAac)
        skipCount = 2;
}

EsFormat AudioDecoderImpl::currentOutput() const
{
    // The last object in the chain determines what the caller receives. Callers must have checked
    // decoder, which is dereferenced when there is no filter.
    return filter ? filter->output() : decoder->output();
}

// Uses the sample width if known, else the frame size, else assumes 4 bytes per channel. For 1024
// samples in 2 channels, 32 bits give 2 * (1024 * 32 / 8) = 8192 bytes; with no width but 4 bytes
// per frame of length 1 the result is 4096. The count is widened to 64 bits so that the products
// don't wrap at 32.
std::size_t AudioDecoderImpl::audioBufferSize(const EsFormat& output, unsigned samples)
{
    const uint64_t count = samples;
    if (output.bitsPerSample)
        return static_cast<std::size_t>(output.channels * (count * output.bitsPerSample / 8));
    if (output.bytesPerFrame && output.frameLength)
        return static_cast<std::size_t>(count * output.bytesPerFrame / output.frameLength);
    return static_cast<std::size_t>(count * output.channels * 4);
}

// The steps build on each other: codec gives the audio format, that gives the width, and that the
// frame size. For s16l in 2 channels with the rest unset, the result is 16 bits, 4 bytes per frame
// and frame length 1. For an unknown format the width stays 0 and bytesPerFrame is left alone.
void AudioDecoderImpl::completeAudioFormat(EsFormat& output)
{
    if (output.audioFormat == 0)
        output.audioFormat = output.codec;
    if (output.bitsPerSample == 0)
    {
        const GstAudioFormat format = AudioUtil::audioFormatFromVLC(output.audioFormat);
        if (format != GST_AUDIO_FORMAT_UNKNOWN)
            output.bitsPerSample = static_cast<uint32_t>(GST_AUDIO_FORMAT_INFO_WIDTH(gst_audio_format_get_info(format)));
    }
    if (output.bitsPerSample != 0)
        output.bytesPerFrame = output.channels * (output.bitsPerSample / 8);
    if (output.frameLength == 0)
        output.frameLength = 1;
}

bool AudioDecoderImpl::xiphLace(const std::vector<std::pair<const uint8_t*, std::size_t>>& headers,
                                std::vector<uint8_t>& laced)
{
    // The count minus one is stored in one byte, hence at most 256 headers.
    if (headers.empty() || headers.size() > 256)
        return false;
    std::size_t total = 1;
    for (std::size_t i = 0; i < headers.size(); ++i)
    {
        if (headers[i].second > kMaxExtraSize)
            return false;
        // A laced size takes size / 255 + 1 bytes, and the last header has none. Headers of 30,
        // 600 and 5 bytes give 1 + 31 + 603 + 5 = 640. Checking each size before adding it keeps
        // the sum from overflowing.
        total += headers[i].second + (i + 1 < headers.size() ? headers[i].second / 255 + 1 : 0);
        if (total > kMaxExtraSize)
            return false;
    }
    laced.clear();
    laced.reserve(total);
    laced.push_back(static_cast<uint8_t>(headers.size() - 1));
    for (std::size_t i = 0; i + 1 < headers.size(); ++i)
    {
        // A size is a run of 255s closed by a smaller byte: 600 becomes 255, 255, 90, and 255
        // becomes 255, 0. The closing byte is written even when it is 0, as it marks the end.
        laced.insert(laced.end(), headers[i].second / 255, 255);
        laced.push_back(static_cast<uint8_t>(headers[i].second % 255));
    }
    for (const auto& [data, size] : headers)
    {
        if (size)
            laced.insert(laced.end(), data, data + size);
    }
    return true;
}

// Serves the decoder and the filter alike, so the size comes from the output of the object that
// asks. The sample count stored in the block is what decodeBuffer later uses to trim filtered
// audio. An oversized request gets null.
BlockPtr AudioDecoderImpl::newAudioBuffer(Object& object, unsigned samples)
{
    const std::size_t size = audioBufferSize(object.output(), samples);
    if (size > kMaxDecodedSize)
        return nullptr;
    BlockPtr block = core->allocateBlock(size);
    if (block)
        block->samples = samples;
    return block;
}

int AudioDecoderImpl::audioFormatUpdate(Object& object)
{
    EsFormat output = object.output();
    completeAudioFormat(output);
    object.setOutput(output);
    return 0;
}

bool AudioDecoderImpl::getAudioInfo(GstAudioInfo* info)
{
    if (!decoder)
    {
        GST_ERROR("Decoder not initialized");
        return false;
    }
    try
    {
        const EsFormat output = currentOutput();
        const GstAudioFormat format = AudioUtil::audioFormatFromVLC(output.codec);
        if (format == GST_AUDIO_FORMAT_UNKNOWN)
        {
            GST_WARNING("getAudioInfo: Unknown audio format");
            return false;
        }
        // The rate is unsigned here but a gint in GStreamer, so larger values are refused along
        // with unset ones.
        if (output.channels == 0 || output.channels > AudioUtil::kMaxChannels || output.rate == 0 ||
            output.rate > G_MAXINT)
        {
            GST_WARNING("getAudioInfo: %u channels at %u Hz refused", output.channels, output.rate);
            return false;
        }
        // The valid order is the one decodeBuffer reorders its samples into, so the two must
        // change together. A layout that doesn't fit the channel count is passed as null.
        const std::vector<GstAudioChannelPosition> positions = AudioUtil::validOrder(
            AudioUtil::channelConfigurationFromVLC(output.physicalChannels, output.channels));
        gst_audio_info_set_format(info, format, static_cast<gint>(output.rate), output.channels,
                                  positions.size() == output.channels ? positions.data() : nullptr);
        return true;
    }
    catch (const Poco::Exception& exc)
    {
        GST_ERROR("GetAudioInfo: %s", exc.displayText().c_str());
    }
    catch (const std::exception& exc)
    {
        GST_ERROR("GetAudioInfo: %s", exc.what());
    }
    return false;
}

GByteArray* AudioDecoderImpl::decodeBuffer(GstBuffer* buffer)
{
    if (!decoder)
    {
        GST_ERROR("Can't decode buffer with uninitialized decoder");
        return nullptr;
    }
    // Declared outside the try so that the code after the handlers can free it.
    GByteArray* decoded = nullptr;
    try
    {
        BlockPtr block = blockFromBuffer(*core, buffer);
        // VLC timestamps use 0 for "invalid" and start at 1, so a buffer at time zero is moved by
        // one.
        if (block->pts == 0)
            block->pts = 1;
        decoded = g_byte_array_new();
        EsFormat format;
        // One input buffer can yield several blocks; the same block is offered again until the
        // decoder returns null. The format is read anew each time because a module can change it
        // while decoding.
        while (BlockPtr out = decoder->decodeAudio(block))
        {
            format = currentOutput();
            if (filter)
            {
                out = filter->filter(std::move(out));
                if (!out)
                    continue;
                format = filter->output();
                const GstAudioFormat gstFormat = AudioUtil::audioFormatFromVLC(format.codec);
                if (gstFormat != GST_AUDIO_FORMAT_UNKNOWN)
                {
                    const uint64_t width = static_cast<uint64_t>(
                        GST_AUDIO_FORMAT_INFO_WIDTH(gst_audio_format_get_info(gstFormat)));
                    // Trims a filtered block to the samples it holds: 1024 float samples in 2
                    // channels are 32 * 1024 * 2 / 8 = 8192 bytes, and what lies beyond is cut
                    // off. A computed size of 0 leaves the block as it is.
                    const uint64_t size = width * out->samples * format.channels / 8;
                    if (size != 0 && size < out->size())
                        out->shrink(static_cast<std::size_t>(size));
                }
            }
            // The throw is caught below, where the audio gathered so far is freed and null
            // returned.
            if (decoded->len + out->size() > kMaxDecodedSize)
                throw Poco::RangeException("decoded audio too large");
            g_byte_array_append(decoded, out->data(), static_cast<guint>(out->size()));
        }
        if (skipCount > 0)
        {
            // A call without output doesn't use up a skip. With skipCount at 2, the first two
            // calls that produce audio are emptied and return null, and the third delivers.
            if (decoded->len == 0)
            {
                g_byte_array_unref(decoded);
                return nullptr;
            }
            --skipCount;
            g_byte_array_set_size(decoded, 0);
        }
        if (decoded->len == 0)
        {
            g_byte_array_unref(decoded);
            return nullptr;
        }
        const std::vector<GstAudioChannelPosition> positions =
            AudioUtil::channelConfigurationFromVLC(format.physicalChannels, format.channels);
        AudioUtil::reorder(decoded->data, decoded->len, AudioUtil::audioFormatFromVLC(format.codec), format.channels,
                           positions, AudioUtil::validOrder(positions));
        return decoded;
    }
    catch (const Poco::Exception& exc)
    {
        GST_ERROR("DecodeBuffer: %s", exc.displayText().c_str());
    }
    catch (const std::exception& exc)
    {
        GST_ERROR("DecodeBuffer: %s", exc.what());
    }
    if (decoded)
        g_byte_array_unref(decoded);
    return nullptr;
}

// Sends an empty block flagged as a discontinuity and discards whatever the decoder still returns.
// The skip is then armed again, so AAC loses its next two results after a flush as it does at the
// start.
void AudioDecoderImpl::flush()
{
    if (!decoder)
        return;
    try
    {
        BlockPtr block = core->allocateBlock(0);
        if (block)
        {
            block->flags = Block::eFlagDiscontinuity;
            while (decoder->decodeAudio(block))
            {
            }
        }
    }
    catch (const Poco::Exception& exc)
    {
        GST_ERROR("Flush: %s", exc.displayText().c_str());
    }
    resetSkip();
}

bool AudioDecoderImpl::acceptsCaps(const GstCaps* other)
{
    // Null on either side matches nothing, including a decoder that was made without caps.
    return caps && other && gst_caps_is_equal(caps, other);
}

bool AudioDecoderImpl::isInitialized()
{
    return decoder != nullptr;
}

} // namespace VLC
