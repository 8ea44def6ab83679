/*
 * Translates between VLC's and GStreamer's descriptions of PCM: sample format codes, speaker masks
 * and channel orders. A mask is turned into a list of positions in VLC's channel order, validOrder
 * sorts such a list into the order GStreamer requires, and reorder moves the samples from one to
 * the other. An empty list stands for "no usable layout" and makes reorder leave the data as it
 * is. The functions keep no state between calls.
 */
#include "Server/Transcoding/Plugins/VLC/AudioUtil.h"

#include "Server/Transcoding/Plugins/CodecTable.h"
#include "Server/Transcoding/Plugins/VLC/Debug.h"

#include <utility>

#define GST_CAT_DEFAULT (VLC::debugCategory())

namespace VLC {

namespace {

// Bits of VLC's channel masks. They are compared with masks that modules report, so the values
// have to stay those of VLC.
constexpr uint32_t kCentre = 0x1;
constexpr uint32_t kLeft = 0x2;
constexpr uint32_t kRight = 0x4;
constexpr uint32_t kRearCentre = 0x10;
constexpr uint32_t kRearLeft = 0x20;
constexpr uint32_t kRearRight = 0x40;
constexpr uint32_t kMiddleLeft = 0x100;
constexpr uint32_t kMiddleRight = 0x200;
constexpr uint32_t kLowFrequency = 0x1000;

// The sequence matters, not just the pairs: it is the order in which the channels of a mask lie in
// VLC's interleaved samples. Moving a row would swap speakers.
const std::pair<uint32_t, GstAudioChannelPosition> kBitOrder[] = {
    {kLeft, GST_AUDIO_CHANNEL_POSITION_FRONT_LEFT},
    {kRight, GST_AUDIO_CHANNEL_POSITION_FRONT_RIGHT},
    {kMiddleLeft, GST_AUDIO_CHANNEL_POSITION_SIDE_LEFT},
    {kMiddleRight, GST_AUDIO_CHANNEL_POSITION_SIDE_RIGHT},
    {kRearLeft, GST_AUDIO_CHANNEL_POSITION_REAR_LEFT},
    {kRearRight, GST_AUDIO_CHANNEL_POSITION_REAR_RIGHT},
    {kRearCentre, GST_AUDIO_CHANNEL_POSITION_REAR_CENTER},
    {kCentre, GST_AUDIO_CHANNEL_POSITION_FRONT_CENTER},
    {kLowFrequency, GST_AUDIO_CHANNEL_POSITION_LFE1},
};

} // namespace

// Covers PCM codes alone. A compressed codec such as mp4a gives UNKNOWN, which callers take as a
// sign that there are no plain samples to describe.
GstAudioFormat AudioUtil::audioFormatFromVLC(uint32_t code)
{
    static const std::pair<uint32_t, GstAudioFormat> formats[] = {
        {fourccLowFirst("s8  "), GST_AUDIO_FORMAT_S8},     {fourccLowFirst("u8  "), GST_AUDIO_FORMAT_U8},
        {fourccLowFirst("s16l"), GST_AUDIO_FORMAT_S16LE},  {fourccLowFirst("s16b"), GST_AUDIO_FORMAT_S16BE},
        {fourccLowFirst("u16l"), GST_AUDIO_FORMAT_U16LE},  {fourccLowFirst("u16b"), GST_AUDIO_FORMAT_U16BE},
        {fourccLowFirst("s24l"), GST_AUDIO_FORMAT_S24LE},  {fourccLowFirst("s24b"), GST_AUDIO_FORMAT_S24BE},
        {fourccLowFirst("u24l"), GST_AUDIO_FORMAT_U24LE},  {fourccLowFirst("u24b"), GST_AUDIO_FORMAT_U24BE},
        {fourccLowFirst("s32l"), GST_AUDIO_FORMAT_S32LE},  {fourccLowFirst("s32b"), GST_AUDIO_FORMAT_S32BE},
        {fourccLowFirst("u32l"), GST_AUDIO_FORMAT_U32LE},  {fourccLowFirst("u32b"), GST_AUDIO_FORMAT_U32BE},
        {fourccLowFirst("f32l"), GST_AUDIO_FORMAT_F32LE},  {fourccLowFirst("f32b"), GST_AUDIO_FORMAT_F32BE},
        {fourccLowFirst("f64l"), GST_AUDIO_FORMAT_F64LE},  {fourccLowFirst("f64b"), GST_AUDIO_FORMAT_F64BE},
    };
    for (const auto& [vlc, format] : formats)
    {
        if (vlc == code)
            return format;
    }
    return GST_AUDIO_FORMAT_UNKNOWN;
}

// The usual speakers for a bare channel count; 6 gives 0x1067. Counts outside 1 to 8 give 0, a
// mask without speakers.
uint32_t AudioUtil::channelCountMask(unsigned count)
{
    switch (count)
    {
    case 1:
        return kCentre;
    case 2:
        return kLeft | kRight;
    case 3:
        return kLeft | kRight | kCentre;
    case 4:
        return kLeft | kRight | kRearLeft | kRearRight;
    case 5:
        return kLeft | kRight | kCentre | kRearLeft | kRearRight;
    case 6:
        return kLeft | kRight | kCentre | kRearLeft | kRearRight | kLowFrequency;
    case 7:
        return kLeft | kRight | kCentre | kRearLeft | kRearRight | kRearCentre | kLowFrequency;
    case 8:
        // Eight channels as GStreamer's default layout has them: front, centre, effects, sides, rears.
        return kLeft | kRight | kCentre | kLowFrequency | kMiddleLeft | kMiddleRight | kRearLeft | kRearRight;
    default:
        return 0;
    }
}

// Lists the speakers of a mask in table order: 0x1067 gives front left, front right, rear left,
// rear right, centre, low frequency. For a mismatch above two channels the list is returned with
// the wrong length, so callers must compare its size with the count.
std::vector<GstAudioChannelPosition> AudioUtil::channelConfigurationFromVLC(uint32_t mask, unsigned count)
{
    std::vector<GstAudioChannelPosition> positions;
    for (const auto& [bit, position] : kBitOrder)
    {
        if (mask & bit)
            positions.push_back(position);
    }
    // A lone left or right speaker is a mono stream, not one side of a stereo pair.
    if (positions.size() == 1 && (positions[0] == GST_AUDIO_CHANNEL_POSITION_FRONT_LEFT ||
                                  positions[0] == GST_AUDIO_CHANNEL_POSITION_FRONT_RIGHT))
        positions[0] = GST_AUDIO_CHANNEL_POSITION_MONO;
    if (positions.size() != count)
    {
        GST_WARNING("Channel count (%i) doesn't match channel layout (%x)", static_cast<int>(count), mask);
        // One and two channels have an obvious layout, so a missing or wrong mask is replaced.
        if (count == 1 || count == 2)
            positions = defaultLayout(count);
    }
    return positions;
}

// The order in which the encoder is fed, not GStreamer's: with 8 channels the sides precede the
// rears here, while GStreamer puts the rears first. Counts outside 1 to 8 give an empty list.
std::vector<GstAudioChannelPosition> AudioUtil::defaultLayout(unsigned count)
{
    using P = GstAudioChannelPosition;
    const P fl = GST_AUDIO_CHANNEL_POSITION_FRONT_LEFT;
    const P fr = GST_AUDIO_CHANNEL_POSITION_FRONT_RIGHT;
    const P fc = GST_AUDIO_CHANNEL_POSITION_FRONT_CENTER;
    const P lfe = GST_AUDIO_CHANNEL_POSITION_LFE1;
    const P sl = GST_AUDIO_CHANNEL_POSITION_SIDE_LEFT;
    const P sr = GST_AUDIO_CHANNEL_POSITION_SIDE_RIGHT;
    const P rl = GST_AUDIO_CHANNEL_POSITION_REAR_LEFT;
    const P rr = GST_AUDIO_CHANNEL_POSITION_REAR_RIGHT;
    const P rc = GST_AUDIO_CHANNEL_POSITION_REAR_CENTER;
    switch (count)
    {
    case 1:
        return {GST_AUDIO_CHANNEL_POSITION_MONO};
    case 2:
        return {fl, fr};
    case 3:
        return {fl, fr, fc};
    case 4:
        return {fl, fr, rl, rr};
    case 5:
        return {fl, fr, fc, sl, sr};
    case 6:
        return {fl, fr, fc, lfe, sl, sr};
    case 7:
        return {fl, fr, fc, lfe, sl, sr, rc};
    case 8:
        return {fl, fr, fc, lfe, sl, sr, rl, rr};
    default:
        return {};
    }
}

std::vector<GstAudioChannelPosition> AudioUtil::validOrder(const std::vector<GstAudioChannelPosition>& positions)
{
    // GStreamer sorts in place, so a copy is passed and the caller keeps the original order to use
    // as the source for reorder. The list from mask 0x1067 becomes front left, front right,
    // centre, low frequency, rear left, rear right. Positions that can't be ordered give an empty
    // list.
    std::vector<GstAudioChannelPosition> valid = positions;
    if (valid.empty() || valid.size() > kMaxChannels ||
        !gst_audio_channel_positions_to_valid_order(valid.data(), static_cast<gint>(valid.size())))
        return {};
    return valid;
}

// Rearranges the samples in place. When a precondition fails it returns silently with the data
// unchanged, so callers get no sign of it.
void AudioUtil::reorder(uint8_t* data, std::size_t size, GstAudioFormat format, unsigned channels,
                        const std::vector<GstAudioChannelPosition>& from,
                        const std::vector<GstAudioChannelPosition>& to)
{
    if (channels < 2 || channels > kMaxChannels || from.size() != channels || to.size() != channels ||
        format == GST_AUDIO_FORMAT_UNKNOWN || !data)
        return;
    const gint width = GST_AUDIO_FORMAT_INFO_WIDTH(gst_audio_format_get_info(format));
    const std::size_t frameSize = static_cast<std::size_t>(width / 8) * channels;
    // The data must be whole frames: 16-bit audio in 6 channels has 12-byte frames, so 1000 bytes
    // would be left alone. Equal orders need no work.
    if (frameSize == 0 || size % frameSize != 0 || from == to)
        return;
    // FALSE accepts positions in an order other than GStreamer's own, which one of the two lists
    // normally has.
    if (!gst_audio_check_valid_channel_positions(from.data(), static_cast<gint>(channels), FALSE) ||
        !gst_audio_check_valid_channel_positions(to.data(), static_cast<gint>(channels), FALSE))
        return;
    gst_audio_reorder_channels(data, size, format, static_cast<gint>(channels), from.data(), to.data());
}

} // namespace VLC
