#include "MediaInfoTestSupport.h"

#include "Server/Core/MediaInfo/MediaInfoBlacklist.h"
#include "Server/Core/MediaInfo/MediaInfoService.h"
#include "tests/support/CommandOutput.h"
#include "tests/support/WaitFor.h"

#include <csignal>
#include <fstream>

#include <sys/wait.h>
#include <unistd.h>

using namespace MediaInfoTests;
using Ombrik::Foundation::AutoPtr;
using Ombrik::Talveen::Model::MediaInfoBlacklist;

namespace {

// A separate process analyses a file and is killed with SIGKILL during the analysis, as a
// crash would end the server; the next processes see the crash levels.
class MediaInfoCrashTest : public DataFolderTest
{
protected:
    std::string blacklist(const std::string& query)
    {
        return sqliteCli(dataFolder() + "MediaBlacklist.db", query);
    }

    // Starts the helper and kills it once its own analysis of the path is recorded.
    void crashDuringAnalysis(const std::string& path, int analysis)
    {
        const pid_t child = ::fork();
        ASSERT_NE(-1, child);
        if (child == 0)
        {
            ::execl(OMBRIK_ANALYSIS_HELPER, OMBRIK_ANALYSIS_HELPER, path.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        const bool analysing = Ombrik::TestSupport::waitFor(
            [&] {
                return blacklist("select count(*) from currently_analyzed where path='" + path +
                                 "' and id=" + std::to_string(analysis)) == "1";
            },
            60000);
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(analysing) << "the helper never started its analysis";
        ASSERT_TRUE(WIFSIGNALED(status));
    }
};

TEST_F(MediaInfoCrashTest, TwoCrashesBlacklistUntilTheBlacklistIsCleared)
{
    const std::string path = dataFolder() + "../Large.ts";
    std::ofstream(path) << std::string(1 << 20, 'G');

    crashDuringAnalysis(path, 1);
    // The next process counts one crash and still analyses the file.
    crashDuringAnalysis(path, 2);
    EXPECT_EQ(path + "|1", blacklist("select path, level from blacklist"));

    const std::string answer = helperOutput(std::string(OMBRIK_ANALYSIS_HELPER) + " '" + path + "'");
    EXPECT_EQ("File has caused server crash.\n", answer);
    EXPECT_EQ(path + "|2", blacklist("select path, level from blacklist"));
    EXPECT_EQ("0", blacklist("select count(*) from currently_analyzed")) << "not analysed";
    EXPECT_EQ("0", sqliteCli(dataFolder() + "MediaInfo.db", "select count(*) from media_info")) << "never stored";

    // What "/clear/mediaBlacklist" does.
    {
        Ombrik::Talveen::Model::MediaInfoService service;
        service.deleteDatabaseOf();
    }
    AutoPtr<MediaInfoBlacklist> fresh(new MediaInfoBlacklist);
    EXPECT_FALSE(fresh->isBlacklisted(path));
}

} // namespace
