/*
 * Checks how a Range header becomes byte ranges and then a 200, 206 or 416 answer, how an entity
 * tag is made from an item id and read back, and how a file name is prepared for a download
 * header. The range tests run tables of literal input. The tag tests share a fixture with a real
 * file of known modification time, because the tag starts with that time and reading it back
 * checks it against the file. PathLoader supplies the ids and turns them into paths again.
 */
#include "ServicesTestSupport.h"

#include "Server/Core/Services/ItemRequestCommon.h"
#include "tests/support/ReferenceResourceHash.h"

#include <gtest/gtest.h>

#include <Poco/Exception.h>
#include <Poco/File.h>

#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <utime.h>
#include <vector>

using namespace Ombrik::Talveen::Network::ItemRequestCommon;
using namespace Ombrik::Talveen::Testing;
using Ombrik::Foundation::String;
using Ombrik::Talveen::Model::ItemId;

namespace {

// One row of the table. Both ends of a range are inclusive, so 0-499 is 500 bytes, and an empty
// list means that nothing can be served, which is not the same as falling back to the whole
// entity.
struct RangeCase
{
    const char* header;
    long long total;
    std::vector<Range> ranges;
};

TEST(ItemRequestRangesTest, HeadersGiveTheRangesOfTheTable)
{
    // A suffix counts from the end: -200 of 1000 starts at 1000 - 200 = 800, and -5000 stops at 0.
    // An end before its start is raised to it, so 10-5 gives {10, 10}. One unreadable part spoils
    // the whole header: 0-9,x-y-z gives {0, 999}, not {0, 9}.
    const std::vector<RangeCase> cases = {
        {"bytes=0-499", 1000, {{0, 499}}},
        {"bytes=500-", 1000, {{500, 999}}},
        {"bytes=-200", 1000, {{800, 999}}},
        {"bytes=-5000", 1000, {{0, 999}}},
        {"bytes=900-5000", 1000, {{900, 999}}},
        {"bytes=1000-", 1000, {}},
        {"bytes=10-5", 1000, {{10, 10}}},
        {"bytes=0-1,5-9", 1000, {{0, 1}, {5, 9}}},
        {"bytes=1-2-3", 1000, {{0, 999}}},
        {"items=0-5", 1000, {{0, 999}}},
        {"bytes", 1000, {{0, 999}}},
        {"bytes=", 1000, {{0, 999}}},
        {"bytes=0-9,x-y-z", 1000, {{0, 999}}},
        {"bytes=abc-", 1000, {{0, 999}}},
        {"bytes=5-abc", 1000, {{5, 999}}},
        {"", 1000, {{0, 999}}},
        {"bytes=0-", 0, {}},
        {"bytes=1-2-3", 0, {{0, -1}}},
        // A number past 64 bits does not parse: it takes the default of its place.
        {"bytes=99999999999999999999-5", 1000, {{0, 5}}},
        {"bytes=10-99999999999999999999", 1000, {{10, 999}}},
        {"bytes=-99999999999999999999", 1000, {}},
        {"bytes=5-9223372036854775807", 1000, {{5, 999}}},
    };
    for (const RangeCase& c : cases)
    {
        SCOPED_TRACE(std::string(c.header) + " of " + std::to_string(c.total));
        const auto ranges = parseRanges(String(c.header), c.total);
        // Fatal on purpose, because the loop below indexes both lists by the expected size.
        ASSERT_EQ(c.ranges.size(), ranges.size());
        for (std::size_t i = 0; i < c.ranges.size(); ++i)
        {
            EXPECT_EQ(c.ranges[i].first, ranges[i].first);
            EXPECT_EQ(c.ranges[i].last, ranges[i].last);
        }
    }
}

TEST(ItemRequestRangesTest, AnswersAre200Or206OfTheFirstRangeOr416)
{
    struct Case
    {
        bool hasRange;
        const char* header;
        long long total;
        int status;
        long long start;
        long long length;
        const char* contentRange;
    };
    // Lengths are last - first + 1, so 5-9 gives 5. An unreadable header still gets a 206,
    // carrying the whole entity, while a missing one gets a 200 whatever its text.
    const std::vector<Case> cases = {
        {false, "bytes=5-9", 1000, 200, 0, 1000, ""},
        {true, "bytes=5-9", 1000, 206, 5, 5, "bytes 5-9/1000"},
        {true, "bytes=0-1,5-9", 1000, 206, 0, 2, "bytes 0-1/1000"},
        {true, "items=0-5", 1000, 206, 0, 1000, "bytes 0-999/1000"},
        {true, "bytes=1000-", 1000, 416, 0, 0, "bytes */1000"},
        {true, "bytes=0-", 0, 416, 0, 0, "bytes */0"},
        // The whole of an empty entity is no range "0--1": the empty answer has none.
        {true, "bytes=1-2-3", 0, 200, 0, 0, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.header);
        const RangeAnswer answer = answerRange(c.hasRange, String(c.header), c.total);
        EXPECT_EQ(c.status, answer.status);
        EXPECT_EQ(c.start, answer.start);
        EXPECT_EQ(c.length, answer.length);
        EXPECT_EQ(c.contentRange, answer.contentRange.str());
    }
}

class ItemRequestTagTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // idFor does not register the loader, so that is done here before a path is looked up.
        PathLoader::instance();
        folder = temporaryFolder();
        path = folder + "/clip.mp4";
        writeFile(path, patternBytes(300));
        // Set after the write, which would otherwise replace it with the current time.
        setModified(path, 1600000000, 123456);
    }

    static void setModified(const std::string& file, long seconds, long microseconds)
    {
        timespec times[2] = {{seconds, microseconds * 1000}, {seconds, microseconds * 1000}};
        ASSERT_EQ(0, ::utimensat(AT_FDCWD, file.c_str(), times, 0));
    }

    static std::string hexOf(const std::string& bytes)
    {
        std::string hex;
        char digits[3];
        // Taken as unsigned, because a negative char such as 0x80 would print as FFFFFF80 and be
        // cut to FF.
        for (unsigned char c : bytes)
        {
            std::snprintf(digits, sizeof digits, "%02X", c);
            hex += digits;
        }
        return hex;
    }

    std::string folder;
    std::string path;
};

