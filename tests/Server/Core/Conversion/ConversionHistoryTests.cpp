/*
 * Tests conversion requests first by themselves, for equality and the JSON form, and then as rows
 * of the SQLite history. Most history tests get a temporary folder from the fixture, write and
 * read through a history object, and check the same file from outside with the sqlite3 command.
 * They load or store something before they look at the schema, since it is the history that
 * creates, upgrades or replaces the file. The last test uses the process-wide history instead and
 * resets it before and after.
 */
#include "Server/Core/Conversion/ConversionHistory.h"
#include "Server/Core/Conversion/ConversionRequest.h"
#include "Server/Core/Conversion/ConversionService.h"
#include "Server/Core/Settings/PathManager.h"
#include "tests/support/CommandOutput.h"
#include "tests/support/ProcessHome.h"
#include "tests/support/SqliteCli.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

using Ombrik::Foundation::AutoPtr;
using Ombrik::Foundation::List;
using Ombrik::Foundation::Map;
using Ombrik::Foundation::Set;
using Ombrik::Foundation::String;
using Ombrik::Talveen::Data::DatabaseAccess;
using Ombrik::Talveen::Model::ConversionHistory;
using Ombrik::Talveen::Model::ConversionService;
using Ombrik::Talveen::Model::ItemId;
using Ombrik::TestSupport::sqliteCli;
using Request = ConversionService::ConversionRequest;

// Two ids made from the same path compare equal, so a test can build the expected id again instead
// of keeping the first one.
ItemId idOf(const std::string& path)
{
    ItemId id("com.ombrik.filesystem", "server");
    id.setProperty("path", Ombrik::Talveen::Model::Value(path.c_str()));
    return id;
}

// Leaves externalSubtitlesEncoding unset, because the history has no column for it: a row loaded
// back can then be compared with fullRequest() as a whole. The equality table below changes each
// field to another value, so a value altered here must stay different from the one used there.
Request fullRequest()
{
    Request request;
    request.itemId = idOf("/movies/a.mkv");
    request.resourceHash = "hash-a";
    request.clientId = "client";
    request.userId = "user";
    request.deviceName = "device";
    request.clientAddress = "127.0.0.1";
    request.keepAudio = true;
    request.keepVideo = false;
    request.videoStreamName = "video_0";
    request.audioStreamName = "audio_1";
    Ombrik::Talveen::Subtitles::SubtitleReference reference;
    reference.setType(Ombrik::Talveen::Subtitles::SubtitleReference::EmbeddedStream);
    reference.setStreamName("subtitle_2");
    reference.setLanguageCode("en");
    request.subtitleReference = reference;
    // These fractions are exact in binary, so they survive JSON and a real column unchanged and
    // can be compared with plain equality. A value such as 0.1 would not be exact in the float
    // field.
    request.audioGain = 1.5;
    request.audioOffset = -0.25;
    request.subtitleOffset = 2.5;
    request.subtitleScaleAdjustment = 1.25f;
    request.subtitleColor = "#ffff00";
    request.pixelAspectRatioOverrideNumerator = 16;
    request.pixelAspectRatioOverrideDenominator = 9;
    request.videoProfile = "2000";
    request.audioProfile = "128";
    request.forceDeinterlacing = true;
    request.allowSoftSubtitles = true;
    return request;
}

