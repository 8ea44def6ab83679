#include "FileSystemLoaderFixture.h"

#include "Server/Core/Settings/SharingConfiguration.h"
#include "tests/support/RunLoopForTests.h"
#include "tests/support/WaitFor.h"

#include <sys/time.h>

#include <chrono>
#include <memory>
#include <cstdio>
#include <thread>

using namespace LoaderTest;
using Ombrik::TestSupport::waitFor;

namespace {

constexpr Poco::Int64 kTestPollMilliseconds = 50;

// Every watcher of a test is polled in the same pass, so once a watcher that had to fire has
// fired, every change made before it has been seen by the others as well.
class WatchingTest : public SharesFixture
{
protected:
    void SetUp() override
    {
        SharesFixture::SetUp();
        Ombrik::TestSupport::ensureRunLoop();
        loader.watching().setPollPeriodForTesting(kTestPollMilliseconds);
    }
    void TearDown() override
    {
        for (CountingWatcher* watcher : watchers)
            loader.removeWatcher(watcher);
        SharesFixture::TearDown();
    }

    CountingWatcher* watch(const ItemId& id, const ItemLoader::LoadSettings& settings, RecordingResult* out = nullptr)
    {
        auto* watcher = new CountingWatcher;
        watchers.push_back(watcher);
        RecordingResult result;
        loader.load(id, settings, &result, watcher);
        if (out)
            *out = result;
        return watcher;
    }

    static bool firesOnce(CountingWatcher* watcher)
    {
        return waitFor([&] { return watcher->count.load() > 0; });
    }

    // Waits for two more polls, seen through a watcher that fires at the next poll.
    void twoMorePolls()
    {
        for (int i = 0; i < 2; ++i)
        {
            const std::string name = "sync" + std::to_string(syncCount++);
            addShare(name, name, folder(name));
            CountingWatcher* sync = watch(itemAt(name, ""), settingsFor("alice", false));
            Poco::File(base + "/" + name).remove(true);
            ASSERT_TRUE(firesOnce(sync));
        }
    }

    FileSystemLoader loader;
    std::vector<CountingWatcher*> watchers;
    int syncCount = 0;
};

} // namespace

// Each change a client can see notifies its folder watcher once; a text file notifies nobody.
TEST_F(WatchingTest, FolderWatchersFireOnceForVisibleChanges)
{
    for (const char* name : {"touch", "rename", "video", "text"})
    {
        folder(std::string("f/") + name);
        write(std::string("f/") + name + "/film.mkv");
    }
    addShare("f", "F", base + "/f");
    const auto watchFolder = [&](const std::string& relative) {
        RecordingResult result;
        CountingWatcher* watcher = watch(itemAt("f", relative), settingsFor("alice"), &result);
        EXPECT_EQ(result.error(), "");
        EXPECT_EQ(result.children.size(), 1u);
        return watcher;
    };
    CountingWatcher* touched = watchFolder("touch");
    CountingWatcher* renamed = watchFolder("rename");
    CountingWatcher* added = watchFolder("video");
    CountingWatcher* text = watchFolder("text");
    ASSERT_NE(loader.watching().pendingPollTask(), -1);

    const timeval times[2] = {{2000000, 0}, {2000000, 0}};
    ASSERT_EQ(::utimes((base + "/f/touch/film.mkv").c_str(), times), 0);
    ASSERT_EQ(std::rename((base + "/f/rename/film.mkv").c_str(), (base + "/f/rename/other.mkv").c_str()), 0);
    write("f/video/second.avi");
    write("f/text/notes.txt");

    EXPECT_TRUE(firesOnce(touched));
    EXPECT_TRUE(firesOnce(renamed));
    EXPECT_TRUE(firesOnce(added));
    twoMorePolls();
    EXPECT_EQ(text->count.load(), 0);
    EXPECT_EQ(touched->count.load(), 1);
    EXPECT_EQ(renamed->count.load(), 1);
    EXPECT_EQ(added->count.load(), 1);
}

// A removed share folder notifies its watchers; a load that found it missing notifies once
// it is back.
TEST_F(WatchingTest, RemovedAndRecreatedShareFolder)
{
    write("s/film.mkv");
    addShare("s", "S", base + "/s");
    CountingWatcher* present = watch(itemAt("s", ""), settingsFor("alice"));
    Poco::File(base + "/s").remove(true);
    EXPECT_TRUE(firesOnce(present));

    RecordingResult result;
    CountingWatcher* missing = watch(shareId("s"), settingsFor("alice"), &result);
    EXPECT_EQ(result.error(), "Shared folder not found.");
    RecordingResult fileResult;
    folder("s");
    CountingWatcher* missingFile = watch(itemAt("s", "late.mkv"), settingsFor("alice"), &fileResult);
    EXPECT_EQ(fileResult.error(), "File or folder not found.");
    EXPECT_TRUE(firesOnce(missing));
    write("s/late.mkv");
    EXPECT_TRUE(firesOnce(missingFile));
    twoMorePolls();
    EXPECT_EQ(present->count.load(), 1);
    EXPECT_EQ(missing->count.load(), 1);
    EXPECT_EQ(missingFile->count.load(), 1);
}

