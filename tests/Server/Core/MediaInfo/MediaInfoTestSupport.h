#pragma once

#include "Server/Foundation/RunLoop.h"
#include "tests/support/RunLoopForTests.h"

#include <Poco/Exception.h>
#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>
#include <Poco/StreamCopier.h>
#include <Poco/TemporaryFile.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace MediaInfoTests {

// Output and error text of the sqlite3 command on the file, trimmed.
inline std::string sqliteCli(const std::string& file, const std::string& sql)
{
    Poco::Pipe out;
    Poco::ProcessHandle process = Poco::Process::launch("sqlite3", {"-batch", file, sql}, nullptr, &out, &out);
    Poco::PipeInputStream stream(out);
    std::string text;
    Poco::StreamCopier::copyToString(stream, text);
    process.wait();
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

inline bool haveSqliteCli()
{
    try
    {
        return sqliteCli(":memory:", "select 40+2") == "42";
    }
    catch (const Poco::Exception&)
    {
        return false;
    }
}

// HOME of the test process in a temporary folder (the path manager reads it), with an empty
// "Data" folder at every SetUp and the run loop that closes idle databases.
class DataFolderTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        Ombrik::TestSupport::ensureRunLoop();
    }

    void SetUp() override
    {
        if (!haveSqliteCli())
            GTEST_SKIP() << "the sqlite3 command is not installed (scripts/install-dependencies.sh installs it)";
        std::filesystem::remove_all(dataFolder());
        std::filesystem::create_directories(dataFolder());
    }

    static std::string dataFolder() { return home() + "/.local/share/MyrtaskServer/Data/"; }

private:
    static const std::string& home()
    {
        static const std::string folder = [] {
            char pattern[] = "/tmp/media-info-home-XXXXXX";
            const std::string made = ::mkdtemp(pattern) ? pattern : "";
            ::setenv("HOME", made.c_str(), 1);
            ::unsetenv("XDG_DATA_HOME");
            Poco::TemporaryFile::registerForDeletion(made);
            return made;
        }();
        return folder;
    }
};

} // namespace MediaInfoTests
