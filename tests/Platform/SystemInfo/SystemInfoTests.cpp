/*
 * Checks what is reported about the machine, comparing it with uname and gethostname or with small
 * files written for the purpose. The version and description readers take the file's path as an
 * argument, so the tests feed them quoted, blank, incomplete and missing files from a temporary
 * folder that is removed after each test.
 */
#include "Platform/SystemInfo/SystemInfo.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/utsname.h>
#include <unistd.h>

using Ombrik::Platform::SystemInfo;

namespace {

class SystemInfoTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/systeminfo-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(root); }

    std::string write(const std::string& name, const std::string& content)
    {
        std::string path = root + "/" + name;
        // The temporary stream closes at the end of this statement, so the content is on disk
        // before the path is handed out.
        std::ofstream(path) << content;
        return path;
    }

    std::string root;
};

TEST_F(SystemInfoTest, VersionIsKernelReleaseWithDistribution)
{
    struct utsname names;
    ASSERT_EQ(::uname(&names), 0);
    std::string release = names.release;

    EXPECT_EQ(SystemInfo::operatingSystemVersion(write("os", "NAME=X\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n")),
              release + " (Debian GNU/Linux 12 (bookworm))");
    // Without a distribution name there is no part in parentheses.
    EXPECT_EQ(SystemInfo::operatingSystemVersion(root + "/missing"), release);
    // A name of blanks counts as no name, so no empty parentheses appear.
    EXPECT_EQ(SystemInfo::operatingSystemVersion(write("blank", "PRETTY_NAME=\"  \"\n")), release);
}

TEST_F(SystemInfoTest, DescriptionIsThePrettyHostName)
{
    EXPECT_EQ(SystemInfo::computerDescription(write("mi", "CHASSIS=laptop\nPRETTY_HOSTNAME='Living room PC'\n")),
              "Living room PC");
    // A file without the key gives the same empty text as a missing file.
    EXPECT_EQ(SystemInfo::computerDescription(write("mi2", "CHASSIS=laptop\n")), "");
    EXPECT_EQ(SystemInfo::computerDescription(root + "/missing"), "");
}

TEST_F(SystemInfoTest, HostNameIsTheKernelHostName)
{
    std::string name;
    ASSERT_TRUE(SystemInfo::hostName(name));
    char expected[256] = {};
    // The last byte is held back and stays zero, because gethostname need not terminate a name it
    // cuts.
    ASSERT_EQ(::gethostname(expected, sizeof(expected) - 1), 0);
    EXPECT_EQ(name, expected);
}

} // namespace