// Changes one field at a time and compares the result with an untouched request. The four client
// fields must not matter: the same order from another device has to be recognised as the same
// conversion.
TEST(ConversionRequestTest, EveryFieldButTheClientsCountsForEquality)
{
    struct Case
    {
        const char* field;
        std::function<void(Request&)> change;
        bool equal;
    };
    // A row with false only works if its value differs from the one in fullRequest(). The encoding
    // row relies on that field being empty there.
    const Case cases[] = {
        {"clientId", [](Request& r) { r.clientId = "other"; }, true},
        {"userId", [](Request& r) { r.userId = "other"; }, true},
        {"deviceName", [](Request& r) { r.deviceName = "other"; }, true},
        {"clientAddress", [](Request& r) { r.clientAddress = "::1"; }, true},
        {"itemId", [](Request& r) { r.itemId = idOf("/movies/b.mkv"); }, false},
        {"resourceHash", [](Request& r) { r.resourceHash = "hash-b"; }, false},
        {"keepAudio", [](Request& r) { r.keepAudio = false; }, false},
        {"keepVideo", [](Request& r) { r.keepVideo = true; }, false},
        {"videoStreamName", [](Request& r) { r.videoStreamName = "video_1"; }, false},
        {"audioStreamName", [](Request& r) { r.audioStreamName = "audio_0"; }, false},
        {"subtitleReference", [](Request& r) { r.subtitleReference = {}; }, false},
        {"audioGain", [](Request& r) { r.audioGain = 0; }, false},
        {"audioOffset", [](Request& r) { r.audioOffset = 0; }, false},
        {"subtitleOffset", [](Request& r) { r.subtitleOffset = 0; }, false},
        {"subtitleScaleAdjustment", [](Request& r) { r.subtitleScaleAdjustment = 1; }, false},
        {"subtitleColor", [](Request& r) { r.subtitleColor = "#ffffff"; }, false},
        {"pixelAspectRatioOverrideNumerator", [](Request& r) { r.pixelAspectRatioOverrideNumerator = 4; }, false},
        {"pixelAspectRatioOverrideDenominator", [](Request& r) { r.pixelAspectRatioOverrideDenominator = 3; }, false},
        {"videoProfile", [](Request& r) { r.videoProfile = "1500"; }, false},
        {"audioProfile", [](Request& r) { r.audioProfile = "64"; }, false},
        {"externalSubtitlesEncoding", [](Request& r) { r.externalSubtitlesEncoding = "latin1"; }, false},
        {"forceDeinterlacing", [](Request& r) { r.forceDeinterlacing = false; }, false},
        {"allowSoftSubtitles", [](Request& r) { r.allowSoftSubtitles = false; }, false},
    };
    for (const Case& c : cases)
    {
        // A fresh copy for each row, so that changes do not add up and hide a field that the
        // comparison ignores.
        Request changed = fullRequest();
        c.change(changed);
        EXPECT_EQ(c.equal, changed == fullRequest()) << c.field;
    }
}

TEST(ConversionRequestTest, TheJsonFormReadsBackExceptTheResourceHash)
{
    Request request = fullRequest();
    // The JSON form does carry the encoding, so it is filled in here to be part of the round trip.
    request.externalSubtitlesEncoding = "utf-8";
    const Json::Value json = request.toJson();
    // One member for each of the 23 fields in the equality table. A new field changes this count
    // and also the one the service tests expect for the initRequest of a queue entry.
    EXPECT_EQ(23u, json.size());
    EXPECT_EQ(request.itemId.serialize().str(), json["itemId"].asString());
    Request read = Request::fromJson(json);
    EXPECT_TRUE(read.resourceHash.isEmpty()) << "the server takes the hash from the file";
    // Equality includes the hash, so it is put back by hand; the next comparison then covers the
    // remaining fields.
    read.resourceHash = request.resourceHash;
    EXPECT_EQ(request, read);
    // Checked separately because equality skips the client fields and would not notice a lost
    // clientId.
    EXPECT_EQ("client", read.clientId);

    // Members of the wrong kind keep their defaults.
    Json::Value wrong = json;
    wrong["keepAudio"] = "yes";
    wrong["audioOffset"] = "1";
    // A fraction is the wrong kind for an integer field: 1.5 reads back as 0 and is not cut to 1.
    // In the same way the text "1" above is not parsed as a number.
    wrong["pixelAspectRatioOverrideNumerator"] = 1.5;
    const Request defaults = Request::fromJson(wrong);
    EXPECT_FALSE(defaults.keepAudio);
    EXPECT_EQ(0.0, defaults.audioOffset);
    EXPECT_EQ(0, defaults.pixelAspectRatioOverrideNumerator);
    // A value that is no object at all gives an empty request, not an exception.
    EXPECT_TRUE(Request::fromJson(Json::Value("text")).isEmpty());
}

