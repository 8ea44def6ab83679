/*
 * Pins the contents of the static codec table and the behaviour of its lookup functions. The table
 * is walked from codec_table_get() up to a closing row of kind CODEC_KIND_END, and the helpers
 * below build on that walk. Row order is part of what is checked: lookups return the first
 * matching row, and joined names and caps follow the table. Strings and arrays returned by the
 * lookup functions are freed here with g_free, while rows and lists are only pointed to.
 */
#include "Server/Transcoding/Plugins/CodecTable.h"

#include <glib.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

// Collects pointers into the table itself, not copies, and leaves out the closing row. Without
// that row the walk would run past the table.
std::vector<const CodecEntry*> rowsUntilEnd()
{
    std::vector<const CodecEntry*> rows;
    for (const CodecEntry* entry = codec_table_get(); entry->kind != CODEC_KIND_END; ++entry)
        rows.push_back(entry);
    return rows;
}

// Returns the first row with exactly this name, or null. Most callers dereference the result at
// once, so they must pass a name that is in the table.
const CodecEntry* row(const std::string& name)
{
    for (const CodecEntry* entry : rowsUntilEnd())
    {
        // Compares characters, not addresses. The closing row has a null name, which could not be
        // compared, but rowsUntilEnd() does not include it.
        if (name == entry->name)
            return entry;
    }
    return nullptr;
}

// A four-letter text as a VLC code (first character least significant).
uint32_t vlcCode(const std::string& text)
{
    uint32_t code = 0;
    // "h264" gives 0x34363268: 'h' (0x68) stays in the lowest byte and '4' (0x34) lands in the
    // highest. A shorter text leaves the upper bytes zero. The cast to unsigned char keeps a
    // character above 0x7F from spilling sign bits into the other bytes.
    for (std::size_t i = 0; i < 4 && i < text.size(); ++i)
        code |= static_cast<uint32_t>(static_cast<unsigned char>(text[i])) << (8 * i);
    return code;
}

// Takes a g_free'd string; "(null)" for null, so that a null result is told from an empty one.
std::string take(char* text)
{
    if (!text)
        return "(null)";
    // The copy has to be made before the free, as the text is gone afterwards.
    std::string result = text;
    g_free(text);
    return result;
}

// Compares the list's address, not its contents, so it finds the rows that share one list object.
// Passing null gives the rows that have no list.
std::vector<std::string> namesOfExcludedList(const Guid* const* list)
{
    std::vector<std::string> names;
    for (const CodecEntry* entry : rowsUntilEnd())
    {
        if (entry->excluded_filters == list)
            names.push_back(entry->name);
    }
    return names;
}

class CodecTableTest : public ::testing::Test
{
protected:
    // Runs once before the first test of the suite, because GStreamer must be initialised before
    // caps strings are parsed.
    static void SetUpTestSuite() { gst_init(nullptr, nullptr); }
};

