/*
 * Encodes PCM through a libvlccore encoder module opened at construction. The constructor checks
 * the audio configuration, registers a filter for standard error lines and opens the module, so an
 * object that exists has a working encoder. An encode call reorders the channels, hands the
 * samples over and returns a new buffer once the module produces one. The samples put in since the
 * last output are counted across calls, as input and output need not pair up.
 */
#include "Server/Transcoding/Plugins/VLC/AudioEncoderImpl.h"

#include "Server/Core/Logging/StdErrPostProcessor.h"
#include "Server/Transcoding/Plugins/CodecTable.h"
#include "Server/Transcoding/Plugins/VLC/AudioUtil.h"
#include "Server/Transcoding/Plugins/VLC/Blocks.h"
#include "Server/Transcoding/Plugins/VLC/Debug.h"
#include "Server/Transcoding/Plugins/VLC/Descriptors.h"
#include "Server/Transcoding/Plugins/VLC/Instance.h"
#include "Server/Transcoding/Plugins/VLC/LineFilters.h"

#include <Poco/Exception.h>

#include <exception>

#define GST_CAT_DEFAULT (VLC::debugCategory())

using Ombrik::Talveen::Core::StdErrPostProcessor;

namespace VLC {

AudioEncoder* AudioEncoder::newForConfig(Instance* instance, const Configuration& configuration)
{
    if (!instance || !configuration.descriptor)
        return nullptr;
    const int version = instance->getVersion();
    if (version == 0)
        return nullptr;
    try
    {
        return new AudioEncoderImpl(makeCore(*instance, version), configuration);
    }
    catch (const Poco::Exception& exc)
    {
        GST_WARNING("Exception during encoder initialization: %s", exc.displayText().c_str());
    }
    catch (const std::exception& exc)
    {
        GST_WARNING("Exception during encoder initialization: %s", exc.what());
    }
    return nullptr;
}

AudioEncoderImpl::AudioEncoderImpl(std::unique_ptr<Core> core, const Configuration& configuration)
    : core(std::move(core)), configuration(configuration)
{
    const unsigned channels = static_cast<unsigned>(GST_AUDIO_INFO_CHANNELS(&configuration.info));
    const int rate = GST_AUDIO_INFO_RATE(&configuration.info);
    // Tested before the line callback is registered, so this throw has nothing to undo. A negative
    // channel count becomes a huge unsigned one and is refused too.
    if (channels == 0 || channels > AudioUtil::kMaxChannels || rate <= 0 || configuration.bitrate < 0)
        throw Poco::InvalidArgumentException("unusable audio configuration");
    // The filter stays registered for the object's lifetime. Each registration needs its removal:
    // in the destructor, or in the handler below.
    StdErrPostProcessor::addLineCallback(ac3LineFilter);
    try
    {
        EsFormat input = EsFormat::init(EsFormat::eAudio, fourccLowFirst("s16l"));
        input.channels = static_cast<uint8_t>(channels);
        input.rate = static_cast<uint32_t>(rate);
        EsFormat output = EsFormat::init(EsFormat::eAudio, configuration.descriptor->vlcFourcc);
        output.bitrate = static_cast<uint32_t>(configuration.bitrate);
        output.channels = input.channels;
        output.rate = input.rate;
        // The parameter core was moved from and is now null; this-> reaches the member.
        encoder = this->core->createObject(Core::eEncoder, input, output, nullptr);
        if (!encoder->needModule("encoder", "ffmpeg", true))
            throw Poco::NotFoundException("no encoder module for " + configuration.descriptor->name);
    }
    catch (...)
    {
        // The destructor doesn't run when a constructor throws, so the cleanup is repeated here in
        // the same order, encoder first.
        encoder.reset();
        StdErrPostProcessor::removeLineCallback(ac3LineFilter);
        throw;
    }
}

AudioEncoderImpl::~AudioEncoderImpl()
{
    try
    {
        // The encoder goes before the callback is removed, so lines written during its teardown
        // still pass the filter.
        encoder.reset();
    }
    catch (const Poco::Exception& exc)
    {
        GST_ERROR("~AudioEncoderImpl: %s", exc.displayText().c_str());
    }
    catch (const std::exception& exc)
    {
        GST_ERROR("~AudioEncoderImpl: %s", exc.what());
    }
    StdErrPostProcessor::removeLineCallback(ac3LineFilter);
}

GstAudioFormat AudioEncoderImpl::inputFormat()
{
    // Read from the opened encoder rather than assumed to be s16l, so a change by the module
    // shows. A code outside the PCM table gives UNKNOWN.
    return encoder ? AudioUtil::audioFormatFromVLC(encoder->input().codec) : GST_AUDIO_FORMAT_UNKNOWN;
}

GstCaps* AudioEncoderImpl::outputCaps()
{
    // The descriptor's caps are shared, so a copy is filled in; the caller owns it.
    GstCaps* caps = gst_caps_copy(configuration.descriptor->caps);
    const EsFormat output = encoder->output();
    if (!output.extra.empty())
    {
        GstBuffer* data = gst_buffer_new_memdup(output.extra.data(), output.extra.size());
        gst_caps_set_simple(caps, "codec_data", GST_TYPE_BUFFER, data, nullptr);
        // The caps hold their own reference to the buffer, so the one from its creation is
        // dropped.
        gst_buffer_unref(data);
    }
    gst_caps_set_simple(caps, "channels", G_TYPE_INT, static_cast<gint>(output.channels), "rate", G_TYPE_INT,
                        static_cast<gint>(std::min<uint32_t>(output.rate, G_MAXINT)), nullptr);
    return caps;
}

// Null means either that the module needs more input or that encoding failed, and *samples is then
// left untouched. The caller owns a returned buffer.
GstBuffer* AudioEncoderImpl::encode(GstBuffer* buffer, int* samples)
{
    if (!buffer || !encoder)
        return nullptr;
    try
    {
        BlockPtr block = blockFromBuffer(*core, buffer);
        const unsigned channels = static_cast<unsigned>(GST_AUDIO_INFO_CHANNELS(&configuration.info));
        const int width = GST_AUDIO_INFO_WIDTH(&configuration.info);
        // Bytes to samples per channel: 4096 bytes of 16-bit stereo are 4096 / 2 / 2 = 1024. The
        // test keeps the divisor from being 0.
        if (width >= 8)
            pendingSamples += static_cast<int64_t>(block->size() / channels / static_cast<unsigned>(width / 8));
        const std::vector<GstAudioChannelPosition> layout = AudioUtil::defaultLayout(channels);
        // From GStreamer's channel order to that of defaultLayout. The two differ for 7 and 8
        // channels; for fewer, reorder leaves the data alone.
        AudioUtil::reorder(block->data(), block->size(), inputFormat(), channels, AudioUtil::validOrder(layout), layout);
        BlockPtr out = encoder->encodeAudio(*block);
        if (!out)
            return nullptr;
        GstBuffer* encoded = gst_buffer_new_memdup(out->data(), out->size());
        // If two calls add 1024 samples each and just the second yields output, it reports 2048.
        // The count restarts once a buffer is returned.
        if (samples)
            *samples = static_cast<int>(std::min<int64_t>(pendingSamples, G_MAXINT));
        pendingSamples = 0;
        return encoded;
    }
    catch (const Poco::Exception& exc)
    {
        GST_ERROR("Encode: %s", exc.displayText().c_str());
    }
    catch (const std::exception& exc)
    {
        GST_ERROR("Encode: %s", exc.what());
    }
    return nullptr;
}

} // namespace VLC
