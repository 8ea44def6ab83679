/*
 * Turns compressed frames into raw ones with a VLC decoder module, one frame behind its input. The
 * constructor finds the descriptor for the caps and opens the module; isInitialized tells whether
 * that worked. Each decodeFrame call then feeds the previous frame as a block, copies the
 * resulting pictures into buffers from the delegate and pairs them with pending frames. RealVideo
 * frames additionally wait in heldFrames until one carries a time stamp, from which the others are
 * interpolated. flush clears the remembered frame, the held frames and the time stamp history
 * together.
 */
#include "Server/Transcoding/Plugins/VLC/VideoDecoderImpl.h"

#include "Server/Transcoding/Plugins/CodecTable.h"
#include "Server/Transcoding/Plugins/VLC/Blocks.h"
#include "Server/Transcoding/Plugins/VLC/Debug.h"
#include "Server/Transcoding/Plugins/VLC/Descriptors.h"
#include "Server/Transcoding/Plugins/VLC/Instance.h"

#include <Poco/Exception.h>

#include <algorithm>
#include <cstring>
#include <exception>

#define GST_CAT_DEFAULT (VLC::debugCategory())

namespace VLC {

namespace {

// Codec-specific data larger than this is refused.
constexpr std::size_t kMaxExtraSize = 16 * 1024 * 1024;
// Pictures larger than this on a side are refused.
constexpr uint32_t kMaxPictureSide = 32768;
// A RealVideo frame at most this much after the last one is taken as a repeated time stamp.
constexpr int64_t kRealVideoPtsSlack = 2000000;
// RealVideo frames waiting for a time stamp, at most.
constexpr std::size_t kMaxHeldFrames = 64;

bool contains(const std::vector<GstVideoCodecFrame*>& frames, const GstVideoCodecFrame* frame)
{
    return std::find(frames.begin(), frames.end(), frame) != frames.end();
}

// Makes clock times fit for signed subtraction and comparison. GST_CLOCK_TIME_NONE and values
// above G_MAXINT64 become -1, which the callers treat as no time stamp.
int64_t signedTime(GstClockTime time)
{
    return GST_CLOCK_TIME_IS_VALID(time) && time <= static_cast<GstClockTime>(G_MAXINT64) ? static_cast<int64_t>(time)
                                                                                           : -1;
}

// The way back from signedTime: -1 becomes GST_CLOCK_TIME_NONE again.
GstClockTime clockTime(int64_t time)
{
    return time >= 0 ? static_cast<GstClockTime>(time) : GST_CLOCK_TIME_NONE;
}

} // namespace

VideoDecoder* VideoDecoder::newForCaps(Instance* instance, const GstCaps* caps, Delegate* delegate)
{
    // Ownership is taken before the checks, so the delegate is deleted when the instance is null
    // or its version is 0.
    std::unique_ptr<Delegate> owned(delegate);
    if (!instance)
        return nullptr;
    const int version = instance->getVersion();
    if (version == 0)
        return nullptr;
    try
    {
        // Construction also succeeds when no descriptor matches or no module opens, so a caller
        // must still ask isInitialized.
        return new VideoDecoderImpl(makeCore(*instance, version), caps, owned.release());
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

VideoDecoderImpl::VideoDecoderImpl(std::unique_ptr<Core> core, const GstCaps* caps, Delegate* delegate)
    : delegate(delegate), core(std::move(core)), caps(caps ? gst_caps_copy(caps) : nullptr)
{
    // Without a descriptor `decoder` stays null, and a module that fails to open is dropped here.
    // Both cases leave an object that reports itself uninitialized and decodes nothing.
    descriptor = findCodecDescriptor(this->caps);
    if (descriptor && !initialize())
        decoder.reset();
}

VideoDecoderImpl::~VideoDecoderImpl()
{
    try
    {
        // The decoder is destroyed explicitly, while the core that created it still exists.
        decoder.reset();
    }
    catch (const Poco::Exception& exc)
    {
        GST_ERROR("~VideoDecoderImpl: %s", exc.displayText().c_str());
    }
    catch (const std::exception& exc)
    {
        GST_ERROR("~VideoDecoderImpl: %s", exc.what());
    }
    // These references are owned here. pendingFrame is only borrowed from the element, so it is
    // not released.
    for (GstVideoCodecFrame* frame : heldFrames)
        gst_video_codec_frame_unref(frame);
    if (caps)
        gst_caps_unref(caps);
}

bool VideoDecoderImpl::initialize()
{
    const GstStructure* structure = gst_caps_get_structure(caps, 0);
    if (!structure)
        return false;
    gboolean interlaced = FALSE;
    // Interlaced VC-1 is refused. Caps without the field leave `interlaced` FALSE and pass.
    if (descriptor->vlcFourcc == fourccLowFirst("VC-1") && gst_structure_get_boolean(structure, "interlaced", &interlaced) &&
        interlaced)
        return false;

    EsFormat input = EsFormat::init(EsFormat::eVideo, descriptor->vlcFourcc);
    GstVideoInfo info;
    // Caps that give no video info leave the input format as init made it. Negative values are
    // clamped to 0 because the fields are unsigned: -1 would turn into 4294967295.
    if (gst_video_info_from_caps(&info, caps))
    {
        input.video.width = static_cast<uint32_t>(std::max(0, GST_VIDEO_INFO_WIDTH(&info)));
        input.video.height = static_cast<uint32_t>(std::max(0, GST_VIDEO_INFO_HEIGHT(&info)));
        input.video.sarNum = static_cast<uint32_t>(std::max(0, GST_VIDEO_INFO_PAR_N(&info)));
        input.video.sarDen = static_cast<uint32_t>(std::max(0, GST_VIDEO_INFO_PAR_D(&info)));
        input.video.frameRate = static_cast<uint32_t>(std::max(0, GST_VIDEO_INFO_FPS_N(&info)));
        input.video.frameRateBase = static_cast<uint32_t>(std::max(0, GST_VIDEO_INFO_FPS_D(&info)));
    }
    int depth = 0;
    if (gst_structure_get_int(structure, "depth", &depth) && depth > 0)
        input.video.bitsPerPixel = static_cast<uint32_t>(depth);
    codecDataOf(structure, input.extra, kMaxExtraSize);

    decoder = core->createObject(Core::eDecoder, input, EsFormat(), nullptr);
    const char* module = descriptor->moduleName.empty() ? nullptr : descriptor->moduleName.c_str();
    if (!decoder->needModule("decoder", module, true))
        return false;
    const uint32_t code = descriptor->vlcFourcc;
    // Selects the RealVideo path in the rest of the class: input time stamps are kept instead of
    // the picture's date, and frames are held until they can be timed.
    isRealVideo = code == fourccLowFirst("RV10") || code == fourccLowFirst("RV20") || code == fourccLowFirst("RV30") ||
                  code == fourccLowFirst("RV40");
    return true;
}

// Looks the chroma up in a table. Several codes share a format where the memory layout is the
// same: J420 maps to I420 just like I420 itself.
GstVideoFormat VideoDecoderImpl::videoFormatFromVLC(uint32_t chroma)
{
    static const std::pair<uint32_t, GstVideoFormat> formats[] = {
        {fourccLowFirst("I420"), GST_VIDEO_FORMAT_I420},      {fourccLowFirst("J420"), GST_VIDEO_FORMAT_I420},
        {fourccLowFirst("YV12"), GST_VIDEO_FORMAT_YV12},      {fourccLowFirst("YUY2"), GST_VIDEO_FORMAT_YUY2},
        {fourccLowFirst("UYVY"), GST_VIDEO_FORMAT_UYVY},      {fourccLowFirst("Y211"), GST_VIDEO_FORMAT_UYVY},
        {fourccLowFirst("YVYU"), GST_VIDEO_FORMAT_YVYU},      {fourccLowFirst("I411"), GST_VIDEO_FORMAT_Y41B},
        {fourccLowFirst("I422"), GST_VIDEO_FORMAT_Y42B},      {fourccLowFirst("J422"), GST_VIDEO_FORMAT_Y42B},
        {fourccLowFirst("I444"), GST_VIDEO_FORMAT_Y444},      {fourccLowFirst("J444"), GST_VIDEO_FORMAT_Y444},
        {fourccLowFirst("I410"), GST_VIDEO_FORMAT_YUV9},      {fourccLowFirst("v210"), GST_VIDEO_FORMAT_v210},
        {fourccLowFirst("I2AL"), GST_VIDEO_FORMAT_I422_10LE}, {fourccLowFirst("I2AB"), GST_VIDEO_FORMAT_I422_10BE},
        {fourccLowFirst("RV32"), GST_VIDEO_FORMAT_RGBx},      {fourccLowFirst("RV24"), GST_VIDEO_FORMAT_RGB},
        {fourccLowFirst("RV16"), GST_VIDEO_FORMAT_RGB16},     {fourccLowFirst("RV15"), GST_VIDEO_FORMAT_RGB15},
        {fourccLowFirst("RGBP"), GST_VIDEO_FORMAT_RGB8P},     {fourccLowFirst("GREY"), GST_VIDEO_FORMAT_GRAY8},
        {fourccLowFirst("NV12"), GST_VIDEO_FORMAT_NV12},      {fourccLowFirst("NV21"), GST_VIDEO_FORMAT_NV21},
        {fourccLowFirst("YVU9"), GST_VIDEO_FORMAT_YVU9},      {fourccLowFirst("I0AL"), GST_VIDEO_FORMAT_I420_10LE},
        {fourccLowFirst("I0AB"), GST_VIDEO_FORMAT_I420_10BE}, {fourccLowFirst("I4AL"), GST_VIDEO_FORMAT_Y444_10LE},
        {fourccLowFirst("I4AB"), GST_VIDEO_FORMAT_Y444_10BE},
    };
    for (const auto& [code, format] : formats)
    {
        if (code == chroma)
            return format;
    }
    // RGB8 gives UNKNOWN like other unlisted codes, but without an error in the log.
    if (chroma != fourccLowFirst("RGB8"))
        GST_ERROR("Unsupported pixel format %c%c%c%c\n", static_cast<char>(chroma & 0xFF),
                  static_cast<char>((chroma >> 8) & 0xFF), static_cast<char>((chroma >> 16) & 0xFF),
                  static_cast<char>((chroma >> 24) & 0xFF));
    return GST_VIDEO_FORMAT_UNKNOWN;
}

// Leaves 0/1, GStreamer's notation for a variable rate, unless the ratio lies between 1 and 100. A
// non-progressive rate above 40 is taken as a field rate and halved: 50/1 becomes 50/2, that is 25
// frames a second.
void VideoDecoderImpl::frameRate(uint32_t rate, uint32_t base, bool progressive, bool realVideo, gint& num, gint& den)
{
    num = 0;
    den = 1;
    // The limit of G_MAXINT / 2 keeps the doubling of `den` below within the range of a gint.
    if (rate == 0 || base == 0 || rate > G_MAXINT / 2 || base > G_MAXINT / 2)
        return;
    const double ratio = static_cast<double>(rate) / base;
    if (ratio < 1 || ratio > 100)
        return;
    num = static_cast<gint>(rate);
    den = static_cast<gint>(base);
    if (ratio > 40 && !progressive)
        den *= 2;
    // RealVideo rates of exactly 23 or 29 are treated as truncated: 23/1 becomes 24000/1001 (about
    // 23.976) and 29/1 becomes 30000/1001 (about 29.97).
    if (realVideo && den == 1 && num == 23)
    {
        num = 24000;
        den = 1001;
    }
    else if (realVideo && den == 1 && num == 29)
    {
        num = 30000;
        den = 1001;
    }
}

// Works out how much of a plane fits both the picture and the output frame; unusable measures give
// a default PlaneCopy. With 544 visible lines, pitch 2048, frame height 1080, subsampling 1 and
// stride 1920, it gives 540 rows of 1920 bytes, copied row by row.
VideoDecoderImpl::PlaneCopy VideoDecoderImpl::planeCopy(int visibleLines, int pitch, int frameHeight,
                                                        int verticalSubsampling, int stride)
{
    PlaneCopy copy;
    if (visibleLines <= 0 || pitch <= 0 || frameHeight <= 0 || stride <= 0 || verticalSubsampling < 0 ||
        verticalSubsampling > 8)
        return copy;
    // Negating before and after the shift rounds up, so an odd height keeps its last chroma line:
    // 1081 with subsampling 1 gives 541, where a plain shift would give 540.
    const int componentHeight = -((-frameHeight) >> verticalSubsampling);
    copy.rows = std::min(visibleLines, componentHeight);
    copy.bytesPerRow = std::min(pitch, stride);
    copy.oneCopy = pitch == stride;
    return copy;
}

bool VideoDecoderImpl::setOutputState(const Picture& picture)
{
    const GstVideoFormat format = videoFormatFromVLC(picture.format.chroma);
    const uint32_t width = picture.format.visibleWidth;
    const uint32_t height = picture.format.visibleHeight;
    if (format == GST_VIDEO_FORMAT_UNKNOWN || width == 0 || height == 0 || width > kMaxPictureSide ||
        height > kMaxPictureSide)
    {
        GST_ERROR("Refusing a %ux%u picture of chroma %08x", width, height, picture.format.chroma);
        return false;
    }
    // The info of the returned state is edited in place below. This has to happen before the first
    // output buffer is allocated, since the base class negotiates the output caps from it at that
    // point.
    GstVideoCodecState* state = delegate->setOutputState(format, width, height);
    if (!state)
        return false;
    const EsFormat output = decoder->output();
    // The two macros name fields of the info, so frameRate writes straight into the state.
    frameRate(output.video.frameRate, output.video.frameRateBase, picture.progressive, isRealVideo,
              GST_VIDEO_INFO_FPS_N(&state->info), GST_VIDEO_INFO_FPS_D(&state->info));
    if (output.video.sarNum && output.video.sarDen && output.video.sarNum <= G_MAXINT && output.video.sarDen <= G_MAXINT)
    {
        GST_VIDEO_INFO_PAR_N(&state->info) = static_cast<gint>(output.video.sarNum);
        GST_VIDEO_INFO_PAR_D(&state->info) = static_cast<gint>(output.video.sarDen);
    }
    if (picture.progressive)
    {
        GstVideoInfo capsInfo;
        if (gst_video_info_from_caps(&capsInfo, caps))
            GST_VIDEO_INFO_INTERLACE_MODE(&state->info) = GST_VIDEO_INFO_INTERLACE_MODE(&capsInfo);
    }
    else
    {
        // This state is set from a single picture, while later ones may be progressive or
        // interlaced. MIXED leaves it to the flags on each buffer, which copyPicture sets.
        GST_VIDEO_INFO_INTERLACE_MODE(&state->info) = GST_VIDEO_INTERLACE_MODE_MIXED;
    }
    gst_video_codec_state_unref(state);
    // Stays false after a refused picture, so decodeFrame tries again with the next one.
    outputStateSet = true;
    return true;
}

// Returns a new buffer owned by the caller, or null when allocation or mapping fails.
// setOutputState must have succeeded before, because the mapping relies on the output state's
// format and size.
GstBuffer* VideoDecoderImpl::copyPicture(const Picture& picture)
{
    GstBuffer* buffer = delegate->allocateOutputBuffer();
    if (!buffer)
        return nullptr;
    GstVideoCodecState* state = delegate->getOutputState();
    GstVideoFrame frame;
    if (!state || !gst_video_frame_map(&frame, &state->info, buffer, GST_MAP_WRITE))
    {
        GST_ERROR("Can't map the output buffer");
        if (state)
            gst_video_codec_state_unref(state);
        gst_buffer_unref(buffer);
        return nullptr;
    }
    // A picture may claim more planes than it has or than the frame's format has.
    const int planes = std::clamp(picture.planeCount, 0,
                                  std::min(Picture::kMaxPlanes, static_cast<int>(GST_VIDEO_FRAME_N_PLANES(&frame))));
    for (int p = 0; p < planes; ++p)
    {
        const Picture::Plane& plane = picture.planes[p];
        if (!plane.pixels)
            continue;
        const PlaneCopy copy =
            planeCopy(plane.visibleLines, plane.pitch, GST_VIDEO_FRAME_HEIGHT(&frame),
                      GST_VIDEO_FORMAT_INFO_H_SUB(frame.info.finfo, p), GST_VIDEO_FRAME_PLANE_STRIDE(&frame, p));
        auto* target = static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, p));
        if (copy.oneCopy)
        {
            // Equal pitch and stride mean the rows lie at the same offsets on both sides, so they
            // are copied in one go, padding included: 540 rows of 2048 bytes make 1105920 bytes.
            std::memcpy(target, plane.pixels, static_cast<std::size_t>(copy.rows) * static_cast<std::size_t>(plane.pitch));
        }
        else
        {
            // Each side advances by its own row length, and only the shorter one is copied. With
            // pitch 2048 and stride 1920, row 1 is read at offset 2048 and written at 1920.
            for (int row = 0; row < copy.rows; ++row)
                std::memcpy(target + static_cast<std::size_t>(row) * GST_VIDEO_FRAME_PLANE_STRIDE(&frame, p),
                            plane.pixels + static_cast<std::size_t>(row) * static_cast<std::size_t>(plane.pitch),
                            static_cast<std::size_t>(copy.bytesPerRow));
        }
    }
    // If the first picture was progressive, the output state may say progressive for good; an
    // interlaced picture that follows is still flagged on its buffer, and the mismatch is logged.
    if (!picture.progressive)
    {
        GST_BUFFER_FLAG_SET(buffer, GST_VIDEO_BUFFER_FLAG_INTERLACED);
        if (GST_VIDEO_INFO_INTERLACE_MODE(&state->info) == GST_VIDEO_INTERLACE_MODE_PROGRESSIVE)
            GST_WARNING("VideoCodecState is in progressive mode, but frame is interlaced");
    }
    if (picture.topFieldFirst)
        GST_BUFFER_FLAG_SET(buffer, GST_VIDEO_BUFFER_FLAG_TFF);
    if (picture.fields == 1)
        GST_BUFFER_FLAG_SET(buffer, GST_VIDEO_BUFFER_FLAG_ONEFIELD);
    if (picture.fields == 3)
        GST_BUFFER_FLAG_SET(buffer, GST_VIDEO_BUFFER_FLAG_RFF);
    gst_video_frame_unmap(&frame);
    gst_video_codec_state_unref(state);
    return buffer;
}

// Picks the pending frame a picture belongs to and returns a reference to it, or null if none is
// left. Frames stay pending until finished, so those in `taken` must be skipped: with 5, 6 and 7
// pending, the first picture of a call gets 5 and the second gets 6. RealVideo frames in
// heldFrames are pending as well and are skipped likewise.
GstVideoCodecFrame* VideoDecoderImpl::frameForPicture(const Picture& picture, const std::vector<GstVideoCodecFrame*>& taken)
{
    GstVideoCodecFrame* chosen = nullptr;
    if (isRealVideo || !taken.empty())
    {
        for (GstVideoCodecFrame* frame : delegate->getFrames())
        {
            if (!chosen && !contains(taken, frame) && !(isRealVideo && contains(heldFrames, frame)))
                chosen = frame;
            else
                gst_video_codec_frame_unref(frame);
        }
    }
    else
    {
        chosen = delegate->getOldestFrame();
    }
    if (!chosen)
        return nullptr;

    if (isRealVideo)
    {
        const int64_t pts = signedTime(chosen->pts);
        // A time stamp that goes back, or advances by no more than the slack, is cleared so that
        // releaseHeldFrames can interpolate it: 41 ms after 40 ms is a repeat, 43 ms is not. A
        // missing one counts as -1, so it also resets lastPts and the next time stamp is taken as
        // it is.
        if (lastPts >= 0 && (pts < lastPts || pts - lastPts <= kRealVideoPtsSlack))
        {
            lastPts = pts;
            chosen->pts = GST_CLOCK_TIME_NONE;
        }
        else
        {
            lastPts = pts;
        }
    }
    else
    {
        // Dates are in microseconds and become nanoseconds: 40000 gives 40 ms. A date of 1 goes
        // back to 0, undoing the replacement made in decodeFrame, and 0 or less means no time
        // stamp.
        if (picture.date <= 0)
            chosen->pts = GST_CLOCK_TIME_NONE;
        else if (picture.date == 1)
            chosen->pts = 0;
        else
            chosen->pts = static_cast<GstClockTime>(picture.date) * 1000;
        chosen->dts = GST_CLOCK_TIME_NONE;
    }
    return chosen;
}

// Takes over the references in `decoded` and hands them back once the newest frame has a time
// stamp, which may be several calls later. Until then the result is empty.
std::vector<GstVideoCodecFrame*> VideoDecoderImpl::releaseHeldFrames(std::vector<GstVideoCodecFrame*> decoded)
{
    for (GstVideoCodecFrame* frame : decoded)
    {
        frame->duration = GST_CLOCK_TIME_NONE;
        heldFrames.push_back(frame);
    }
    std::vector<GstVideoCodecFrame*> released;
    if (heldFrames.size() > kMaxHeldFrames)
    {
        // A stream that never carries a time stamp is passed on untimed rather than held.
        released.swap(heldFrames);
        return released;
    }
    if (heldFrames.empty() || !GST_CLOCK_TIME_IS_VALID(heldFrames.back()->pts))
        return released;
    const int64_t last = signedTime(heldFrames.back()->pts);
    // Interpolation starts at the last time stamp released, or at the start of the input segment
    // when there is none since construction or a flush.
    int64_t base = lastReleasedPts;
    if (base < 0)
    {
        const GstSegment* segment = delegate->getInputSegment();
        base = segment ? signedTime(segment->start) : 0;
        if (base < 0)
            base = 0;
    }
    const int64_t count = static_cast<int64_t>(heldFrames.size());
    // Spreads the held frames evenly between `base` and the last one, which keeps its own time.
    // With base 100 ms and three frames, the last at 220 ms, the first two get 140 and 180 ms.
    for (int64_t i = 0; i + 1 < count; ++i)
        heldFrames[static_cast<std::size_t>(i)]->pts = clockTime(base + (i + 1) * (last - base) / count);
    released.swap(heldFrames);
    lastReleasedPts = signedTime(released.back()->pts);
    return released;
}

// Swaps the new frame in and decodes the one before it. Given A, B and then null, the first call
// returns nothing, the second decodes A and the third decodes B with the end-of-sequence flag.
std::vector<GstVideoCodecFrame*> VideoDecoderImpl::decodeFrame(GstVideoCodecFrame* frame)
{
    std::vector<GstVideoCodecFrame*> result;
    GstVideoCodecFrame* previous = pendingFrame;
    // No reference is taken: the pointer is valid only as long as the element keeps the frame
    // pending, which is why flush must clear it.
    pendingFrame = frame;
    if (!decoder || !previous || !previous->input_buffer)
        return result;
    try
    {
        // Gives frameForPicture a time to compare when a RealVideo frame carries only a decoding
        // time.
        if (isRealVideo && !GST_CLOCK_TIME_IS_VALID(previous->pts) && GST_CLOCK_TIME_IS_VALID(previous->dts))
            previous->pts = previous->dts;
        BlockPtr block = blockFromBuffer(*core, previous->input_buffer);
        block->pts = vlcTime(previous->pts);
        block->dts = vlcTime(previous->dts);
        // A time of 0 would count as missing, so the smallest real time is sent instead.
        // frameForPicture turns a picture date of 1 back into 0.
        if (block->pts == 0)
            block->pts = 1;
        if (block->dts == 0)
            block->dts = 1;
        if (!frame)
            block->flags = Block::eFlagEndOfSequence;
        // One block may yield several pictures, so the same block is offered until no picture
        // comes back. A picture that can't be used is skipped without ending the loop.
        while (PicturePtr picture = decoder->decodeVideo(block))
        {
            if (!outputStateSet && !setOutputState(*picture))
                continue;
            GstBuffer* buffer = copyPicture(*picture);
            if (!buffer)
                continue;
            GstVideoCodecFrame* target = frameForPicture(*picture, result);
            // More pictures came out than there are frames pending, so the surplus one is dropped
            // along with its buffer.
            if (!target)
            {
                gst_buffer_unref(buffer);
                continue;
            }
            // The frame may already carry an output buffer, whose reference would leak if it were
            // overwritten.
            if (target->output_buffer)
                gst_buffer_unref(target->output_buffer);
            target->output_buffer = buffer;
            result.push_back(target);
        }
    }
    catch (const Poco::Exception& exc)
    {
        GST_ERROR("DecodeFrame: %s", exc.displayText().c_str());
    }
    catch (const std::exception& exc)
    {
        GST_ERROR("DecodeFrame: %s", exc.what());
    }
    // Pictures finished before an exception are still returned.
    return isRealVideo ? releaseHeldFrames(std::move(result)) : result;
}

void VideoDecoderImpl::flush()
{
    pendingFrame = nullptr;
    if (decoder)
    {
        try
        {
            // An empty block with the discontinuity flag tells the codec that the stream breaks
            // here. The pictures it still gives out belong to the old position and are thrown
            // away.
            BlockPtr block = core->allocateBlock(0);
            if (block)
            {
                block->flags = Block::eFlagDiscontinuity;
                while (decoder->decodeVideo(block))
                {
                }
            }
        }
        catch (const Poco::Exception& exc)
        {
            GST_ERROR("Flush: %s", exc.displayText().c_str());
        }
    }
    for (GstVideoCodecFrame* frame : heldFrames)
        gst_video_codec_frame_unref(frame);
    heldFrames.clear();
    // After a seek from 60 s back to 10 s, an old lastPts would make the first new time stamp look
    // like a step back and clear it. Resetting lastReleasedPts makes interpolation start from the
    // segment again.
    lastPts = -1;
    lastReleasedPts = -1;
}

bool VideoDecoderImpl::acceptsCaps(const GstCaps* other)
{
    // Exact equality is required, so a change in any field, such as other codec data, means that
    // this decoder doesn't fit. Null caps on either side never match.
    return caps && other && gst_caps_is_equal(caps, other);
}

bool VideoDecoderImpl::isInitialized()
{
    return decoder != nullptr;
}

} // namespace VLC
