/*
 * Holds the stream, time, surface and registration helpers that the QuickSync elements build on.
 * On the way into the decoder, codec data and length-prefixed access units are turned into Annex B
 * units inside a Bitstream, whose growth all passes through make_room. On the way out of the
 * encoder, Annex B output becomes length-prefixed units plus a matching configuration record.
 * SurfacePool pairs the allocator's memory ids with surface records for a session. Codec data has
 * to be read before access units, because it yields the length-prefix size that they are split
 * with.
 */
#include "Server/Transcoding/Plugins/QuickSync/QuickSyncCommon.h"

#include <gst/codecparsers/gsth264parser.h>
#include <gst/codecparsers/gsth265parser.h>

#include <emmintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace Ombrik::Talveen::Transcoding::QuickSync {

namespace {

const guint8 kLongStartCode[] = {0, 0, 0, 1};

// An access unit delimiter's payload: any primary picture type, then the stop bit.
const guint8 kAccessUnitDelimiter[] = {0x09, 0xF0};

guint32 read_big_endian(const guint8* data, unsigned size)
{
    // The bytes 0, 0, 1, 2 give 258. Four bytes are the most that fit the result, which
    // valid_length_size ensures for the walk below.
    guint32 value = 0;
    for (unsigned i = 0; i < size; ++i)
        value = (value << 8) | data[i];
    return value;
}

GstDebugCategory* make_category(GstDebugCategory*& category, const char* name, const char* description)
{
    // GStreamer keeps one category per name, so a second caller gets the same one back.
    static GMutex lock;
    // The test and the creation happen under one lock, so two threads asking first at the same
    // time don't both create the category.
    g_mutex_lock(&lock);
    if (!category)
        category = _gst_debug_category_new(name, 0, description);
    g_mutex_unlock(&lock);
    return category;
}

GstDebugCategory* commonCategory = nullptr;
GstDebugCategory* decoderCategory = nullptr;
GstDebugCategory* encoderCategory = nullptr;

} // namespace

GstDebugCategory* common_debug_category()
{
    return make_category(commonCategory, "quicksynccommon", "QuickSync bit streams");
}

GstDebugCategory* decoder_debug_category()
{
    return make_category(decoderCategory, "quicksyncvideodec", "QuickSync Video Decoders");
}

GstDebugCategory* encoder_debug_category()
{
    return make_category(encoderCategory, "quicksyncvideoenc", "QuickSync Video Encoders");
}

Bitstream::Bitstream()
{
    // Bitstream adds no fields or virtual functions, so clearing the base record clears all its
    // state. Data becomes null, which g_free accepts, so clear also works on a stream that was
    // never filled.
    std::memset(static_cast<mfxBitstream*>(this), 0, sizeof(mfxBitstream));
}

Bitstream::~Bitstream()
{
    clear();
}

void Bitstream::clear()
{
    g_free(Data);
    std::memset(static_cast<mfxBitstream*>(this), 0, sizeof(mfxBitstream));
}

// Makes size bytes available after the unconsumed data, first by moving that data to the front and
// then by growing. With MaxLength 100, DataOffset 60 and DataLength 30, a request for 50 needs
// just the move (30 + 50 = 80), while one for 90 reallocates to 120. Any pointer into Data may be
// stale afterwards.
bool Bitstream::make_room(std::size_t size)
{
    // Written with a subtraction because DataOffset + DataLength could wrap around in 32 bits.
    if (DataOffset > MaxLength || DataLength > MaxLength - DataOffset)
    {
        // The SDK moved the fields past the buffer: nothing in it can be trusted.
        GST_CAT_ERROR(common_debug_category(), "Bitstream fields out of range (offset %u, length %u, size %u)",
                      DataOffset, DataLength, MaxLength);
        DataOffset = 0;
        DataLength = 0;
    }
    // Testing size first keeps kMaxLength - size from wrapping below zero.
    if (size > kMaxLength || DataLength > kMaxLength - size)
    {
        GST_CAT_WARNING(common_debug_category(), "Bitstream would grow past %zu bytes; %zu bytes refused", kMaxLength,
                        size);
        return false;
    }
    if (!Data)
    {
        // g_malloc(0) returns null, so at least one byte is asked for to keep Data set. MaxLength
        // still records the requested size.
        Data = static_cast<mfxU8*>(g_malloc(size ? size : 1));
        MaxLength = static_cast<mfxU32>(size);
        DataOffset = 0;
        DataLength = 0;
    }
    if (DataOffset)
    {
        // The old and new ranges can overlap, hence memmove. Doing this before the size test below
        // lets consumed space be used again instead of growing the buffer.
        std::memmove(Data, Data + DataOffset, DataLength);
        DataOffset = 0;
    }
    if (MaxLength < DataLength + size)
    {
        MaxLength = static_cast<mfxU32>(DataLength + size);
        Data = static_cast<mfxU8*>(g_realloc(Data, MaxLength));
    }
    return true;
}

