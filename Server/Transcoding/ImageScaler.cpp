/*
 * Scales four-byte-per-pixel pictures through a GStreamer "videoscale" element that is driven by
 * hand. ImageScaler::scale renews its ScalePipeline when a format or size has changed and then
 * calls push, which packs the source into a buffer and chains it into the scaler. The sink's
 * newSample handler runs inside that chain call, copies the result into the destination push has
 * stored, and sets delivered for push to read. This shared state belongs to one push at a time.
 */
#include "Server/Transcoding/ImageScaler.h"

#include "Server/Core/Logging/Logging.h"

#include <Poco/Exception.h>

#include <gst/app/gstappsink.h>

#include <cstring>

OMBRIK_DEFINE_FILE_LOGGER("transcoding.image")

namespace Ombrik::Talveen::Transcoding {

namespace {

GstCaps* rawCaps(int format, int width, int height)
{
    return gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING,
                               gst_video_format_to_string(toGstVideoFormat(format)), "width", G_TYPE_INT, width,
                               "height", G_TYPE_INT, height, "framerate", GST_TYPE_FRACTION, 1, 1, nullptr);
}

} // namespace

// One "videoscale" into an "appsink" inside a bin, kept playing and fed by hand: the scaled
// frame reaches the sink's handler on the thread that pushes.
class ScalePipeline
{
public:
    ScalePipeline(int format, int sourceWidth, int sourceHeight, int destinationWidth, int destinationHeight);
    ScalePipeline(const ScalePipeline&) = delete;
    ScalePipeline& operator=(const ScalePipeline&) = delete;
    ~ScalePipeline();

    bool push(const Image& source, Image& destination);

private:
    static GstFlowReturn newSample(GstAppSink* sink, gpointer self);
    GstBuffer* makeBuffer(const Image& image) const;
    bool copyInto(GstBuffer* buffer, Image& image) const;

    GstElement* bin = nullptr;
    GstElement* scale = nullptr;
    GstElement* sink = nullptr;
    // Set only while push runs; newSample discards a frame that arrives without it.
    Image* destination = nullptr;
    bool delivered = false;
};

ScalePipeline::ScalePipeline(int format, int sourceWidth, int sourceHeight, int destinationWidth,
                             int destinationHeight)
{
    bin = gst_bin_new("bin");
    // Turns the floating reference into an owned one, which the destructor releases.
    gst_object_ref_sink(bin);
    scale = gst_element_factory_make("videoscale", nullptr);
    sink = gst_element_factory_make("appsink", nullptr);
    if (!scale || !sink)
    {
        OMBRIK_SLOG(Error, "Couldn't create the scaling elements");
        // An element outside a bin still has its floating reference, so it is sunk before being
        // released. The null scale left behind makes each push return false.
        if (scale)
            gst_object_unref(gst_object_ref_sink(scale));
        if (sink)
            gst_object_unref(gst_object_ref_sink(sink));
        scale = sink = nullptr;
        return;
    }
    g_object_set(scale, "add-borders", TRUE, nullptr);
    gst_util_set_object_arg(G_OBJECT(scale), "method", "bilinear");
    // Off by default in "appsink"; without it the handler below would not be called.
    g_object_set(sink, "emit-signals", TRUE, nullptr);
    g_signal_connect(sink, "new-sample", G_CALLBACK(newSample), this);
    // Both elements must share a bin before they are linked, because linking with caps puts a
    // filter element between them.
    gst_bin_add_many(GST_BIN(bin), scale, sink, nullptr);
    GstCaps* outputCaps = rawCaps(format, destinationWidth, destinationHeight);
    if (!gst_element_link_filtered(scale, sink, outputCaps))
        OMBRIK_SLOG(Error, "Couldn't link the scaling elements");
    gst_caps_unref(outputCaps);
    // In the paused state the sink would hold the first buffer for preroll, and the push would
    // block.
    gst_element_set_state(bin, GST_STATE_PLAYING);

    GstPad* pad = gst_element_get_static_pad(scale, "sink");
    // A pad expects stream start, caps and segment in this order before its first buffer. They are
    // sent once, since the source size is fixed for the life of the pipeline.
    GstEvent* streamStart = gst_event_new_stream_start("stream");
    gst_event_set_group_id(streamStart, gst_util_group_id_next());
    gst_pad_send_event(pad, streamStart);
    gst_pad_send_event(pad, gst_event_new_caps(rawCaps(format, sourceWidth, sourceHeight)));
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_TIME);
    gst_pad_send_event(pad, gst_event_new_segment(&segment));
    gst_object_unref(pad);
}

ScalePipeline::~ScalePipeline()
{
    // GStreamer requires elements to be back in the null state before their last reference goes.
    gst_element_set_state(bin, GST_STATE_NULL);
    gst_object_unref(bin);
}

