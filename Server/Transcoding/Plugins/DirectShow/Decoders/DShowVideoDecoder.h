#pragma once

#include "Server/Transcoding/Plugins/DirectShow/Decoders/DShowUtil.h"

#include <gst/video/gstvideodecoder.h>
#include <gst/video/video.h>

#include <vector>

namespace DirectShowVideoDecoder {

using DirectShowDecoder::MediaType;

// A video media type for the caps, or null; for MPEG-1 kept_codec_data receives the sequence
// header that goes in front of every input (a new reference).
MediaType* media_type_from_video_caps(GstCaps* caps, const Guid& subtype, uint32_t format_code,
                                      GstBuffer** kept_codec_data);
// The parameter sets of an AVC decoder configuration, each as a 2-byte length and its bytes,
// into out (room for size bytes); out_size receives the bytes written.
void transform_h264_codec_data(uint8_t* out, const uint8_t* codec_data, gsize size, gsize* out_size,
                               int* nal_length_size);
// Format and size of a decoder output type; false when it cannot be converted. height keeps
// the sign of biHeight.
bool video_info_from_media_type(const MediaType* type, GstVideoFormat* format, int* width, int* height);

// How a decoded picture lies in a sample.
struct PictureLayout
{
    GstVideoFormat format = GST_VIDEO_FORMAT_UNKNOWN;
    bool rgb = false;
    int source_stride = -1;
    bool bottom_up = false;
};

// Copies the picture of a sample of size bytes into the mapped output frame; never reads past
// the sample: rows it does not hold whole are left as they are.
void copy_picture(const uint8_t* data, gsize size, const PictureLayout& layout, GstVideoFrame* frame);

// Converts between caps and video formats for the video elements.
class DShowVideoDecoderState : public DirectShowDecoder::BaseDShowState
{
public:
    using BaseDShowState::BaseDShowState;
    ~DShowVideoDecoderState() override;

    void set_input_state(GstVideoCodecState* codec_state);
    DirectShow::HRESULT push_input(const uint8_t* data, DirectShow::ReferenceTime start, DirectShow::ReferenceTime stop,
                                   std::size_t size, bool discontinuity) override;
    void flush() override;
    bool set_output_format(const MediaType* media_type) override;
    MediaType* create_media_type(const Guid& subtype, uint32_t format_code) override;
    bool accepts_output_type(const MediaType* media_type) override;
    void handle_output_sample(DirectShow::MediaSample& sample) override;

    GstVideoCodecState* input_state = nullptr;
    GstBuffer* kept_codec_data = nullptr;
    PictureLayout picture;
    bool realvideo = false;
    GstClockTime last_output_pts = GST_CLOCK_TIME_NONE;
    GstClockTime last_interpolated_pts = GST_CLOCK_TIME_NONE;
    std::vector<GstVideoCodecFrame*> queued_frames;

private:
    GstFlowReturn finish_interpolated_frames(GstVideoCodecFrame* frame);
    void release_queued_frames();
};

// An element of the "dshowvideodec_%s" family.
struct DShowVideoDecoder
{
    GstVideoDecoder parent;
    DShowVideoDecoderState* current_state;
    DShowVideoDecoderState* pending_state;
    GstFlowReturn flow;
    gboolean seen_keyframe;
    gboolean discont_pending;
    GstPadQueryFunction parent_sink_query;
    GMutex lock;
};

bool dshow_video_decoders_register(GstPlugin* plugin);

} // namespace DirectShowVideoDecoder