// The source must not lie inside this stream's own buffer, because make_room may move or
// reallocate it before the copy.
bool Bitstream::append(const guint8* data, std::size_t size)
{
    if (size != 0 && !data)
    {
        g_return_if_fail_warning(nullptr, "Bitstream::append", "size == 0 || data != 0");
        return false;
    }
    if (!make_room(size))
        return false;
    if (size)
        std::memcpy(Data + DataLength, data, size);
    DataLength += static_cast<mfxU32>(size);
    return true;
}

bool Bitstream::reserve(std::size_t size)
{
    return make_room(size);
}

bool Bitstream::append_start_code(bool long_code)
{
    return long_code ? append(kLongStartCode, 4) : append(kLongStartCode + 1, 3);
}

bool Bitstream::append_avc_nalu(const guint8* nal, std::size_t size)
{
    if (size == 0 || !nal)
    {
        g_return_if_fail_warning(nullptr, "Bitstream::append_avc_nalu", "size > 0");
        return false;
    }
    // The low five bits hold the H.264 unit type: 7 is an SPS, 8 a PPS and 9 a delimiter. A first
    // byte of 0x67 gives 7 and the four-byte start code, 0x65 gives 5 and the three-byte one.
    const guint8 type = nal[0] & 0x1F;
    // Room for the longest start code and the unit is secured in one go, so the stream can't end
    // up with a start code whose unit was refused.
    if (!make_room(size + 4))
        return false;
    return append_start_code(type == 7 || type == 8 || type == 9) && append(nal, size);
}

bool Bitstream::append_hevc_nalu(const guint8* nal, std::size_t size, bool force_long)
{
    if (size == 0 || !nal)
    {
        g_return_if_fail_warning(nullptr, "Bitstream::append_hevc_nalu", "size > 0");
        return false;
    }
    // HEVC keeps its type in the six bits above the lowest: 0x40 gives 32 (VPS), 0x42 gives 33
    // (SPS) and 0x44 gives 34 (PPS).
    const guint8 type = (nal[0] >> 1) & 0x3F;
    if (!make_room(size + 4))
        return false;
    return append_start_code(force_long || type == 32 || type == 33 || type == 34) && append(nal, size);
}

namespace {

// Walks the length-prefixed units of an access unit, calling unit(nal, size) for each; false
// when unit refused one.
template <typename Unit>
bool walk_length_prefixed(const guint8* data, std::size_t size, unsigned length_size, const char* where, Unit unit)
{
    std::size_t offset = 0;
    // Needs at least one byte beyond the prefix, so a shorter tail is ignored. offset never passes
    // size, which keeps the unsigned subtraction from wrapping.
    while (size - offset > length_size)
    {
        std::size_t n = read_big_endian(data + offset, length_size);
        if (n == 0)
        {
            GST_CAT_WARNING(common_debug_category(), "%s: Nal length is 0, possibly corrupted stream;", where);
            // A zero length ends the walk but not in failure: the units before it stay in use and
            // the caller sees true.
            break;
        }
        offset += length_size;
        if (n > size - offset)
        {
            GST_CAT_WARNING(common_debug_category(), "%s: Nal size too long, possibly corrupted stream", where);
            // The last unit is cut to what is there. In 10 bytes with a 4-byte prefix that claims
            // 20, n becomes 6.
            n = size - offset;
        }
        if (!unit(data + offset, n))
            return false;
        offset += n;
    }
    return true;
}

bool valid_length_size(unsigned length_size, const char* where)
{
    if (length_size >= 1 && length_size <= 4)
        return true;
    GST_CAT_WARNING(common_debug_category(), "%s: NAL length size %u is not 1 to 4", where, length_size);
    return false;
}

} // namespace

