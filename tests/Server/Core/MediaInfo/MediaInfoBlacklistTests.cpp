/*
 * Checks how a blacklist kept in an SQLite file turns analyses that never ended into crash levels.
 * An analysis is a row in currently_analyzed between startAnalyze() and endAnalyze(); dropping the
 * object without the second call stands for a crash, and the next object made over the same file
 * moves such rows into the blacklist table. Inner scopes mark where one process ends and the next
 * begins. The tables are read through sqliteCli() as well as through the class, and resets,
 * threads and damaged files are covered too.
 */
#include "MediaInfoTestSupport.h"

#include "Server/Core/MediaInfo/MediaInfoBlacklist.h"
#include "Server/Core/MediaInfo/MediaInfoService.h"
#include "Server/Foundation/AutoPtr.h"

#include <Poco/File.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

using namespace MediaInfoTests;
using Ombrik::Foundation::AutoPtr;
using Ombrik::Talveen::Model::MediaInfoBlacklist;
using Ombrik::Talveen::Model::MediaInfoService;

namespace {

// The tests expect ids to start at 1, so no database file may survive from an earlier test; the
// fixture relies on DataFolderTest for that.
class MediaInfoBlacklistTest : public DataFolderTest
{
protected:
    // A new blacklist, as at the start of the next process.
    static AutoPtr<MediaInfoBlacklist> restart() { return AutoPtr<MediaInfoBlacklist>(new MediaInfoBlacklist); }

    // Gives one "path|level" line per row, sorted so that insertion order does not matter, and ""
    // for an empty table.
    std::string levels() const { return sqliteCli(file, "select path, level from blacklist order by path"); }