// A new row must be entered here at its right place, and the counts 74, 75 and 46 adjusted with
// it.
TEST_F(CodecTableTest, HoldsSeventyFourRowsInOrderAndTheZeroRow)
{
    const std::vector<std::string> names = {
        "h264_avc", "h264_avc_hw", "h265_hvc1", "h263", "mpeg1", "mpeg2", "mpeg2_hw", "mpeg4", "divx3", "divx4",
        "divx5", "msmpeg1", "msmpeg2", "msmpeg3", "cinepak", "sorenson1", "sorenson3", "dvvideo", "aic", "aic2",
        "wmv1", "wmv2", "wmv3", "wmv3_hw", "wmv3_wmva", "wmv3_vc1", "wmv3_vc1_hw", "flv1", "flashsv", "vp6", "vp6f",
        "vp6a", "vp8", "fraps", "indeo2", "indeo3", "indeo5", "dirac", "theora", "techsmith", "rv1", "rv2", "rv3",
        "rv4", "dnxhd", "mjpeg", "mp3", "mp2", "alac", "aac", "wma1", "wma2", "wma3", "wms", "ac3", "eac3", "dts",
        "vorbis", "qdm2", "gsm", "amr", "amrwb", "mulaw", "alaw", "atrac3", "dvaudio", "shorten", "truehd", "mlp",
        "ra1", "ra2", "ra8", "lpcmdvd", "lpcmbd"};
    const std::vector<const CodecEntry*> rows = rowsUntilEnd();
    // Has to be an ASSERT: with more rows than names, the loop below would read past the end of
    // names.
    ASSERT_EQ(74u, rows.size());
    // The count includes the closing row: 74 codecs plus 1.
    ASSERT_EQ(75, codec_table_row_count);
    for (std::size_t i = 0; i < rows.size(); ++i)
    {
        EXPECT_EQ(names[i], rows[i]->name) << "row " << i + 1;
        // Video rows come first, index 0 to 45 ending with mjpeg; index 46, mp3, starts the audio
        // rows.
        EXPECT_EQ(i < 46 ? CODEC_KIND_VIDEO : CODEC_KIND_AUDIO, rows[i]->kind) << rows[i]->name;
        EXPECT_NE(nullptr, rows[i]->description) << rows[i]->name;
    }
    // With 75 rows in total, index 74 is the last one. Its fields must be zero or null so that
    // code reading them finds no codec there.
    const CodecEntry& end = codec_table_get()[74];
    EXPECT_EQ(CODEC_KIND_END, end.kind);
    EXPECT_EQ(nullptr, end.name);
    EXPECT_EQ(nullptr, end.caps);
    EXPECT_EQ(0u, end.vlc_fourcc);
    EXPECT_EQ(0u, end.mfx_codec_id);
    EXPECT_EQ(nullptr, end.dshow_subtypes[0].subtype);
}

TEST_F(CodecTableTest, EveryCapsStringParses)
{
    for (const CodecEntry* entry : rowsUntilEnd())
    {
        // Returns null when the text cannot be parsed; otherwise the caller owns a reference,
        // which is released below.
        GstCaps* caps = gst_caps_from_string(entry->caps);
        EXPECT_NE(nullptr, caps) << entry->name << ": " << entry->caps;
        if (caps)
        {
            // Text can parse and still describe no format at all, so success in parsing alone is
            // not enough.
            EXPECT_FALSE(gst_caps_is_empty(caps)) << entry->name;
            gst_caps_unref(caps);
        }
    }
    // Kept exactly as the providers were offered them.
    EXPECT_STREQ("video/x-h265,stream-format=(string) { hvc1  },parsed=true,alignment=au", row("h265_hvc1")->caps);
    // The trailing semicolon is part of the stored text. These checks compare characters, so caps
    // that mean the same but are spelled differently fail.
    EXPECT_STREQ("audio/x-private1-lpcm;", row("lpcmdvd")->caps);
    EXPECT_STREQ("audio/x-private-ts-lpcm;", row("lpcmbd")->caps);
}

// The table stores codes in two byte orders, the VLC and mfx codes with the first character lowest
// and the Apple type with it highest. Mixing them up gives a valid number that matches nothing.
TEST_F(CodecTableTest, FourCharacterCodesKeepTheirByteOrders)
{
    EXPECT_EQ(0x34363268u, fourccLowFirst("h264"));
    EXPECT_EQ(0x61766331u, fourccHighFirst("avc1"));
    // Codes shorter than four characters are filled up with spaces, not zero bytes.
    EXPECT_EQ(fourccLowFirst("dv  "), row("dvvideo")->vlc_fourcc);
    EXPECT_EQ(fourccLowFirst("a52 "), row("ac3")->vlc_fourcc);
    EXPECT_EQ(fourccLowFirst("AVC "), row("h264_avc")->mfx_codec_id);
    EXPECT_EQ(fourccHighFirst("avc1"), row("h264_avc_hw")->apple_codec_type);
    // Zero stands for "no code", even in a row that is marked as hardware.
    EXPECT_EQ(0u, row("mpeg2_hw")->apple_codec_type);
}

