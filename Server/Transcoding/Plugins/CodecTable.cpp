/*
 * Holds the static table that ties each codec to its caps string, VLC code, container codes, media
 * subtypes and filter lists, and answers lookups on it. The constants are built first, the lists
 * point at them, and the table rows point at both, so that order of definition must stay.
 * Everything up to the table is constexpr and nothing writes to it later, so the lookups share no
 * changing state. Lookups that return text go through one joining template, while the others walk
 * the rows themselves. Strings and arrays they return are allocated with GLib and belong to the
 * caller.
 */
#include "Server/Transcoding/Plugins/CodecTable.h"

#include <glib.h>

#include <cstdio>
#include <cstring>

// Prints the registry style with braces and upper-case hex digits, while the texts given to
// fromString below have no braces. The first two bytes of data4 form the fourth group and the
// other six the last one, so subtype_Vorbis reads {8D2FD10B-5841-4A6B-8905-588FEC1ADED9}.
std::string Guid::toString() const
{
    // 32 hex digits, 4 hyphens and 2 braces make 38 characters, and the terminating null makes 39.
    // A longer format needs a larger buffer, or snprintf cuts the text short.
    char text[39];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", data1, data2, data3,
                  data4[0], data4[1], data4[2], data4[3], data4[4], data4[5], data4[6], data4[7]);
    // The return type turns the local buffer into a std::string that owns its characters, so
    // nothing points into the array after the return.
    return text;
}

