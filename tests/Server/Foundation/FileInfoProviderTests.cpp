/*
 * Checks file listing and single-file queries against real files in a temporary folder that each
 * test creates and removes. The tests cover names and paths, flags, sizes and times, symbolic
 * links and shortcuts, and the Poco exceptions raised on failure. Two tests look at the listing
 * cache, which works within a scope on a Poco thread and must never show old results outside it.
 * The rest covers the file helpers for large offsets and time zones, and special files such as
 * pipes and sockets.
 */
#include "Server/Foundation/FileInfoProvider.h"
#include "Server/Foundation/FileUtil.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/TemporaryFile.h>
#include <Poco/Thread.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

using namespace Ombrik::Foundation;

namespace {

class FileInfoProviderTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // tempName only makes up an unused name, so the folder has to be created before a test can
        // write into it.
        m_root = Poco::TemporaryFile::tempName();
        Poco::File(m_root).createDirectories();
    }
    // The true argument removes the folder with everything in it.
    void TearDown() override { Poco::File(m_root).remove(true); }

    std::string path(const std::string& name) const { return m_root + "/" + name; }

    void write(const std::string& name, const std::string& content = "data")
    {
        std::ofstream(path(name)) << content;
    }

    // Indexes the listing by name, because the order in which a folder returns its entries is not
    // fixed.
    std::map<std::string, FileInfo> list(const std::string& folder, int options = 0)
    {
        std::map<std::string, FileInfo> byName;
        List<FileInfo> entries(FileInfoProvider::instance().listDirectory(folder, options));
        for (const FileInfo& info : entries) {
            byName[info.name().str()] = info;
        }
        // An entry listed twice would overwrite itself in the map, so the sizes would differ.
        EXPECT_EQ(byName.size(), entries.size());
        return byName;
    }

    // Reduces a listing to its names, which is enough to see how fresh a cached listing is.
    static std::set<std::string> names(const List<FileInfo>& entries)
    {
        std::set<std::string> result;
        for (const FileInfo& info : entries) {
            result.insert(info.name().str());
        }
        return result;
    }

    // Runs the body on a Poco::Thread, as pool threads are.
    static void onPocoThread(const std::function<void()>& body)
    {
        struct Body : Poco::Runnable
        {
            explicit Body(const std::function<void()>& f) : function(f) {}
            void run() override { function(); }
            std::function<void()> function;
        } runnable(body);
        // The thread runs the object by reference, so it must stay alive until join returns.
        // Joining also makes the results the body wrote visible to the caller.
        Poco::Thread thread;
        thread.start(runnable);
        thread.join();
    }

    std::string m_root;
};

} // namespace

TEST(FileInfoTest, DefaultValue)
{
    // The two timestamps bracket the construction, so the default creation time can be checked
    // without knowing its exact value.
    Poco::Timestamp before;
    FileInfo info;
    Poco::Timestamp after;
    EXPECT_TRUE(info.name().isEmpty());
    EXPECT_TRUE(info.path().isEmpty());
    EXPECT_FALSE(info.isDirectory() || info.isLink() || info.isHidden() || info.isWritable() || info.isReadable() ||
                 info.isExecutable() || info.isDevice() || info.isShortcut() || info.reservedFlag1() ||
                 info.reservedFlag2());
    EXPECT_EQ(info.size(), 0);
    EXPECT_GE(info.created(), before);
    EXPECT_LE(info.created(), after);
    // All three times come from one instant; separate clock readings could differ.
    EXPECT_EQ(info.modified(), info.created());
    EXPECT_EQ(info.accessed(), info.created());
}

TEST_F(FileInfoProviderTest, ListingWithAndWithoutTrailingSeparator)
{
    write("a.txt");
    // Starts with two dots but is an ordinary file. Leaving out entries by prefix instead of by
    // the exact names "." and ".." would lose it.
    write("..twodots");
    Poco::File(path("sub")).createDirectory();
    // Both spellings must give the same paths, without a doubled separator from the second.
    for (const std::string& folder : {m_root, m_root + "/"}) {
        auto entries = list(folder);
        ASSERT_EQ(entries.size(), 3u) << folder;
        EXPECT_EQ(entries.count("."), 0u);
        EXPECT_EQ(entries.count(".."), 0u);
        for (const auto& [name, info] : entries) {
            EXPECT_EQ(info.path(), m_root + "/" + name);
        }
        EXPECT_TRUE(entries["sub"].isDirectory());
        EXPECT_FALSE(entries["a.txt"].isDirectory());
    }
}