TEST_F(CodecTableTest, DistinctVlcCodesInOrderOfTheirFirstRow)
{
    // The caller owns this array. It has codec_table_row_count + 1 = 76 slots, with the codes at
    // the front and zeros behind them.
    uint32_t* codes = codec_table_vlc_fourccs();
    std::vector<uint32_t> found;
    int i = 0;
    for (; i < codec_table_row_count + 1 && codes[i] != 0; ++i)
        found.push_back(codes[i]);
    // The remaining slots must be zero too, not just the first one after the codes: here slots 63
    // to 75.
    for (; i < codec_table_row_count + 1; ++i)
        EXPECT_EQ(0u, codes[i]) << "slot " << i;
    // Freed before the ASSERT below, which would leave the function on failure; the checks work on
    // the copies in found.
    g_free(codes);

    // Of the 74 rows 5 have no VLC code, which leaves 69. Repeats take away 6 more: two for mp4v
    // and one each for mpgv, DIV3, VC-1 and mpga, giving 63.
    ASSERT_EQ(63u, found.size());
    EXPECT_EQ(63u, std::set<uint32_t>(found.begin(), found.end()).size());
    // Shows both skips: h264_avc_hw has no code, and mpeg2, divx4 and divx5 repeat codes already
    // listed, so DIV1 of msmpeg1 follows directly after DIV3.
    const std::vector<uint32_t> head = {fourccLowFirst("h264"), fourccLowFirst("hevc"), fourccLowFirst("h263"),
                                        fourccLowFirst("mpgv"), fourccLowFirst("mp4v"), fourccLowFirst("DIV3"),
                                        fourccLowFirst("DIV1")};
    EXPECT_EQ(head, std::vector<uint32_t>(found.begin(), found.begin() + 7));
    EXPECT_EQ(fourccLowFirst("bpcm"), found.back());
}

TEST_F(CodecTableTest, LookupByVlcCodeTakesTheFirstRow)
{
    // Most of these codes are shared by several rows. mp4v, for example, belongs to mpeg4, divx4
    // and divx5, and mpeg4 wins as it stands first.
    const std::map<std::string, std::string> firstRowOf = {
        {"mp4v", "mpeg4"}, {"mpgv", "mpeg1"}, {"DIV3", "divx3"}, {"VC-1", "wmv3_wmva"}, {"mpga", "mp3"},
        {"cook", "ra8"},   {"h264", "h264_avc"}};
    for (const auto& [code, name] : firstRowOf)
    {
        const CodecEntry* entry = codec_table_find_by_vlc_fourcc(vlcCode(code));
        ASSERT_NE(nullptr, entry) << code;
        EXPECT_EQ(name, entry->name) << code;
    }
    EXPECT_EQ(nullptr, codec_table_find_by_vlc_fourcc(fourccLowFirst("none")));
    // Five codec rows and the closing row hold 0 as their VLC code. A plain comparison would
    // return h264_avc_hw here, so zero has to be refused as a search key.
    EXPECT_EQ(nullptr, codec_table_find_by_vlc_fourcc(0));
}

