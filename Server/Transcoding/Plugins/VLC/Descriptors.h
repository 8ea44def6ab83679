#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <string>
#include <vector>

namespace VLC {

// One VLC decoder element class: the codec table's rows of one VLC code.
struct CodecDescriptor
{
    // True unless the codec is video.
    bool audio = false;
    // The rows' caps joined (owned).
    GstCaps* caps = nullptr;
    // The rows' names joined by "_".
    std::string names;
    uint32_t vlcFourcc = 0;
    // Empty lets libvlccore choose the module.
    std::string moduleName;
};

// One VLC audio encoder element class.
struct EncoderDescriptor
{
    uint32_t vlcFourcc = 0;
    std::string name;
    GstCaps* caps = nullptr;
    // -1 for no fixed frame size.
    int samplesPerFrame = -1;
    std::string moduleName;
};

// The 63 codec descriptors in codec-table order, built on first use (after gst_init) and kept.
const std::vector<CodecDescriptor>& getCodecDescriptors();
// The two encoder descriptors, "mp4" and "ac3".
const std::vector<EncoderDescriptor>& getEncoderDescriptors();

// The first codec descriptor whose caps can intersect the given ones, or null.
const CodecDescriptor* findCodecDescriptor(const GstCaps* caps);

} // namespace VLC