bool Bitstream::append_avc_au(const guint8* data, std::size_t size, unsigned length_size)
{
    if (!valid_length_size(length_size, "Bitstream::append_avc_au") || !data || size <= length_size)
        return false;
    bool delimiter_seen = false;
    bool slice_seen = false;
    return walk_length_prefixed(data, size, length_size, "Bitstream::append_avc_au",
                                [&](const guint8* nal, std::size_t n) {
                                    const guint8 type = nal[0] & 0x1F;
                                    const bool slice = type >= 1 && type <= 5;
                                    // The first unit decides whether a delimiter has to be
                                    // inserted. Types 6, 5 come out as 9, 6, 5, while 9, 9, 5 come
                                    // out as 9, 5, the repeat being dropped below. Once a slice
                                    // has been seen, later delimiters pass through.
                                    if (!delimiter_seen)
                                    {
                                        delimiter_seen = true;
                                        if (type != 9)
                                        {
                                            if (!append_avc_nalu(kAccessUnitDelimiter, sizeof kAccessUnitDelimiter))
                                                return false;
                                            slice_seen = slice;
                                        }
                                        return append_avc_nalu(nal, n);
                                    }
                                    // A second delimiter before the first slice would start an
                                    // empty access unit.
                                    if (type == 9 && !slice_seen)
                                        return true;
                                    slice_seen = slice_seen || slice;
                                    return append_avc_nalu(nal, n);
                                });
}

bool Bitstream::append_hevc_au(const guint8* data, std::size_t size, unsigned length_size)
{
    if (!valid_length_size(length_size, "Bitstream::append_hevc_au") || !data || size <= length_size)
        return false;
    bool first = true;
    return walk_length_prefixed(data, size, length_size, "Bitstream::append_hevc_au",
                                [&](const guint8* nal, std::size_t n) {
                                    // Only the first unit is forced to the long start code; after
                                    // that append_hevc_nalu chooses by type.
                                    const bool force_long = first;
                                    first = false;
                                    return append_hevc_nalu(nal, n, force_long);
                                });
}

// Walks the stream twice, first to add up the output size and then to write it, so both walks must
// accept the same units. Units of 10 and 20 bytes need 14 + 24 = 38 bytes. With no units found the
// result is an empty buffer, not null. The caller owns the returned buffer.
GstBuffer* convert_byte_stream_to_avc(const guint8* data, std::size_t size)
{
    GstH264NalParser* parser = gst_h264_nal_parser_new();
    // Both walks stop where the stream ends or stops making sense; a search that finds no start
    // code ends it too.
    auto walk = [&](auto unit) {
        guint offset = 0;
        while (data && offset < size)
        {
            GstH264NalUnit nalu;
            const GstH264ParserResult result = gst_h264_parser_identify_nalu(parser, data, offset, size, &nalu);
            // NO_NAL_END is normal for the last unit, which has no start code after it to mark its
            // end.
            if (result != GST_H264_PARSER_OK && result != GST_H264_PARSER_NO_NAL_END)
                break;
            unit(nalu.data + nalu.offset, nalu.size);
            offset = nalu.offset + nalu.size;
        }
    };
    std::size_t total = 0;
    walk([&](const guint8*, guint n) { total += 4 + n; });
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, total, nullptr);
    GstMapInfo map;
    if (total && gst_buffer_map(buffer, &map, GST_MAP_WRITE))
    {
        guint8* out = map.data;
        walk([&](const guint8* nal, guint n) {
            GST_WRITE_UINT32_BE(out, n);
            std::memcpy(out + 4, nal, n);
            out += 4 + n;
        });
        gst_buffer_unmap(buffer, &map);
    }
    gst_h264_nal_parser_free(parser);
    return buffer;
}