namespace {

// The parameter is a reference to an array of five chars, that is four characters and the null, so
// a literal of another length does not compile. Short codes are therefore padded with spaces, as
// in "dv  " or "a52 ". The table uses this order for the VLC codes and the subtype codes.
constexpr uint32_t lo(const char (&code)[5])
{
    return fourccLowFirst(code);
}

// The opposite byte order, used for the list of container codes in each row. The same text gives
// different numbers in the two orders: the MPEG 4 row holds both lo("mp4v") and hi("mp4v"), and
// swapping them would make lookups miss without any compile error.
constexpr uint32_t hi(const char (&code)[5])
{
    return fourccHighFirst(code);
}

// Short names that keep the kind column of the table narrow. They are typed constants in the
// unnamed namespace, so unlike the macros of the table they need no #undef.
constexpr int32_t V = CODEC_KIND_VIDEO;
constexpr int32_t A = CODEC_KIND_AUDIO;

// Media subtypes of four-character codes and wave format tags.
#define CODEC_SUBTYPE(id, code) constexpr Guid subtype_##id = Guid::fromFourcc(lo(code))
// Codes are compared as numbers, so upper and lower case are different subtypes. Where a row is to
// accept both spellings, both are defined here and both are listed in the row, as with AVC1 and
// avc1.
CODEC_SUBTYPE(AVC1, "AVC1");
CODEC_SUBTYPE(avc1, "avc1");
CODEC_SUBTYPE(HVC1, "HVC1");
CODEC_SUBTYPE(H263, "H263");
CODEC_SUBTYPE(h263, "h263");
CODEC_SUBTYPE(XVID, "XVID");
CODEC_SUBTYPE(MP4V, "MP4V");
CODEC_SUBTYPE(mp4v, "mp4v");
CODEC_SUBTYPE(DIV3, "DIV3");
CODEC_SUBTYPE(div3, "div3");
CODEC_SUBTYPE(DIVX, "DIVX");
CODEC_SUBTYPE(divx, "divx");
CODEC_SUBTYPE(DX50, "DX50");
CODEC_SUBTYPE(dx50, "dx50");
CODEC_SUBTYPE(MP41, "MP41");
CODEC_SUBTYPE(mp41, "mp41");
CODEC_SUBTYPE(MP42, "MP42");
CODEC_SUBTYPE(mp42, "mp42");
CODEC_SUBTYPE(MP43, "MP43");
CODEC_SUBTYPE(mp43, "mp43");
CODEC_SUBTYPE(cvid, "cvid");
CODEC_SUBTYPE(SVQ1, "SVQ1");
CODEC_SUBTYPE(SVQ3, "SVQ3");
CODEC_SUBTYPE(dvcp, "dvcp");
// The code ends in a space, which an identifier cannot hold, so the underscore stands in for it in
// the name only.
CODEC_SUBTYPE(dvc_, "dvc ");
CODEC_SUBTYPE(WMV1, "WMV1");
CODEC_SUBTYPE(wmv1, "wmv1");
CODEC_SUBTYPE(WMV2, "WMV2");
CODEC_SUBTYPE(wmv2, "wmv2");
CODEC_SUBTYPE(WMV3, "WMV3");
CODEC_SUBTYPE(wmv3, "wmv3");
CODEC_SUBTYPE(WMVA, "WMVA");
CODEC_SUBTYPE(wmva, "wmva");
CODEC_SUBTYPE(WVC1, "WVC1");
CODEC_SUBTYPE(wvc1, "wvc1");
CODEC_SUBTYPE(FLV1, "FLV1");
CODEC_SUBTYPE(flv1, "flv1");
CODEC_SUBTYPE(FSV1, "FSV1");
CODEC_SUBTYPE(VP60, "VP60");
CODEC_SUBTYPE(vp60, "vp60");
CODEC_SUBTYPE(VP61, "VP61");
CODEC_SUBTYPE(vp61, "vp61");
CODEC_SUBTYPE(VP62, "VP62");
CODEC_SUBTYPE(vp62, "vp62");
CODEC_SUBTYPE(FLV4, "FLV4");
CODEC_SUBTYPE(flv4, "flv4");
CODEC_SUBTYPE(VP6F, "VP6F");
CODEC_SUBTYPE(vp6f, "vp6f");
CODEC_SUBTYPE(VP6A, "VP6A");
CODEC_SUBTYPE(vp6a, "vp6a");
CODEC_SUBTYPE(VP80, "VP80");
CODEC_SUBTYPE(FPS1, "FPS1");
CODEC_SUBTYPE(IV32, "IV32");
CODEC_SUBTYPE(IV50, "IV50");
CODEC_SUBTYPE(THEO, "THEO");
CODEC_SUBTYPE(theo, "theo");
CODEC_SUBTYPE(tscc, "tscc");
CODEC_SUBTYPE(RV10, "RV10");
CODEC_SUBTYPE(RV20, "RV20");
CODEC_SUBTYPE(RV30, "RV30");
CODEC_SUBTYPE(RV40, "RV40");
CODEC_SUBTYPE(EAC3, "EAC3");
// The id starts with a digit and becomes a valid identifier only because the macro pastes it
// behind "subtype_". The S macro of the table pastes it in the same way, so S(14_4) finds this
// constant.
CODEC_SUBTYPE(14_4, "14_4");
CODEC_SUBTYPE(28_8, "28_8");
CODEC_SUBTYPE(COOK, "COOK");
CODEC_SUBTYPE(cook, "cook");
#undef CODEC_SUBTYPE

// Wave format tags are plain numbers and go to fromFourcc directly, without lo(). The names carry
// the tag in hex, and the table shows the codec: 0055 is used by the MP3 row, 0050 by MP2, 00FF by
// AAC, 0160 to 0162 by WMA 1 to 3, 000A by WMA Voice, 2000 by AC-3 and 2001 by DTS.
constexpr Guid subtype_wave_0055 = Guid::fromFourcc(0x0055);
constexpr Guid subtype_wave_0050 = Guid::fromFourcc(0x0050);
constexpr Guid subtype_wave_00FF = Guid::fromFourcc(0x00FF);
constexpr Guid subtype_wave_0160 = Guid::fromFourcc(0x0160);
constexpr Guid subtype_wave_0161 = Guid::fromFourcc(0x0161);
constexpr Guid subtype_wave_0162 = Guid::fromFourcc(0x0162);
constexpr Guid subtype_wave_000A = Guid::fromFourcc(0x000A);
constexpr Guid subtype_wave_2000 = Guid::fromFourcc(0x2000);
constexpr Guid subtype_wave_2001 = Guid::fromFourcc(0x2001);

// These subtypes are written out as whole GUIDs instead of being made from a code. The S macro
// always sets the second value of a pair to 0, so the MPEG 1 and MPEG 2 rows spell out their pairs
// in order to add a code of their own.
constexpr Guid subtype_MPEG1Payload = Guid::fromString("E436EB81-524F-11CE-9F53-0020AF0BA770");
constexpr Guid subtype_MPEG2Video = Guid::fromString("E06D8026-DB46-11CF-B4D1-00805F6CBBEA");
constexpr Guid subtype_Vorbis = Guid::fromString("8D2FD10B-5841-4A6B-8905-588FEC1ADED9");

// Filter CLSIDs and DMO categories.
constexpr Guid filter_09571A4B = Guid::fromString("09571A4B-F1FE-4C60-9760-DE6D310C7C31");
// Each filter constant is named after the first group of its GUID, so a list entry can be matched
// to its definition by eye. When a GUID is changed, the name has to change with it.
constexpr Guid filter_04FE9017 = Guid::fromString("04FE9017-F873-410E-871E-AB91661A4EF7");
constexpr Guid filter_EE30215D = Guid::fromString("EE30215D-164F-4A92-A4EB-9D4C13390F9F");
constexpr Guid filter_FEB50740 = Guid::fromString("FEB50740-7BEF-11CE-9BD9-0000E202599C");
constexpr Guid filter_212690FB = Guid::fromString("212690FB-83E5-4526-8FD7-74478B7939CD");
constexpr Guid filter_F371728A = Guid::fromString("F371728A-6052-4D47-827C-D039335DFE0A");
constexpr Guid filter_82D353DF = Guid::fromString("82D353DF-90BD-4382-8BC2-3F6192B76E34");
constexpr Guid filter_0F40E1E5 = Guid::fromString("0F40E1E5-4F79-4988-B1A9-CC98794E6B55");
constexpr Guid filter_E8E73B6B = Guid::fromString("E8E73B6B-4CB3-44A4-BE99-4F7BCB96E491");
constexpr Guid filter_BBEEA841 = Guid::fromString("BBEEA841-0A63-4F52-A7AB-A9B3A84ED38A");
constexpr Guid filter_38BE3000 = Guid::fromString("38BE3000-DBF4-11D0-860E-00A024CFEF6D");
constexpr Guid filter_4A2286E0 = Guid::fromString("4A2286E0-7BEF-11CE-9BD9-0000E202599C");
constexpr Guid filter_E1F1A0B8 = Guid::fromString("E1F1A0B8-BEEE-490D-BA7C-066C40B5E2B9");
constexpr Guid filter_2EEB4ADF = Guid::fromString("2EEB4ADF-4578-4D10-BCA7-BB955F56320A");
constexpr Guid filter_CDA07D44 = Guid::fromString("CDA07D44-0191-428A-B19A-0AD7737B529F");
constexpr Guid filter_885405B9 = Guid::fromString("885405B9-8A84-4734-B7E2-00F430DC1E91");
constexpr Guid filter_4B698225 = Guid::fromString("4B698225-0A8F-4E94-ADE5-844291056AAE");
constexpr Guid filter_0BF089EC = Guid::fromString("0BF089EC-E512-4AA0-8244-07A0A0CB6674");
constexpr Guid filter_5A1D5854 = Guid::fromString("5A1D5854-88A6-489C-917E-181A7766222D");
constexpr Guid filter_6A08CF80 = Guid::fromString("6A08CF80-0E18-11CF-A24D-0020AFD79767");
constexpr Guid filter_3D446B6F = Guid::fromString("3D446B6F-71DE-4437-BE15-8CE47174340F");
// The two categories are not filters themselves. They appear only as the second pointer of a list
// entry, the video one for MPEG 4 and WMV, the audio one for MP3 and WMA.
constexpr Guid dmo_category_video_decoder = Guid::fromString("4A69B442-28BE-4991-969C-B500ADF5D8A8");
constexpr Guid dmo_category_audio_decoder = Guid::fromString("57F2DB8B-E6BB-4513-9D43-DCD2A6593125");

// The rows hold only a pointer to such a list, so its length is lost and the pair of nulls marks
// the end. It must stay the last entry, and new filters go before it. In an ordinary entry the
// second pointer alone is null, which means no DMO category, so the end is recognised by the first
// pointer.
constexpr CodecFilter preferred_h264[] = {
    {&filter_09571A4B, nullptr}, {&filter_04FE9017, nullptr}, {&filter_EE30215D, nullptr}, {nullptr, nullptr}};
constexpr CodecFilter preferred_mpeg1[] = {
    {&filter_04FE9017, nullptr}, {&filter_EE30215D, nullptr}, {&filter_FEB50740, nullptr}, {nullptr, nullptr}};
constexpr CodecFilter preferred_mpeg2[] = {
    {&filter_04FE9017, nullptr}, {&filter_EE30215D, nullptr}, {&filter_212690FB, nullptr}, {nullptr, nullptr}};
constexpr CodecFilter preferred_mpeg4[] = {{&filter_04FE9017, nullptr},
                                           {&filter_EE30215D, nullptr},
                                           {&filter_F371728A, &dmo_category_video_decoder},
                                           {nullptr, nullptr}};
constexpr CodecFilter preferred_divx[] = {{&filter_04FE9017, nullptr}, {&filter_EE30215D, nullptr}, {nullptr, nullptr}};
// Shared by five rows, WMV 1, WMV 2 and the three WMV 3 variants that are not "_hw" rows. A change
// here reaches all of them.
constexpr CodecFilter preferred_wmv[] = {{&filter_82D353DF, &dmo_category_video_decoder}, {nullptr, nullptr}};
constexpr CodecFilter preferred_mp3[] = {{&filter_0F40E1E5, nullptr},
                                         {&filter_E8E73B6B, nullptr},
                                         {&filter_BBEEA841, &dmo_category_audio_decoder},
                                         {&filter_38BE3000, nullptr},
                                         {nullptr, nullptr}};
constexpr CodecFilter preferred_mp2[] = {
    {&filter_0F40E1E5, nullptr}, {&filter_E8E73B6B, nullptr}, {&filter_4A2286E0, nullptr}, {nullptr, nullptr}};
// Holds the same two filters that open the MP3, MP2, AC-3 and DTS lists, but in the opposite order
// and behind a third one. Merging the lists would change the order in which a reader meets the
// filters.
constexpr CodecFilter preferred_aac[] = {
    {&filter_E1F1A0B8, nullptr}, {&filter_E8E73B6B, nullptr}, {&filter_0F40E1E5, nullptr}, {nullptr, nullptr}};
constexpr CodecFilter preferred_wma[] = {{&filter_2EEB4ADF, &dmo_category_audio_decoder}, {nullptr, nullptr}};
constexpr CodecFilter preferred_ac3[] = {{&filter_0F40E1E5, nullptr}, {&filter_E8E73B6B, nullptr}, {nullptr, nullptr}};
constexpr CodecFilter preferred_dts[] = {{&filter_0F40E1E5, nullptr}, {&filter_E8E73B6B, nullptr}, {nullptr, nullptr}};

// Ends with a single null pointer, since these lists hold plain GUID pointers and no pairs. Most
// rows use this list through X1, and the "_hw" rows and the HEVC row have none.
constexpr const Guid* excluded_default[] = {&filter_CDA07D44, &filter_885405B9, &filter_4B698225, &filter_0BF089EC,
                                            &filter_5A1D5854, nullptr};
// Replaces the default list for AC-3 and E-AC3 and does not add to it; only filter_CDA07D44 is in
// both. filter_E1F1A0B8 is listed here but is the first preferred filter for AAC, whose row uses
// the default list, so moving it there would put it in both lists of the AAC row.
constexpr const Guid* excluded_ac3[] = {&filter_E1F1A0B8, &filter_6A08CF80, &filter_3D446B6F, &filter_CDA07D44, nullptr};
// The same as the AC-3 list without filter_3D446B6F.
constexpr const Guid* excluded_dts[] = {&filter_E1F1A0B8, &filter_6A08CF80, &filter_CDA07D44, nullptr};

// Shorthands for the rows below, removed again after the table because such short macro names
// would clash easily. S(AVC1) becomes {&subtype_AVC1, 0}.
#define X1 excluded_default
#define S(id) {&subtype_##id, 0}

// Row order is part of the behaviour: single lookups return the first match and joined texts
// follow the rows. Several rows share a VLC code on purpose, such as "mp4v" for MPEG 4, DivX 4 and
// DivX 5. A 0 means that the row has no such code, and slots left out of a braced list are filled
// with zeros. The row with CODEC_KIND_END must stay last for readers that walk the bare pointer.
// The loops in the functions below visit it too, and its zero codes and null texts must not match
// there.
constexpr CodecEntry codecTable[codec_table_row_count] = {
    {V, "H.264 - AVC", "h264_avc", "video/x-h264,stream-format=avc,parsed=true,alignment=au", lo("h264"),
     {hi("avc1")}, {S(AVC1), S(avc1)}, preferred_h264, X1, hi("avc1"), lo("AVC ")},
    {V, "H.264 - AVC", "h264_avc_hw", "video/x-h264,stream-format=avc,parsed=true,alignment=au", 0,
     {}, {}, nullptr, nullptr, hi("avc1"), lo("AVC ")},
    {V, "H.265 - HEVC", "h265_hvc1", "video/x-h265,stream-format=(string) { hvc1  },parsed=true,alignment=au",
     lo("hevc"), {}, {S(HVC1)}, nullptr, nullptr, 0, 0},
    {V, "H.263", "h263", "video/x-h263", lo("h263"), {hi("h263"), hi("H263"), hi("s263"), hi("U263")},
     {S(H263), S(h263)}, nullptr, X1, hi("h263"), 0},
    {V, "MPEG 1", "mpeg1", "video/mpeg,mpegversion=1,systemstream=false,parsed=true", lo("mpgv"), {hi("m1v1")},
     {{&subtype_MPEG1Payload, lo("MPEG")}}, preferred_mpeg1, X1, hi("mp1v"), 0},
    {V, "MPEG 2", "mpeg2", "video/mpeg,mpegversion=2,systemstream=false,parsed=true", lo("mpgv"), {hi("m2v1")},
     {{&subtype_MPEG2Video, lo("MPG2")}}, preferred_mpeg2, X1, hi("mp2v"), lo("MPG2")},
    {V, "MPEG 2", "mpeg2_hw", "video/mpeg,mpegversion=2,systemstream=false,parsed=true", 0, {}, {}, nullptr,
     nullptr, 0, lo("MPG2")},
    {V, "MPEG 4", "mpeg4", "video/mpeg,mpegversion=4,systemstream=false,parsed=true", lo("mp4v"), {hi("mp4v")},
     {S(XVID), S(MP4V), S(mp4v)}, preferred_mpeg4, X1, hi("mp4v"), 0},
    {V, "DivX 3", "divx3", "video/x-divx,divxversion=3", lo("DIV3"), {hi("DIV3")}, {S(DIV3), S(div3)},
     preferred_divx, X1, 0, 0},
    {V, "DivX 4", "divx4", "video/x-divx,divxversion=4", lo("mp4v"), {hi("mp4v")}, {S(DIVX), S(divx)},
     preferred_divx, X1, hi("mp4v"), 0},
    {V, "DivX 5", "divx5", "video/x-divx,divxversion=5", lo("mp4v"), {hi("mp4v")}, {S(DX50), S(dx50)},
     preferred_divx, X1, hi("mp4v"), 0},
    {V, "MSMPEG 1", "msmpeg1", "video/x-msmpeg,msmpegversion=41", lo("DIV1"), {hi("DIV1")}, {S(MP41), S(mp41)},
     nullptr, X1, 0, 0},
    {V, "MSMPEG 2", "msmpeg2", "video/x-msmpeg,msmpegversion=42", lo("DIV2"), {hi("DIV2")}, {S(MP42), S(mp42)},
     nullptr, X1, 0, 0},
    {V, "MSMPEG 3", "msmpeg3", "video/x-msmpeg,msmpegversion=43", lo("DIV3"), {hi("DIV3")}, {S(MP43), S(mp43)},
     nullptr, X1, 0, 0},
    {V, "Cinepak", "cinepak", "video/x-cinepak", lo("CVID"), {hi("cvid")}, {S(cvid)}, nullptr, X1, 0, 0},
    {V, "Sorenson 1", "sorenson1", "video/x-svq,svqversion=1", lo("SVQ1"), {hi("SVQ1")}, {S(SVQ1)}, nullptr, X1,
     0, 0},
    {V, "Sorenson 3", "sorenson3", "video/x-svq,svqversion=3", lo("SVQ3"), {hi("SVQ3")}, {S(SVQ3)}, nullptr, X1,
     0, 0},
    {V, "DV Video", "dvvideo", "video/x-dv, systemstream=(boolean)false", lo("dv  "),
     {hi("dvcp"), hi("dvc "), hi("dvsd"), hi("DVSD"), hi("dvcs"), hi("DVCS"), hi("dv25"), hi("dvpp")},
     {S(dvcp), S(dvc_)}, nullptr, X1, 0, 0},
    {V, "Apple Intermediate Codec", "aic", "video/x-prores", lo("apcn"), {hi("apch")}, {}, nullptr, X1,
     hi("apch"), 0},
    {V, "Apple Intermediate Codec", "aic2", "video/x-apple-intermediate-codec", lo("icod"), {hi("icod")}, {},
     nullptr, X1, hi("icod"), 0},
    {V, "WMV 1", "wmv1", "video/x-wmv,wmvversion=1", lo("WMV1"), {hi("WMV1")}, {S(WMV1), S(wmv1)}, preferred_wmv,
     X1, 0, 0},
    {V, "WMV 2", "wmv2", "video/x-wmv,wmvversion=2", lo("WMV2"), {hi("WMV2")}, {S(WMV2), S(wmv2)}, preferred_wmv,
     X1, 0, 0},
    {V, "WMV 3", "wmv3", "video/x-wmv,wmvversion=3,format=WMV3", lo("WMV3"), {hi("WMV3")}, {S(WMV3), S(wmv3)},
     preferred_wmv, X1, 0, lo("VC1 ")},
    {V, "WMV 3", "wmv3_hw", "video/x-wmv,wmvversion=3,format=WMV3", 0, {}, {}, nullptr, nullptr, 0, lo("VC1 ")},
    {V, "WMV 3 (WMVA)", "wmv3_wmva", "video/x-wmv,wmvversion=3,format=WMVA", lo("VC-1"), {}, {S(WMVA), S(wmva)},
     preferred_wmv, X1, 0, 0},
    {V, "WMV 3 (VC-1)", "wmv3_vc1", "video/x-wmv,wmvversion=3,format=WVC1,parsed=true", lo("VC-1"), {},
     {S(WVC1), S(wvc1)}, preferred_wmv, X1, 0, lo("VC1 ")},
    {V, "WMV 3 (VC-1)", "wmv3_vc1_hw", "video/x-wmv,wmvversion=3,format=WVC1,parsed=true", 0, {}, {}, nullptr,
     nullptr, 0, lo("VC1 ")},
    {V, "Sorenson H.263 (FLV1)", "flv1", "video/x-flash-video,flvversion=1", lo("FLV1"), {hi("FLV1")},
     {S(FLV1), S(flv1)}, nullptr, X1, 0, 0},
    {V, "Flash Screen Video", "flashsv", "video/x-flash-screen", lo("FSV1"), {hi("FSV1")}, {S(FSV1)}, nullptr, X1,
     0, 0},
    {V, "On 2 VP6", "vp6", "video/x-vp6", lo("VP62"), {hi("VP60"), hi("VP61"), hi("VP62")},
     {S(VP60), S(vp60), S(VP61), S(vp61), S(VP62), S(vp62)}, nullptr, X1, 0, 0},
    {V, "On 2 VP6 in flash", "vp6f", "video/x-vp6-flash", lo("VP6F"), {hi("FLV4"), hi("VP6F")},
     {S(FLV4), S(flv4), S(VP6F), S(vp6f)}, nullptr, X1, 0, 0},
    {V, "On 2 VP6 Alpha", "vp6a", "video/x-vp6-alpha", lo("VP6A"), {hi("VP6A")}, {S(VP6A), S(vp6a)}, nullptr, X1,
     0, 0},
    {V, "On 2 VP8 (WebM)", "vp8", "video/x-vp8", lo("VP80"), {hi("VP80")}, {S(VP80)}, nullptr, X1, 0, 0},
    {V, "Fraps", "fraps", "video/x-fraps", lo("FPS1"), {hi("FPS1")}, {S(FPS1)}, nullptr, X1, 0, 0},
    {V, "Indeo 2", "indeo2", "video/x-indeo,indeoversion=2", lo("IV20"), {hi("RT21")}, {}, nullptr, X1, 0, 0},
    {V, "Indeo 3", "indeo3", "video/x-indeo,indeoversion=3", lo("IV31"),
     {hi("IV32"), hi("iv32"), hi("IV31"), hi("iv31")}, {S(IV32)}, nullptr, X1, 0, 0},
    {V, "Indeo 5", "indeo5", "video/x-indeo,indeoversion=5", lo("IV50"), {hi("IV50"), hi("iv50")}, {S(IV50)},
     nullptr, X1, 0, 0},
    {V, "Dirac", "dirac", "video/x-dirac", 0, {}, {}, nullptr, X1, 0, 0},
    {V, "Theora", "theora", "video/x-theora", lo("theo"), {hi("PeTh")}, {S(THEO), S(theo)}, nullptr, X1, 0, 0},
    {V, "Techsmith Screen Capture", "techsmith", "video/x-camtasia", lo("TSCC"), {hi("tscc")}, {S(tscc)}, nullptr,
     X1, 0, 0},
    {V, "Real Video 1", "rv1", "video/x-pn-realvideo,rmversion=1", lo("RV10"), {}, {S(RV10)}, nullptr, X1, 0, 0},
    {V, "Real Video 2", "rv2", "video/x-pn-realvideo,rmversion=2", lo("RV20"), {}, {S(RV20)}, nullptr, X1, 0, 0},
    {V, "Real Video 3", "rv3", "video/x-pn-realvideo,rmversion=3", lo("RV30"), {}, {S(RV30)}, nullptr, X1, 0, 0},
    {V, "Real Video 4", "rv4", "video/x-pn-realvideo,rmversion=4", lo("RV40"), {}, {S(RV40)}, nullptr, X1, 0, 0},
    {V, "Digital Nonlinear Extensible High Definition (DNxHD)", "dnxhd", "video/x-dnxhd", lo("AVdn"),
     {hi("AVdn")}, {}, nullptr, X1, 0, 0},
    {V, "MJPEG", "mjpeg", "image/jpeg", lo("MJPG"), {}, {}, nullptr, X1, 0, 0},
    {A, "MP3", "mp3", "audio/mpeg,mpegversion=1,layer=3,parsed=true", lo("mpga"), {hi(".mp3")}, {S(wave_0055)},
     preferred_mp3, X1, 0, 0},
    {A, "MP2", "mp2", "audio/mpeg,mpegversion=1,layer=2,parsed=true", lo("mpga"), {hi(".mp2")}, {S(wave_0050)},
     preferred_mp2, X1, 0, 0},
    {A, "Apple Lossless Audio Codec", "alac", "audio/x-alac", lo("alac"), {hi("alac")}, {}, nullptr, X1, 0, 0},
    {A, "AAC", "aac", "audio/mpeg,mpegversion={2,4},framed=true,stream-format={raw}", lo("mp4a"),
     {hi("mp4a"), hi("aac ")}, {S(wave_00FF)}, preferred_aac, X1, 0, 0},
    {A, "WMA 1", "wma1", "audio/x-wma,wmaversion=1", lo("WMA1"), {hi("WMA1")}, {S(wave_0160)}, preferred_wma, X1,
     0, 0},
    {A, "WMA 2", "wma2", "audio/x-wma,wmaversion=2", lo("WMA2"), {hi("WMA2")}, {S(wave_0161)}, preferred_wma, X1,
     0, 0},
    {A, "WMA 3", "wma3", "audio/x-wma,wmaversion=3", lo("WMAP"), {hi("WMA3")}, {S(wave_0162)}, preferred_wma, X1,
     0, 0},
    {A, "WMA Voice", "wms", "audio/x-wms", lo("WMAS"), {}, {S(wave_000A)}, preferred_wma, X1, 0, 0},
    {A, "AC-3", "ac3", "audio/x-ac3,framed=(boolean)true", lo("a52 "), {hi("AC-3")}, {S(wave_2000)},
     preferred_ac3, excluded_ac3, 0, 0},
    {A, "E-AC3", "eac3", "audio/x-eac3,framed=(boolean)true", lo("eac3"), {hi("CAC3")}, {S(EAC3)}, preferred_ac3,
     excluded_ac3, 0, 0},
    {A, "DTS", "dts", "audio/x-dts,framed=true", lo("dts "), {hi("DTS ")}, {S(wave_2001)}, preferred_dts,
     excluded_dts, 0, 0},
    {A, "Vorbis", "vorbis", "audio/x-vorbis", lo("vorb"), {}, {{&subtype_Vorbis, 0}}, nullptr, X1, 0, 0},
    {A, "QDM2", "qdm2", "audio/x-qdm2", lo("QDM2"), {hi("QDM2")}, {}, nullptr, X1, 0, 0},
    {A, "GSM Audio", "gsm", "audio/x-gsm", lo("gsm "), {hi("agsm")}, {}, nullptr, X1, 0, 0},
    {A, "Adaptive Multi-rate Audio", "amr", "audio/AMR", lo("samr"), {hi("samr")}, {}, nullptr, X1, 0, 0},
    {A, "Adaptive Multi-rate Audio WB", "amrwb", "audio/AMR-WB", lo("sawb"), {}, {}, nullptr, X1, 0, 0},
    {A, "Mu-law Audio", "mulaw", "audio/x-mulaw", lo("mlaw"), {hi("ulaw")}, {}, nullptr, X1, 0, 0},
    {A, "A-law Audio", "alaw", "audio/x-alaw", lo("alaw"), {hi("alaw")}, {}, nullptr, X1, 0, 0},
    {A, "Atrac 3", "atrac3", "audio/x-vnd.sony.atrac3", lo("atrc"), {}, {}, nullptr, X1, 0, 0},
    {A, "DV Audio", "dvaudio", "audio/x-dv", lo("dvau"), {}, {}, nullptr, X1, 0, 0},
    {A, "Shorten Audio", "shorten", "audio/x-shorten", lo("shn "), {}, {}, nullptr, X1, 0, 0},
    {A, "True HD", "truehd", "audio/x-true-hd,framed=true", lo("trhd"), {}, {}, nullptr, X1, 0, 0},
    {A, "MLP Audio", "mlp", "audio/x-mlp", lo("mlp "), {}, {}, nullptr, X1, 0, 0},
    {A, "Real Audio 14k4bps", "ra1", "audio/x-pn-realaudio,raversion=1", lo("14_4"), {}, {S(14_4)}, nullptr, X1,
     0, 0},
    {A, "Real Audio 28k8bps", "ra2", "audio/x-pn-realaudio,raversion=2", lo("28_8"), {}, {S(28_8)}, nullptr, X1,
     0, 0},
    {A, "Real Audio G2", "ra8", "audio/x-pn-realaudio,raversion=8", lo("cook"), {}, {S(COOK), S(cook)}, nullptr,
     X1, 0, 0},
    {A, "DVD LPCM", "lpcmdvd", "audio/x-private1-lpcm;", lo("lpcm"), {}, {}, nullptr, X1, 0, 0},
    {A, "DVD LPCM", "lpcmbd", "audio/x-private-ts-lpcm;", lo("bpcm"), {}, {}, nullptr, X1, 0, 0},
    {CODEC_KIND_END, nullptr, nullptr, nullptr, 0, {}, {}, nullptr, nullptr, 0, 0},
};

#undef S
#undef X1

// Joins a text of every matching row, in row order; null when no row matches.
template <class Matches, class Text>
char* joinRows(const char* separator, Matches matches, Text text)
{
    // Stays null until a row matches, which is how "no match" is told apart from a joined text.
    // The text of a matching row must not be null, so each predicate has to reject the end row.
    GString* joined = nullptr;
    for (const CodecEntry& entry : codecTable)
    {
        if (!matches(entry))
            continue;
        // The separator is written only when an earlier row has started the string, so it never
        // stands at the beginning or the end by itself.
        if (joined)
            g_string_append(joined, separator);
        else
            joined = g_string_new(nullptr);
        g_string_append(joined, text(entry));
    }
    // With FALSE only the GString wrapper is freed and its character buffer is handed out, so the
    // caller releases the result with g_free.
    return joined ? g_string_free(joined, FALSE) : nullptr;
}

} // namespace

