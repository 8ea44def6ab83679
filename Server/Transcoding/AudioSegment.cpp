/*
 * Builds the element chain that turns one branch's raw audio into AAC or AC-3. The constructor
 * checks the branch, appends the timestamp elements and then hands over to one of two encoder
 * tails. Both tails read the source pad's current caps to pick a rate; the AAC tail also asks its
 * encoder which caps and which channel count and rate it prefers. The order of the append calls is
 * the order in which data flows, so moving a call moves the element in the pipeline.
 */
#include "Server/Transcoding/AudioSegment.h"

#include "Server/Transcoding/GstUtil.h"
#include "Server/Transcoding/LiveTopology.h"

#include <Poco/Exception.h>

#include <gst/audio/audio.h>

#include <algorithm>
#include <cctype>
#include <string>

namespace Ombrik::Talveen::Transcoding {

namespace {

// The rate of the pad's current caps; 0 when they cannot be read as audio.
int sourceRate(GstPad* pad)
{
    // The caps are a new reference, so they are dropped as soon as the info is read. A pad that
    // has not negotiated yet has none and counts as rate 0.
    GstCaps* caps = gst_pad_get_current_caps(pad);
    if (!caps)
        return 0;
    GstAudioInfo info;
    const bool read = gst_audio_info_from_caps(&info, caps);
    gst_caps_unref(caps);
    return read ? GST_AUDIO_INFO_RATE(&info) : 0;
}

bool hasProperty(GstElement* element, const char* name)
{
    // GObject logs a warning when a property that does not exist is read, so optional ones are
    // looked up on the class first.
    return g_object_class_find_property(G_OBJECT_GET_CLASS(element), name) != nullptr;
}

} // namespace

AudioSegment::AudioSegment(GstBin* parent, GstPad* sourcePad, const Foundation::AutoPtr<Topology::Branch>& branch,
                           const BaseGstTranscoder::Options& options)
    : BranchPipelineSegment(parent, sourcePad, branch)
{
    // A null branch gives a null stream, so the one test below covers both and branch can be
    // dereferenced after it.
    Foundation::AutoPtr<Topology::Stream> stream = branch ? branch->getStream() : nullptr;
    if (!stream)
        throw Poco::NullPointerException("AudioSegment: no branch or stream");
    Foundation::AutoPtr<AudioTranscodingProfile> profile = branch->getProfile().cast<AudioTranscodingProfile>();
    if (!profile)
        throw Poco::NullPointerException("AudioSegment: not an audio transcoding profile");
    Foundation::AutoPtr<Topology> topology = stream->getTopology();
    // A stream whose topology is gone is treated as not live.
    const bool live = topology && dynamic_cast<LiveTopology*>(topology.get());

    GstElement* segment = createRequiredElement("bufferskip");
    appendElement(segment);
    g_object_set(segment, "keep-original-segment", TRUE, nullptr);
    if (!live)
        g_object_set(segment, "reset-segment-stop", TRUE, nullptr);
    if (options.audioOffset != 0)
    {
        GstElement* delay = createRequiredElement("bufferskip");
        appendElement(delay);
        g_object_set(delay, "delay", static_cast<gint64>(options.audioOffset), nullptr);
    }
    appendElement(createRequiredElement("audiotimestampcorrector"));
    appendElement(createRequiredElement("audiorate"));
    GstElement* start = createRequiredElement("bufferskip");
    appendElement(start);
    // g_object_set() is variadic and cannot convert its arguments: the casts make these literals
    // 64 bits wide, which a plain int is not.
    if (live)
        g_object_set(start, "duration", static_cast<guint64>(50000000), nullptr);
    else
        g_object_set(start, "delay", static_cast<gint64>(20833333), "force-monotone-timestamps", TRUE, nullptr);

    std::string codec = profile->getCodec().str();
    // tolower() is undefined for negative values, hence the unsigned char. Codec "AC-3" thus takes
    // the AC-3 tail, and a text without "ac-3" in it ends in the AAC tail.
    std::transform(codec.begin(), codec.end(), codec.begin(), [](unsigned char c) { return std::tolower(c); });
    if (codec.find("ac-3") != std::string::npos)
        appendAc3Encoder(sourcePad, profile->getBitrate());
    else
        appendAacEncoder(sourcePad, profile, options.audioGain);
}

AudioSegment::~AudioSegment() = default;

void AudioSegment::appendAc3Encoder(GstPad* sourcePad, std::int32_t bitrate)
{
    appendElement(createRequiredElement("audioconvert"));
    // The AC-3 encoder takes 32, 44.1 and 48 kHz only: any other rate is resampled to 48 kHz
    // rather than failing the negotiation.
    const int rate = sourceRate(sourcePad);
    // An unknown rate, 0, fails all three tests as well and is fixed at 48 kHz: 44100 passes
    // untouched, while 96000 and 0 get a resampler.
    if (rate != 32000 && rate != 44100 && rate != 48000)
    {
        GstCaps* caps = gst_caps_new_simple("audio/x-raw", "rate", G_TYPE_INT, 48000, nullptr);
        GstElement* resample = createElement("audioresample");
        if (!resample)
        {
            gst_caps_unref(caps);
            abandon(Poco::NotFoundException("Couldn't create element 'audioresample'."));
        }
        appendCapsFilter(resample, caps);
        gst_caps_unref(caps);
    }
    GstElement* encoder = createAc3Encoder();
    if (!encoder)
    {
        OMBRIK_LOG(Error, "Couldn't create element '%s'.", "ac3 encoder");
        abandon(Poco::NotFoundException("Couldn't create an AC-3 encoder."));
    }
    appendElement(encoder);
    g_object_set(encoder, "bitrate", bitrate, nullptr);
}

void AudioSegment::appendAacEncoder(GstPad* sourcePad, const Foundation::AutoPtr<AudioTranscodingProfile>& profile, double gain)
{
    // "caaac" registers only where its encoder back end loads; where it is absent that is no
    // error of this playback, and "fdkaac" takes its place.
    GstElement* encoder = nullptr;
    // The factory is looked up just to learn whether the element exists; the lookup returns a
    // reference that has to be given back.
    if (GstElementFactory* factory = gst_element_factory_find("caaac"))
    {
        gst_object_unref(factory);
        encoder = createElement("caaac");
    }
    if (!encoder)
        encoder = createRequiredElement("fdkaac");
    // Ours until it is appended, so that a failure in between does not leak it.
    gst_object_ref_sink(encoder);
    try
    {
        g_object_set(encoder, "bitrate", static_cast<gint>(profile->getBitrate()), nullptr);

        // Set by getAudioConverterFilterCaps() when it mixes four or more channels down, and added
        // to the gain below.
        double factor = 1.0;
        GstElement* convert = createRequiredElement("audioconvert");
        if (GstCaps* caps = getAudioConverterFilterCaps(sourcePad, encoder, profile, factor))
        {
            appendCapsFilter(convert, caps);
            gst_caps_unref(caps);
        }
        else
        {
            appendElement(convert);
        }
        g_object_set(convert, "dithering", 0, nullptr);

        // Gain 0 on stereo gives 0 * 5 + 1.0 = 1.0 and no volume element. Gain 0.5 on six channels
        // gives 2.5 + 3.16 = 5.66; gain 2 on the same source gives 13.16, which is cut to 10.
        double volume = gain * 5.0 + factor;
        if (volume != 1.0)
        {
            // The element refuses values outside its range and would keep 1.0.
            const double clamped = std::clamp(volume, 0.0, kMaximumVolume);
            if (clamped != volume)
                OMBRIK_LOG(Warning, "Audio volume %f out of range, using %f", volume, clamped);
            GstElement* element = createRequiredElement("volume");
            appendElement(element);
            g_object_set(element, "volume", clamped, nullptr);
        }

        // 48 and 24 kHz go to 48 kHz; everything else, such as 32 kHz or an unknown rate of 0,
        // goes to 44.1 kHz.
        const int rate = sourceRate(sourcePad);
        GstCaps* resampleCaps = getAudioResampleFilterCaps(encoder, rate == 48000 || rate == 24000 ? 48000 : 44100);
        GstElement* resample = createElement("audioresample");
        if (!resample)
        {
            // The catch block gives up the encoder but knows nothing of these caps, so they go
            // before the throw.
            gst_caps_unref(resampleCaps);
            abandon(Poco::NotFoundException("Couldn't create element 'audioresample'."));
        }
        appendCapsFilter(resample, resampleCaps);
        gst_caps_unref(resampleCaps);

        // The encoder was made first because its caps and recommendations shape the filters in
        // front of it, but it joins the chain only here, behind them.
        appendElement(encoder);
    }
    catch (...)
    {
        // An exception leaving the constructor means that ~AudioSegment() does not run, so our
        // encoder reference and the elements appended so far are given up before rethrowing.
        gst_object_unref(encoder);
        releaseElements();
        throw;
    }
    gst_object_unref(encoder); // the segment and the bin hold it now
    appendElement(createRequiredElement("aacparse"));
    appendElement(createRequiredElement("aactransform"));
}

GstCaps* AudioSegment::getAudioConverterFilterCaps(GstPad* sourcePad, GstElement* encoder,
                                                   const Foundation::AutoPtr<AudioTranscodingProfile>& profile, double& volumeFactor)
{
    // Reset before the early returns, so that the caller can use the factor even when it gets no
    // caps.
    volumeFactor = 1.0;
    if (!encoder)
    {
        OMBRIK_LOG(Error, "getAudioConverterFilterCaps: encoder structure invalid!");
        return nullptr;
    }
    GstPad* encoderSink = gst_element_get_static_pad(encoder, "sink");
    GstCaps* encoderCaps = encoderSink ? gst_pad_query_caps(encoderSink, nullptr) : nullptr;
    if (encoderSink)
        gst_object_unref(encoderSink);
    if (!encoderCaps || gst_caps_get_size(encoderCaps) == 0)
    {
        if (encoderCaps)
            gst_caps_unref(encoderCaps);
        OMBRIK_LOG(Error, "getAudioConverterFilterCaps: encoderCaps structure invalid!");
        return nullptr;
    }
    const GstStructure* encoderStructure = gst_caps_get_structure(encoderCaps, 0);
    // Only the name and format of the encoder's first structure are carried over. A format given
    // as a list is not a plain string and leaves the format open.
    GstCaps* result = gst_caps_new_empty_simple(gst_structure_get_name(encoderStructure));
    if (const char* format = gst_structure_get_string(encoderStructure, "format"))
        gst_caps_set_simple(result, "format", G_TYPE_STRING, format, nullptr);
    // The format string read above belongs to encoderCaps, which therefore had to live until the
    // string was copied into the result.
    gst_caps_unref(encoderCaps);

    // Above the limit the channel count stays open and the factor 1.0. Exactly 320000 still goes
    // on to the down-mix.
    if (profile && profile->getBitrate() > 320000)
        return result;

    int channels = 2;
    GstCaps* sourceCaps = sourcePad ? gst_pad_get_current_caps(sourcePad) : nullptr;
    // A pad without negotiated caps is asked what it could deliver instead. If that holds no
    // single channel count, for example a range, two channels are assumed.
    if (!sourceCaps && sourcePad)
        sourceCaps = gst_pad_query_caps(sourcePad, nullptr);
    if (sourceCaps)
    {
        if (gst_caps_get_size(sourceCaps) > 0 && !gst_structure_get_int(gst_caps_get_structure(sourceCaps, 0), "channels", &channels))
            channels = 2;
        gst_caps_unref(sourceCaps);
    }
    // Decided on the source's channel count, so it has to come before the count is limited to two:
    // six channels give factor 3.16 and then 2 channels. Three channels are mixed down without a
    // boost.
    if (channels == 4)
        volumeFactor = 2.0;
    else if (channels >= 5)
        volumeFactor = 3.16;
    if (channels > 2)
        channels = 2;
    if (hasProperty(encoder, "recommended-channels"))
    {
        gint recommended = -1;
        g_object_get(encoder, "recommended-channels", &recommended, nullptr);
        // The recommendation can only lower the count: 1 turns stereo into mono, while 6, 0 or the
        // preset -1 changes nothing.
        if (recommended > 0 && recommended < channels)
        {
            OMBRIK_LOG(Info, "Audio Encoder overriding number of channels (%i instead of %i)", recommended, channels);
            channels = recommended;
        }
    }
    gst_caps_set_simple(result, "channels", G_TYPE_INT, channels, nullptr);
    // Mask 3 sets bits 0 and 1, front left and front right. Mono gets no mask.
    if (channels == 2)
        gst_caps_set_simple(result, "channel-mask", GST_TYPE_BITMASK, static_cast<guint64>(3), nullptr);
    return result;
}

GstCaps* AudioSegment::getAudioResampleFilterCaps(GstElement* encoder, int rate)
{
    if (encoder && hasProperty(encoder, "recommended-samplerate"))
    {
        gint recommended = -1;
        g_object_get(encoder, "recommended-samplerate", &recommended, nullptr);
        // As with the channels, the encoder can only lower the value: 32000 replaces 44100, but
        // 96000 does not replace 48000.
        if (recommended > 0 && recommended < rate)
        {
            OMBRIK_LOG(Info, "Audio Encoder overriding sample rate (%i instead of %i)", recommended, rate);
            rate = recommended;
        }
    }
    const char* name = "audio/x-raw";
    GstCaps* caps = nullptr;
    if (GstPad* sink = encoder ? gst_element_get_static_pad(encoder, "sink") : nullptr)
    {
        GstCaps* template_ = gst_pad_query_caps(sink, nullptr);
        gst_object_unref(sink);
        if (template_ && gst_caps_get_size(template_) > 0)
            caps = gst_caps_new_simple(gst_structure_get_name(gst_caps_get_structure(template_, 0)), "rate", G_TYPE_INT, rate, nullptr);
        if (template_)
            gst_caps_unref(template_);
    }
    // Without an encoder, a sink pad or a concrete structure (ANY caps have size 0) the filter
    // falls back to raw audio, so the caller always gets a reference to release.
    return caps ? caps : gst_caps_new_simple(name, "rate", G_TYPE_INT, rate, nullptr);
}

} // namespace Ombrik::Talveen::Transcoding
