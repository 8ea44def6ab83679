#pragma once

#include "Server/Transcoding/Plugins/Guid.h"

#include <cstdint>
#include <memory>

// Media types of our DirectShow layer: the media-type record, the published byte layouts of
// the format blocks decoders exchange, and the identifiers that name them. Multi-byte fields
// are little-endian as on the platform that defined them, which is this machine's order.
namespace DirectShow {

using HRESULT = int32_t;
// Times of samples and segments, in 100-nanosecond units.
using ReferenceTime = int64_t;

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000E);
constexpr HRESULT VFW_S_NO_MORE_ITEMS = 0x00040103;
constexpr HRESULT VFW_E_NO_ACCEPTABLE_TYPES = static_cast<HRESULT>(0x80040207);
constexpr HRESULT VFW_E_NOT_CONNECTED = static_cast<HRESULT>(0x80040209);
constexpr HRESULT VFW_E_NOT_COMMITTED = static_cast<HRESULT>(0x80040211);
constexpr HRESULT VFW_E_TYPE_NOT_ACCEPTED = static_cast<HRESULT>(0x8004022A);
constexpr HRESULT VFW_E_NOT_FOUND = static_cast<HRESULT>(0x80040216);

constexpr Guid GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

inline constexpr Guid MEDIATYPE_Video = Guid::fromString("73646976-0000-0010-8000-00AA00389B71");
inline constexpr Guid MEDIATYPE_Audio = Guid::fromString("73647561-0000-0010-8000-00AA00389B71");
inline constexpr Guid MEDIASUBTYPE_I420 = Guid::fromFourcc(0x30323449);
inline constexpr Guid MEDIASUBTYPE_YV12 = Guid::fromFourcc(0x32315659);
inline constexpr Guid MEDIASUBTYPE_YUY2 = Guid::fromFourcc(0x32595559);
inline constexpr Guid MEDIASUBTYPE_RGB32 = Guid::fromString("E436EB7E-524F-11CE-9F53-0020AF0BA770");
inline constexpr Guid MEDIASUBTYPE_PCM = Guid::fromString("00000001-0000-0010-8000-00AA00389B71");
inline constexpr Guid MEDIASUBTYPE_Vorbis = Guid::fromString("8D2FD10B-5841-4A6B-8905-588FEC1ADED9");
inline constexpr Guid FORMAT_WaveFormatEx = Guid::fromString("05589F81-C356-11CE-BF01-00AA0055595A");
inline constexpr Guid FORMAT_VideoInfo = Guid::fromString("05589F80-C356-11CE-BF01-00AA0055595A");
inline constexpr Guid FORMAT_VideoInfo2 = Guid::fromString("F72A76A0-EB0A-11D0-ACE4-0000C0CC16BA");
inline constexpr Guid FORMAT_MPEGVideo = Guid::fromString("05589F82-C356-11CE-BF01-00AA0055595A");
inline constexpr Guid FORMAT_MPEG2Video = Guid::fromString("E06D80E3-DB46-11CF-B4D1-00805F6CBBEA");
inline constexpr Guid FORMAT_Vorbis = Guid::fromString("B36E107F-A938-4387-93C7-55E966757473");

constexpr uint16_t WAVE_FORMAT_PCM = 0x0001;
constexpr uint16_t WAVE_FORMAT_EXTENSIBLE = 0xFFFE;

// One media type (the AM_MEDIA_TYPE record). Allocated with g_malloc0, its format block of
// cbFormat bytes a separate g_malloc0 allocation; media_type_free releases both.
struct MediaType
{
    Guid majortype;
    Guid subtype;
    int32_t bFixedSizeSamples;
    int32_t bTemporalCompression;
    uint32_t lSampleSize;
    Guid formattype;
    uint32_t cbFormat;
    uint8_t* pbFormat;
};

// A zeroed media type with a zeroed format block of the size (none for 0).
MediaType* media_type_new(uint32_t format_size);
MediaType* media_type_copy(const MediaType* type);
void media_type_free(MediaType* type);
// Types equal in every field and format byte; two nulls are equal.
bool media_type_equal(const MediaType* a, const MediaType* b);

struct MediaTypeDeleter
{
    void operator()(MediaType* type) const { media_type_free(type); }
};
using MediaTypePtr = std::unique_ptr<MediaType, MediaTypeDeleter>;

