/*
 * Checks that the Logs folder is zipped into a UTC-stamped file on the Desktop whose path is
 * returned. Each test first builds a Folders object, which points the path manager at temporary
 * folders, and then judges the archive from outside: through the unzip tool, which has to be
 * installed, or through its raw bytes.
 */
#include "LoggingOutputTestSupport.h"

#include "Server/Core/LoggingOutput/LogArchive.h"
#include "Server/Core/Settings/InfoUtil.h"
#include "tests/support/CommandOutput.h"

#include <gtest/gtest.h>

#include <Poco/DateTime.h>

#include <cstdio>
#include <regex>

using namespace LoggingOutputTest;
using Ombrik::Talveen::Logging::LogArchive;

using Ombrik::TestSupport::commandOutput;

TEST(LogArchiveTest, ZipsTheLogsFolderOntoTheDesktop)
{
    ::setenv("TZ", "Pacific/Kiritimati", 1); // UTC+14: a local-time name would differ from UTC
    ::tzset();
    Folders folders;
    writeFile(folders.path("Logs/server.log"), "line one\n");
    Poco::File(folders.path("Logs/old")).createDirectories();
    writeFile(folders.path("Logs/old/archived.log"), "older\n");

    const std::string path = LogArchive::createLogArchive().str();
    const std::string product = Ombrik::Talveen::Core::InfoUtil::instance().productName().str();
    std::smatch match;
    ASSERT_TRUE(std::regex_match(path, match,
                                 std::regex(".*/Desktop/" + product + "Logs-(\\d{4})-(\\d\\d)-(\\d\\d)-(\\d\\d)-(\\d\\d)-(\\d\\d)\\.zip")))
        << path;
    const int hour = std::stoi(match[4]);
    const int utcHour = Poco::DateTime().hour();
    EXPECT_TRUE(hour == utcHour || hour == (utcHour + 1) % 24) << "the name carries UTC time";

    EXPECT_NE(commandOutput("unzip -t '" + path + "' 2>&1").find("No errors detected"), std::string::npos);
    // Prints one bare entry name per line, so the newline in the searches below ties a match to
    // the end of a name.
    const std::string listing = commandOutput("unzip -Z1 '" + path + "'");
    EXPECT_NE(listing.find("server.log\n"), std::string::npos) << listing;
    EXPECT_NE(listing.find("old/archived.log\n"), std::string::npos) << listing;
    // Entry names are relative to the Logs folder, so its own name must not turn up as a prefix.
    EXPECT_EQ(listing.find("Logs"), std::string::npos) << listing;
}

TEST(LogArchiveTest, EmptyLogsFolderGivesAValidEmptyZipAndFailureGivesEmptyPath)
{
    Folders folders;
    const std::string path = LogArchive::createLogArchive().str();
    ASSERT_FALSE(path.empty());
    // Only the end-of-central-directory record: a valid archive without entries.
    const std::string bytes = readFile(path);
    EXPECT_EQ(bytes.size(), 22u);
    // The record's signature; without an archive comment the record is exactly 22 bytes long.
    EXPECT_EQ(bytes.substr(0, 4), std::string("PK\x05\x06"));

    // No zip can be created in a folder that does not exist; the caller learns this from an empty
    // path.
    Ombrik::Talveen::PathManager::instance().setPath(Ombrik::Talveen::PathManager::eDesktopFolder,
                                                     folders.path("no/such/desktop"));
    EXPECT_EQ(LogArchive::createLogArchive().str(), "");
}