// Names are joined with an underscore and caps with a semicolon, with neither at the start or end
// of the result.
TEST_F(CodecTableTest, JoinsFollowRowOrderWithoutOuterSeparators)
{
    struct Join
    {
        const char* code;
        const char* names;
        const char* caps;
    };
    // Row names contain underscores themselves: wmv3_wmva and wmv3_vc1 join to wmv3_wmva_wmv3_vc1,
    // so a joined name cannot be split back into its rows. An unknown code gives null, not an
    // empty text.
    const Join joins[] = {
        {"mpgv", "mpeg1_mpeg2",
         "video/mpeg,mpegversion=1,systemstream=false,parsed=true;video/mpeg,mpegversion=2,systemstream=false,parsed=true"},
        {"mp4v", "mpeg4_divx4_divx5",
         "video/mpeg,mpegversion=4,systemstream=false,parsed=true;video/x-divx,divxversion=4;video/x-divx,divxversion=5"},
        {"DIV3", "divx3_msmpeg3", "video/x-divx,divxversion=3;video/x-msmpeg,msmpegversion=43"},
        {"VC-1", "wmv3_wmva_wmv3_vc1",
         "video/x-wmv,wmvversion=3,format=WMVA;video/x-wmv,wmvversion=3,format=WVC1,parsed=true"},
        {"mpga", "mp3_mp2", "audio/mpeg,mpegversion=1,layer=3,parsed=true;audio/mpeg,mpegversion=1,layer=2,parsed=true"},
        {"h264", "h264_avc", "video/x-h264,stream-format=avc,parsed=true,alignment=au"},
        {"none", "(null)", "(null)"},
    };
    for (const Join& join : joins)
    {
        const uint32_t vlc = vlcCode(join.code);
        // take() frees the result and turns null into "(null)", so the expectation for an unknown
        // code can stand in the same table.
        EXPECT_EQ(join.names, take(codec_table_names_for_vlc_fourcc(vlc))) << join.code;
        EXPECT_EQ(join.caps, take(codec_table_caps_for_vlc_fourcc(vlc))) << join.code;
    }
    EXPECT_EQ("(null)", take(codec_table_names_for_vlc_fourcc(0)));
    EXPECT_EQ("(null)", take(codec_table_caps_for_vlc_fourcc(0)));
}

// This lookup is given codes with the first character highest, unlike the VLC lookups, yet mp4v
// and DIV3 must yield the same joined caps as there, with no row repeated.
TEST_F(CodecTableTest, CapsByFurtherCodeTakeEachRowOnce)
{
    EXPECT_EQ("video/mpeg,mpegversion=4,systemstream=false,parsed=true;video/x-divx,divxversion=4;video/x-divx,divxversion=5",
              take(codec_table_caps_for_fourcc(fourccHighFirst("mp4v"))));
    EXPECT_EQ("video/x-divx,divxversion=3;video/x-msmpeg,msmpegversion=43",
              take(codec_table_caps_for_fourcc(fourccHighFirst("DIV3"))));
    EXPECT_EQ("video/x-dv, systemstream=(boolean)false", take(codec_table_caps_for_fourcc(fourccHighFirst("dvpp"))));
    // Flipping bit 0x20 in each byte turns m, p and v into capitals and the digit 4 into 0x14.
    // Nothing may be found for it, so the comparison has to be exact.
    EXPECT_EQ("(null)", take(codec_table_caps_for_fourcc(fourccHighFirst("mp4v") ^ 0x20202020u)));
    EXPECT_EQ("(null)", take(codec_table_caps_for_fourcc(0)));
}

TEST_F(CodecTableTest, HardwareRowsAreTheFourNamedHw)
{
    std::vector<std::string> hardware;
    for (const CodecEntry* entry : rowsUntilEnd())
    {
        if (codec_table_entry_is_hw(entry))
            hardware.push_back(entry->name);
    }
    EXPECT_EQ((std::vector<std::string>{"h264_avc_hw", "mpeg2_hw", "wmv3_hw", "wmv3_vc1_hw"}), hardware);
    // Null and the closing row, whose name is null, are both accepted as arguments and count as
    // not being hardware.
    EXPECT_FALSE(codec_table_entry_is_hw(nullptr));
    EXPECT_FALSE(codec_table_entry_is_hw(&codec_table_get()[74]));
}

TEST_F(CodecTableTest, MediaSdkRowsAndRowsWithoutVlcCode)
{
    std::vector<std::string> quickSync;
    std::vector<std::string> withoutVlc;
    for (const CodecEntry* entry : rowsUntilEnd())
    {
        if (entry->mfx_codec_id)
            quickSync.push_back(entry->name);
        // The result lists the four hardware rows and dirac. These are the rows that the VLC
        // lookups can never return.
        if (!entry->vlc_fourcc)
            withoutVlc.push_back(entry->name);
    }
    // Where a codec has a plain and a hardware row, both carry an mfx code.
    EXPECT_EQ((std::vector<std::string>{"h264_avc", "h264_avc_hw", "mpeg2", "mpeg2_hw", "wmv3", "wmv3_hw", "wmv3_vc1",
                                        "wmv3_vc1_hw"}),
              quickSync);
    EXPECT_EQ((std::vector<std::string>{"h264_avc_hw", "mpeg2_hw", "wmv3_hw", "wmv3_vc1_hw", "dirac"}), withoutVlc);
    EXPECT_EQ(fourccLowFirst("MPG2"), row("mpeg2")->mfx_codec_id);
    EXPECT_EQ(fourccLowFirst("VC1 "), row("wmv3_vc1")->mfx_codec_id);
}

