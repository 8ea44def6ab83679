// The music-library reader over property lists written by Python's plistlib.

#include "Server/Core/Apple/MusicLibraryLocator.h"
#include "Server/Core/Apple/MusicLibraryReader.h"
#include "Server/Core/Apple/PropertyListParseException.h"
#include "tests/support/CommandOutput.h"

#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using Ombrik::Foundation::FileInfo;
using Ombrik::Foundation::FileInfoProvider;
using Ombrik::Foundation::List;
using Ombrik::Foundation::Pick;
using Ombrik::Foundation::String;
using Ombrik::Talveen::Apple::MusicLibraryLocator;
using Ombrik::Talveen::Apple::MusicLibraryReader;
using Ombrik::TestSupport::commandOutput;

// The process's provider, counting its calls; a path may be given a made-up entry.
class CountingProvider : public FileInfoProvider
{
public:
    FileInfo getFileInfo(const String& path, int options) override
    {
        // Counted before the made-up entry is considered, so a faked answer costs a call just as a
        // real one does.
        ++calls;
        if (fake && path == fake->path())
            return *fake;
        return FileInfoProvider::instance().getFileInfo(path, options);
    }
    Pick<List<FileInfo>> listDirectory(const String& path, int options) override
    {
        ++calls;
        return FileInfoProvider::instance().listDirectory(path, options);
    }

    int calls = 0;
    // While set, it answers for its exact path only; other paths still go to the process's
    // provider.
    std::optional<FileInfo> fake;
};

// Gives each test its own temporary folder and a library path inside it. The file itself does not
// exist until a test writes it, which the test for a missing file relies on.
class MusicLibraryReaderTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp replaces the six X characters in place, so the pattern must be a writable string
        // and folder is taken from it only afterwards.
        std::string pattern = (fs::temp_directory_path() / "ombrik-library-XXXXXX").string();
        ASSERT_TRUE(mkdtemp(pattern.data()));
        folder = pattern;
        library = (folder / "Library.xml").string();
    }

    void TearDown() override { fs::remove_all(folder); }

    // A property list written by plistlib from a Python expression.
    void writeLibrary(const std::string& pythonValue)
    {
        // Starts as a failure, so a command that never reports a status is not taken for success.
        // The expression stands inside a single-quoted shell argument, so it must use double
        // quotes for its Python strings.
        int status = -1;
        commandOutput("/usr/bin/python3 -c 'import plistlib, sys; plistlib.dump(" + pythonValue +
                          ", open(sys.argv[1], \"wb\"))' '" + library + "'",
                      &status);
        ASSERT_EQ(status, 0) << "plistlib could not write the library";
    }

    // Sets the file's modification time to the given seconds since the epoch.
    void setModified(long seconds)
    {
        // The file clock may count from another epoch than the system clock, so the seconds are
        // converted rather than used directly.
        fs::last_write_time(library, fs::file_time_type::clock::from_sys(
                                         std::chrono::system_clock::time_point(std::chrono::seconds(seconds))));
    }

    fs::path folder;
    std::string library;
    CountingProvider provider;
};

TEST_F(MusicLibraryReaderTest, WithoutACandidateTheFolderIsEmptyAndNoFileIsLookedAt)
{
    // A precondition of the whole test: the machine running it must offer no candidate library, or
    // the reader would have a path to check.
    EXPECT_TRUE(List<String>(MusicLibraryLocator::instance().candidatePaths()).isEmpty());
    MusicLibraryReader reader(provider);
    EXPECT_TRUE(reader.getLibraryPath().isEmpty());
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(reader.musicFolder(), "");
    // Three requests and still no call: with an empty path the reader does not even ask for file
    // information.
    EXPECT_EQ(provider.calls, 0);
    EXPECT_EQ(reader.getReadCount(), 0);
    EXPECT_EQ(MusicLibraryReader::instance().musicFolder(), "");
}