TEST_F(ItemRequestTagTest, DownloadTagIsTheModificationTimeAndTheIdInHexAndReadsBack)
{
    const ItemId id = PathLoader::idFor(path);
    const String tag = computeETag(id);
    // Sixteen digits and the closing null. The time is one count of microseconds, 1600000000 *
    // 1000000 + 123456, padded so that the id starts at offset 16.
    char time[17];
    std::snprintf(time, sizeof time, "%016llX", 1600000000123456ULL);
    EXPECT_EQ(std::string(time) + hexOf(id.serialize().str()), tag.str());

    bool valid = false;
    EXPECT_TRUE(parseETag(tag, valid) == id);
    EXPECT_TRUE(valid);

    // The file is rewritten: same item, no longer valid.
    writeFile(path, patternBytes(300, 2));
    setModified(path, 1600000001, 0);
    EXPECT_TRUE(parseETag(tag, valid) == id);
    EXPECT_FALSE(valid);
}

TEST_F(ItemRequestTagTest, TagMadeWithoutAFileStartsWithZerosAndIsInvalidOnceTheFileExists)
{
    const std::string later = folder + "/later.mp4";
    const ItemId id = PathLoader::idFor(later);
    const String tag = computeETag(id);
    EXPECT_EQ(std::string(16, '0'), tag.substr(0, 16).str());
    // Starts as true so that the check below proves that parseETag writes the flag.
    bool valid = true;
    EXPECT_TRUE(parseETag(tag, valid) == id);
    EXPECT_FALSE(valid);
    writeFile(later, "now");
    EXPECT_TRUE(parseETag(tag, valid) == id);
    EXPECT_FALSE(valid);
}

TEST_F(ItemRequestTagTest, TagOfAnItemWithoutLocalPathThrows)
{
    bool valid = true;
    EXPECT_THROW(parseETag(String("0000000000000000ZZ"), valid), Poco::Exception);
    ItemId foreign("noSuchLoader", "server");
    EXPECT_THROW(parseETag(computeETag(foreign), valid), Poco::Exception);
}

TEST_F(ItemRequestTagTest, StreamTagsAndTheirTest)
{
    EXPECT_EQ("eTagFileBeingConverted", makeETag(String(path), true).str());
    EXPECT_EQ("eTag" + Ombrik::TestSupport::referenceResourceHash(path), makeETag(String(path), false).str());
    EXPECT_TRUE(isETag(String("eTag")));
    EXPECT_TRUE(isETag(String("eTagFileBeingConverted")));
    EXPECT_FALSE(isETag(String("ETag")));
    EXPECT_FALSE(isETag(String("Sun, 06 Nov 1994 08:49:37 GMT")));
}

TEST_F(ItemRequestTagTest, FileOfAnItemHasNoPathWithoutALoader)
{
    // An empty path, not an exception, tells the caller that no file is known.
    EXPECT_EQ(path, fileForItem(PathLoader::idFor(path)).path());
    EXPECT_EQ("", fileForItem(ItemId()).path());
    EXPECT_EQ("", fileForItem(ItemId("noSuchLoader", "server")).path());
}

TEST(ItemRequestHeadersTest, DispositionNameLosesControlCharacters)
{
    EXPECT_EQ("clip.mp4", dispositionFileName(String("/videos/clip.mp4")).str());
    // A line break kept here would end the header line and let the rest of the name start a header
    // of its own.
    EXPECT_EQ("aX-Evil: 1.mp4", dispositionFileName(String("/videos/a\r\nX-Evil: 1.mp4")).str());
    EXPECT_EQ("tab.mp4", dispositionFileName(String("/videos/t\tab\x7F.mp4")).str());
}

} // namespace
