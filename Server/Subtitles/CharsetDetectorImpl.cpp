/*
 * Reads a file in blocks and gives each block to both uchardet and a running byte score. When the
 * file ends or the budget runs out, the detector's name is taken, and adjustName uses the score to
 * settle between windows-1250 and windows-1252 and replaces some Chinese and Korean names.
 * Detector and score are fed the same bytes, so the score refers to the text that the name was
 * drawn from.
 */
#include "Server/Subtitles/CharsetDetectorImpl.h"

#include "Server/Foundation/FileUtil.h"

#include <uchardet.h>

#include <array>
#include <cstdio>
#include <memory>

namespace Ombrik::Talveen::Subtitles {

namespace {

// Byte weights: positive for windows-1250, negative for windows-1252; 0 where not listed.
constexpr std::array<std::int16_t, 256> makeWeights()
{
    std::array<std::int16_t, 256> w{};
    const std::pair<int, std::int16_t> listed[] = {
        {0x40, 513},   {0x41, 1000},  {0x42, -196},  {0x43, -338},  {0x44, 497},   {0x45, -1420}, {0x46, -1356},
        {0x47, -850},  {0x48, 452},   {0x49, -1961}, {0x4A, -1513}, {0x4B, 726},   {0x4C, -2247}, {0x4D, -367},
        {0x4E, 1490},  {0x4F, -1300}, {0x50, -158},  {0x51, -2306}, {0x52, -1420}, {0x53, 16},    {0x54, 352},
        {0x55, 226},   {0x56, -330},  {0x57, -1495}, {0x59, 959},   {0x5A, 1308},  {0x61, 1845},  {0x62, 1743},
        {0x63, 2658},  {0x64, 234},   {0x65, -4533}, {0x66, -1098}, {0x67, -1782}, {0x68, -1138}, {0x69, 2185},
        {0x6A, 3159},  {0x6B, 4390},  {0x6C, -1125}, {0x6D, 2217},  {0x6E, -2643}, {0x6F, 647},   {0x70, 297},
        {0x71, -4997}, {0x72, -3176}, {0x73, -4854}, {0x74, -505},  {0x75, -1176}, {0x76, 744},   {0x77, -1243},
        {0x78, -2163}, {0x79, 3706},  {0x7A, 763},   {0x8A, 628},   {0x8E, 363},   {0x9A, 3989},  {0x9C, -1279},
        {0x9D, 513},   {0x9E, 4714},  {0xAA, 2405},  {0xB6, 1777},  {0xBA, 6035},  {0xC0, -1107}, {0xC3, 811},
        {0xC4, -639},  {0xC7, -1107}, {0xC8, 725},   {0xC9, -745},  {0xCE, 1986},  {0xD8, 888},   {0xDE, 725},
        {0xDF, -1567}, {0xE0, -3675}, {0xE1, 6477},  {0xE2, 2190},  {0xE3, 10702}, {0xE4, -1107}, {0xE7, -2306},
        {0xE8, -824},  {0xE9, -2951}, {0xEA, -3262}, {0xEC, 5665},  {0xED, 6755},  {0xEE, 2178},  {0xEF, 1622},
        {0xF2, 811},   {0xF3, 1088},  {0xF4, -1430}, {0xF6, -1567}, {0xF8, 4352},  {0xF9, 1048},  {0xFA, 725},
        {0xFB, -904},  {0xFC, -1107}, {0xFD, 3343},  {0xFE, 4616},
    };
    for (const auto& [byte, weight] : listed)
        w[static_cast<std::size_t>(byte)] = weight;
    return w;
}

// Built at compile time, with 256 entries so that an unsigned char is always a valid index.
constexpr std::array<std::int16_t, 256> kWeights = makeWeights();

struct DetectorDeleter
{
    void operator()(uchardet* detector) const { uchardet_delete(detector); }
};

// unique_ptr does not call its deleter for a null pointer, so a failed open never reaches fclose.
struct FileCloser
{
    void operator()(std::FILE* file) const { std::fclose(file); }
};

} // namespace

std::int64_t CharsetDetectorImpl::score(const unsigned char* bytes, std::size_t count)
{
    // The bytes 0x41 0x42 give 1000 - 196 = 804. Block sums add up to the sum for the whole text,
    // so block edges do not matter.
    std::int64_t sum = 0;
    for (std::size_t i = 0; i < count; ++i)
        sum += kWeights[bytes[i]];
    return sum;
}

Foundation::String CharsetDetectorImpl::adjustName(const Foundation::String& name, std::int64_t score)
{
    const Foundation::String upper = name.toUpperCaseAscii();
    // Keeps the detector's style of letter case for the name it replaces.
    const bool lower = !name.isEmpty() && name != upper;
    // A score of 0, as from text with no listed bytes, counts as Western European.
    if (upper == "WINDOWS-1250")
        return score <= 0 ? Foundation::String(lower ? "windows-1252" : "WINDOWS-1252") : name;
    if (upper == "BIG5")
        return "CP950";
    if (upper == "EUC-KR" || upper == "UHC")
        return "CP949";
    return name;
}

Foundation::String CharsetDetectorImpl::detect(const Foundation::String& path, long long maximum)
{
    std::unique_ptr<std::FILE, FileCloser> file(Foundation::openFile(path, "rb"));
    if (!file)
        return Foundation::String();
    std::unique_ptr<uchardet, DetectorDeleter> detector(uchardet_new());
    if (!detector)
        return Foundation::String();
    std::int64_t total = 0;
    long long budget = maximum;
    unsigned char block[kBlockSize];
    for (;;)
    {
        const std::size_t count = std::fread(block, 1, sizeof(block), file.get());
        // fread returns 0 at the end and on a read error alike; the answer then rests on the
        // blocks fed so far.
        if (count == 0)
            break;
        if (maximum >= 0)
        {
            budget -= static_cast<long long>(count);
            // With a maximum of 5000 the first full block leaves 904 and is fed, and a second full
            // one ends the loop. A maximum of 4096 drops even a full first block.
            if (budget < 1)
                break;
        }
        total += score(block, count);
        uchardet_handle_data(detector.get(), reinterpret_cast<const char*>(block), count);
    }
    file.reset();
    // Must come before the charset is asked for, as it tells uchardet that no more data follows.
    uchardet_data_end(detector.get());
    const char* charset = uchardet_get_charset(detector.get());
    return adjustName(Foundation::String(charset ? charset : ""), total);
}

} // namespace Ombrik::Talveen::Subtitles