// A subtype GUID may hold a four-character code in its first field, hold a small number such as
// 0x55 there, or be a GUID of its own. In {31435641-...} the first field is "AVC1" with the first
// character lowest.
TEST_F(CodecTableTest, DirectShowSubtypesInTheirThreeForms)
{
    struct Subtypes
    {
        const char* name;
        std::vector<std::string> guids;
        // Format code of the first subtype, or 0 if there is none. Among these rows only mpeg1 and
        // mpeg2 have one.
        uint32_t firstFormat;
    };
    const Subtypes table[] = {
        {"h264_avc", {"{31435641-0000-0010-8000-00AA00389B71}", "{31637661-0000-0010-8000-00AA00389B71}"}, 0},
        {"mpeg1", {"{E436EB81-524F-11CE-9F53-0020AF0BA770}"}, fourccLowFirst("MPEG")},
        {"mpeg2", {"{E06D8026-DB46-11CF-B4D1-00805F6CBBEA}"}, fourccLowFirst("MPG2")},
        {"mp3", {"{00000055-0000-0010-8000-00AA00389B71}"}, 0},
        {"dts", {"{00002001-0000-0010-8000-00AA00389B71}"}, 0},
        {"vorbis", {"{8D2FD10B-5841-4A6B-8905-588FEC1ADED9}"}, 0},
        {"dvvideo", {"{70637664-0000-0010-8000-00AA00389B71}", "{20637664-0000-0010-8000-00AA00389B71}"}, 0},
        {"h264_avc_hw", {}, 0},
    };
    for (const Subtypes& expected : table)
    {
        const CodecEntry* entry = row(expected.name);
        std::vector<std::string> guids;
        // The subtypes sit in a fixed-size array inside the row, and a null subtype ends the used
        // part.
        for (const CodecDShowSubtype& subtype : entry->dshow_subtypes)
        {
            if (!subtype.subtype)
                break;
            guids.push_back(subtype.subtype->toString());
        }
        EXPECT_EQ(expected.guids, guids) << expected.name;
        // Slot 0 can be read even for h264_avc_hw, which has no subtypes, because the unused slot
        // is zero.
        EXPECT_EQ(expected.firstFormat, entry->dshow_subtypes[0].format_fourcc) << expected.name;
    }
    std::size_t vp6 = 0;
    while (row("vp6")->dshow_subtypes[vp6].subtype)
        ++vp6;
    EXPECT_EQ(6u, vp6);

    std::size_t withSubtypes = 0;
    // The comparison adds 1 or 0. A look at slot 0 is enough, as the used slots start there. 50
    // rows have subtypes, so 24 have none.
    for (const CodecEntry* entry : rowsUntilEnd())
        withSubtypes += entry->dshow_subtypes[0].subtype != nullptr;
    EXPECT_EQ(50u, withSubtypes);
}