TEST_F(FileInfoProviderTest, FlagsSizeAndTimes)
{
    write("plain.txt", "12345");
    write(".hidden");
    write("readonly.txt");
    // Mode 0444 has no write bit, so the file must show as readable but not writable.
    ASSERT_EQ(chmod(path("readonly.txt").c_str(), 0444), 0);
    // Created without execute permission, so the executable flag has to come from the extension,
    // whatever its case. The next file checks the same for shortcuts.
    write("RUN.EXE");
    write("file.LnK");
    Poco::File(path("folder.lnk")).createDirectory();
    // Taken once all files exist, which makes it an upper bound for their modification times.
    Poco::Timestamp after;

    auto entries = list(m_root, FileInfoProvider::ResolveLinks | FileInfoProvider::ResolveShortcuts);
    const FileInfo& plain = entries["plain.txt"];
    EXPECT_EQ(plain.size(), 5);
    EXPECT_TRUE(plain.isWritable());
    EXPECT_TRUE(plain.isReadable());
    EXPECT_FALSE(plain.isHidden() || plain.isExecutable() || plain.isShortcut() || plain.isLink() || plain.isDevice());
    EXPECT_LE(plain.modified(), after);
    // Timestamp::resolution is the number of ticks in a second, so this allows one minute. It
    // catches times in the wrong unit or epoch.
    EXPECT_GT(plain.modified(), after - 60 * Poco::Timestamp::resolution());
    EXPECT_LE(plain.created(), plain.modified());

    EXPECT_TRUE(entries[".hidden"].isHidden());
    EXPECT_FALSE(entries["readonly.txt"].isWritable());
    EXPECT_TRUE(entries["readonly.txt"].isReadable());
    EXPECT_TRUE(entries["RUN.EXE"].isExecutable());
    // A regular ".lnk" file is a shortcut without a readable target, and no error.
    EXPECT_TRUE(entries["file.LnK"].isShortcut());
    EXPECT_TRUE(entries["file.LnK"].shortcutTarget().isEmpty());
    EXPECT_TRUE(entries["folder.lnk"].isShortcut());
    EXPECT_TRUE(entries["folder.lnk"].isDirectory());

    // getFileInfo agrees with the listing.
    FileInfo single = FileInfoProvider::instance().getFileInfo(path("plain.txt"), 0);
    EXPECT_EQ(single.name(), "plain.txt");
    EXPECT_EQ(single.path(), path("plain.txt"));
    EXPECT_EQ(single.size(), 5);
    EXPECT_EQ(single.modified(), plain.modified());
    EXPECT_TRUE(FileInfoProvider::instance().getFileInfo(path(".hidden"), 0).isHidden());
    // A path ending in a separator has an empty name.
    FileInfo folder = FileInfoProvider::instance().getFileInfo(m_root + "/", 0);
    EXPECT_TRUE(folder.isDirectory());
    EXPECT_TRUE(folder.name().isEmpty());
}

TEST_F(FileInfoProviderTest, SymbolicLinksStandInForLinksAndShortcuts)
{
    write("target.txt", "abc");
    Poco::File(path("dir")).createDirectory();
    // A relative target is resolved from the folder of the link, but linkTarget reports the text
    // as stored: "target.txt", not a full path.
    ASSERT_EQ(symlink("target.txt", path("file-link").c_str()), 0);
    ASSERT_EQ(symlink(path("dir").c_str(), path("dir-link").c_str()), 0);
    // Nothing exists under this name, so the link can be read but not followed.
    ASSERT_EQ(symlink("missing", path("dangling").c_str()), 0);
    // A symbolic link with a shortcut's extension counts as a shortcut, and its target is read
    // from the link.
    ASSERT_EQ(symlink("target.txt", path("short.lnk").c_str()), 0);

    // Without options the kind of entry is still detected, but the targets stay empty.
    auto plain = list(m_root, 0);
    EXPECT_TRUE(plain["file-link"].isLink());
    EXPECT_TRUE(plain["file-link"].linkTarget().isEmpty());
    EXPECT_TRUE(plain["short.lnk"].shortcutTarget().isEmpty());

    auto resolved = list(m_root, FileInfoProvider::ResolveLinks | FileInfoProvider::ResolveShortcuts);
    EXPECT_EQ(resolved["file-link"].linkTarget(), "target.txt");
    EXPECT_EQ(resolved["file-link"].size(), 3);  // the target's size
    EXPECT_FALSE(resolved["file-link"].isShortcut());
    EXPECT_TRUE(resolved["dir-link"].isLink());
    // Links are followed for size and type, so a link to a folder is both a link and a folder.
    EXPECT_TRUE(resolved["dir-link"].isDirectory());
    EXPECT_EQ(resolved["dir-link"].linkTarget(), path("dir"));
    EXPECT_TRUE(resolved["dangling"].isLink());
    // A broken link does not make the listing fail. It remains a link with its stored target, and
    // is no folder.
    EXPECT_FALSE(resolved["dangling"].isDirectory());
    EXPECT_EQ(resolved["dangling"].linkTarget(), "missing");
    EXPECT_TRUE(resolved["short.lnk"].isShortcut());
    EXPECT_EQ(resolved["short.lnk"].shortcutTarget(), "target.txt");
    EXPECT_FALSE(resolved["target.txt"].isLink());

    FileInfo single = FileInfoProvider::instance().getFileInfo(path("dir-link"), FileInfoProvider::ResolveLinks);
    EXPECT_TRUE(single.isLink());
    EXPECT_EQ(single.linkTarget(), path("dir"));
}