// Gives out the static table itself, not a copy, so the result must not be freed and stays valid
// for the whole run. The row count does not travel with the pointer; a reader can stop at the row
// of kind CODEC_KIND_END.
const CodecEntry* codec_table_get()
{
    return codecTable;
}

// Returns the first of the rows that share a code: lo("mpgv") gives "mpeg1" and never "mpeg2".
// Callers that need every match use the caps or names function for the same code. Rows whose name
// ends in "_hw" have no VLC code, so they are never returned here.
const CodecEntry* codec_table_find_by_vlc_fourcc(uint32_t vlc_fourcc)
{
    // 0 stands for "no VLC code", not for a code of its own.
    if (vlc_fourcc == 0)
        return nullptr;
    for (const CodecEntry& entry : codecTable)
    {
        // The loop also visits the end row, but its code is 0 and the argument is not, so the
        // result is either a real row or null.
        if (entry.vlc_fourcc == vlc_fourcc)
            return &entry;
    }
    return nullptr;
}

// The name's ending is the only mark of such a row, as no field holds it. Renaming a row can
// therefore change the answer. At present "h264_avc_hw", "mpeg2_hw", "wmv3_hw" and "wmv3_vc1_hw"
// qualify.
bool codec_table_entry_is_hw(const CodecEntry* entry)
{
    // Covers the null that a failed lookup returns and the end row, whose name is null, so both
    // can be passed in without a check.
    if (!entry || !entry->name)
        return false;
    const std::size_t length = std::strlen(entry->name);
    // The length test comes first because a shorter name would put the pointer before the start of
    // the text. For "h264_avc_hw" the length is 11 and the comparison starts at offset 8, where
    // "_hw" stands. "mp3" passes the length test with offset 0 but differs.
    return length >= 3 && std::strcmp(entry->name + length - 3, "_hw") == 0;
}