TEST_F(CodecTableTest, PreferredAndExcludedFilterLists)
{
    // Turns a row's filter list into text, in list order, so that a changed order fails as well. A
    // filter with a DMO category is written as "{clsid} in {category}".
    auto preferred = [](const char* name) {
        std::vector<std::string> filters;
        const CodecFilter* list = row(name)->preferred_filters;
        // A row may have no list at all, and a list ends with an entry whose clsid is null; both
        // cases stop the loop.
        for (; list && list->clsid; ++list)
            filters.push_back(list->clsid->toString() + (list->dmo_category ? " in " + list->dmo_category->toString() : ""));
        return filters;
    };
    EXPECT_EQ((std::vector<std::string>{"{09571A4B-F1FE-4C60-9760-DE6D310C7C31}", "{04FE9017-F873-410E-871E-AB91661A4EF7}",
                                        "{EE30215D-164F-4A92-A4EB-9D4C13390F9F}"}),
              preferred("h264_avc"));
    EXPECT_EQ((std::vector<std::string>{"{04FE9017-F873-410E-871E-AB91661A4EF7}", "{EE30215D-164F-4A92-A4EB-9D4C13390F9F}",
                                        "{F371728A-6052-4D47-827C-D039335DFE0A} in {4A69B442-28BE-4991-969C-B500ADF5D8A8}"}),
              preferred("mpeg4"));
    EXPECT_EQ((std::vector<std::string>{"{0F40E1E5-4F79-4988-B1A9-CC98794E6B55}", "{E8E73B6B-4CB3-44A4-BE99-4F7BCB96E491}",
                                        "{BBEEA841-0A63-4F52-A7AB-A9B3A84ED38A} in {57F2DB8B-E6BB-4513-9D43-DCD2A6593125}",
                                        "{38BE3000-DBF4-11D0-860E-00A024CFEF6D}"}),
              preferred("mp3"));
    // Compares the filters themselves, so the two rows may share one list or have equal ones.
    EXPECT_EQ(preferred("wmv1"), preferred("wmv3_vc1"));
    EXPECT_EQ(preferred("wma1"), preferred("wms"));
    EXPECT_TRUE(preferred("h263").empty());

    // The list of h263 serves as the sample of the common one; its address is used below to count
    // the rows that share it.
    const Guid* const* common = row("h263")->excluded_filters;
    ASSERT_NE(nullptr, common);
    std::vector<std::string> commonGuids;
    // Unlike the preferred filters, this is an array of GUID pointers that ends with a null
    // pointer.
    for (const Guid* const* guid = common; *guid; ++guid)
        commonGuids.push_back((*guid)->toString());
    EXPECT_EQ((std::vector<std::string>{"{CDA07D44-0191-428A-B19A-0AD7737B529F}", "{885405B9-8A84-4734-B7E2-00F430DC1E91}",
                                        "{4B698225-0A8F-4E94-ADE5-844291056AAE}", "{0BF089EC-E512-4AA0-8244-07A0A0CB6674}",
                                        "{5A1D5854-88A6-489C-917E-181A7766222D}"}),
              commonGuids);
    // Together with the checks below this accounts for the whole table: 66 rows with the common
    // list, 2 with that of ac3, 1 with that of dts and 5 with none make 74.
    EXPECT_EQ(66u, namesOfExcludedList(common).size());
    EXPECT_EQ((std::vector<std::string>{"ac3", "eac3"}), namesOfExcludedList(row("ac3")->excluded_filters));
    EXPECT_EQ((std::vector<std::string>{"dts"}), namesOfExcludedList(row("dts")->excluded_filters));
    EXPECT_EQ((std::vector<std::string>{"h264_avc_hw", "h265_hvc1", "mpeg2_hw", "wmv3_hw", "wmv3_vc1_hw"}),
              namesOfExcludedList(nullptr));
}

TEST_F(CodecTableTest, GuidTextRoundTrip)
{
    // Being constexpr, the text is parsed while compiling, so a wrong field in the next check
    // breaks the build, not the test run. The input is in small letters without braces, while
    // toString() gives capitals with braces.
    constexpr Guid guid = Guid::fromString("e436eb81-524f-11ce-9f53-0020af0ba770");
    static_assert(guid.data1 == 0xE436EB81u && guid.data2 == 0x524F && guid.data4[7] == 0x70);
    EXPECT_EQ("{E436EB81-524F-11CE-9F53-0020AF0BA770}", guid.toString());
    // The number goes into the first field and the rest is a fixed tail, so 0x55 gives the same
    // GUID that the mp3 row lists.
    EXPECT_TRUE(Guid::fromFourcc(0x55) == Guid::fromString("00000055-0000-0010-8000-00AA00389B71"));
    EXPECT_FALSE(Guid::fromFourcc(0x55) == Guid::fromFourcc(0x50));
}

} // namespace