TEST_F(FileInfoProviderTest, ErrorsArePocoFileExceptions)
{
    write("file.txt");
    FileInfoProvider& provider = FileInfoProvider::instance();
    EXPECT_THROW(provider.getFileInfo(path("missing"), 3), Poco::FileNotFoundException);
    EXPECT_THROW(provider.getFileInfo("", 0), Poco::FileNotFoundException);
    EXPECT_THROW(provider.listDirectory(path("missing"), 0), Poco::FileNotFoundException);
    // The path exists but is no folder, so the check asks for the more general file exception, not
    // the one for a missing path.
    EXPECT_THROW(provider.listDirectory(path("file.txt"), 0), Poco::FileException);
    try {
        provider.getFileInfo(path("missing/deeper"), 0);
        FAIL();
    } catch (const Poco::FileException& e) {
        // The message has to name the path, or a reader of the error could not tell which file
        // failed.
        EXPECT_NE(e.message().find("missing/deeper"), std::string::npos) << e.displayText();
    }
}

TEST_F(FileInfoProviderTest, ListingCacheServesOnePassOnly)
{
    write("first");
    FileInfoProvider& provider = FileInfoProvider::instance();
    const String folder(m_root);
    std::set<std::string> inPass, otherThread, afterChangeInPass, nextPass, noScope, uncached;
    // Runs on a Poco thread because the cache is off on other threads, including the one running
    // the test.
    onPocoThread([&] {
        {
            FileInfoProvider::ListingCacheScope pass;
            // Fills the cache while "first" is the only file. Whether a later listing shows
            // "second" tells whether it came from the cache or from disk.
            FileInfoProvider::listDirectoryCached(provider, folder, 3, true);
            write("second");
            {
                // Opening and closing an inner scope must leave the outer scope's cached listings
                // alone.
                FileInfoProvider::ListingCacheScope nested;  // does not end the pass
            }
            // Asks with different options than the listing that was stored, and is still served
            // from it, so "second" is missing.
            afterChangeInPass = names(FileInfoProvider::listDirectoryCached(provider, folder, 0, true));
            // The false argument goes round the cache and reads the folder as it is now.
            uncached = names(FileInfoProvider::listDirectoryCached(provider, folder, 3, false));
            // The other thread opens its own pass and reads the folder afresh, so cached listings
            // are not shared between threads.
            onPocoThread([&] {
                FileInfoProvider::ListingCacheScope otherPass;
                otherThread = names(FileInfoProvider::listDirectoryCached(provider, folder, 3, true));
            });
        }
        write("third");
        {
            FileInfoProvider::ListingCacheScope pass;
            // The first pass has ended and its listings with it, so this one sees all three files.
            nextPass = names(FileInfoProvider::listDirectoryCached(provider, folder, 3, true));
        }
        write("fourth");
        // With no scope open nothing is kept, even though caching is asked for, so "fifth" appears
        // in the next listing.
        FileInfoProvider::listDirectoryCached(provider, folder, 3, true);
        write("fifth");
        noScope = names(FileInfoProvider::listDirectoryCached(provider, folder, 3, true));
    });
    EXPECT_EQ(afterChangeInPass, (std::set<std::string>{"first"}));
    EXPECT_EQ(uncached, (std::set<std::string>{"first", "second"}));
    EXPECT_EQ(otherThread, (std::set<std::string>{"first", "second"}));
    EXPECT_EQ(nextPass, (std::set<std::string>{"first", "second", "third"}));
    EXPECT_EQ(noScope, (std::set<std::string>{"fifth", "first", "fourth", "second", "third"}));
}