TEST_F(MusicLibraryReaderTest, FileIsReadAgainOnlyAfterItsSizeOrTimeChanged)
{
    writeLibrary("{\"Major Version\": 1, \"Music Folder\": \"file://localhost/Users/me/Music/\"}");
    // Fixed times make each later change deliberate; otherwise the moment of writing would decide
    // whether the file looks new.
    setModified(1600000000);
    MusicLibraryReader reader(library, provider);
    // A starting value that differs from the empty path shows whether a read replaced the folder
    // or left it alone.
    reader.setMusicFolderForTesting("/previous");

    // The found value reaches the folder only through a bookmark made from text, whose data
    // stays empty: the folder becomes the empty path.
    EXPECT_EQ(reader.musicFolder(), "");
    EXPECT_EQ(reader.getReadCount(), 1);
    EXPECT_EQ(reader.musicFolder(), "");
    EXPECT_EQ(reader.getReadCount(), 1);
    // Each request asks for the file's information, but only the first one parses the file: two
    // calls, one read.
    EXPECT_EQ(provider.calls, 2);

    setModified(1600000100); // the time alone
    reader.musicFolder();
    EXPECT_EQ(reader.getReadCount(), 2);

    // The new folder name is six characters longer, and putting the same time back leaves the size
    // as the only difference.
    writeLibrary("{\"Major Version\": 1, \"Music Folder\": \"file://localhost/Users/me/Other Music/\"}");
    setModified(1600000100); // the size alone
    reader.musicFolder();
    EXPECT_EQ(reader.getReadCount(), 3);
    reader.musicFolder();
    EXPECT_EQ(reader.getReadCount(), 3);
}

TEST_F(MusicLibraryReaderTest, OnlyATopLevelMusicFolderKeyIsTaken)
{
    // Here "/previous" means that no key was taken and the empty string that one was. plistlib
    // sorts keys, so in the last file the top-level key comes before the nested one.
    const struct
    {
        const char* plist;
        const char* folder;
    } cases[] = {
        {"{\"Major Version\": 1}", "/previous"},
        {"{\"Nested\": {\"Music Folder\": \"file:///nested/\"}}", "/previous"},
        {"{\"Nested\": {\"Music Folder\": \"file:///nested/\"}, \"Music Folder\": \"file:///top/\"}", ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.plist);
        writeLibrary(c.plist);
        // A new reader for each case starts without a remembered size or time, so exactly one read
        // is expected each time.
        MusicLibraryReader reader(library, provider);
        reader.setMusicFolderForTesting("/previous");
        EXPECT_EQ(reader.musicFolder(), c.folder);
        EXPECT_EQ(reader.getReadCount(), 1);
    }
}

TEST_F(MusicLibraryReaderTest, FailedChecksKeepTheFolderAndAreRepeated)
{
    MusicLibraryReader reader(library, provider);
    reader.setMusicFolderForTesting("/previous");

    // No file at all: the provider's exception reaches the caller.
    EXPECT_THROW(reader.musicFolder(), Poco::FileNotFoundException);
    // The failure came from the file information, before any attempt to read, so it does not
    // count.
    EXPECT_EQ(reader.getReadCount(), 0);

    // A file the provider reports but the XML reader cannot open.
    FileInfo fake;
    // The entry passes the first check although no file is there, which moves the failure on to
    // the opening of the file.
    fake.setPath(library);
    fake.setSize(100);
    provider.fake = fake;
    EXPECT_THROW(reader.musicFolder(), Poco::OpenFileException);
    // Repeated with the same size and time: a failed read must not be remembered as done, so the
    // count reaches 2.
    EXPECT_THROW(reader.musicFolder(), Poco::OpenFileException);
    EXPECT_EQ(reader.getReadCount(), 2);
    provider.fake.reset();

    // A property-list error: the next call reads again.
    std::ofstream(library) << "<?xml version=\"1.0\"?><plist version=\"9.0\"><dict/></plist>";
    EXPECT_THROW(reader.musicFolder(), Ombrik::Talveen::Apple::PropertyListParseException);
    EXPECT_EQ(reader.getReadCount(), 3);
    writeLibrary("{\"Major Version\": 1}");
    EXPECT_EQ(reader.musicFolder(), "/previous");
    // Two failed openings, one refused version and this successful read make four.
    EXPECT_EQ(reader.getReadCount(), 4);
}

// The reader run in a child process: its outcome, the time taken and its peak memory above
// that of a child that does nothing.
struct ChildOutcome
{
    // False when a signal ended the child, and status then stays -1.
    bool exited = false;
    int status = -1;
    double seconds = 0;
    // The kernel's peak resident set size, which Linux gives in KiB.
    long peakKiB = 0;
};

