// The indexing service and the music indexer over shares in a temporary folder, checked with
// sqlite3 on "Data/MediaInfo.db".

#include "MediaInfoTestSupport.h"

#include "Server/Core/Logging/Category.h"
#include "Server/Core/Logging/CategoryRegistry.h"
#include "Server/Core/Logging/Message.h"
#include "Server/Core/Logging/Sink.h"
#include "Server/Core/MediaInfo/IndexerList.h"
#include "Server/Core/MediaInfo/MediaInfoStore.h"
#include "Server/Core/MediaInfo/MusicIndexer.h"
#include "Server/Foundation/Bookmark.h"
#include "Server/Foundation/FileInfoProvider.h"
#include "tests/support/CommandOutput.h"

#include <Poco/Exception.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace MediaInfoTests;

namespace {

namespace fs = std::filesystem;
using Ombrik::Foundation::AutoPtr;
using Ombrik::Foundation::Bookmark;
using Ombrik::Foundation::List;
using Ombrik::Foundation::Set;
using Ombrik::Foundation::String;
using Ombrik::Talveen::Model::IndexerList;
using Ombrik::Talveen::Model::IndexingProgress;
using Ombrik::Talveen::Model::MediaInfo;
using Ombrik::Talveen::Model::MediaInfoStore;
using Ombrik::Talveen::Model::MusicIndexer;
using Ombrik::Talveen::Model::Share;
using Ombrik::TestSupport::commandOutput;

// Runs the music indexer over temporary folders and checks what it leaves in the database, in its
// log and in its progress object. The fixture suite makes the music files once; a test then copies
// some of them into a folder of its own with put, calls run, and reads the rows back through
// sqlite3 or the messages through IndexerLog. That log sink is shared by the whole process, so it
// has to be emptied before a run whose messages are compared. The test at the end needs no files
// and releases the indexer list for good.
const std::string kScript = MUSIC_FIXTURES;

// The folder reaches the indexer through bookmark() alone: paths() is empty and both names are
// fixed, so shares over different folders differ in nothing else.
class FolderShare : public Share
{
public:
    explicit FolderShare(const std::string& path) : path(path) {}
    String name() const override { return "Music"; }
    Set<String> paths() const override { return Set<String>(); }
    bool isListed() const override { return true; }
    String displayName() const override { return "Music"; }
    Bookmark bookmark() const override { return Bookmark::fromPath(path, path); }
    bool isAccessibleBy(const String&) const override { return true; }

private:
    std::string path;
};

// Every message of the music indexer, with its priority.
class IndexerLog : public Ombrik::Talveen::Logging::Sink
{
public:
    // Messages of other categories are dropped before the lock is taken. The lock lets a message
    // arrive on one thread while a test calls take on another.
    void log(const Ombrik::Talveen::Logging::Category* category, const Ombrik::Talveen::Logging::Message& message) override
    {
        if (category->name() != "core.musicIndexer")
            return;
        std::lock_guard<std::mutex> guard(mutex);
        lines.push_back({message.priority(), message.text().str()});
    }

    // Returns the texts of one priority in the order logged, but clears the lines of every
    // priority. After a run that logged an Info and an Error, take(Message::Error) gives the error
    // and the Info line is lost, so a test can read one priority per run.
    std::vector<std::string> take(int priority)
    {
        std::lock_guard<std::mutex> guard(mutex);
        std::vector<std::string> taken;
        for (const auto& [p, text] : lines)
            if (p == priority)
                taken.push_back(text);
        lines.clear();
        return taken;
    }