// Gives each test its own database path in a new folder. The file does not exist at the start, so
// a test may let the history create it or put an older one there first.
class ConversionHistoryTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Skipping here keeps the test body from running, but TearDown still runs, with folder
        // left empty.
        if (!Ombrik::TestSupport::haveSqliteCli())
            GTEST_SKIP() << "the sqlite3 command is not installed";
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/conversion-history-XXXXXX";
        folder = ::mkdtemp(pattern) ? pattern : "/tmp";
        file = folder + "/ConversionHistory.db";
    }
    void TearDown() override
    {
        // Empty after a skipped SetUp, and "/tmp" when mkdtemp failed. Removing the shared folder
        // with all it holds must not happen in that case.
        if (!folder.empty() && folder != "/tmp")
            std::filesystem::remove_all(folder);
    }
    // Each call makes a separate history object on the same path, independent of
    // ConversionHistory::instance().
    AutoPtr<ConversionHistory> open() { return new ConversionHistory(String(file)); }
    // Goes through the sqlite3 command, not the history object, so it shows what is really in the
    // file.
    std::string sql(const std::string& statement) { return sqliteCli(file, statement); }

    std::string folder, file;
};

TEST_F(ConversionHistoryTest, ANewFileHasVersionElevenWithTheTableAndItsIndex)
{
    AutoPtr<ConversionHistory> history = open();
    // A lookup that matches nothing is enough to create the file and its schema.
    history->loadItems("none");
    EXPECT_EQ("11", sql("select version from schema_version"));
    const std::string schema = Ombrik::TestSupport::commandOutput("sqlite3 '" + file + "' .schema");
    EXPECT_NE(std::string::npos, schema.find("target_item_id text primary key not null")) << schema;
    // SQLite gives a column declared as string numeric affinity. A value like "#ffff00" does not
    // look like a number, so it is still kept as text.
    EXPECT_NE(std::string::npos, schema.find("subtitle_color string")) << schema;
    EXPECT_NE(std::string::npos, schema.find("CREATE INDEX conversion_request_idx1 on conversion_request (resource_hash)"))
        << schema;
    // Pins the names and the order of the 24 columns of a newly created table. An upgraded table
    // has the same columns in another order.
    EXPECT_EQ("target_item_id,item_id,resource_hash,client_id,user_id,device_name,client_address,keep_video,keep_audio,"
              "video_stream_name,audio_stream_name,subtitle_reference,audio_gain,audio_offset,subtitle_offset,"
              "subtitle_scale_adjustment,subtitle_color,pixel_aspect_ratio_override_numerator,"
              "pixel_aspect_ratio_override_denominator,video_profile,audio_profile,force_deinterlacing,allow_soft_subtitles,"
              "target_item_resource_hash",
              sql("select group_concat(name) from pragma_table_info('conversion_request')"));
}

TEST_F(ConversionHistoryTest, RowsAreFoundByResourceHashAndByTarget)
{
    AutoPtr<ConversionHistory> history = open();
    Request request = fullRequest();
    request.externalSubtitlesEncoding = "latin1";
    const ItemId target = idOf("/converted/a.mp4");
    // The empty hash is stored as NULL, which the count below shows, and it reads back as an empty
    // string.
    history->storeItem(target, request, String());
    EXPECT_EQ("1", sql("select count(*) from conversion_request where target_item_resource_hash is null"));

    List<ConversionHistory::Item> items(history->loadItems("hash-a"));
    ASSERT_EQ(1u, items.size());
    const ConversionHistory::Item& item = items->front();
    EXPECT_EQ(target, item.targetItemId);
    EXPECT_TRUE(item.targetItemResourceHash.isEmpty());
    EXPECT_TRUE(item.request.externalSubtitlesEncoding.isEmpty());
    EXPECT_NE(request, item.request) << "the encoding is not stored";
    // Cleared on the expected side, so that the comparison can succeed for the fields that are
    // stored.
    request.externalSubtitlesEncoding = String();
    EXPECT_EQ(request, item.request);
    // The client fields are stored too, but equality would not show a difference in them.
    EXPECT_EQ("client", item.request.clientId);
    EXPECT_EQ("127.0.0.1", item.request.clientAddress);
    EXPECT_TRUE(List<ConversionHistory::Item>(history->loadItems("hash-b")).isEmpty());

    // Storing the target again replaces its row.
    request.videoProfile = "1500";
    // The target is the primary key, so the number of rows stays at one while the profile and the
    // target hash take their new values.
    history->storeItem(target, request, "target-hash");
    items = List<ConversionHistory::Item>(history->loadItems("hash-a"));
    ASSERT_EQ(1u, items.size());
    EXPECT_EQ("1500", items->front().request.videoProfile);
    EXPECT_EQ("target-hash", items->front().targetItemResourceHash);

    Set<ItemId> targets;
    targets.insert(target);
    // A target without a row is left out of the result; it does not appear with empty information.
    // Two targets asked for therefore give a map of size one.
    targets.insert(idOf("/converted/unknown.mp4"));
    Map<ItemId, ConversionService::OriginalItemInfo> origins(history->loadOriginalItemInfo(targets));
    ASSERT_EQ(1u, origins.size());
    // The default makes a missing entry fail as an empty id in the comparison.
    EXPECT_EQ(request.itemId, origins.get(target, {}).itemId);
    EXPECT_EQ("hash-a", origins.get(target, {}).resourceHash);
    const Map<ItemId, ConversionService::OriginalItemInfo> none(history->loadOriginalItemInfo(Set<ItemId>()));
    EXPECT_TRUE(none.isEmpty());
}

