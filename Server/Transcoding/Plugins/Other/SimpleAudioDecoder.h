#pragma once

#include <gst/audio/audio.h>
#include <gst/gst.h>

G_BEGIN_DECLS

// A minimal base class for audio decoder elements: every input buffer goes to handle_frame,
// and the output caps and the segment go downstream lazily, just before the next pushed buffer.
// Subclasses add their own "sink" and "src" templates.
struct SimpleAudioDecoder
{
    GstElement parent;
    GstPad* sinkpad;
    GstPad* srcpad;
    GstCaps* input_caps;
    GstAudioInfo output_info;
    gboolean output_caps_pending;
    GstSegment segment;
    gboolean segment_pending;
    GstClockTime last_pts;
};

struct SimpleAudioDecoderClass
{
    GstElementClass parent_class;

    gboolean (*start)(SimpleAudioDecoder* self);
    gboolean (*stop)(SimpleAudioDecoder* self);
    // Every input buffer (not taken), and null at end of stream.
    GstFlowReturn (*handle_frame)(SimpleAudioDecoder* self, GstBuffer* buffer);
    gboolean (*set_caps)(SimpleAudioDecoder* self, GstCaps* caps);
    void (*flush)(SimpleAudioDecoder* self, gboolean hard);
    gboolean (*open)(SimpleAudioDecoder* self);
    gboolean (*close)(SimpleAudioDecoder* self);
};

#define SIMPLE_AUDIO_DECODER_TYPE (simple_audio_decoder_get_type())
#define SIMPLE_AUDIO_DECODER(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), SIMPLE_AUDIO_DECODER_TYPE, SimpleAudioDecoder))
#define SIMPLE_AUDIO_DECODER_GET_CLASS(obj) \
    (G_TYPE_INSTANCE_GET_CLASS((obj), SIMPLE_AUDIO_DECODER_TYPE, SimpleAudioDecoderClass))

GType simple_audio_decoder_get_type(void);

// Takes the output format; its caps are sent before the next pushed buffer when it changed.
gboolean simple_audio_decoder_set_output_format(SimpleAudioDecoder* self, const GstAudioInfo* info);
// Sends pending caps and segment, then pushes the buffer (taken).
GstFlowReturn simple_audio_decoder_push(SimpleAudioDecoder* self, GstBuffer* buffer);
const GstAudioInfo* simple_audio_decoder_get_output_info(SimpleAudioDecoder* self);

G_END_DECLS
