#pragma once

#include "Server/Transcoding/Plugins/Guid.h"

#include <cstdint>

// The codec table: one constant row per compressed format that an outside codec provider may
// decode. The VLC, DirectShow and QuickSync decoder families are generated from it. Rows are
// never written at run time, so none of the functions below takes a lock.

// A four-character code with its first character in the least significant byte (libvlc codes,
// Media SDK codec ids, DirectShow compression codes): fourccLowFirst("h264").
constexpr uint32_t fourccLowFirst(const char (&code)[5])
{
    return static_cast<uint32_t>(static_cast<uint8_t>(code[0])) |
           static_cast<uint32_t>(static_cast<uint8_t>(code[1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(code[2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(code[3])) << 24;
}

// A four-character code with its first character in the most significant byte (the further
// codes of a row, Apple codec types): fourccHighFirst("avc1").
constexpr uint32_t fourccHighFirst(const char (&code)[5])
{
    return static_cast<uint32_t>(static_cast<uint8_t>(code[3])) |
           static_cast<uint32_t>(static_cast<uint8_t>(code[2])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(code[1])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(code[0])) << 24;
}

enum CodecKind : int32_t
{
    CODEC_KIND_END = 0,
    CODEC_KIND_VIDEO = 1,
    CODEC_KIND_AUDIO = 2
};

// A DirectShow media subtype of a row; format_fourcc, when not 0, is the compression code
// (first character least significant) handed with it to the media-type builder, else the
// first 32 bits of the subtype are.
struct CodecDShowSubtype
{
    const Guid* subtype;
    uint32_t format_fourcc;
};

// A DirectShow filter to try first; with a category the CLSID names a DirectX Media Object that
// the DMO wrapper filter loads under that category.
struct CodecFilter
{
    const Guid* clsid;
    const Guid* dmo_category;
};

struct CodecEntry
{
    int32_t kind;
    const char* description;
    // Unique in the table; element names are built from it.
    const char* name;
    // The sink caps of the elements generated for the row.
    const char* caps;
    // 0 for none; first character least significant.
    uint32_t vlc_fourcc;
    // First character most significant; ends at the first 0.
    uint32_t fourccs[10];
    // In order of preference; ends at the first null subtype.
    CodecDShowSubtype dshow_subtypes[7];
    // Ends at a null CLSID; may be null.
    const CodecFilter* preferred_filters;
    // Filters that the registry search never picks, ended by null; may be null.
    const Guid* const* excluded_filters;
    // First character most significant; 0 for none.
    uint32_t apple_codec_type;
    // Media SDK codec id, first character least significant; 0 for none.
    uint32_t mfx_codec_id;
};

// 74 codec rows and the row of zeros that ends the table.
constexpr int codec_table_row_count = 75;

// The first row; callers walk the rows until one of kind CODEC_KIND_END.
const CodecEntry* codec_table_get();

// The first row, over all rows, whose VLC code is the given one, or null.
const CodecEntry* codec_table_find_by_vlc_fourcc(uint32_t vlc_fourcc);

// Whether the row exists and its name ends in "_hw".
bool codec_table_entry_is_hw(const CodecEntry* entry);

// A new array of codec_table_row_count + 1 codes (g_free): the distinct non-zero VLC codes in the
// order of their first row, then zeros.
uint32_t* codec_table_vlc_fourccs();

// The caps of every row with the VLC code, in row order, joined by ";" (g_free); null for none.
char* codec_table_caps_for_vlc_fourcc(uint32_t vlc_fourcc);

// The names of every row with the VLC code, in row order, joined by "_" (g_free); null for none.
char* codec_table_names_for_vlc_fourcc(uint32_t vlc_fourcc);

// The caps of every row whose further codes hold the code, joined by ";" (g_free); null for none.
char* codec_table_caps_for_fourcc(uint32_t fourcc);
