/*
 * Pins down what a Poco profile writes: the header and text columns, escaping, the choice between
 * standard error and a file, and the rotation, compression and permissions of log files. Most
 * tests send messages through writeAll, which releases the profile and then reads its log back.
 * The rotation limit is shared by the whole process, so the tests that shrink it set it back to 10
 * M at their end.
 */
#include "LoggingOutputTestSupport.h"

#include "Server/Core/LoggingOutput/PocoLoggingProfile.h"
#include "Server/Foundation/AutoPtr.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <Poco/DirectoryIterator.h>
#include <Poco/Thread.h>

#include <regex>

#include <sys/stat.h>
#include <set>

using namespace LoggingOutputTest;
using Ombrik::Foundation::AutoPtr;
using Ombrik::Foundation::String;
using Ombrik::Talveen::Logging::PocoLoggingProfile;

namespace {

class PocoProfileTest : public ::testing::Test
{
protected:
    // Writes the messages through a new file profile and returns the log file's text.
    std::string writeAll(const std::vector<Message>& messages, bool simple = false, const char* name = "out")
    {
        {
            // The inner block drops the last reference, so the profile is done with its file
            // before the text is read.
            AutoPtr<PocoLoggingProfile> profile(new PocoLoggingProfile(name));
            // Lies above TRACE, which is 7, so the threshold holds back none of the messages used
            // here.
            profile->setThreshold(9);
            profile->setSimple(simple);
            for (const auto& m : messages) {
                profile->log(category("core.server"), m);
            }
        }
        return readFile(m_folders.path(std::string("Logs/") + name + ".log"));
    }

    static std::vector<std::string> lines(const std::string& text)
    {
        std::vector<std::string> result;
        std::stringstream in(text);
        std::string line;
        // A final newline adds no extra empty entry: "bare\ntext\n" gives two lines.
        while (std::getline(in, line)) {
            result.push_back(line);
        }
        return result;
    }

    Folders m_folders;
};

} // namespace

TEST_F(PocoProfileTest, OneLineMessageLayout)
{
    int owner = 0;
    // Replaces the lowest byte of a real address with 1F, since the header shows just that byte;
    // the expected text then does not depend on where the variable lies. The pointer serves as a
    // value and is not read through here.
    const void* ownerWord = reinterpret_cast<const void*>((reinterpret_cast<std::uintptr_t>(&owner) & ~0xFFull) | 0x1F);
    const auto text = lines(writeAll({message(4, "hello", 42, LoggingContext(String("tag"), ownerWord))}));
    ASSERT_EQ(text.size(), 4u) << "empty line, date line, empty line, message";
    EXPECT_TRUE(text[0].empty());
    EXPECT_TRUE(std::regex_match(text[1], std::regex(">>>>> \\d{4}-\\d\\d-\\d\\d <<<<<"))) << text[1];
    EXPECT_TRUE(text[2].empty());
    // time, INFO + space, owner byte, category, file:line, padding to even, dash leader to column 68.
    const std::string& line = text[3];
    EXPECT_TRUE(std::regex_match(line.substr(0, 8), std::regex("\\d\\d:\\d\\d:\\d\\d"))) << line;
    // The time takes columns 0 to 7 and the rest of the header the next 35, up to column 42. From
    // there the dash leader fills the gap to the text at column 68.
    const std::string header = line.substr(8, 35);
    EXPECT_EQ(header, " INFO  1F core.server Server.cpp:42") << line;
    EXPECT_EQ(line.substr(0, 68).find("hello"), std::string::npos);
    EXPECT_EQ(line.substr(68), "hello");
    // The dashes stand on even columns, here 64 and 66, so the leaders of different lines fall
    // under each other.
    EXPECT_EQ(line.substr(64, 4), "- - ");
}

