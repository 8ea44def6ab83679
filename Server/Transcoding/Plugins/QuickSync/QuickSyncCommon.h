#pragma once

#include <gst/gst.h>
#include <mfx/mfxvideo.h>

#include <cstddef>

namespace Ombrik::Talveen::Transcoding::QuickSync {

// A Media SDK bit stream that owns its data buffer and grows on demand: decoder input, encoder
// output. The buffer is compacted on every append, so DataOffset is 0 afterwards.
class Bitstream : public mfxBitstream
{
public:
    // The most a bit stream holds: more is refused, so that a hostile stream that the SDK never
    // consumes cannot grow it without end (and its size always fits the SDK's 32-bit fields).
    static constexpr std::size_t kMaxLength = 256u * 1024 * 1024;

    Bitstream();
    ~Bitstream();
    Bitstream(const Bitstream&) = delete;
    Bitstream& operator=(const Bitstream&) = delete;

    // Each returns false when nothing was added: a null pointer for a non-zero size, a size
    // that would pass kMaxLength, an empty unit or a bad length size.
    bool append(const guint8* data, std::size_t size);
    // Makes sure at least size bytes are free after the unconsumed data.
    bool reserve(std::size_t size);
    // One H.264 NAL unit: the long start code for SPS, PPS and delimiters, else the short one.
    bool append_avc_nalu(const guint8* nal, std::size_t size);
    // One HEVC NAL unit: the long start code for VPS, SPS and PPS or when forced.
    bool append_hevc_nalu(const guint8* nal, std::size_t size, bool force_long);
    // One access unit of length-prefixed H.264 NAL units (length_size 1 to 4) as Annex B, with
    // exactly one access unit delimiter ahead of the first slice.
    bool append_avc_au(const guint8* data, std::size_t size, unsigned length_size);
    // The same for HEVC; the first unit gets the long start code, no delimiter is touched.
    bool append_hevc_au(const guint8* data, std::size_t size, unsigned length_size);

    // Frees the buffer and zeroes the record.
    void clear();

private:
    bool make_room(std::size_t size);
    bool append_start_code(bool long_code);
};

// An encoded Annex B access unit as 4-byte length-prefixed NAL units.
GstBuffer* convert_byte_stream_to_avc(const guint8* data, std::size_t size);

// The AVC decoder configuration record of one SPS and one PPS (each may start with the long start
// code); null when either is too short.
GstBuffer* create_h264_codec_data(const guint8* sps, std::size_t sps_size, const guint8* pps, std::size_t pps_size);

// Writes count U and V sample pairs to out: u[0], v[0], u[1], v[1] ...
void interleave_uv(const guint8* u, const guint8* v, guint8* out, std::size_t count);

// The decoder's reading of codec data from the caps into a bit stream. Each logs its error and
// returns false for a record that is malformed: too short, with a count, array header or length
// that runs past its end. nal_length_size gets the record's length-prefix size (1 to 4).
bool process_h264_codec_data(Bitstream& bitstream, const guint8* data, std::size_t size, unsigned& nal_length_size);
bool process_hevc_codec_data(Bitstream& bitstream, const guint8* data, std::size_t size, unsigned& nal_length_size);

// Media SDK time stamps are in 90 kHz units; kNoTimestamp stands for a missing one.
constexpr mfxU64 kNoTimestamp = G_MAXUINT64;
mfxU64 to_mfx_time(GstClockTime time);
GstClockTime from_mfx_time(mfxU64 time);

// value rounded up to a multiple of to, at most the largest such multiple below 0x10000.
mfxU16 align(mfxU32 value, mfxU32 to);

// The working surfaces of a session: request holds what the SDK asked for, response what
// allocator gave. alloc frees the old ones first, counts NumFrameSuggested and gives every
// surface info; free returns the allocator's status.
struct SurfacePool
{
    mfxFrameAllocRequest request{};
    mfxFrameAllocResponse response{};
    mfxFrameSurface1* surfaces = nullptr;
    mfxU16 count = 0;

    mfxStatus alloc(mfxFrameAllocator* allocator, const mfxFrameInfo& info);
    mfxStatus free(mfxFrameAllocator* allocator);
    // An unlocked surface, null when all are in use.
    mfxFrameSurface1* get_free() const;
    bool owns(const mfxFrameSurface1* surface) const;
};

// Registers one element type of the family under name; false (with a warning) when a type of
// that name exists or the registration fails.
bool register_element_type(GstPlugin* plugin, const gchar* name, GType parent, guint class_size,
                           GClassInitFunc class_init, gconstpointer class_data, guint instance_size,
                           GInstanceInitFunc instance_init, guint rank);

// The debug categories of the family, made on first use.
GstDebugCategory* common_debug_category();
GstDebugCategory* decoder_debug_category();
GstDebugCategory* encoder_debug_category();

} // namespace Ombrik::Talveen::Transcoding::QuickSync