// Applying the sharing configuration again, even unchanged, notifies every top-level watcher
// once; access granted or lost notifies the watchers that depend on it.
TEST_F(WatchingTest, ShareListAndAccess)
{
    addShare("open", "Open", folder("open"));
    addShare("closed", "Closed", folder("closed"), {"bob"});
    CountingWatcher* topAlice = watch(ItemId(), settingsFor("alice"));
    CountingWatcher* topBob = watch(ItemId(), settingsFor("bob"));
    RecordingResult refused;
    CountingWatcher* denied = watch(shareId("closed"), settingsFor("alice"), &refused);
    EXPECT_EQ(refused.error(), "Not authorized.");
    CountingWatcher* bobsFolder = watch(shareId("closed"), settingsFor("bob"));
    twoMorePolls();
    EXPECT_EQ(topAlice->count.load() + topBob->count.load(), 2) << "the sync shares changed the list";
    CountingWatcher* again = watch(ItemId(), settingsFor("alice"));

    // The same configuration applied again, with access moved from bob to alice.
    ShareManager::instance().clear();
    addShare("open", "Open", base + "/open");
    addShare("closed", "Closed", base + "/closed", {"alice"});
    EXPECT_TRUE(firesOnce(again));
    EXPECT_TRUE(firesOnce(denied));
    EXPECT_TRUE(firesOnce(bobsFolder));
    twoMorePolls();
    EXPECT_EQ(again->count.load(), 1);
    EXPECT_EQ(denied->count.load(), 1);
    EXPECT_EQ(bobsFolder->count.load(), 1);
}

// removeWatcher destroys the watcher, fired or not, and nothing notifies it afterwards; with
// no active registration the run loop holds no poll task.
TEST_F(WatchingTest, RemoveWatcherAndIdleTimer)
{
    write("s/film.mkv");
    addShare("s", "S", base + "/s");
    EXPECT_EQ(loader.watching().pendingPollTask(), -1);

    std::atomic<bool> destroyed{false};
    auto* removed = new CountingWatcher(&destroyed);
    RecordingResult result;
    loader.load(shareId("s"), settingsFor("alice"), &result, removed);
    loader.removeWatcher(removed);
    EXPECT_TRUE(destroyed.load());
    write("s/second.mkv");

    std::atomic<bool> firedDestroyed{false};
    auto* fired = new CountingWatcher(&firedDestroyed);
    loader.load(shareId("s"), settingsFor("alice"), &result, fired);
    write("s/third.mkv");
    ASSERT_TRUE(waitFor([&] { return fired->count.load() == 1; }));
    // Its registration fired, so no poll is pending any more.
    EXPECT_TRUE(waitFor([&] { return loader.watching().pendingPollTask() == -1; }));
    loader.removeWatcher(fired);
    EXPECT_TRUE(firedDestroyed.load());
    loader.removeWatcher(nullptr);
    EXPECT_EQ(loader.watching().pendingPollTask(), -1);
}

// Polls that run while loaders come and go never reach a destroyed loader.
TEST_F(WatchingTest, LoaderDestroyedWhilePolling)
{
    write("s/film.mkv");
    addShare("s", "S", base + "/s");
    for (int i = 0; i < 20; ++i)
    {
        auto shortLived = std::make_unique<FileSystemLoader>();
        shortLived->watching().setPollPeriodForTesting(1);
        auto* watcher = new CountingWatcher;
        RecordingResult result;
        shortLived->load(shareId("s"), settingsFor("alice"), &result, watcher);
        std::this_thread::sleep_for(std::chrono::milliseconds(i % 4));
        shortLived->removeWatcher(watcher);
        auto left = std::make_unique<CountingWatcher>();
        shortLived->load(itemAt("s", "gone.mkv"), settingsFor("alice"), &result, left.get());
        std::this_thread::sleep_for(std::chrono::milliseconds(i % 3));
        // The loader's end destroys its registrations; the watcher stays the caller's.
        shortLived.reset();
    }
}

// The sharing configuration applied again unchanged replaces the registry's shares: every
// top-level watcher notifies once.
TEST_F(WatchingTest, ReappliedSharingConfigurationNotifiesTheTopLevelOnce)
{
    SharingConfiguration configuration;
    SharingConfiguration::SharedFolder shared;
    shared.id = "configured";
    shared.displayName = "Configured";
    shared.bookmark = Ombrik::Foundation::Bookmark::fromPath(String(folder("configured") + "/"), String());
    configuration.sharedFolders->push_back(shared);
    configuration.apply();

    RecordingResult result;
    // The configuration's own account sees every folder.
    CountingWatcher* top = watch(ItemId(), settingsFor(SharingConfiguration::masterAccountId), &result);
    ASSERT_FALSE(result.children.empty());
    EXPECT_EQ(result.children.front()->getItemId(), itemAt("configured", ""));
    configuration.apply();
    EXPECT_TRUE(firesOnce(top));
    twoMorePolls();
    EXPECT_EQ(top->count.load(), 1);
}