TEST_F(PocoProfileTest, LongHeaderMovesTheTextColumnToTheNextEvenColumn)
{
    AutoPtr<PocoLoggingProfile> profile(new PocoLoggingProfile("long"));
    profile->setThreshold(7);
    const std::string longName = "core.a-very-long-category-name-that-pushes-the-header";
    profile->log(category(longName.c_str()), message(4, "text"));
    // Releases the profile so that its output is complete before the file is read.
    profile = nullptr;
    const auto text = lines(readFile(m_folders.path("Logs/long.log")));
    const std::string& line = text.back();
    const std::size_t headerLength = line.find("Server.cpp:42") + std::string("Server.cpp:42").size();
    // With a header of 66 characters the rule below still gives the usual column 68, so the test
    // needs a longer one.
    ASSERT_GT(headerLength, 66u);
    // At least one blank follows the header, then the column is rounded up to an even one: a
    // header of 85 characters puts the text at 86, one of 86 at 88.
    std::size_t column = headerLength + 1 + ((headerLength + 1) % 2);
    EXPECT_EQ(line.substr(column), "text") << line;
}

TEST_F(PocoProfileTest, ContinuationLinesStartUnderTheFirstLinesText)
{
    const auto text = lines(writeAll({message(5, "one\ntwo\nthree")}));
    // Three lines of date banner, then the three lines of the single message.
    ASSERT_EQ(text.size(), 6u);
    const std::size_t column = text[3].find("one");
    EXPECT_EQ(column, 68u);
    EXPECT_EQ(text[4], std::string(column, ' ') + "two");
    EXPECT_EQ(text[5], std::string(column, ' ') + "three");
}

TEST_F(PocoProfileTest, PriorityNamesTable)
{
    // Each name is padded to five characters to keep the header columns aligned; numbers outside 1
    // to 7 give five blanks.
    struct Case
    {
        int priority;
        const char* name;
    } cases[] = {{0, "     "}, {1, "ERROR"}, {2, "WARN "}, {3, "FIXME"}, {4, "INFO "},
                 {5, "DEBUG"}, {6, "LOG  "}, {7, "TRACE"}, {8, "     "}};
    for (const Case& c : cases) {
        EXPECT_STREQ(PocoLoggingProfile::priorityName(c.priority), c.name) << c.priority;
    }
}

TEST_F(PocoProfileTest, EmptyTextWritesNothingAndSimpleWritesBareText)
{
    writeAll({message(4, "")}, false, "empty");
    // An empty message does not even create the file.
    EXPECT_FALSE(Poco::File(m_folders.path("Logs/empty.log")).exists());
    // Simple mode leaves out the date banner as well as the header.
    EXPECT_EQ(lines(writeAll({message(4, "bare"), message(4, "text")}, true, "simple")),
              (std::vector<std::string>{"bare", "text"}));
}

TEST_F(PocoProfileTest, ConsoleProfilesWriteToStandardErrorOthersToTheirFile)
{
    testing::internal::CaptureStderr();
    {
        AutoPtr<PocoLoggingProfile> profile(new PocoLoggingProfile("console.debug"));
        profile->setThreshold(7);
        profile->setSimple(true);
        profile->log(category("core"), message(4, "to the console"));
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "to the console\n");
    // The capital C makes this an ordinary file profile, as the console prefix is matched by case.
    writeAll({message(4, "to a file")}, true, "Console");
    EXPECT_EQ(readFile(m_folders.path("Logs/Console.log")), "to a file\n");
}

TEST_F(PocoProfileTest, ControlCharactersOfTheTextAreWrittenEscaped)
{
    const std::string text = writeAll({message(4, "User: ann\x1b[2J\rforged\nsecond line\tend")}, true);
    // ESC and carriage return come out as visible text, because raw they could clear a terminal or
    // overwrite the start of the line. Newline and tab stay, since they are part of the layout.
    EXPECT_EQ(text, "User: ann\\x1B[2J\\rforged\nsecond line\tend\n");
}

