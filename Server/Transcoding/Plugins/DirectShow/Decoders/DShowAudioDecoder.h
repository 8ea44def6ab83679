#pragma once

#include "Server/Transcoding/Plugins/DirectShow/Decoders/DShowUtil.h"
#include "Server/Transcoding/Plugins/Other/SimpleAudioDecoder.h"

#include <gst/audio/audio.h>

namespace DirectShowAudioDecoder {

using DirectShowDecoder::MediaType;

// The PCM layout of a decoder output type.
struct AudioLayout
{
    int channels = 0;
    GstAudioFormat sample_format = GST_AUDIO_FORMAT_UNKNOWN;
    GstAudioChannelPosition source_positions[20];
    // A first entry of GST_AUDIO_CHANNEL_POSITION_INVALID (-1): no reordering.
    GstAudioChannelPosition target_positions[20];
};

// A wave-format media type for the caps' first structure, or null.
MediaType* media_type_from_audio_caps(GstCaps* caps, const Guid& subtype, uint32_t format_code);
MediaType* media_type_from_vorbis_caps(const GstStructure* structure);
// The info of a PCM output type (gst_audio_info_free), filling layout; null when the type
// cannot be converted.
GstAudioInfo* audio_info_from_media_type(const MediaType* type, AudioLayout* layout);

// Converts between caps and wave formats for the audio elements.
class DShowAudioDecoderState : public DirectShowDecoder::BaseDShowState
{
public:
    using BaseDShowState::BaseDShowState;

    bool set_output_format(const MediaType* media_type) override;
    MediaType* create_media_type(const Guid& subtype, uint32_t format_code) override;
    bool accepts_output_type(const MediaType* media_type) override;
    void handle_output_sample(DirectShow::MediaSample& sample) override;

    AudioLayout layout;
};

// An element of the "dshowaudiodec_%s" family.
struct DShowAudioDecoder
{
    SimpleAudioDecoder parent;
    DShowAudioDecoderState* current_state;
    DShowAudioDecoderState* pending_state;
    GstFlowReturn flow;
    GstPadQueryFunction parent_sink_query;
    GMutex lock;
};

bool dshow_audio_decoders_register(GstPlugin* plugin);

} // namespace DirectShowAudioDecoder
