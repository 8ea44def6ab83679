// "vlcaudioencoder_mp4" and "vlcaudioencoder_ac3": AAC and AC-3 encoders over VLC's codec
// modules. Whether one works is known at class level (vlc_audio_encoder_is_available), so the
// element is made even without VLC; it then refuses every format.

#include "Server/Transcoding/Plugins/VLC/AudioEncoder.h"
#include "Server/Transcoding/Plugins/VLC/AudioUtil.h"
#include "Server/Transcoding/Plugins/VLC/Debug.h"
#include "Server/Transcoding/Plugins/VLC/Descriptors.h"
#include "Server/Transcoding/Plugins/VLC/Elements.h"
#include "Server/Transcoding/Plugins/VLC/Instance.h"

#include <gst/audio/gstaudioencoder.h>

#include <Poco/Mutex.h>

#include <algorithm>

#include <string>
#include <vector>

#define GST_CAT_DEFAULT (VLC::debugCategory())

namespace {

enum
{
    // GObject property ids start at 1, so zero is kept unused.
    PROP_0,
    PROP_BITRATE
};

const gint vlc_audio_encoder_default_bitrate = 128000;

// parent must stay first, since GObject casts between the two types. An encoder and its instance
// are held together: outside set_format and release, either both pointers are set or both are
// null.
struct VlcAudioEncoder
{
    GstAudioEncoder parent;
    VLC::Instance* instance;
    VLC::AudioEncoder* current;
    // The unfiltered answer of getcaps, kept until stop so that repeated caps queries do not build
    // it again.
    GstCaps* cached_caps;
    // The rate and channel count current was made for, both zero when there is no encoder.
    gint rate;
    gint channels;
    gint bitrate;
    // Whether the source caps of the present encoder have been set; cleared whenever the encoder
    // is replaced.
    gboolean output_format_set;
};

struct VlcAudioEncoderClass
{
    GstAudioEncoderClass parent_class;
    const VLC::EncoderDescriptor* descriptor;
    // The instance the last successful probe was made with, and what it reported.
    VLC::Instance* probed_instance;
    GstAudioFormat probed_format;
};

GstAudioEncoderClass* vlc_audio_encoder_parent_class = nullptr;
// Guards the probe fields of every encoder class.
Poco::FastMutex vlc_audio_encoder_probe_mutex;
// The types registered here, against which a foreign GType is checked before its class is cast.
std::vector<GType> vlc_audio_encoder_types;

VlcAudioEncoder* vlc_audio_encoder_cast(gpointer object)
{
    return reinterpret_cast<VlcAudioEncoder*>(object);
}

VlcAudioEncoderClass* vlc_audio_encoder_class_of(gpointer object)
{
    return reinterpret_cast<VlcAudioEncoderClass*>(G_OBJECT_GET_CLASS(object));
}

// Probes the class's encoder with the current instance once: stereo at 44100 Hz and 96 kbit/s.
bool vlc_audio_encoder_probe(VlcAudioEncoderClass* klass)
{
    // An instance obtained here is paired with the scheduleRelease at the end; the early return
    // has none to give back.
    VLC::Instance* instance = VLC::Instance::getInstance(nullptr);
    if (!instance)
        return false;
    bool available = true;
    {
        // Held through the whole probe, so two threads asking at once do not both open an encoder;
        // the second finds the result stored.
        Poco::FastMutex::ScopedLock lock(vlc_audio_encoder_probe_mutex);
        // A success is remembered for the instance it was made with, so a different instance
        // causes a new probe. A failure stores nothing, so the next call tries again.
        if (klass->probed_instance != instance)
        {
            VLC::AudioEncoder::Configuration configuration;
            gst_audio_info_init(&configuration.info);
            gst_audio_info_set_format(&configuration.info, GST_AUDIO_FORMAT_S16LE, 44100, 2, nullptr);
            configuration.descriptor = klass->descriptor;
            configuration.bitrate = 96000;
            VLC::AudioEncoder* probe = VLC::AudioEncoder::newForConfig(instance, configuration);
            if (probe)
            {
                // The probe encoder exists only to show that the module opens and which sample
                // format it wants; nothing is encoded with it.
                klass->probed_format = probe->inputFormat();
                klass->probed_instance = instance;
                delete probe;
            }
            else
            {
                available = false;
            }
        }
    }
    VLC::Instance::scheduleRelease();
    return available;
}

// Can be called repeatedly: deleting null does nothing and the instance is given back only if
// held. The encoder goes before the instance it was made with. Callers hold the object lock,
// except finalize, where no other user is left.
void vlc_audio_encoder_release(VlcAudioEncoder* self)
{
    delete self->current;
    self->current = nullptr;
    if (self->instance)
    {
        VLC::Instance::scheduleRelease();
        self->instance = nullptr;
    }
    // Zeroed so that the values never describe an encoder that is gone.
    self->rate = 0;
    self->channels = 0;
}

// Turns the channels field of the first caps structure into a list of counts. A single integer
// gives one entry, a list gives its integers, and a range is stepped through, so 2 to 6 with step
// 2 gives 2, 4 and 6.
std::vector<int> vlc_audio_encoder_channel_counts(const GstCaps* caps)
{
    std::vector<int> counts;
    const GstStructure* structure = gst_caps_get_structure(caps, 0);
    const GValue* channels = structure ? gst_structure_get_value(structure, "channels") : nullptr;
    if (channels && G_VALUE_HOLDS_INT(channels))
    {
        counts.push_back(g_value_get_int(channels));
    }
    else if (channels && GST_VALUE_HOLDS_LIST(channels))
    {
        for (guint i = 0; i < gst_value_list_get_size(channels); ++i)
        {
            const GValue* value = gst_value_list_get_value(channels, i);
            if (G_VALUE_HOLDS_INT(value))
                counts.push_back(g_value_get_int(value));
        }
    }
    else if (channels && GST_VALUE_HOLDS_INT_RANGE(channels))
    {
        // The step is at least 1 so that the loop advances, and the upper bound of kMaxChannels
        // keeps an open-ended range from producing a huge list.
        const int step = std::max(1, gst_value_get_int_range_step(channels));
        for (int count = gst_value_get_int_range_min(channels);
             count <= gst_value_get_int_range_max(channels) && count <= static_cast<int>(VLC::AudioUtil::kMaxChannels);
             count += step)
            counts.push_back(count);
    }
    // Without a usable channels field, mono and stereo are assumed.
    if (counts.empty())
        counts = {1, 2};
    return counts;
}

GstCaps* vlc_audio_encoder_getcaps(GstAudioEncoder* encoder, GstCaps* filter)
{
    VlcAudioEncoder* self = vlc_audio_encoder_cast(encoder);
    VlcAudioEncoderClass* klass = vlc_audio_encoder_class_of(encoder);
    GST_OBJECT_LOCK(self);
    // A reference of its own keeps the caps alive after the lock is dropped, even if stop clears
    // the cache meanwhile.
    GstCaps* cached = self->cached_caps ? gst_caps_ref(self->cached_caps) : nullptr;
    GST_OBJECT_UNLOCK(self);
    if (!cached)
    {
        // Runs without the object lock, because opening an encoder can take time. Empty caps mean
        // that no input is acceptable; they are not cached, so a later query probes again.
        if (!vlc_audio_encoder_probe(klass))
            return gst_caps_new_empty();
        GstAudioFormat format;
        {
            // The format belongs to the class and another thread may be probing, so it is copied
            // under the probe mutex.
            Poco::FastMutex::ScopedLock lock(vlc_audio_encoder_probe_mutex);
            format = klass->probed_format;
        }
        cached = gst_caps_new_empty();
        for (int count : vlc_audio_encoder_channel_counts(klass->descriptor->caps))
        {
            // The range case is already limited, but a single value or a list entry can still lie
            // outside what is supported.
            if (count < 1 || count > static_cast<int>(VLC::AudioUtil::kMaxChannels))
                continue;
            GstStructure* structure = gst_structure_new("audio/x-raw", "format", G_TYPE_STRING,
                                                        gst_audio_format_to_string(format), "layout", G_TYPE_STRING,
                                                        "interleaved", "channels", G_TYPE_INT, count, nullptr);
            guint64 mask = 0;
            // Mono needs no channel mask; with two or more channels, raw audio caps need one to
            // say which speakers are meant.
            if (count >= 2)
            {
                const std::vector<GstAudioChannelPosition> positions = VLC::AudioUtil::channelConfigurationFromVLC(
                    VLC::AudioUtil::channelCountMask(static_cast<unsigned>(count)), static_cast<unsigned>(count));
                // The size check ensures that one position exists for each channel before the
                // array is read. FALSE permits positions in an order other than GStreamer's own.
                if (positions.size() == static_cast<std::size_t>(count) &&
                    gst_audio_channel_positions_to_mask(positions.data(), count, FALSE, &mask))
                    gst_structure_set(structure, "channel-mask", GST_TYPE_BITMASK, mask, nullptr);
            }
            // The caps take over the structure, which stays alive inside them and is copied below.
            gst_caps_append_structure(cached, structure);
            const guint64 sides = (1ull << GST_AUDIO_CHANNEL_POSITION_SIDE_LEFT) | (1ull << GST_AUDIO_CHANNEL_POSITION_SIDE_RIGHT);
            // Layouts with side speakers are offered a second time with rear ones, so a source
            // that labels its surrounds as rear can also connect. Front left and right with both
            // sides is 0xC03; moving bits 10 and 11 to 4 and 5 gives 0x33. The side form is
            // appended first and so is preferred.
            if (mask & sides)
            {
                guint64 rears = mask & ~sides;
                if (mask & (1ull << GST_AUDIO_CHANNEL_POSITION_SIDE_LEFT))
                    rears |= 1ull << GST_AUDIO_CHANNEL_POSITION_REAR_LEFT;
                if (mask & (1ull << GST_AUDIO_CHANNEL_POSITION_SIDE_RIGHT))
                    rears |= 1ull << GST_AUDIO_CHANNEL_POSITION_REAR_RIGHT;
                GstStructure* rear = gst_structure_copy(structure);
                gst_structure_set(rear, "channel-mask", GST_TYPE_BITMASK, rears, nullptr);
                gst_caps_append_structure(cached, rear);
            }
        }
        GST_OBJECT_LOCK(self);
        // Another thread may have filled the cache while the lock was free; its caps are then
        // kept. This call still returns its own, built from the same descriptor.
        if (!self->cached_caps)
            self->cached_caps = gst_caps_ref(cached);
        GST_OBJECT_UNLOCK(self);
    }
    if (!filter)
        return cached;
    // Intersecting in this mode keeps the filter's order of preference. The result is a new
    // reference, so the one to the full caps is dropped.
    GstCaps* filtered = gst_caps_intersect_full(filter, cached, GST_CAPS_INTERSECT_FIRST);
    gst_caps_unref(cached);
    return filtered;
}

gboolean vlc_audio_encoder_stop(GstAudioEncoder* encoder)
{
    VlcAudioEncoder* self = vlc_audio_encoder_cast(encoder);
    GST_OBJECT_LOCK(self);
    vlc_audio_encoder_release(self);
    // With the cache gone, the first caps query after a restart asks the probe again.
    if (self->cached_caps)
    {
        gst_caps_unref(self->cached_caps);
        self->cached_caps = nullptr;
    }
    self->output_format_set = FALSE;
    GST_OBJECT_UNLOCK(self);
    return TRUE;
}

gboolean vlc_audio_encoder_set_format(GstAudioEncoder* encoder, GstAudioInfo* info)
{
    VlcAudioEncoder* self = vlc_audio_encoder_cast(encoder);
    VlcAudioEncoderClass* klass = vlc_audio_encoder_class_of(encoder);
    // A value of -1 means no fixed frame size. Otherwise equal limits make the base class deliver
    // exactly that many samples per call, one frame at a time; the remainder at the end of the
    // stream may be shorter.
    if (klass->descriptor->samplesPerFrame != -1)
    {
        gst_audio_encoder_set_frame_samples_min(encoder, klass->descriptor->samplesPerFrame);
        gst_audio_encoder_set_frame_samples_max(encoder, klass->descriptor->samplesPerFrame);
        gst_audio_encoder_set_frame_max(encoder, 1);
    }
    GST_OBJECT_LOCK(self);
    // Renegotiation to the same rate and channel count keeps the running encoder and the samples
    // it may hold. The bit rate is not compared, so a changed property takes effect only when the
    // next encoder is made.
    if (self->current && self->rate == GST_AUDIO_INFO_RATE(info) && self->channels == GST_AUDIO_INFO_CHANNELS(info))
    {
        GST_OBJECT_UNLOCK(self);
        return TRUE;
    }
    vlc_audio_encoder_release(self);
    // A new encoder may describe its stream differently, so its caps have to be set again before
    // its first output.
    self->output_format_set = FALSE;
    self->instance = VLC::Instance::getInstance(nullptr);
    if (self->instance)
    {
        VLC::AudioEncoder::Configuration configuration;
        configuration.info = *info;
        configuration.descriptor = klass->descriptor;
        configuration.bitrate = self->bitrate;
        self->current = VLC::AudioEncoder::newForConfig(self->instance, configuration);
        if (self->current)
        {
            self->rate = GST_AUDIO_INFO_RATE(info);
            self->channels = GST_AUDIO_INFO_CHANNELS(info);
        }
        else
        {
            // Without an encoder the instance is given back at once, so a failed attempt leaves
            // nothing held.
            VLC::Instance::scheduleRelease();
            self->instance = nullptr;
        }
    }
    const gboolean made = self->current != nullptr;
    GST_OBJECT_UNLOCK(self);
    return made;
}

GstFlowReturn vlc_audio_encoder_handle_frame(GstAudioEncoder* encoder, GstBuffer* buffer)
{
    VlcAudioEncoder* self = vlc_audio_encoder_cast(encoder);
    if (!self->current)
        return GST_FLOW_OK;
    int samples = 0;
    // The buffer may be null when the base class drains the encoder, and is passed on as it is.
    // The call reports through samples how much input the returned data covers.
    GstBuffer* encoded = self->current->encode(buffer, &samples);
    // No data yet is normal, since an encoder may gather input before it yields a packet.
    if (!encoded)
        return GST_FLOW_OK;
    // The caps are taken from the encoder after its first output and must be set before
    // finish_frame, because the base class cannot push data without them.
    if (!self->output_format_set)
    {
        GstCaps* caps = self->current->outputCaps();
        const gboolean set = gst_audio_encoder_set_output_format(encoder, caps);
        gst_caps_unref(caps);
        if (!set)
        {
            // Until finish_frame takes it over, the encoded buffer belongs to this function.
            gst_buffer_unref(encoded);
            return GST_FLOW_NOT_NEGOTIATED;
        }
        self->output_format_set = TRUE;
    }
    return gst_audio_encoder_finish_frame(encoder, encoded, samples);
}

void vlc_audio_encoder_flush(GstAudioEncoder*)
{
}

void vlc_audio_encoder_set_property(GObject* object, guint id, const GValue* value, GParamSpec* pspec)
{
    VlcAudioEncoder* self = vlc_audio_encoder_cast(object);
    // Only stores the number; set_format reads it when it makes an encoder.
    if (id == PROP_BITRATE)
        self->bitrate = g_value_get_int(value);
    else
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
}

void vlc_audio_encoder_get_property(GObject* object, guint id, GValue* value, GParamSpec* pspec)
{
    VlcAudioEncoder* self = vlc_audio_encoder_cast(object);
    if (id == PROP_BITRATE)
        g_value_set_int(value, self->bitrate);
    else
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
}

void vlc_audio_encoder_finalize(GObject* object)
{
    // The last reference is gone, so no lock is needed. An element that was never stopped still
    // holds its encoder and caps here.
    VlcAudioEncoder* self = vlc_audio_encoder_cast(object);
    vlc_audio_encoder_release(self);
    if (self->cached_caps)
        gst_caps_unref(self->cached_caps);
    G_OBJECT_CLASS(vlc_audio_encoder_parent_class)->finalize(object);
}

void vlc_audio_encoder_init(GTypeInstance* instance, gpointer)
{
    // Every field is set before a release can run, since release deletes and tests these pointers.
    VlcAudioEncoder* self = vlc_audio_encoder_cast(instance);
    self->instance = nullptr;
    self->current = nullptr;
    self->cached_caps = nullptr;
    self->rate = 0;
    self->channels = 0;
    self->bitrate = vlc_audio_encoder_default_bitrate;
    self->output_format_set = FALSE;
}

void vlc_audio_encoder_class_init(gpointer klass, gpointer data)
{
    auto* encoderClass = static_cast<VlcAudioEncoderClass*>(klass);
    encoderClass->descriptor = static_cast<const VLC::EncoderDescriptor*>(data);
    // Null differs from any instance the probe can obtain, so the first availability check really
    // opens an encoder.
    encoderClass->probed_instance = nullptr;
    encoderClass->probed_format = GST_AUDIO_FORMAT_UNKNOWN;
    vlc_audio_encoder_parent_class = static_cast<GstAudioEncoderClass*>(g_type_class_peek_parent(klass));

    GObjectClass* objectClass = G_OBJECT_CLASS(klass);
    objectClass->set_property = vlc_audio_encoder_set_property;
    objectClass->get_property = vlc_audio_encoder_get_property;
    objectClass->finalize = vlc_audio_encoder_finalize;
    // GObject checks a value against this range before the setter sees it. As a construct property
    // it is also set while the object is being made, after init has run.
    g_object_class_install_property(
        objectClass, PROP_BITRATE,
        g_param_spec_int("bitrate", "Bitrate (bps)", "Average Bitrate (ABR) in bits/sec", 8000, 1536000,
                         vlc_audio_encoder_default_bitrate,
                         static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_CONSTRUCT | G_PARAM_STATIC_STRINGS)));