// The columns of each stored version: 8 lacks the offsets, 9 the pixel aspect ratio pair and
// 10 the subtitle scale and colour.
std::string oldTable(int version)
{
    // The pieces are joined as text: each one but the last must end in a comma and a space, or the
    // create statement breaks.
    std::string columns = "target_item_id text primary key not null, item_id text, resource_hash text, client_id text, "
                          "user_id text, device_name text, client_address text, keep_video integer, keep_audio integer, "
                          "video_stream_name text, audio_stream_name text, subtitle_reference text, audio_gain real, ";
    // The conditions add up: version 8 gets 18 columns, 9 gets 20 and 10 gets 22. Version 7 is
    // built like 8 and version 12 like 10, so for those two only the version number tells the
    // history to start again.
    if (version >= 9)
        columns += "audio_offset real, subtitle_offset real, ";
    if (version >= 10)
        columns += "pixel_aspect_ratio_override_numerator integer, pixel_aspect_ratio_override_denominator integer, ";
    columns += "video_profile text, audio_profile text, force_deinterlacing integer, allow_soft_subtitles integer, "
               "target_item_resource_hash text";
    // Columns not named in the insert stay NULL, which lets the upgrade test tell a column that
    // was already there from one added with a default. The empty item_id is read back as an empty
    // id.
    return "create table schema_version (version integer); insert into schema_version values (" + std::to_string(version) +
           "); create table conversion_request (" + columns +
           "); create index conversion_request_idx1 on conversion_request (resource_hash); "
           "insert into conversion_request (target_item_id, item_id, resource_hash, keep_video, audio_gain, video_profile, "
           "target_item_resource_hash) values ('target', '', 'hash-old', 1, 0.5, '2000', 'done-hash');";
}

TEST_F(ConversionHistoryTest, OriginsOfABatchAreTheSameWhetherTheHistoryIsShorterOrLonger)
{
    // A batch at least as long as the history is answered from one read of it, a shorter one
    // target by target: both give each stored target its own row and nothing for the others.
    AutoPtr<ConversionHistory> history = open();
    // Three rows are the measure for the cases: batches of two are shorter than the history, those
    // of three and four are not.
    for (const char* name : {"a", "b", "c"})
    {
        Request request = fullRequest();
        request.itemId = idOf(std::string("/movies/") + name + ".mkv");
        request.resourceHash = String("hash-") + name;
        history->storeItem(idOf(std::string("/converted/") + name + ".mp4"), request, String());
    }
    // The first two cases are looked up target by target, the other three by one read of the
    // history. Both groups contain a batch with an unknown target.
    const struct
    {
        std::vector<std::string> targets;
        std::vector<std::string> found;
    } cases[] = {
        {{"a", "x"}, {"a"}},
        {{"c", "b"}, {"b", "c"}},
        {{"a", "b", "c"}, {"a", "b", "c"}},
        {{"x", "b", "y", "z"}, {"b"}},
        {{"x", "y", "z", "w"}, {}},
    };
    for (const auto& c : cases)
    {
        Set<ItemId> targets;
        for (const std::string& name : c.targets)
            targets.insert(idOf("/converted/" + name + ".mp4"));
        const Map<ItemId, ConversionService::OriginalItemInfo> origins(history->loadOriginalItemInfo(targets));
        // The size together with the lookups below rules out extra entries: if every expected name
        // is present and the counts match, no unknown target was given a row.
        EXPECT_EQ(c.found.size(), origins.size()) << c.targets.size() << " targets";
        for (const std::string& name : c.found)
        {
            const ConversionService::OriginalItemInfo origin = origins.get(idOf("/converted/" + name + ".mp4"), {});
            EXPECT_EQ(idOf("/movies/" + name + ".mkv"), origin.itemId) << name;
            EXPECT_EQ("hash-" + name, origin.resourceHash.str()) << name;
        }
    }
}