bool ScalePipeline::push(const Image& source, Image& target)
{
    if (!scale)
        return false;
    GstBuffer* buffer = makeBuffer(source);
    if (!buffer)
        return false;
    destination = &target;
    delivered = false;
    GstPad* pad = gst_element_get_static_pad(scale, "sink");
    // The call takes over the buffer, even on failure, so it is not released here. With no queue
    // in the bin, the handler has finished when this returns.
    const GstFlowReturn flow = gst_pad_chain(pad, buffer);
    gst_object_unref(pad);
    destination = nullptr;
    // The flow can be fine without a picture delivered, for example when copyInto refuses the
    // destination.
    if (flow != GST_FLOW_OK || !delivered)
    {
        OMBRIK_SLOG(Warning, "Scaling %dx%d to %dx%d gave no picture (%s)", source.width(), source.height(),
                    target.width(), target.height(), gst_flow_get_name(flow));
        return false;
    }
    return true;
}

GstBuffer* ScalePipeline::makeBuffer(const Image& image) const
{
    const unsigned char* pixels = image.constData();
    const std::size_t rowBytes = std::size_t(image.width()) * 4;
    const std::size_t height = std::size_t(image.height());
    // A stride shorter than a row would make the copy read past the pixels; a 640 pixel row needs
    // 2560 bytes.
    if (!pixels || image.width() <= 0 || image.height() <= 0 || std::size_t(image.bytesPerLine()) < rowBytes)
        return nullptr;
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, rowBytes * height, nullptr);
    if (!buffer)
        return nullptr;
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_WRITE))
    {
        gst_buffer_unref(buffer);
        return nullptr;
    }
    // Padding at the row ends is left out of the buffer, so a padded source is copied row by row.
    if (std::size_t(image.bytesPerLine()) == rowBytes)
        std::memcpy(map.data, pixels, map.size);
    else
    {
        for (std::size_t row = 0; row < height; ++row)
            std::memcpy(map.data + row * rowBytes, pixels + row * std::size_t(image.bytesPerLine()), rowBytes);
    }
    gst_buffer_unmap(buffer, &map);
    // Time 0 is the start of the segment opened in the constructor, so no frame falls outside it.
    GST_BUFFER_PTS(buffer) = 0;
    return buffer;
}

bool ScalePipeline::copyInto(GstBuffer* buffer, Image& image) const
{
    const std::size_t rowBytes = std::size_t(image.width()) * 4;
    const std::size_t height = std::size_t(image.height());
    const std::size_t stride = std::size_t(image.bytesPerLine());
    unsigned char* pixels = image.data();
    GstMapInfo map;
    if (!pixels || stride < rowBytes || !gst_buffer_map(buffer, &map, GST_MAP_READ))
        return false;
    // Checked before any byte is written, so a short frame leaves the destination as it was. A
    // 100x50 destination needs 20000 bytes.
    const bool fits = map.size >= rowBytes * height;
    if (fits && rowBytes == stride)
        std::memcpy(pixels, map.data, rowBytes * height);
    else if (fits)
    {
        for (std::size_t row = 0; row < height; ++row)
            std::memcpy(pixels + row * stride, map.data + row * rowBytes, rowBytes);
    }
    gst_buffer_unmap(buffer, &map);
    return fits;
}

GstFlowReturn ScalePipeline::newSample(GstAppSink* sink, gpointer data)
{
    auto* self = static_cast<ScalePipeline*>(data);
    GstSample* sample = gst_app_sink_pull_sample(sink);
    // Returning without a sample leaves delivered false, and push then reports the failure.
    if (!sample)
        return GST_FLOW_OK;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    if (buffer && self->destination)
        self->delivered = self->copyInto(buffer, *self->destination);
    // The buffer is borrowed from the sample, so the sample is released only after the copy.
    gst_sample_unref(sample);
    return GST_FLOW_OK;
}

// Constructor and destructor are defined here because the header only declares ScalePipeline, and
// unique_ptr needs the whole type to delete it.
ImageScaler::ImageScaler() = default;

ImageScaler::~ImageScaler() = default;

bool ImageScaler::scale(const Image& source, Image& destination)
{
    if (destination.format() != source.format())
        throw Poco::IllegalStateException("Source and destination image formats must match");
    if (!pipeline || format != source.format() || sourceWidth != source.width() || sourceHeight != source.height()
        || destinationWidth != destination.width() || destinationHeight != destination.height())
    {
        pipeline.reset();
        format = source.format();
        sourceWidth = source.width();
        sourceHeight = source.height();
        destinationWidth = destination.width();
        destinationHeight = destination.height();
        pipeline = std::make_unique<ScalePipeline>(format, sourceWidth, sourceHeight, destinationWidth,
                                                   destinationHeight);
        ++built;
    }
    return pipeline->push(source, destination);
}

} // namespace Ombrik::Talveen::Transcoding