    static IndexerLog& instance()
    {
        // The initialiser of a local static runs once, so the sink is registered a single time, at
        // the first call; what was logged before that is not captured. Nothing here deletes the
        // sink, because the registry holds its raw pointer.
        static IndexerLog* sink = [] {
            auto* created = new IndexerLog;
            Ombrik::Talveen::Logging::CategoryRegistry::instance()->addSink(created);
            return created;
        }();
        return *sink;
    }

private:
    std::mutex mutex;
    std::vector<std::pair<int, std::string>> lines;
};

using Ombrik::Talveen::Logging::Message;

class MusicIndexerTest : public DataFolderTest
{
protected:
    static void SetUpTestSuite()
    {
        // This function hides the one of the base class, so the run loop has to be started by an
        // explicit call.
        DataFolderTest::SetUpTestSuite();
        int status = -1;
        commandOutput("/usr/bin/python3 -c 'import mutagen' 2>/dev/null", &status);
        if (status != 0)
        {
            skipReason = "python3-mutagen is not installed (scripts/install-dependencies.sh installs it)";
            return;
        }
        // mkdtemp replaces the six X in place, which is why the pattern is a modifiable string and
        // becomes the folder name afterwards.
        std::string pattern = (fs::temp_directory_path() / "ombrik-music-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            return;
        music = pattern;
        commandOutput("/usr/bin/python3 '" + kScript + "' make '" + (music / "made").string() + "'", &status);
        if (status != 0)
            skipReason = "making the music files failed";
    }

    static void TearDownTestSuite()
    {
        // The path stays empty when the suite was skipped before its folder was made, and then
        // there is nothing to remove.
        if (!music.empty())
            fs::remove_all(music);
    }

    void SetUp() override
    {
        if (!skipReason.empty())
            GTEST_SKIP() << skipReason;
        // A skip raised in the base returns from the base function only, so the lines below still
        // run; gtest then leaves out the test body.
        DataFolderTest::SetUp();
        // The folder carries the name of the running test, so rows and log lines of one test
        // cannot be taken for those of another.
        share = music / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(share);
        fs::create_directories(share);
        // The result is ignored: the call empties the log, and in the first test it also registers
        // the sink before anything is indexed.
        IndexerLog::instance().take(0);
    }

    static fs::path made(const char* name) { return music / "made" / name; }

    // The target name is free, so a test can give known content another extension or case. Missing
    // parent folders are made, and an existing target is overwritten.
    void put(const char* from, const fs::path& to)
    {
        fs::create_directories(to.parent_path());
        fs::copy_file(made(from), to, fs::copy_options::overwrite_existing);
    }

    // Makes one share per folder and keeps their order. The tests read the database right after
    // this, so they rely on index having finished when it returns.
    void run(const std::vector<std::string>& folders)
    {
        List<AutoPtr<Share>> shares;
        for (const std::string& folder : folders)
            shares.append(AutoPtr<Share>(new FolderShare(folder)));
        indexer->index(progress, shares);
    }

    // "name|Name property" of every stored file of the folder, sorted.
    std::string stored(const fs::path& folder)
    {
        // The directory column ends in a slash, hence the one added here. "stream_name is null"
        // picks the Name of the record and not of one of its streams, and coalesce keeps a file
        // without a Name in the list as "name|". Names sort by bytes, so "Track.flac" comes before
        // "old.m4a".
        return sqliteCli(database(),
                         "select group_concat(name || '|' || coalesce((select value_string from property where "
                         "media_info_id = m.id and key = 'Name' and stream_name is null), ''), ', ') from (select * "
                         "from media_info where directory = '" + folder.string() + "/' order by name) m");
    }

    static std::string database() { return dataFolder() + "MediaInfo.db"; }

    static inline std::string skipReason;
    static inline fs::path music;
    fs::path share;
    // gtest builds a new fixture object for each test, so progress and indexer start fresh, unlike
    // the static members above them.
    IndexingProgress progress;
    AutoPtr<MusicIndexer> indexer{new MusicIndexer};
};

TEST_F(MusicIndexerTest, ChangedMusicFilesAreStoredAndVanishedOnesRemoved)
{
    // The names mix upper and lower case on purpose. "noextension" holds real MP3 data and is
    // still missing from the expected rows, which shows that the extension decides and not the
    // content.
    put("v1v2.mp3", share / "Song.MP3");
    put("aac.m4a", share / "old.m4a");
    put("generic.flac", share / "Track.flac");
    put("generic.ogg", share / "Clip.ogv");
    put("generic.flac", share / "Short.FLA");
    put("apic_0.mp3", share / "noextension");
    std::ofstream(share / "cover.jpg") << "not a picture";
    std::ofstream(share / "broken.mp3") << "not music either";
    run({share.string()});
    EXPECT_EQ(stored(share), "Clip.ogv|Ogg Title, Short.FLA|FLAC Title, Song.MP3|Zweiter Titel \xC3\xA9\xC3\xA8, "
                             "Track.flac|FLAC Title, old.m4a|M4A Title \xE2\x98\x83");
    EXPECT_EQ(progress.getCurrentItem(), "");

    // old.m4a gets other tags but keeps its size and time: it is not read again. A video row of
    // the same folder, stored by the analysis for another size, stays; the vanished file goes.
    const Poco::Timestamp oldTime = Ombrik::Foundation::FileInfoProvider::instance()
                                        .getFileInfo((share / "old.m4a").string(), 0)
                                        .modified();
    {
        std::string bytes;
        {
            std::ifstream in(share / "old.m4a", std::ios::binary);
            bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        const auto at = bytes.find("M4A Title");
        ASSERT_NE(at, std::string::npos);
        // Both titles are nine bytes long, so the file size and the offsets inside the file stay
        // as they were.
        bytes.replace(at, 9, "New Title");
        std::ofstream(share / "old.m4a", std::ios::binary | std::ios::trunc) << bytes;
        const auto seconds = std::chrono::microseconds(oldTime.epochMicroseconds());
        // Writing gave the file a new time, so the old one is put back once the temporary stream
        // above has closed. Without this the file would count as changed and "New Title" would be
        // stored.
        fs::last_write_time(share / "old.m4a",
                            fs::file_time_type::clock::from_sys(std::chrono::system_clock::time_point(seconds)));
    }
    // The file must exist on disk, or its row would be removed like that of Track.flac. Its five
    // bytes do not match the stored size of 12345, so the row can stay only if the clean-up goes
    // by name.
    std::ofstream(share / "clip.mkv") << "video";
    AutoPtr<MediaInfo> video(new MediaInfo);
    video->setMediaInfoType(1);
    video->setProperty("Name", "Video");
    MediaInfoStore::instance().storeMediaInfo(
        MediaInfoStore::Key("FS", share.string(), "clip.mkv", Poco::Timestamp(0), 12345), video);
    fs::remove(share / "Track.flac");
    // Drops the messages of the first run, which would otherwise stand in front of the two
    // expected below.
    IndexerLog::instance().take(0);

    run({share.string()});
    EXPECT_EQ(stored(share), "Clip.ogv|Ogg Title, Short.FLA|FLAC Title, Song.MP3|Zweiter Titel \xC3\xA9\xC3\xA8, "
                             "clip.mkv|Video, old.m4a|M4A Title \xE2\x98\x83");
    // broken.mp3 never got an entry, so it counts as changed in every run.
    EXPECT_EQ(IndexerLog::instance().take(Message::Info),
              (std::vector<std::string>{"Reindexing item " + share.string() + "/broken.mp3",
                                        "File " + share.string() + "/Track.flac no longer exists, removing from index"}));
}

TEST_F(MusicIndexerTest, SubFoldersComeAfterTheFilesOfTheirParentAndLinksAreVisitedOnce)
{
    put("generic.flac", share / "b" / "inner.flac");
    put("generic.flac", share / "a.flac");
    put("generic.flac", share / "z.flac");
    put("generic.flac", share / "b" / "c" / "deep.flac");
    // Both links lead back to a folder above them. A walk that followed them without remembering
    // visited folders would index the same files again under longer paths.
    fs::create_directory_symlink(share, share / "b" / "loop");
    fs::create_directory_symlink(share / "b", share / "b" / "c" / "up");
    run({share.string()});

    std::vector<std::string> order;
    // Cuts the message down to the path below the share: "Reindexing item <share>/b/inner.flac"
    // becomes "b/inner.flac". The added 1 skips the slash.
    for (const std::string& line : IndexerLog::instance().take(Message::Info))
        order.push_back(line.substr(line.find(share.string()) + share.string().size() + 1));
    ASSERT_EQ(order.size(), 4u);
    // The order of files within one folder is not fixed, so the first two are compared as a set;
    // the places of the deeper files are checked exactly.
    const std::set<std::string> top(order.begin(), order.begin() + 2);
    EXPECT_EQ(top, (std::set<std::string>{"a.flac", "z.flac"}));
    EXPECT_EQ(order[2], "b/inner.flac");
    EXPECT_EQ(order[3], "b/c/deep.flac");
    EXPECT_EQ(sqliteCli(database(), "select count(*) from media_info"), "4");
}

TEST_F(MusicIndexerTest, AShareThatCannotBeListedIsLoggedAndTheNextIsIndexed)
{
    put("generic.flac", share / "second" / "one.flac");
    const std::string missing = (share / "missing").string();
    // The missing folder comes first, so an indexer that gave up at the first error would leave
    // "second" without rows.
    run({missing, (share / "second").string()});
    const std::vector<std::string> errors = IndexerLog::instance().take(Message::Error);
    ASSERT_EQ(errors.size(), 1u);
    // rfind with position 0 matches at the start only, so this is a prefix test. The spelling is
    // that of the logged message and has to be the same in both places.
    EXPECT_EQ(errors[0].rfind("Error occured while trying to index share: ", 0), 0u) << errors[0];
    EXPECT_NE(errors[0].find("missing"), std::string::npos) << errors[0];
    EXPECT_EQ(stored(share / "second"), "one.flac|FLAC Title");
}

TEST_F(MusicIndexerTest, ProgressNamesTheFileBeingIndexed)
{
    // Sixty files give the polling thread many chances to catch a name while the run lasts.
    for (int i = 0; i < 60; ++i)
        put("generic.flac", share / ("track" + std::to_string(i) + ".flac"));
    std::atomic<bool> done{false};
    std::set<std::string> seen;
    // The set belongs to the watcher until join returns, so it needs no lock; the atomic flag is
    // what ends the loop. Empty items are passed over because they mean that no file is being
    // indexed.
    std::thread watcher([&] {
        while (!done)
        {
            const std::string item = progress.getCurrentItem().str();
            if (!item.empty())
                seen.insert(item);
        }
    });
    run({share.string()});
    done = true;
    watcher.join();
    EXPECT_EQ(progress.getCurrentItem(), "");
    ASSERT_FALSE(seen.empty());
    for (const std::string& item : seen)
    {
        EXPECT_EQ(fs::path(item).parent_path(), share) << item;
        EXPECT_EQ(fs::path(item).extension(), ".flac") << item;
    }
}

TEST_F(MusicIndexerTest, ExtensionsOfMusicInAnyCase)
{
    for (const char* yes : {"mp3", "MP3", "m4a", "M4a", "ogv", "flac", "FLA"})
        EXPECT_TRUE(MusicIndexer::isMusicFile(yes)) << yes;
    // The extension is compared as a whole and without a dot: "mp33" and " mp3" fail, and "ogg" is
    // refused although "ogv" is accepted.
    for (const char* no : {"", "jpg", "mp4", "mp33", " mp3", "ogg", "wav"})
        EXPECT_FALSE(MusicIndexer::isMusicFile(no)) << no;
}

TEST(IndexingServiceTest, HoldsItsIndexersUntilReleased)
{
    AutoPtr<MusicIndexer> indexer(new MusicIndexer);
    EXPECT_EQ(indexer->getIdentifier(), "MusicIndexer");
    EXPECT_EQ(indexer->getDisplayName(), "Music Indexer");
    IndexerList::instance().addIndexer(indexer);
    const auto indexers = IndexerList::instance().getIndexers();
    // The count holds only if nothing else in this process has added an indexer before.
    ASSERT_EQ(indexers.size(), 1u);
    EXPECT_EQ(indexers.begin()->get(), indexer.get());
    IndexerList::instance().getProgress().setCurrentItem("/music/a.mp3");
    EXPECT_EQ(IndexerList::instance().getProgress().getCurrentItem(), "/music/a.mp3");
    // After the release instance() throws instead of making a new list, so code that needs the
    // list must run before this point in the process.
    IndexerList::releaseInstance();
    try
    {
        IndexerList::instance();
        ADD_FAILURE() << "no exception";
    }
    catch (const Poco::NotFoundException& e)
    {
        EXPECT_EQ(e.message(), "Singleton has already been released!");
    }
}

} // namespace
