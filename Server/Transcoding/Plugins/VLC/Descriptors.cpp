/*
 * Builds the lists of decoder and encoder descriptors on first use and finds the decoder
 * descriptor that fits given caps. Decoder entries come from the codec table, one per VLC code,
 * while the two encoders are written out here.
 */
#include "Server/Transcoding/Plugins/VLC/Descriptors.h"

#include "Server/Transcoding/Plugins/CodecTable.h"

namespace VLC {

const std::vector<CodecDescriptor>& getCodecDescriptors()
{
    // Held through a pointer that is never deleted, so descriptor addresses, such as those
    // findCodecDescriptor returns, stay valid until the process ends.
    static const std::vector<CodecDescriptor>* descriptors = [] {
        auto* built = new std::vector<CodecDescriptor>;
        uint32_t* codes = codec_table_vlc_fourccs();
        for (int i = 0; codes[i] != 0; ++i)
        {
            const CodecEntry* first = codec_table_find_by_vlc_fourcc(codes[i]);
            char* caps = codec_table_caps_for_vlc_fourcc(codes[i]);
            char* names = codec_table_names_for_vlc_fourcc(codes[i]);
            if (first && caps && names)
            {
                CodecDescriptor descriptor;
                descriptor.audio = first->kind != CODEC_KIND_VIDEO;
                descriptor.caps = gst_caps_from_string(caps);
                descriptor.names = names;
                descriptor.vlcFourcc = codes[i];
                if (codes[i] == fourccLowFirst("mp4a"))
                    descriptor.moduleName = "ffmpeg";
                // Caps text that does not parse yields null; dropping the entry keeps caps
                // non-null for the intersection test in findCodecDescriptor.
                if (descriptor.caps)
                    built->push_back(std::move(descriptor));
            }
            // Freed on the skipped path too; g_free accepts null.
            g_free(caps);
            g_free(names);
        }
        g_free(codes);
        return built;
    }();
    return *descriptors;
}

const std::vector<EncoderDescriptor>& getEncoderDescriptors()
{
    static const std::vector<EncoderDescriptor>* descriptors = [] {
        auto* built = new std::vector<EncoderDescriptor>;
        built->push_back({fourccLowFirst("mp4a"), "mp4",
                          gst_caps_from_string("audio/mpeg,mpegversion=4,stream-format=(string)raw,channels={1,2}"),
                          1024, "ffmpeg"});
        built->push_back({fourccLowFirst("ac-3"), "ac3", gst_caps_from_string("audio/x-ac3,channels=6"), 1536, "ffmpeg"});
        return built;
    }();
    return *descriptors;
}

const CodecDescriptor* findCodecDescriptor(const GstCaps* caps)
{
    if (!caps)
        return nullptr;
    // The earliest match wins, so table order decides between descriptors with overlapping caps.
    for (const CodecDescriptor& descriptor : getCodecDescriptors())
    {
        if (gst_caps_can_intersect(descriptor.caps, caps))
            return &descriptor;
    }
    return nullptr;
}

} // namespace VLC