GstBuffer* create_h264_codec_data(const guint8* sps, std::size_t sps_size, const guint8* pps, std::size_t pps_size)
{
    auto skip_start_code = [](const guint8*& data, std::size_t& size) {
        if (data && size > 3 && std::memcmp(data, kLongStartCode, 4) == 0)
        {
            data += 4;
            size -= 4;
        }
    };
    skip_start_code(sps, sps_size);
    skip_start_code(pps, pps_size);
    // Bytes 1 to 3 of the SPS are copied into the record, so it needs at least four, and both
    // lengths must fit their 16-bit fields.
    if (!sps || !pps || sps_size <= 3 || pps_size == 0 || sps_size > G_MAXUINT16 || pps_size > G_MAXUINT16)
    {
        GST_CAT_WARNING(encoder_debug_category(), "SPS or PPS too short");
        return nullptr;
    }
    // The 11 extra bytes are 6 of header, 2 of SPS length, 1 of PPS count and 2 of PPS length. A
    // 10-byte SPS and a 4-byte PPS make 25 bytes, with the PPS starting at 21.
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, sps_size + pps_size + 11, nullptr);
    GstMapInfo map;
    gst_buffer_map(buffer, &map, GST_MAP_WRITE);
    guint8* out = map.data;
    out[0] = 1;
    out[1] = sps[1];
    out[2] = sps[2];
    out[3] = sps[3];
    // The low two bits hold the prefix size minus one, so 3 announces the 4-byte lengths that
    // convert_byte_stream_to_avc writes.
    out[4] = 0xFF;
    // The low five bits are the SPS count, here 1; the upper three are reserved and set.
    out[5] = 0xE1;
    GST_WRITE_UINT16_BE(out + 6, sps_size);
    std::memcpy(out + 8, sps, sps_size);
    out[8 + sps_size] = 1;
    GST_WRITE_UINT16_BE(out + 9 + sps_size, pps_size);
    std::memcpy(out + 11 + sps_size, pps, pps_size);
    gst_buffer_unmap(buffer, &map);
    return buffer;
}

// Works in blocks of 16 pairs and finishes the rest one by one: a count of 35 takes two blocks and
// then pairs 32 to 34. out must have room for twice count bytes.
void interleave_uv(const guint8* u, const guint8* v, guint8* out, std::size_t count)
{
    const std::size_t blocks = count / 16;
    // Combining the addresses with OR tests all three at once, since a low bit set in any of them
    // shows in the result. The aligned loads and stores fault on other addresses.
    const bool aligned = ((reinterpret_cast<std::uintptr_t>(u) | reinterpret_cast<std::uintptr_t>(v) |
                           reinterpret_cast<std::uintptr_t>(out)) & 15) == 0;
    if (aligned)
    {
        for (std::size_t i = 0; i < blocks; ++i)
        {
            const __m128i a = _mm_load_si128(reinterpret_cast<const __m128i*>(u + 16 * i));
            const __m128i b = _mm_load_si128(reinterpret_cast<const __m128i*>(v + 16 * i));
            _mm_store_si128(reinterpret_cast<__m128i*>(out + 32 * i), _mm_unpacklo_epi8(a, b));
            _mm_store_si128(reinterpret_cast<__m128i*>(out + 32 * i + 16), _mm_unpackhi_epi8(a, b));
        }
    }
    else
    {
        for (std::size_t i = 0; i < blocks; ++i)
        {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u + 16 * i));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + 16 * i));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32 * i), _mm_unpacklo_epi8(a, b));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32 * i + 16), _mm_unpackhi_epi8(a, b));
        }
    }
    for (std::size_t i = blocks * 16; i < count; ++i)
    {
        out[2 * i] = u[i];
        out[2 * i + 1] = v[i];
    }
}

#define DEC_ERROR(...) GST_CAT_ERROR(decoder_debug_category(), __VA_ARGS__)
#define DEC_WARNING(...) GST_CAT_WARNING(decoder_debug_category(), __VA_ARGS__)