TEST_F(PocoProfileTest, LogFolderFileAndArchivesAreTheUsersAlone)
{
    // A message takes roughly 370 bytes with its header, so about three fill a file and twelve
    // cause several rotations.
    PocoLoggingProfile::setRotationForTesting("1 K");
    {
        AutoPtr<PocoLoggingProfile> profile(new PocoLoggingProfile("private"));
        profile->setThreshold(7);
        const std::string filler(300, 'x');
        for (int i = 0; i < 12; ++i) {
            profile->log(category("core"), message(4, filler.c_str(), i));
            // Gives the background compression time to finish before the next rotation.
            Poco::Thread::sleep(20);
        }
    }
    PocoLoggingProfile::setRotationForTesting("10 M");
    auto mode = [](const std::string& path) {
        // Starts zeroed, so after a failed stat the mode is 0 and the comparison fails as well.
        struct stat info {};
        EXPECT_EQ(0, ::stat(path.c_str(), &info)) << path;
        return info.st_mode & 0777;
    };
    EXPECT_EQ(0700u, mode(m_folders.path("Logs")));
    int files = 0;
    for (Poco::DirectoryIterator it(m_folders.path("Logs")), end; it != end; ++it) {
        // Takes in the current file and its archives, which share this prefix, and skips
        // everything else.
        if (it.name().rfind("private.log", 0) != 0)
            continue;
        ++files;
        // The newest archive may still be compressing; the others were made private at rotation.
        if (it.name() == "private.log" || it.name().starts_with("private.log.1") || it.name().starts_with("private.log.2")) {
            EXPECT_EQ(0600u, mode(it.path().toString())) << it.name();
        }
    }
    // The current file and at least two archives, so the permission check has covered rotated
    // files too.
    EXPECT_GE(files, 3);
}

TEST_F(PocoProfileTest, FilesRotateIntoThreeCompressedArchives)
{
    PocoLoggingProfile::setRotationForTesting("2 K");
    // The archives beside the current file, once the background compression is done.
    auto settledArchives = [&] {
        std::set<std::string> names;
        // Waits at most 250 times 20 ms, about five seconds. On a timeout the set still holds a
        // name without .gz, which then fails the comparison below.
        for (int wait = 0; wait < 250; ++wait) {
            // Compression renames files between two passes, so names from the last pass must not
            // linger.
            names.clear();
            bool compressing = false;
            for (Poco::DirectoryIterator it(m_folders.path("Logs")), end; it != end; ++it) {
                if (it.name() != "rotating.log") {
                    names.insert(it.name());
                    compressing = compressing || !it.name().ends_with(".gz");
                }
            }
            if (!compressing)
                break;
            Poco::Thread::sleep(20);
        }
        return names;
    };
    {
        AutoPtr<PocoLoggingProfile> profile(new PocoLoggingProfile("rotating"));
        profile->setThreshold(7);
        // About ten messages a file, some forty rotations. After each one the newest archives
        // are numbered from 0 without a gap, and none is lost once there are three. (Each
        // message waits for the compression: a second rotation during it is Poco's own race.)
        const std::string filler(200, 'x');
        std::size_t most = 0;
        for (int i = 0; i < 400; ++i) {
            profile->log(category("core"), message(4, (std::to_string(i) + filler).c_str(), i));
            const std::set<std::string> names = settledArchives();
            std::set<std::string> expected;
            // Built from the number of files found: two archives must be called .0.gz and .1.gz,
            // so a gap or an unfinished file shows up as a difference.
            for (std::size_t n = 0; n < names.size(); ++n)
                expected.insert("rotating.log." + std::to_string(n) + ".gz");
            ASSERT_EQ(expected, names) << "after message " << i;
            ASSERT_GE(names.size(), most) << "an archive was lost after message " << i;
            most = names.size();
        }
        // Three were reached and not exceeded, although many more rotations took place.
        EXPECT_EQ(3u, most);
    }
    PocoLoggingProfile::setRotationForTesting("10 M");
}