// Forks, runs the body in the child and hands its return value back as the exit status. The parent
// polls every 5 ms with wait4, which also yields the resource usage of just this child. Past the
// deadline the child is killed, so a reader that never ends costs the test only that long.
template <class Body>
ChildOutcome inChild(Body body, double deadlineSeconds)
{
    ChildOutcome outcome;
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    // _exit leaves without running the destructors and exit handlers copied from the parent, so
    // the child cannot delete the fixture's folder or report test results.
    if (pid == 0)
        _exit(body());
    int status = 0;
    rusage usage{};
    for (;;)
    {
        if (wait4(pid, &status, WNOHANG, &usage) == pid)
            break;
        if (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() > deadlineSeconds)
        {
            kill(pid, SIGKILL);
            // This wait blocks, as the killed child still has to be reaped; its status then counts
            // as not exited.
            wait4(pid, &status, 0, &usage);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    outcome.exited = WIFEXITED(status);
    outcome.status = outcome.exited ? WEXITSTATUS(status) : -1;
    outcome.peakKiB = usage.ru_maxrss;
    return outcome;
}

TEST_F(MusicLibraryReaderTest, HostileLibraryFilesEndInBoundedTimeAndMemoryKeepingTheFolder)
{
    const std::string key = "<key>Music Folder</key><string>file:///after/</string>";
    // Every file puts the costly part before a valid key, so a reader that got through it and took
    // the key would change the folder. In the last one, nine levels of ten references give 10^9
    // copies of a 12-character text, about 12 GB.
    const struct
    {
        const char* name;
        std::string python; // writes sys.argv[1]
    } cases[] = {
        // A 100 MiB text value in front of the key.
        {"100 MiB",
         "f = open(sys.argv[1], 'w'); f.write('<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Big</key><string>')\n"
         "for i in range(100): f.write('x' * (1 << 20))\n"
         "f.write('</string>" + key + "</dict></plist>')"},
        // 100,000 nested dictionaries in front of the key.
        {"nested 100,000 deep",
         "n = 100000; open(sys.argv[1], 'w').write('<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Deep</key>'"
         " + '<dict><key>k</key>' * n + '<string/>' + '</dict>' * n + '" + key + "</dict></plist>')"},
        // Entities that expand a billion times.
        {"entity bomb",
         "e = ['<!ENTITY a0 \"lollollollol\">'] + ['<!ENTITY a%d \"%s\">' % (i, ('&a%d;' % (i - 1)) * 10) for i in range(1, 10)]\n"
         "open(sys.argv[1], 'w').write('<?xml version=\"1.0\"?><!DOCTYPE plist [' + ''.join(e) + ']><plist version=\"1.0\">"
         "<dict><key>Bomb</key><string>&a9;</string>" + key + "</dict></plist>')"},
    };
    // A forked child starts out with the parent's memory, so the peak of an idle one is measured
    // first and subtracted below.
    const ChildOutcome idle = inChild([] { return 0; }, 10);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The stream is a temporary that closes at the end of this statement, so the script is
        // complete before Python starts.
        std::ofstream(folder / "make.py") << "import sys\n" << c.python << "\n";
        int status = -1;
        commandOutput("/usr/bin/python3 '" + (folder / "make.py").string() + "' '" + library + "'", &status);
        ASSERT_EQ(status, 0);
        // Exit status 0 means the folder was kept, 1 that it changed and 2 that a Poco exception
        // came out. Both 0 and 2 are accepted, since either refusing the file or ending quietly
        // leaves the folder as it was.
        const ChildOutcome outcome = inChild(
            [this] {
                MusicLibraryReader reader(library, provider);
                reader.setMusicFolderForTesting("/previous");
                try
                {
                    return reader.musicFolder() == "/previous" ? 0 : 1;
                }
                catch (const Poco::Exception&)
                {
                    // An error of the property list: the folder stays as it was.
                    return 2;
                }
            },
            10);
        ASSERT_TRUE(outcome.exited) << "the reader did not end within 10 s";
        EXPECT_NE(outcome.status, 1) << "the folder changed";
        EXPECT_LT(outcome.seconds, 10);
        // 64 MiB is less than the 100 MiB text of the first case, so holding that value whole
        // would exceed the limit.
        EXPECT_LE(outcome.peakKiB - idle.peakKiB, 64 * 1024) << outcome.peakKiB << " KiB beside " << idle.peakKiB;
    }
}

} // namespace