bool process_h264_codec_data(Bitstream& bitstream, const guint8* data, std::size_t size, unsigned& nal_length_size)
{
    if (!data || size < 8)
    {
        DEC_ERROR("Codec data is too small to contain SPS and PPS!");
        return false;
    }
    std::size_t offset = 0;
    // Searches for the first byte whose upper six bits are all set and takes the prefix size from
    // its low two. In a record starting 1, 0x64, 0, 0x28, 0xFF it stops at offset 4 and gets 3 + 1
    // = 4.
    while (offset < size && (data[offset] & 0xFC) != 0xFC)
        ++offset;
    if (offset == size)
    {
        DEC_ERROR("Malformed codec data, nal size length not found!");
        return false;
    }
    nal_length_size = (data[offset] & 3) + 1;
    ++offset;
    if (offset >= size)
    {
        DEC_ERROR("Malformed codec data, SPS count not found!");
        return false;
    }
    // Reads count units, each a 16-bit length and the unit, every field bounded by the record.
    auto read_units = [&](unsigned count, const char* missing) {
        for (unsigned i = 0; i < count; ++i)
        {
            // The length is read only once two bytes are known to remain. offset stays at or below
            // size throughout, so the subtractions can't wrap.
            if (size - offset < 2 || GST_READ_UINT16_BE(data + offset) > size - offset - 2)
            {
                DEC_ERROR("%s", missing);
                return false;
            }
            const std::size_t n = GST_READ_UINT16_BE(data + offset);
            offset += 2;
            if (n == 0)
                continue;
            if (!bitstream.append_avc_nalu(data + offset, n))
                return false;
            offset += n;
        }
        return true;
    };
    const unsigned sps_count = data[offset++] & 0x1F;
    if (sps_count == 0)
        DEC_WARNING("No SPS found. The stream might be malformed.");
    if (!read_units(sps_count, "Codec data is too small, SPS missing."))
        return false;
    if (offset >= size)
    {
        DEC_ERROR("Malformed codec data, PPS count not found!");
        return false;
    }
    const unsigned pps_count = data[offset++];
    if (pps_count == 0)
        DEC_WARNING("No PPS found. The stream might be malformed.");
    if (!read_units(pps_count, "Codec data is too small, PPS missing."))
        return false;
    // A lone delimiter byte puts a start code behind the last PPS, which marks where that PPS
    // ends.
    const guint8 delimiter = 0x09;
    return bitstream.append_avc_nalu(&delimiter, 1);
}

bool process_hevc_codec_data(Bitstream& bitstream, const guint8* data, std::size_t size, unsigned& nal_length_size)
{
    if (!data || size < 23)
    {
        DEC_ERROR("Codec data is too small to contain VPS, SPS and PPS!");
        return false;
    }
    if (data[0] > 1)
    {
        DEC_ERROR("Unknown codec data version for HEVC stream");
        return false;
    }
    // The fixed header is 23 bytes: byte 21 carries the prefix size minus one in its low two bits,
    // byte 22 the number of arrays. nal_length_size is set here even if an array later turns out
    // malformed.
    nal_length_size = (data[21] & 3) + 1;
    const unsigned arrays = data[22];
    std::size_t offset = 23;
    GstH265Parser* parser = gst_h265_parser_new();
    bool ok = true;
    for (unsigned a = 0; ok && a < arrays; ++a)
    {
        if (size - offset < 3)
        {
            DEC_ERROR("HEVC Codec data is too small");
            ok = false;
            break;
        }
        // An array header is one type byte, which is skipped, and a 16-bit unit count. The units'
        // own headers tell append_hevc_nalu their type.
        const unsigned count = GST_READ_UINT16_BE(data + offset + 1);
        offset += 3;
        for (unsigned i = 0; ok && i < count; ++i)
        {
            GstH265NalUnit nalu;
            if (offset >= size ||
                gst_h265_parser_identify_nalu_hevc(parser, data, offset, size, 2, &nalu) != GST_H265_PARSER_OK)
            {
                DEC_ERROR("HEVC Codec data is too small");
                ok = false;
                break;
            }
            ok = bitstream.append_hevc_nalu(nalu.data + nalu.offset, nalu.size, false);
            // nalu.offset counts from the start of data and already lies past the 2-byte length,
            // so the sum is the next unit's position.
            offset = nalu.offset + nalu.size;
        }
    }
    gst_h265_parser_free(parser);
    return ok;
}

// 40 ms, or 40,000,000 ns, becomes 3600 ticks. Both directions round down, so a round trip can
// lose a tick: 1 tick gives 11111 ns, which converts back to 0.
mfxU64 to_mfx_time(GstClockTime time)
{
    return GST_CLOCK_TIME_IS_VALID(time) ? gst_util_uint64_scale(time, 90000, GST_SECOND) : kNoTimestamp;
}

