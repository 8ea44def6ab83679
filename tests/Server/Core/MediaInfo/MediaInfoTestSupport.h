#pragma once

#include "Server/Foundation/RunLoop.h"
#include "tests/support/CommandOutput.h"
#include "tests/support/RunLoopForTests.h"
#include "tests/support/Sanitizers.h"
#include "tests/support/SqliteCli.h"
#include "tests/support/ProcessHome.h"

#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace MediaInfoTests {

using Ombrik::TestSupport::haveSqliteCli;
using Ombrik::TestSupport::sqliteCli;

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

    // What a helper process's shell command wrote to standard output; its standard error goes
    // to a file of the data folder's parent, and a sanitizer's report there fails the test.
    static std::string helperOutput(const std::string& command)
    {
        const std::string errors = dataFolder() + "../helper-errors.txt";
        const std::string output = Ombrik::TestSupport::commandOutput(command + " 2>'" + errors + "'");
        std::ifstream in(errors);
        const std::string written{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        const std::string report = Ombrik::TestSupport::sanitizerReport(written);
        if (!report.empty())
            ADD_FAILURE() << "the helper carries a sanitizer report:\n" << report;
        return output;
    }

private:
    static const std::string& home() { return Ombrik::TestSupport::processHome(); }
};

} // namespace MediaInfoTests