TEST_F(FileInfoProviderTest, ListingCacheIsOffOnOtherThreadsAndKeepsNoFailures)
{
    FileInfoProvider& provider = FileInfoProvider::instance();
    // This folder does not exist yet; it is created below after the first attempt to list it has
    // failed.
    const String folder(path("later"));
    std::set<std::string> onStdThread;
    write("a");
    // The scope is opened on a plain std::thread, where it has no effect: the second listing must
    // find "b", written after the first.
    std::thread([&] {
        FileInfoProvider::ListingCacheScope pass;
        FileInfoProvider::listDirectoryCached(provider, String(m_root), 0, true);
        write("b");
        onStdThread = names(FileInfoProvider::listDirectoryCached(provider, String(m_root), 0, true));
    }).join();
    EXPECT_EQ(onStdThread.count("b"), 1u);

    bool failed = false;
    std::set<std::string> afterFailure;
    onPocoThread([&] {
        FileInfoProvider::ListingCacheScope pass;
        try {
            // The failure must not be remembered. Once the folder exists, a listing in the same
            // pass has to read it and find "x".
            FileInfoProvider::listDirectoryCached(provider, folder, 0, true);
        } catch (const Poco::FileNotFoundException&) {
            failed = true;
        }
        Poco::File(folder.str()).createDirectory();
        std::ofstream(folder.str() + "/x") << "x";
        afterFailure = names(FileInfoProvider::listDirectoryCached(provider, folder, 0, true));
    });
    EXPECT_TRUE(failed);
    EXPECT_EQ(afterFailure, (std::set<std::string>{"x"}));
}

TEST_F(FileInfoProviderTest, FileHelpers)
{
    // A file that cannot be opened gives a null pointer, as with fopen, and no exception.
    EXPECT_EQ(openFile(String(path("missing/x")), "rb"), nullptr);
    FILE* file = openFile(String(path("big")), "wb+");
    ASSERT_NE(file, nullptr);
    // This is 4294967313, one past what 32 bits hold by 18; cut to 32 bits it would come back as
    // 17. Seeking there writes nothing, so the file takes no space.
    const Poco::Int64 beyond4GiB = (Poco::Int64(1) << 32) + 17;
    EXPECT_EQ(File::seek64(file, beyond4GiB, SEEK_SET), 0);
    EXPECT_EQ(File::tell64(file), beyond4GiB);
    std::fclose(file);

    const char* old = std::getenv("TZ");
    // Copied now because setenv may invalidate the pointer from getenv. Afterwards the pointer
    // only tells whether the variable was set.
    std::string saved = old ? old : "";
    setenv("TZ", "EST5EDT", 1);
    // The offset counts seconds west of UTC, so EST is 5 * 3600 = 18000 and CET, one hour east, is
    // -3600. Daylight saving is left out, so the result does not depend on the season. Each call
    // has to pick up the new TZ.
    EXPECT_EQ(timeZoneOffset(), 5 * 3600);
    setenv("TZ", "CET-1CEST", 1);
    EXPECT_EQ(timeZoneOffset(), -3600);
    if (old) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        // An unset variable must be unset again: an empty TZ is not the same as none, which
        // selects the system's zone.
        unsetenv("TZ");
    }
    // Makes the C library read the restored value, so later tests run in the original zone.
    tzset();
}

// Folders report size 0 however many entries they hold; pipes and sockets are devices, so
// that nothing takes them for a file's content.
TEST_F(FileInfoProviderTest, FoldersHaveNoSizeAndSpecialFilesAreDevices)
{
    Poco::File(path("folder")).createDirectory();
    for (int i = 0; i < 200; ++i) {
        // Enough long names to make the folder's own record on disk grow, so a size taken straight
        // from the file system would not be 0.
        write("folder/entry-with-a-long-name-" + std::to_string(i));
    }
    // The pipe and the socket carry media extensions, so they must be recognised by their file
    // type and not by name.
    ASSERT_EQ(mkfifo(path("pipe.mkv").c_str(), 0600), 0);
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = path("socket.avi");
    // sun_path is a small fixed array. The strict comparison leaves room for the closing zero that
    // strcpy writes, and a long temporary path stops the test here.
    ASSERT_LT(socketPath.size(), sizeof(address.sun_path));
    std::strcpy(address.sun_path, socketPath.c_str());
    // bind creates the socket's entry in the folder, and closing the descriptor does not remove
    // it, so it is still there to be listed.
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ::close(sock);
    write("plain.mkv");

    auto entries = list(m_root);
    EXPECT_TRUE(entries["folder"].isDirectory());
    EXPECT_EQ(entries["folder"].size(), 0);
    // The single-file query has to agree with the listing about folders.
    EXPECT_EQ(FileInfoProvider::instance().getFileInfo(path("folder"), 0).size(), 0);
    EXPECT_TRUE(entries["pipe.mkv"].isDevice());
    EXPECT_TRUE(entries["socket.avi"].isDevice());
    EXPECT_FALSE(entries["plain.mkv"].isDevice());
    EXPECT_FALSE(entries["folder"].isDevice());
}