GstClockTime from_mfx_time(mfxU64 time)
{
    return time == kNoTimestamp ? GST_CLOCK_TIME_NONE : gst_util_uint64_scale(time, GST_SECOND, 90000);
}

mfxU16 align(mfxU32 value, mfxU32 to)
{
    // 1080 aligned to 32 gives 1088. 65530 would round to 65536, which doesn't fit 16 bits, so it
    // is held at 65504.
    return mfxU16(std::min<mfxU32>((value + to - 1) / to * to, 0x10000 - to));
}

// The caller fills request, including NumFrameSuggested, beforehand. If freeing the old frames or
// allocating new ones fails, the pool is left empty.
mfxStatus SurfacePool::alloc(mfxFrameAllocator* allocator, const mfxFrameInfo& info)
{
    mfxStatus sts = free(allocator);
    if (sts != MFX_ERR_NONE)
        return sts;
    // Raising the minimum makes BaseFrameAllocator refuse a shared response that has fewer frames
    // than suggested.
    request.NumFrameMin = request.NumFrameSuggested;
    request.Info = info;
    // Only the allocation gets the aligned size; the surfaces below keep the caller's info
    // unchanged.
    request.Info.Width = align(request.Info.Width, 32);
    request.Info.Height = align(request.Info.Height, 32);
    sts = allocator->Alloc(allocator->pthis, &request, &response);
    if (sts != MFX_ERR_NONE)
        return sts;
    count = response.NumFrameActual;
    // The parentheses zero the records, so each surface starts with Locked at 0 and counts as
    // free.
    surfaces = new mfxFrameSurface1[count]();
    for (mfxU16 i = 0; i < count; ++i)
    {
        surfaces[i].Info = info;
        surfaces[i].Data.MemId = response.mids[i];
    }
    return MFX_ERR_NONE;
}

// The records are cleared even when the allocator reports an error, so a second call does nothing
// and returns MFX_ERR_NONE. There is no destructor, so the pool's owner has to call this while the
// allocator still exists.
mfxStatus SurfacePool::free(mfxFrameAllocator* allocator)
{
    mfxStatus sts = MFX_ERR_NONE;
    if (surfaces && allocator)
        sts = allocator->Free(allocator->pthis, &response);
    std::memset(&response, 0, sizeof response);
    delete[] surfaces;
    surfaces = nullptr;
    count = 0;
    return sts;
}

// Nothing is reserved here: until Locked rises on the surface returned, the next call gives the
// same one.
mfxFrameSurface1* SurfacePool::get_free() const
{
    for (mfxU16 i = 0; i < count; ++i)
        if (surfaces[i].Data.Locked == 0)
            return &surfaces[i];
    return nullptr;
}

bool SurfacePool::owns(const mfxFrameSurface1* surface) const
{
    return surface && surfaces && surface >= surfaces && surface < surfaces + count;
}

bool register_element_type(GstPlugin* plugin, const gchar* name, GType parent, guint class_size,
                           GClassInitFunc class_init, gconstpointer class_data, guint instance_size,
                           GInstanceInitFunc instance_init, guint rank)
{
    // A type name can be registered once per process. A type also stays registered when
    // gst_element_register fails below, so a retry under the same name ends here.
    if (g_type_from_name(name))
    {
        GST_CAT_WARNING(common_debug_category(), "Plugin for %s already registered", name);
        return false;
    }
    GTypeInfo info;
    std::memset(&info, 0, sizeof info);
    info.class_size = class_size;
    info.class_init = class_init;
    // GLib keeps this pointer and passes it to class_init when the class is first created, so the
    // data must outlive this call.
    info.class_data = class_data;
    info.instance_size = instance_size;
    info.instance_init = instance_init;
    const GType type = g_type_register_static(parent, name, &info, GTypeFlags(0));
    if (!gst_element_register(plugin, name, rank, type))
    {
        GST_CAT_WARNING(common_debug_category(), "Failed to register %s", name);
        return false;
    }
    return true;
}

} // namespace Ombrik::Talveen::Transcoding::QuickSync
