#pragma once

#include <gst/audio/audio.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace VLC {

// Channel layouts and sample formats between libvlccore and GStreamer.
class AudioUtil
{
public:
    // The most channels a layout may have (GStreamer's limit).
    static constexpr unsigned kMaxChannels = 64;

    // The GStreamer format of a libvlccore audio code ('s16l' ...); UNKNOWN for others.
    static GstAudioFormat audioFormatFromVLC(uint32_t code);

    // libvlccore's channel mask for a channel count; 0 for a count it has none for.
    static uint32_t channelCountMask(unsigned count);

    // The positions of the mask's channels in libvlccore's order; a single front channel is
    // mono. When the list's length differs from the count, the mismatch is logged and counts 1
    // and 2 take their default layouts.
    static std::vector<GstAudioChannelPosition> channelConfigurationFromVLC(uint32_t mask, unsigned count);

    // GStreamer's default positions for 1 to 8 channels; empty for other counts.
    static std::vector<GstAudioChannelPosition> defaultLayout(unsigned count);

    // The positions in GStreamer's valid order; empty when they have none.
    static std::vector<GstAudioChannelPosition> validOrder(const std::vector<GstAudioChannelPosition>& positions);

    // Reorders interleaved samples in place from one order of the positions to the other. Does
    // nothing unless both lists hold exactly `channels` positions, the format is known and the
    // data is a whole number of frames.
    static void reorder(uint8_t* data, std::size_t size, GstAudioFormat format, unsigned channels,
                        const std::vector<GstAudioChannelPosition>& from,
                        const std::vector<GstAudioChannelPosition>& to);
};

} // namespace VLC