    std::string file = dataFolder() + "MediaBlacklist.db";
};

TEST_F(MediaInfoBlacklistTest, AnalysesLeftOverAtAnEndRaiseTheLevelUntilBlacklisted)
{
    const char* broken = "/media/Broken.mkv";
    {
        AutoPtr<MediaInfoBlacklist> blacklist = restart();
        EXPECT_FALSE(blacklist->isBlacklisted(broken));
        blacklist->startAnalyze(broken);
        // One path in two analyses at the end counts twice.
        blacklist->startAnalyze("/media/Twice.mkv");
        blacklist->startAnalyze("/media/Twice.mkv");
    }
    {
        AutoPtr<MediaInfoBlacklist> blacklist = restart();
        // Read before any call on the new object, so construction alone must have moved the
        // leftover rows. Level 1 still allows an analysis, level 2 does not.
        EXPECT_EQ("/media/Broken.mkv|1\n/media/Twice.mkv|2", levels());
        EXPECT_EQ("0", sqliteCli(file, "select count(*) from currently_analyzed"));
        EXPECT_FALSE(blacklist->isBlacklisted(broken)) << "one crash: analysed once more";
        EXPECT_TRUE(blacklist->isBlacklisted("/media/Twice.mkv"));
        blacklist->startAnalyze(broken);
    }
    AutoPtr<MediaInfoBlacklist> blacklist = restart();
    EXPECT_EQ("/media/Broken.mkv|2\n/media/Twice.mkv|2", levels());
    EXPECT_TRUE(blacklist->isBlacklisted(broken));
    EXPECT_FALSE(blacklist->isBlacklisted("/media/broken.mkv")) << "paths compare as stored";
}

TEST_F(MediaInfoBlacklistTest, FinishedAnalysesLeaveNoTrace)
{
    {
        AutoPtr<MediaInfoBlacklist> blacklist = restart();
        const Poco::Int64 first = blacklist->startAnalyze("/media/a.mkv");
        const Poco::Int64 second = blacklist->startAnalyze("/media/b.mkv");
        EXPECT_EQ(1, first);
        EXPECT_EQ(2, second);
        EXPECT_EQ("1|/media/a.mkv\n2|/media/b.mkv", sqliteCli(file, "select id, path from currently_analyzed order by id"));
        blacklist->endAnalyze(first);
        // An id of -1 belongs to no row and must leave the second analysis untouched.
        blacklist->endAnalyze(-1);
        EXPECT_EQ("2|/media/b.mkv", sqliteCli(file, "select id, path from currently_analyzed"));
    }
    // The temporary object lives for this statement only, which is enough to count the analysis of
    // b.mkv that was still open.
    restart();
    EXPECT_EQ("/media/b.mkv|1", levels());
}

TEST_F(MediaInfoBlacklistTest, ServiceResetsTheBlacklist)
{
    {
        AutoPtr<MediaInfoBlacklist> blacklist = restart();
        blacklist->startAnalyze("/media/Broken.mkv");
        blacklist->startAnalyze("/media/Broken.mkv");
    }
    // Its first use evaluates what the previous process left.
    MediaInfoService& service = MediaInfoService::instance();
    EXPECT_EQ("/media/Broken.mkv|2", levels());

    service.deleteDatabaseOf();
    EXPECT_FALSE(Poco::File(file).exists());
    AutoPtr<MediaInfoBlacklist> blacklist = restart();
    EXPECT_FALSE(blacklist->isBlacklisted("/media/Broken.mkv"));
    // Ids go on counting across restarts, so a 1 here shows that the table is new.
    EXPECT_EQ(1, blacklist->startAnalyze("/media/Other.mkv"));

    service.cancelAnalyses();
    // The release holds for the rest of the process: a later test here cannot use instance()
    // again.
    MediaInfoService::releaseInstance();
    try
    {
        MediaInfoService::instance();
        FAIL() << "the released service was made again";
    }
    catch (const Poco::NotFoundException& exc)
    {
        EXPECT_EQ("Singleton has already been released!", exc.message());
    }
}

TEST_F(MediaInfoBlacklistTest, ResetsDuringAnalysesLeaveNoCrashRecord)
{
    AutoPtr<MediaInfoBlacklist> blacklist = restart();
    std::atomic<int> failures{0};
    std::vector<std::thread> analyses;
    for (int thread = 0; thread < 3; ++thread)
    {
        analyses.emplace_back([&, thread] {
            const std::string path = "/media/" + std::to_string(thread) + ".mkv";
            for (int round = 0; round < 30; ++round)
            {
                const Poco::Int64 id = blacklist->startAnalyze(path);
                // Worker threads only count failures; the single check follows after the join.
                // Each round adds at most 1.
                failures += id < 1 || blacklist->isBlacklisted(path);
                blacklist->endAnalyze(id);
            }
        });
    }
    for (int reset = 0; reset < 10; ++reset)
    {
        blacklist->deleteDatabase();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    for (std::thread& analysis : analyses)
        analysis.join();
    EXPECT_EQ(0, failures.load());
    // A row left by any of the 90 rounds would become a level here, even if a reset fell between
    // its start and its end.
    restart();
    EXPECT_EQ("", levels()) << "every analysis ended";
}

TEST_F(MediaInfoBlacklistTest, DamagedFileNeverStopsAnAnalysis)
{
    struct Damage
    {
        const char* name;
        bool replacedByFreshFile;
    };
    for (const Damage damage : {Damage{"not a database at all", false}, Damage{"a table page overwritten", true}})
    {
        SCOPED_TRACE(damage.name);
        std::filesystem::remove(file);
        {
            AutoPtr<MediaInfoBlacklist> blacklist = restart();
            blacklist->startAnalyze("/media/Broken.mkv");
            blacklist->startAnalyze("/media/Broken.mkv");
        }
        if (damage.replacedByFreshFile)
        {
            // SQLite numbers pages from 1, so page 3 would start at byte 8192 with pages of 4096
            // bytes. Page 1 with the file header stays intact, so the file still opens as a
            // database and the damage shows only when the table is read.
            const int page = std::stoi(sqliteCli(file, "select rootpage from sqlite_master where name='currently_analyzed'"));
            std::fstream stream(file, std::ios::in | std::ios::out | std::ios::binary);
            stream.seekp(std::streamoff(page - 1) * 4096);
            stream << std::string(4096, '\xff');
        }
        else
        {
            std::ofstream(file, std::ios::trunc) << std::string(8192, 'x');
        }

        AutoPtr<MediaInfoBlacklist> blacklist;
        ASSERT_NO_THROW(blacklist = restart());
        EXPECT_FALSE(blacklist->isBlacklisted("/media/Broken.mkv"));
        const Poco::Int64 id = blacklist->startAnalyze("/media/Next.mkv");
        blacklist->endAnalyze(id);
        // A file SQLite calls malformed is deleted and the next use starts afresh.
        EXPECT_EQ(damage.replacedByFreshFile ? 1 : -1, id);
    }
}

} // namespace
