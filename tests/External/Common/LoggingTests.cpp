#include "External/Common/Formatter.h"
#include "External/Common/Logging.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>
#include <Poco/TemporaryFile.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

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
    EXPECT_NE(line.find("rpc.client               [I] first line"), std::string::npos) << line;
}