// Lists each VLC code of the table once, in the order of first appearance, and ends the list with
// 0. The caller frees the array with g_free.
uint32_t* codec_table_vlc_fourccs()
{
    // One element more than there are rows, all zero. Even if every row had a code of its own, the
    // last element would stay 0 and end the list. g_malloc0_n aborts the program when memory runs
    // out, so no null check follows.
    auto* codes = static_cast<uint32_t*>(g_malloc0_n(codec_table_row_count + 1, sizeof(uint32_t)));
    for (const CodecEntry& entry : codecTable)
    {
        if (entry.vlc_fourcc == 0)
            continue;
        // Codes fill the array from the front without gaps, so the first 0 means that the code is
        // not there yet and is also the place to store it. The first codes, "h264", "hevc", "h263"
        // and "mpgv", take slots 0 to 3. The MPEG 2 row then finds "mpgv" in slot 3 and adds
        // nothing, and "mp4v" goes to slot 4. The bound leaves the extra last element untouched.
        for (int i = 0; i < codec_table_row_count; ++i)
        {
            if (codes[i] == entry.vlc_fourcc)
                break;
            if (codes[i] == 0)
            {
                codes[i] = entry.vlc_fourcc;
                break;
            }
        }
    }
    return codes;
}

// Joins the caps of all rows with this code, as ";" separates alternatives in a caps string.
// lo("mpgv") gives the MPEG 1 caps, then ";", then the MPEG 2 caps. An unknown code gives null;
// otherwise the caller frees the text with g_free.
char* codec_table_caps_for_vlc_fourcc(uint32_t vlc_fourcc)
{
    // The test for 0 belongs to the match: rows without a VLC code hold 0, and so does the end
    // row, whose caps are null. Without it, a 0 would join unrelated formats and pass a null text
    // on.
    return joinRows(
        ";", [vlc_fourcc](const CodecEntry& entry) { return vlc_fourcc != 0 && entry.vlc_fourcc == vlc_fourcc; },
        [](const CodecEntry& entry) { return entry.caps; });
}