TEST_F(ConversionHistoryTest, VersionsEightToTenAreUpgradedWithTheirRowsAndOthersRecreated)
{
    struct Case
    {
        int version;
        bool kept;
        // The columns an upgrade may add, "-" for NULL: what the row had, or the defaults.
        std::string added;
    };
    // Version 8 gets all six columns from the upgrade and shows six defaults. Version 9 already
    // had the two offsets, NULL in its row, so these stay "-"; version 10 had the pixel aspect
    // ratio pair as well, so four do. Versions 7 and 12 lie outside the range that is upgraded and
    // lose their row.
    const Case cases[] = {{8, true, "0.0|0.0|0|0|1.0|#ffffff"},
                          {9, true, "-|-|0|0|1.0|#ffffff"},
                          {10, true, "-|-|-|-|1.0|#ffffff"},
                          {7, false, ""},
                          {12, false, ""}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.version);
        // The file of the previous round must go, or the create statements would fail on tables
        // that already exist.
        std::filesystem::remove(file);
        sql(oldTable(c.version));
        AutoPtr<ConversionHistory> history = open();
        // The first load meets the old file and brings it to the current version before it
        // answers.
        List<ConversionHistory::Item> items(history->loadItems("hash-old"));
        EXPECT_EQ("11", sql("select version from schema_version"));
        if (!c.kept)
        {
            EXPECT_TRUE(items.isEmpty());
            EXPECT_EQ("0", sql("select count(*) from conversion_request"));
            // The tables were built with 18 and 22 columns, so 24 shows that the table was made
            // anew and not merely emptied.
            EXPECT_EQ("24", sql("select count(*) from pragma_table_info('conversion_request')"));
            continue;
        }
        ASSERT_EQ(1u, items.size());
        const ConversionHistory::Item& item = items->front();
        EXPECT_EQ("done-hash", item.targetItemResourceHash);
        EXPECT_TRUE(item.request.keepVideo);
        EXPECT_EQ(0.5, item.request.audioGain);
        EXPECT_EQ("2000", item.request.videoProfile);
        EXPECT_TRUE(item.request.itemId.isEmpty());
        // Holds for each kept version: a NULL left in an old column reads as 0, just like the
        // default of a column the upgrade added.
        EXPECT_EQ(0.0, item.request.audioOffset);
        EXPECT_EQ(0, item.request.pixelAspectRatioOverrideNumerator);
        EXPECT_EQ(1.0f, item.request.subtitleScaleAdjustment);
        EXPECT_EQ("#ffffff", item.request.subtitleColor);
        // In SQL, joining text with NULL gives NULL for the whole string, hence the coalesce
        // calls. The last two columns need none, since no old table had them and the upgrade fills
        // them.
        EXPECT_EQ(c.added, sql("select coalesce(audio_offset, '-') || '|' || coalesce(subtitle_offset, '-') || '|' || "
                               "coalesce(pixel_aspect_ratio_override_numerator, '-') || '|' || "
                               "coalesce(pixel_aspect_ratio_override_denominator, '-') || '|' || "
                               "subtitle_scale_adjustment || '|' || subtitle_color from conversion_request"));

        // The upgraded table puts its new columns last; rows are still written by name.
        Request request = fullRequest();
        history->storeItem(idOf("/converted/new.mp4"), request, "new-hash");
        // The old row has the hash "hash-old", so this finds only the one just stored.
        List<ConversionHistory::Item> stored(history->loadItems("hash-a"));
        ASSERT_EQ(1u, stored.size());
        EXPECT_EQ(request, stored->front().request);
        EXPECT_EQ("new-hash", stored->front().targetItemResourceHash);
        EXPECT_EQ("24", sql("select count(*) from pragma_table_info('conversion_request')"));
    }
}

