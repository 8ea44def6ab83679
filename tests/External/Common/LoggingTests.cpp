/*
 * Checks the layout of a log line and the file that setupLogging writes to. The formatter is
 * tested alone on hand-made messages, while the other tests call setupLogging with a path in a
 * temporary folder, log through a named logger and look at what is on disk. Poco's loggers are
 * shared by the whole process, so each of those tests sets up its own path before it logs.
 */
#include "External/Common/Formatter.h"
#include "External/Common/Logging.h"

#include <Poco/DirectoryIterator.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>
#include <Poco/TemporaryFile.h>

#include <gtest/gtest.h>

#include <fstream>
#include <chrono>
#include <regex>
#include <set>
#include <thread>

using namespace Ombrik::Talveen::External;

TEST(FormatterTest, LoggerNamesArePaddedToTwentyFourCharacters)
{
    Formatter formatter;
    struct Case
    {
        std::string source;
        std::string column;
    };
    for (const Case& c : {Case{"rpc.server", "rpc.server              "},
                          Case{"rpc.exactly-24-character", "rpc.exactly-24-character"},
                          Case{"rpc.a-name-longer-than-24-characters", "rpc.a-name-longer-than-24-characters"}})
    {
        std::string text;
        formatter.format(Poco::Message(c.source, "hello", Poco::Message::PRIO_WARNING), text);
        std::smatch match;
        // The whole text must match, and the group keeps the padding: for rpc.server it captures
        // 10 characters and 14 spaces. The space before [W] is a separator outside the column.
        ASSERT_TRUE(std::regex_match(text, match, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d:\d{3} (.*) \[W\] hello)")))
            << text;
        EXPECT_EQ(match[1].str(), c.column);
    }
}

TEST(SetupLoggingTest, TheFileIsOpenedAtOnce)
{
    Poco::TemporaryFile folder;
    folder.createDirectories();
    // A folder where the file should be: opening fails now, not at the first message.
    EXPECT_THROW(setupLogging(folder.path()), Poco::Exception);

    const std::string path = folder.path() + "/encoding-client.log";
    setupLogging(path);
    EXPECT_TRUE(Poco::File(path).exists());
    Poco::Logger::get("rpc.client").information("first line");
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    // The 15 spaces are 14 of padding and the separator.
    EXPECT_NE(line.find("rpc.client               [I] first line"), std::string::npos) << line;
}

TEST(SetupLoggingTest, RotatedLogsKeepThreeCompressedArchives)
{
    Poco::TemporaryFile folder;
    folder.createDirectories();
    const std::string path = folder.path() + "/rotating.log";
    setupLogging(path);
    // The archives once the background compression is done (bounded: a loaded machine only
    // makes this slower).
    auto settledArchives = [&] {
        std::set<std::string> names;
        // Bounded to about a minute (3000 waits of 20 ms). If that runs out, the names still
        // include an uncompressed file, so the caller's comparison fails instead of the test
        // hanging.
        for (int wait = 0; wait < 3000; ++wait)
        {
            names.clear();
            bool compressing = false;
            for (Poco::DirectoryIterator it(folder.path()), end; it != end; ++it)
            {
                if (it.name() == "rotating.log")
                    continue;
                names.insert(it.name());
                compressing = compressing || !it.name().ends_with(".gz");
            }
            if (!compressing)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return names;
    };
    // About ten messages a file, five rotations; each message waits for the compression, as a
    // second rotation during it is Poco's own race.
    const std::string text(1 << 20, 'x');
    Poco::Logger& logger = Poco::Logger::get("rpc.rotation");
    std::size_t most = 0;
    for (int i = 0; i < 56; ++i)
    {
        logger.information(text);
        const std::set<std::string> names = settledArchives();
        std::set<std::string> expected;
        // Archives must be numbered from 0 without gaps: two of them are rotating.log.0.gz and
        // rotating.log.1.gz. Before the first rotation both sets are empty and match.
        for (std::size_t n = 0; n < names.size(); ++n)
            expected.insert("rotating.log." + std::to_string(n) + ".gz");
        ASSERT_EQ(names, expected) << "after message " << i;
        // The count may grow but not shrink, so rotations after the third archive must leave three
        // in place.
        ASSERT_GE(names.size(), most) << "an archive was lost after message " << i;
        most = names.size();
    }
    EXPECT_EQ(most, 3u);
}