    GstElementClass* elementClass = GST_ELEMENT_CLASS(klass);
    gst_element_class_set_metadata(elementClass, "VLCAudioEncoder", "Codec/Encoder/Audio", "Encode Audio using VLC",
                                   "Ombrik");
    // The template admits any raw audio; getcaps narrows it to the format and channel layouts of
    // the probed encoder.
    GstCaps* raw = gst_caps_from_string("audio/x-raw");
    gst_element_class_add_pad_template(elementClass, gst_pad_template_new("sink", GST_PAD_SINK, GST_PAD_ALWAYS, raw));
    gst_caps_unref(raw);
    gst_element_class_add_pad_template(
        elementClass, gst_pad_template_new("src", GST_PAD_SRC, GST_PAD_ALWAYS, encoderClass->descriptor->caps));

    GstAudioEncoderClass* audioClass = GST_AUDIO_ENCODER_CLASS(klass);
    audioClass->getcaps = GST_DEBUG_FUNCPTR(vlc_audio_encoder_getcaps);
    audioClass->stop = GST_DEBUG_FUNCPTR(vlc_audio_encoder_stop);
    audioClass->set_format = GST_DEBUG_FUNCPTR(vlc_audio_encoder_set_format);
    audioClass->handle_frame = GST_DEBUG_FUNCPTR(vlc_audio_encoder_handle_frame);
    audioClass->flush = GST_DEBUG_FUNCPTR(vlc_audio_encoder_flush);
}

} // namespace