TEST_F(ConversionHistoryTest, AMalformedFileIsRecreated)
{
    // The temporary pointer goes at the end of the statement, so the test keeps no history object
    // on the file while it is changed from outside.
    open()->storeItem(idOf("/converted/a.mp4"), fullRequest(), "h");
    // Makes the file large enough to damage: 300 rows with 200 characters of client_id are 60000
    // bytes before the other columns and the indexes.
    sql("with recursive n(i) as (select 1 union all select i + 1 from n where i < 300) insert into conversion_request "
        "(target_item_id, resource_hash, client_id) select 't' || i, 'hash-a', printf('%.200c', 'a') from n");
    // Damage pages of the table, past the schema and version pages.
    const auto size = std::filesystem::file_size(file);
    // With more than 16 pages of 4096 bytes, the middle lies at least 8 pages in, and 4 pages
    // written from there still end inside the file.
    ASSERT_GT(size, 16 * 4096u);
    {
        // Opened for reading and writing so that the content is kept; out alone would truncate the
        // file. The block closes the stream, and so flushes it, before SQLite reads the file
        // again.
        std::fstream damage(file, std::ios::in | std::ios::out | std::ios::binary);
        damage.seekp(static_cast<std::streamoff>(size / 2));
        const std::string garbage(4 * 4096, '\xA5');
        damage.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    }
    // Makes sure the damage is one that SQLite notices. The condition on client_id forces it to
    // read the rows themselves, where a plain count could be answered from an index that was not
    // hit.
    ASSERT_NE(std::string::npos, sql("select count(*) from conversion_request where client_id != ''").find("malformed"));

    AutoPtr<ConversionHistory> history = open();
    // The result does not matter here: the load runs into the damage and removes the file. It is
    // created again only by the next use, the store below.
    history->loadItems("hash-a");
    EXPECT_FALSE(std::filesystem::exists(file));
    history->storeItem(idOf("/converted/b.mp4"), fullRequest(), "h");
    // The damaged file held 301 rows with this hash, so a single one proves a fresh start.
    EXPECT_EQ(1u, List<ConversionHistory::Item>(history->loadItems("hash-a")).size());
    EXPECT_EQ("11", sql("select version from schema_version"));
}

TEST_F(ConversionHistoryTest, TheServiceAnswersOriginsFromTheHistoryOfTheDataFolder)
{
    ASSERT_FALSE(Ombrik::TestSupport::processHome().empty());
    // Drops an instance an earlier test may have left, so that the path and the rows come from a
    // newly made one.
    ConversionHistory::resetInstanceForTesting();
    const std::string expected = Ombrik::Talveen::PathManager::instance()
                                     .getFilePath(Ombrik::Talveen::PathManager::eDataFolder, "Data/ConversionHistory.db", false)
                                     .str();
    EXPECT_EQ(expected, ConversionHistory::instance().path().str());
    const ItemId target = idOf("/converted/origin.mp4");
    // Asked before anything is stored for this target: the answer is empty information, not an
    // error.
    EXPECT_TRUE(ConversionService::instance().getOriginalItemInfo(target).itemId.isEmpty());
    // Stored directly in the shared history and then read through the service, which shows that
    // both use the same instance.
    ConversionHistory::instance().storeItem(target, fullRequest(), String());
    const ConversionService::OriginalItemInfo origin = ConversionService::instance().getOriginalItemInfo(target);
    EXPECT_EQ(fullRequest().itemId, origin.itemId);
    EXPECT_EQ("hash-a", origin.resourceHash);
    EXPECT_TRUE(ConversionService::instance().getOriginalItemInfo(ItemId()).itemId.isEmpty());
    // Later tests in the same process must not be handed this instance.
    ConversionHistory::resetInstanceForTesting();
}

} // namespace
