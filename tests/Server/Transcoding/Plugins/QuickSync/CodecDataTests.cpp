/*
 * Checks the conversion of H.264 and HEVC decoder configuration records into parameter sets with
 * start codes. Each record goes through parse(), which runs the right parser on a fresh Bitstream
 * and gathers the return value, length size, bytes and log texts in an Outcome. Two tables pin
 * exact results for good, odd and shortened records. The last test sends many damaged or
 * exaggerated records and checks only general bounds on output size and time.
 */
#include "tests/Server/Transcoding/Plugins/Other/H264TestStream.h"
#include "tests/Server/Transcoding/Plugins/QuickSync/QuickSyncTestSupport.h"

#include <gtest/gtest.h>


using namespace Ombrik::QuickSyncTests;
namespace QS = Ombrik::Talveen::Transcoding::QuickSync;
namespace H264 = Ombrik::Tests::H264;

namespace {

const Bytes kVps = {0x40, 0x01, 0x0c, 0x01, 0xff, 0xff};
const Bytes kSps = {0x42, 0x01, 0x01, 0x01, 0x60, 0x00};
const Bytes kPps = {0x44, 0x01, 0xc1, 0x72, 0xb4, 0x62};

// An HEVC decoder configuration record with 4-byte lengths and one array per unit.
Bytes hvcC(std::initializer_list<Bytes> units, std::uint8_t version = 1)
{
    // The fixed part is 23 bytes. The low two bits of byte 21 hold the length size minus one, so
    // 0x0f means 4, and byte 22 counts the arrays.
    Bytes record(23, 0);
    record[0] = version;
    record[21] = 0x0f;
    record[22] = std::uint8_t(units.size());
    for (const Bytes& unit : units)
    {
        // Each array header is five bytes: the type with the top bit set, a 16-bit unit count of 1
        // and a 16-bit length. kVps gives 0xa0, 0, 1, 0, 6. The high length byte is fixed at 0, so
        // units must be shorter than 256 bytes.
        record.insert(record.end(), {std::uint8_t(0x80 | (unit[0] >> 1)), 0, 1, 0, std::uint8_t(unit.size())});
        record.insert(record.end(), unit.begin(), unit.end());
    }
    return record;
}

struct Outcome
{
    bool ok;
    unsigned lengthSize;
    Bytes annexB;
    std::vector<std::string> log;
};

Outcome parse(bool hevc, const Bytes& record)
{
    // The recorder has to exist before the parser runs, or its messages would be missed.
    LogRecorder log;
    QS::Bitstream bitstream;
    // Starting from 0 lets a case tell a record refused before its length size was known from one
    // refused later.
    unsigned lengthSize = 0;
    const bool ok = hevc ? QS::process_hevc_codec_data(bitstream, record.data(), record.size(), lengthSize)
                         : QS::process_h264_codec_data(bitstream, record.data(), record.size(), lengthSize);
    return {ok, lengthSize, bytesOf(bitstream), log.texts()};
}

// A missing SPS or PPS is only warned about and the record still succeeds, while a cut one fails.
// On success a five-byte delimiter without payload follows the parameter sets; on failure there is
// none, though an SPS already converted stays. With 0xff at index 7 the expected length size is 4,
// so the length byte is searched for and not read at a fixed place.
TEST(CodecDataTest, AvcRecordsGiveParameterSetsAndADelimiter)
{
    const Bytes sps = H264::sps(), pps = H264::pps(), record = H264::codecData();
    const Bytes withTwoByteLengths = [] {
        Bytes r = H264::codecData();
        // The low two bits of 0xfd are 01, which stands for lengths of 2 bytes.
        r[4] = 0xfd;
        return r;
    }();
    const struct
    {
        const char* name;
        Bytes record;
        bool ok;
        unsigned lengthSize;
        Bytes annexB;
        std::vector<std::string> log;
    } cases[] = {
        {"whole", H264::codecData(), true, 4, H264::concat({H264::longCode(), sps, H264::longCode(), pps, {0, 0, 0, 1, 9}}),
         {}},
        {"length size 2", withTwoByteLengths, true, 2,
         H264::concat({H264::longCode(), sps, H264::longCode(), pps, {0, 0, 0, 1, 9}}), {}},
        {"seven bytes", Bytes(record.begin(), record.begin() + 7), false, 0, {},
         {"Codec data is too small to contain SPS and PPS!"}},
        {"no length byte", Bytes(12, 0x01), false, 0, {}, {"Malformed codec data, nal size length not found!"}},
        {"ends at the length byte", {1, 0x42, 0xc0, 0x1e, 0, 0, 0, 0xff}, false, 4, {},
         {"Malformed codec data, SPS count not found!"}},
        {"no SPS", H264::concat({{1, 0x42, 0xc0, 0x1e, 0xff, 0xe0, 1, 0, 4}, pps}), true, 4,
         H264::concat({H264::longCode(), pps, {0, 0, 0, 1, 9}}), {"No SPS found. The stream might be malformed."}},
        {"SPS cut", H264::concat({{1, 0x42, 0xc0, 0x1e, 0xff, 0xe1, 0, 9}, sps}), false, 4, H264::concat({}),
         {"Codec data is too small, SPS missing."}},
        {"no PPS", H264::concat({{1, 0x42, 0xc0, 0x1e, 0xff, 0xe1, 0, 8}, sps, {0}}), true, 4,
         H264::concat({H264::longCode(), sps, {0, 0, 0, 1, 9}}), {"No PPS found. The stream might be malformed."}},
        {"PPS count missing", H264::concat({{1, 0x42, 0xc0, 0x1e, 0xff, 0xe1, 0, 8}, sps}), false, 4,
         H264::concat({H264::longCode(), sps}), {"Malformed codec data, PPS count not found!"}},
        {"PPS cut", H264::concat({{1, 0x42, 0xc0, 0x1e, 0xff, 0xe1, 0, 8}, sps, {1, 0, 5}, pps}), false, 4,
         H264::concat({H264::longCode(), sps}), {"Codec data is too small, PPS missing."}},
    };
    for (const auto& c : cases)
    {
        const Outcome outcome = parse(false, c.record);
        EXPECT_EQ(c.ok, outcome.ok) << c.name;
        // A 0 in the table means that the length size is not compared, so these early failures
        // leave its value open.
        if (c.lengthSize)
        {
            EXPECT_EQ(c.lengthSize, outcome.lengthSize) << c.name;
        }
        EXPECT_EQ(H264::hex(c.annexB), H264::hex(outcome.annexB)) << c.name;
        EXPECT_EQ(c.log, outcome.log) << c.name;
    }
}

// Versions 0 and 1 are accepted and 2 is refused. A record that ends too early fails, but the
// units before the cut remain in the output. Each array here takes 5 + 6 = 11 bytes, so 23 + 11 +
// 2 cuts the record two bytes into the second array header.
TEST(CodecDataTest, HevcRecordsGiveTheirUnits)
{
    const Bytes whole = hvcC({kVps, kSps, kPps});
    const struct
    {
        const char* name;
        Bytes record;
        bool ok;
        unsigned lengthSize;
        Bytes annexB;
        std::vector<std::string> log;
    } cases[] = {
        {"whole", whole, true, 4, H264::concat({H264::longCode(), kVps, H264::longCode(), kSps, H264::longCode(), kPps}),
         {}},
        {"version 0", hvcC({kVps}, 0), true, 4, H264::concat({H264::longCode(), kVps}), {}},
        {"version 2", hvcC({kVps}, 2), false, 0, {}, {"Unknown codec data version for HEVC stream"}},
        {"22 bytes", Bytes(22, 1), false, 0, {}, {"Codec data is too small to contain VPS, SPS and PPS!"}},
        {"last unit cut", Bytes(whole.begin(), whole.end() - 1), false, 4,
         H264::concat({H264::longCode(), kVps, H264::longCode(), kSps}), {"HEVC Codec data is too small"}},
        {"array header cut", Bytes(whole.begin(), whole.begin() + 23 + 11 + 2), false, 4,
         H264::concat({H264::longCode(), kVps}), {"HEVC Codec data is too small"}},
    };
    for (const auto& c : cases)
    {
        const Outcome outcome = parse(true, c.record);
        EXPECT_EQ(c.ok, outcome.ok) << c.name;
        // Here the length size is compared even for refused records, where it has to be 0 if the
        // parser stopped at the version or the size.
        EXPECT_EQ(c.lengthSize, outcome.lengthSize) << c.name;
        EXPECT_EQ(H264::hex(c.annexB), H264::hex(outcome.annexB)) << c.name;
        EXPECT_EQ(c.log, outcome.log) << c.name;
    }
}

// Every prefix of a good record, and records whose counts and lengths claim the most their
// fields can hold, are refused or read within their bytes (the sanitizer build checks the
// reads) and quickly.
TEST(CodecDataTest, HostileRecordsAreReadWithinTheirBytes)
{
    startGStreamer();
    const double start = threadSeconds();
    std::vector<std::pair<bool, Bytes>> records;
    for (bool hevc : {false, true})
    {
        const Bytes whole = hevc ? hvcC({kVps, kSps, kPps}) : H264::codecData();
        // The loop includes length 0 and the full length, so the empty record and the whole one
        // are tried too.
        for (std::size_t length = 0; length <= whole.size(); ++length)
            records.emplace_back(hevc, Bytes(whole.begin(), whole.begin() + std::ptrdiff_t(length)));
    }
    // Counts of 255 with nothing behind them, and lengths of 65535.
    records.emplace_back(false, Bytes{1, 0x42, 0xc0, 0x1e, 0xff, 0xff, 0xff, 0xff});
    // The SPS is complete here, so the parser gets as far as the PPS part, where a count of 255
    // meets a length of 65535 with no bytes behind it. The next record stops right after the
    // count.
    records.emplace_back(false, H264::concat({{1, 0x42, 0xc0, 0x1e, 0xff, 0xe1, 0, 8}, H264::sps(), {0xff, 0xff, 0xff}}));
    records.emplace_back(false, H264::concat({{1, 0x42, 0xc0, 0x1e, 0xff, 0xe1, 0, 8}, H264::sps(), {0xff}}));
    Bytes hevcCounts = hvcC({});
    hevcCounts[22] = 0xff;
    // One array claims 65535 units, the first of them 65535 bytes long, but only a single byte
    // follows.
    hevcCounts.insert(hevcCounts.end(), {0x20, 0xff, 0xff, 0xff, 0xff, 0x40});
    records.emplace_back(true, hevcCounts);
    Bytes hevcArrays = hvcC({});
    hevcArrays[22] = 0xff;
    records.emplace_back(true, hevcArrays);
    Bytes bigUnits = hvcC({kVps});
    // The array header starts at index 23, so indexes 26 and 27 are the two length bytes and the
    // unit now claims 65535 bytes while it has 6.
    bigUnits[22 + 4] = 0xff;
    bigUnits[22 + 5] = 0xff;
    records.emplace_back(true, bigUnits);
    // A record whose every unit claims 65535 bytes and has them.
    Bytes full = {1, 0x42, 0xc0, 0x1e, 0xff, 0xe1, 0xff, 0xff};
    // The bytes 0x67 and 0x68 are first bytes of an SPS and a PPS. Both lengths are truthful, so
    // this largest record must be accepted.
    full.insert(full.end(), 65535, 0x67);
    full.insert(full.end(), {1, 0xff, 0xff});
    full.insert(full.end(), 65535, 0x68);
    records.emplace_back(false, full);

    for (const auto& [hevc, record] : records)
    {
        const Outcome outcome = parse(hevc, record);
        if (!hevc && record == full)
        {
            EXPECT_TRUE(outcome.ok);
        }
        // A unit of n bytes takes at least n + 2 bytes of the record and gives n + 4, which is at
        // most twice as much, with equality at n = 0. The 8 extra bytes leave room for the
        // five-byte delimiter.
        EXPECT_LE(outcome.annexB.size(), record.size() * 2 + 8);
    }
    // The clock started before the records were built, so the limit covers building them as well
    // as parsing.
    EXPECT_LT(threadSeconds() - start, 1.0);
}

} // namespace