// lo("mp4v") gives "mpeg4_divx4_divx5". The names contain underscores themselves, and lo("VC-1")
// gives "wmv3_wmva_wmv3_vc1", so the result serves as a label and cannot be split back into names
// reliably. Null and ownership are as for the caps.
char* codec_table_names_for_vlc_fourcc(uint32_t vlc_fourcc)
{
    return joinRows(
        "_", [vlc_fourcc](const CodecEntry& entry) { return vlc_fourcc != 0 && entry.vlc_fourcc == vlc_fourcc; },
        [](const CodecEntry& entry) { return entry.name; });
}

// Searches the list of container codes, so the argument must be in the byte order of hi(); a VLC
// code does not fit here. hi("DIV3") matches both the DivX 3 and the MSMPEG 3 row and gives their
// caps joined by ";". Null means no match, and the caller frees the text with g_free.
char* codec_table_caps_for_fourcc(uint32_t fourcc)
{
    return joinRows(
        ";",
        [fourcc](const CodecEntry& entry) {
            if (fourcc == 0)
                return false;
            for (uint32_t code : entry.fourccs)
            {
                // Unused slots are zero, so the first 0 ends the row's codes. A code placed after
                // a gap would never be found. Rows with an empty list, the end row among them,
                // leave here at once.
                if (code == 0)
                    return false;
                // Leaving at the first hit means that a row adds its caps once, however many codes
                // it lists.
                if (code == fourcc)
                    return true;
            }
            // Reached when a row uses all its slots and none of them matches, since no 0 is there
            // to stop the loop.
            return false;
        },
        [](const CodecEntry& entry) { return entry.caps; });
}