#pragma pack(push, 1)

struct Rect
{
    int32_t left, top, right, bottom;
};

struct WaveFormatEx
{
    uint16_t wFormatTag;
    uint16_t nChannels;
    uint32_t nSamplesPerSec;
    uint32_t nAvgBytesPerSec;
    uint16_t nBlockAlign;
    uint16_t wBitsPerSample;
    uint16_t cbSize;
};

struct WaveFormatExtensible
{
    WaveFormatEx Format;
    uint16_t wValidBitsPerSample;
    uint32_t dwChannelMask;
    Guid SubFormat;
};

struct Mpeg1WaveFormat
{
    WaveFormatEx wfx;
    uint16_t fwHeadLayer;
    uint32_t dwHeadBitrate;
    uint16_t fwHeadMode;
    uint16_t fwHeadModeExt;
    uint16_t wHeadEmphasis;
    uint16_t fwHeadFlags;
    uint32_t dwPTSLow;
    uint32_t dwPTSHigh;
};

struct MpegLayer3WaveFormat
{
    WaveFormatEx wfx;
    uint16_t wID;
    uint32_t fdwFlags;
    uint16_t nBlockSize;
    uint16_t nFramesPerBlock;
    uint16_t nCodecDelay;
};

struct BitmapInfoHeader
{
    uint32_t biSize;
    int32_t biWidth;
    int32_t biHeight;
    uint16_t biPlanes;
    uint16_t biBitCount;
    uint32_t biCompression;
    uint32_t biSizeImage;
    int32_t biXPelsPerMeter;
    int32_t biYPelsPerMeter;
    uint32_t biClrUsed;
    uint32_t biClrImportant;
};

struct VideoInfoHeader
{
    Rect rcSource;
    Rect rcTarget;
    uint32_t dwBitRate;
    uint32_t dwBitErrorRate;
    ReferenceTime AvgTimePerFrame;
    BitmapInfoHeader bmiHeader;
};

struct VideoInfoHeader2
{
    Rect rcSource;
    Rect rcTarget;
    uint32_t dwBitRate;
    uint32_t dwBitErrorRate;
    ReferenceTime AvgTimePerFrame;
    uint32_t dwInterlaceFlags;
    uint32_t dwCopyProtectFlags;
    uint32_t dwPictAspectRatioX;
    uint32_t dwPictAspectRatioY;
    uint32_t dwControlFlags;
    uint32_t dwReserved2;
    BitmapInfoHeader bmiHeader;
};

// The sequence header follows the fixed part; the published record rounds its size up to 104.
struct Mpeg1VideoInfo
{
    VideoInfoHeader hdr;
    uint32_t dwStartTimeCode;
    uint32_t cbSequenceHeader;
    uint8_t bSequenceHeader[1];
    uint8_t padding[7];
};

struct Mpeg2VideoInfo
{
    VideoInfoHeader2 hdr;
    uint32_t dwStartTimeCode;
    uint32_t cbSequenceHeader;
    uint32_t dwProfile;
    uint32_t dwLevel;
    uint32_t dwFlags;
    uint32_t dwSequenceHeader[1];
};

#pragma pack(pop)

static_assert(sizeof(WaveFormatEx) == 18);
static_assert(sizeof(WaveFormatExtensible) == 40);
static_assert(sizeof(Mpeg1WaveFormat) == 40);
static_assert(sizeof(MpegLayer3WaveFormat) == 30);
static_assert(sizeof(BitmapInfoHeader) == 40);
static_assert(sizeof(VideoInfoHeader) == 88);
static_assert(sizeof(VideoInfoHeader2) == 112);
static_assert(sizeof(Mpeg1VideoInfo) == 104);
static_assert(sizeof(Mpeg2VideoInfo) == 136);
// Where the sequence header of an MPEG2VIDEOINFO block starts.
constexpr uint32_t mpeg2_video_info_header_offset = 132;
constexpr uint32_t mpeg1_video_info_header_offset = 96;

// Reads a format block's fixed part when the block holds it whole; false otherwise.
template <class Layout>
bool read_format(const MediaType* type, Layout* out)
{
    if (!type || !type->pbFormat || type->cbFormat < sizeof(Layout))
        return false;
    __builtin_memcpy(out, type->pbFormat, sizeof(Layout));
    return true;
}

} // namespace DirectShow
