/*
 * Checks how Bitstream stores encoded bytes and how it turns length-prefixed H.264 and HEVC units
 * into start-code form. The first two tests work on the buffer itself by moving DataOffset and
 * DataLength by hand, as a decoder does when it consumes data. The others run tables of cases,
 * each with a fresh Bitstream, from single units up to whole access units. Expected bytes are
 * assembled from the same unit helpers as the input, so a case differs only in start codes,
 * delimiters and dropped or shortened units.
 */
#include "tests/Server/Transcoding/Plugins/Other/H264TestStream.h"
#include "tests/Server/Transcoding/Plugins/QuickSync/QuickSyncTestSupport.h"

#include <gtest/gtest.h>

using namespace Ombrik::QuickSyncTests;
using Ombrik::Talveen::Transcoding::QuickSync::Bitstream;
namespace H264 = Ombrik::Tests::H264;

namespace {

const Bytes kLong = H264::longCode();
const Bytes kShort = H264::shortCode();
// This is the delimiter expected ahead of an H.264 access unit that does not begin with one.
const Bytes kDelimiter = H264::concat({kLong, {0x09, 0xf0}});

TEST(BitstreamTest, GrowsToTheExactSizeAndCompactsOnEveryAppend)
{
    startGStreamer();
    Bitstream bitstream;
    const Bytes first(1500, 0xAB);
    ASSERT_TRUE(bitstream.append(first.data(), first.size()));
    EXPECT_EQ(1500u, bitstream.MaxLength);
    EXPECT_EQ(1500u, bitstream.DataLength);

    // The SDK consumed the first 1000 bytes.
    bitstream.DataOffset = 1000;
    // 500 bytes remain, and 500 + 700 = 1200 fits in the 1500 allocated once the remainder has
    // moved to the front.
    bitstream.DataLength = 500;
    const Bytes second(700, 0xCD);
    ASSERT_TRUE(bitstream.append(second.data(), second.size()));
    EXPECT_EQ(0u, bitstream.DataOffset);
    EXPECT_EQ(1200u, bitstream.DataLength);
    EXPECT_EQ(1500u, bitstream.MaxLength) << "compacted, so no growth";
    Bytes expected(500, 0xAB);
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(expected, bytesOf(bitstream));

    // The reserve counts on top of the data already held: 1200 + 4000 = 5200. The contents must
    // survive the reallocation.
    ASSERT_TRUE(bitstream.reserve(4000));
    EXPECT_EQ(5200u, bitstream.MaxLength);
    EXPECT_EQ(expected, bytesOf(bitstream));
    const Bytes more(5150, 0xEF);
    ASSERT_TRUE(bitstream.append(more.data(), 800));
    EXPECT_EQ(5200u, bitstream.MaxLength);
    // The 800 bytes before brought the length to 2000, so offset 1900 leaves the last 100, all
    // 0xEF. Adding 5150 gives 5250, just above the 5200 allocated, and forces growth with
    // compaction in one call.
    bitstream.DataOffset = 1900;
    bitstream.DataLength = 100;
    ASSERT_TRUE(bitstream.append(more.data(), 5150));
    EXPECT_EQ(0u, bitstream.DataOffset);
    EXPECT_EQ(5250u, bitstream.MaxLength) << "grown to exactly what is needed";
    EXPECT_EQ(Bytes(5250, 0xEF), bytesOf(bitstream));

    bitstream.clear();
    EXPECT_EQ(nullptr, bitstream.Data);
    EXPECT_EQ(0u, bitstream.MaxLength);
}

TEST(BitstreamTest, RefusesWhatItCannotHoldWithACritical)
{
    LogRecorder log;
    Bitstream bitstream;
    // A null source and two zero sizes are refused with one critical each, which makes the three
    // counted below, and none of them may change the length.
    EXPECT_FALSE(bitstream.append(nullptr, 5));
    EXPECT_FALSE(bitstream.append_avc_nalu(H264::idr().data(), 0));
    EXPECT_FALSE(bitstream.append_hevc_nalu(H264::idr().data(), 0, false));
    EXPECT_EQ(3, log.criticals());
    EXPECT_EQ(0u, bitstream.DataLength);

    // Past the bound, and with fields the SDK left out of range.
    const Bytes one(1, 0);
    EXPECT_FALSE(bitstream.reserve(Bitstream::kMaxLength + 1));
    ASSERT_TRUE(bitstream.append(one.data(), 1));
    // In 32 bits 100 + 0xFFFFFFF0 wraps around to 84, so the fields can't be used as they stand.
    // The append succeeds by discarding the old contents, leaving just the one new byte.
    bitstream.DataOffset = 100;
    bitstream.DataLength = 0xFFFFFFF0u;
    ASSERT_TRUE(bitstream.append(one.data(), 1));
    EXPECT_EQ(1u, bitstream.DataLength);
}

// The unit type decides the start code. For H.264 it is the low five bits of the first byte, so
// 0x09 is type 9. For HEVC it is the six bits above the lowest one, so 0x40 gives 32 and 0x26
// gives 19. The last two rows hold the same slice and differ only in forceLong.
TEST(BitstreamTest, NalUnitsGetTheirStartCodes)
{
    startGStreamer();
    const struct
    {
        Bytes nal;
        bool hevc;
        bool forceLong;
        Bytes start;
    } cases[] = {
        {H264::sps(), false, false, kLong},
        {H264::pps(), false, false, kLong},
        {{0x09, 0xf0}, false, false, kLong},
        {H264::idr(), false, false, kShort},
        {H264::sei(), false, false, kShort},
        {{0x40, 0x01, 0x0c}, true, false, kLong},  // VPS
        {{0x42, 0x01, 0x01}, true, false, kLong},  // SPS
        {{0x44, 0x01, 0xc1}, true, false, kLong},  // PPS
        {{0x26, 0x01, 0xaf}, true, false, kShort}, // IDR slice
        {{0x26, 0x01, 0xaf}, true, true, kLong},
    };
    for (const auto& c : cases)
    {
        Bitstream bitstream;
        ASSERT_TRUE(c.hevc ? bitstream.append_hevc_nalu(c.nal.data(), c.nal.size(), c.forceLong)
                           : bitstream.append_avc_nalu(c.nal.data(), c.nal.size()));
        EXPECT_EQ(H264::concat({c.start, c.nal}), bytesOf(bitstream)) << H264::hex(c.nal);
    }
}

// A delimiter is inserted only when the first unit is not one. A later delimiter is dropped while
// no slice has been written and kept after a slice. Damaged input keeps what was converted before
// the damage: a zero length ends the conversion, and a last unit claiming 0x1000 bytes is copied
// as far as the input reaches.
TEST(BitstreamTest, AvcAccessUnitsBecomeAnnexBWithOneDelimiter)
{
    LogRecorder log;
    const Bytes sps = H264::sps(), pps = H264::pps(), idr = H264::idr(), slice = H264::slice();
    const Bytes aud = {0x09, 0xf0};
    const Bytes lateAud = {0x09, 0x10};
    const struct
    {
        const char* name;
        Bytes input;
        unsigned lengthSize;
        Bytes expected;
        const char* warning;
    } cases[] = {
        {"delimiter inserted", H264::avc({sps, pps, idr}), 4,
         H264::concat({kDelimiter, kLong, sps, kLong, pps, kShort, idr}), nullptr},
        {"own delimiter kept", H264::avc({aud, slice}), 4, H264::concat({kLong, aud, kShort, slice}), nullptr},
        {"second delimiter before a slice dropped", H264::avc({aud, sps, lateAud, idr}, 2), 2,
         H264::concat({kLong, aud, kLong, sps, kShort, idr}), nullptr},
        {"delimiter after a slice appended", H264::avc({slice, lateAud}, 1), 1,
         H264::concat({kDelimiter, kShort, slice, kLong, lateAud}), nullptr},
        {"delimiter ahead of a first delimiter-less slice", H264::avc({slice, aud}, 3), 3,
         H264::concat({kDelimiter, kShort, slice, kLong, aud}), nullptr},
        {"zero length drops the rest", H264::concat({H264::avc({idr}), {0, 0, 0, 0}, H264::avc({slice})}), 4,
         H264::concat({kDelimiter, kShort, idr}), "Bitstream::append_avc_au: Nal length is 0, possibly corrupted stream;"},
        {"long last unit cut", H264::concat({H264::avc({idr}), {0, 0, 0x10, 0}, slice}), 4,
         H264::concat({kDelimiter, kShort, idr, kShort, slice}),
         "Bitstream::append_avc_au: Nal size too long, possibly corrupted stream"},
        {"no more than the prefix", {0, 0, 0, 5}, 4, {}, nullptr},
    };
    for (const auto& c : cases)
    {
        Bitstream bitstream;
        bitstream.append_avc_au(c.input.data(), c.input.size(), c.lengthSize);
        EXPECT_EQ(H264::hex(c.expected), H264::hex(bytesOf(bitstream))) << c.name;
        // One recorder serves all the cases, so these expectations need texts() to return only
        // what was logged since its previous call.
        const auto texts = log.texts();
        if (c.warning)
            EXPECT_EQ(std::vector<std::string>{c.warning}, texts) << c.name;
        else
            EXPECT_TRUE(texts.empty()) << c.name;
    }
}

// Unlike H.264, no delimiter is inserted. The first unit gets the long code whatever its type, as
// the lone trailing slice of type 1 shows, and later slices get the short one.
TEST(BitstreamTest, HevcAccessUnitsStartWithTheLongStartCode)
{
    startGStreamer();
    const Bytes vps = {0x40, 0x01, 0x0c}, prefixSei = {0x4e, 0x01, 0x05}, idr = {0x26, 0x01, 0xaf},
                trail = {0x02, 0x01, 0xd0};
    const struct
    {
        Bytes input;
        unsigned lengthSize;
        Bytes expected;
    } cases[] = {
        {H264::avc({vps, idr}), 4, H264::concat({kLong, vps, kShort, idr})},
        {H264::avc({prefixSei, idr, trail}, 2), 2, H264::concat({kLong, prefixSei, kShort, idr, kShort, trail})},
        {H264::avc({trail}, 1), 1, H264::concat({kLong, trail})},
    };
    for (const auto& c : cases)
    {
        Bitstream bitstream;
        bitstream.append_hevc_au(c.input.data(), c.input.size(), c.lengthSize);
        EXPECT_EQ(H264::hex(c.expected), H264::hex(bytesOf(bitstream)));
    }
}

} // namespace