namespace VLC {

void audio_encoders_register(GstPlugin* plugin)
{
    // Bound by reference because the descriptor's address is kept in the type info for class_init,
    // which runs only when the class is first needed.
    for (const EncoderDescriptor& descriptor : getEncoderDescriptors())
    {
        const std::string name = "vlcaudioencoder_" + descriptor.name;
        if (g_type_from_name(name.c_str()))
        {
            GST_WARNING("Plugin for %s already registered", name.c_str());
            continue;
        }
        const GTypeInfo info = {sizeof(VlcAudioEncoderClass), nullptr, nullptr, vlc_audio_encoder_class_init, nullptr,
                                &descriptor, sizeof(VlcAudioEncoder), 0, vlc_audio_encoder_init, nullptr};
        const GType type = g_type_register_static(GST_TYPE_AUDIO_ENCODER, name.c_str(), &info, GTypeFlags(0));
        {
            // An availability check on another thread may be searching the list while it grows.
            Poco::FastMutex::ScopedLock lock(vlc_audio_encoder_probe_mutex);
            vlc_audio_encoder_types.push_back(type);
        }
        // This rank lies far above GST_RANK_PRIMARY, which is 256, so automatic selection prefers
        // these encoders to those of ordinary rank.
        if (!gst_element_register(plugin, name.c_str(), 100256, type))
            GST_WARNING("Failed to register %s", name.c_str());
    }
}

bool audio_encoder_type_available(GType type)
{
    {
        // The scope ends before the probe, which locks the same mutex; FastMutex is not recursive,
        // so holding it on would deadlock. A type not registered here is refused before its class
        // is cast.
        Poco::FastMutex::ScopedLock lock(vlc_audio_encoder_probe_mutex);
        if (std::find(vlc_audio_encoder_types.begin(), vlc_audio_encoder_types.end(), type) ==
            vlc_audio_encoder_types.end())
            return false;
    }
    // Taking a reference initialises the class if no element exists yet, which fills in the
    // descriptor the probe needs. The reference is held until the probe has finished with the
    // class.
    auto* klass = static_cast<VlcAudioEncoderClass*>(g_type_class_ref(type));
    const bool available = vlc_audio_encoder_probe(klass);
    g_type_class_unref(klass);
    return available;
}

} // namespace VLC
