/*
 * Checks what InfoUtil reports about the program and the machine: fixed names and version numbers,
 * a log file prefix that callers can set, and system and computer names. The expected machine
 * facts are read from uname and SystemInfo during the test, so no host-specific text is written
 * here.
 */
#include "Server/Core/Settings/InfoUtil.h"

#include "Platform/SystemInfo/SystemInfo.h"
#include "TemporaryHome.h"

#include <gtest/gtest.h>

#include <sys/utsname.h>

using Ombrik::Talveen::Core::InfoUtil;

namespace {

std::string text(const Ombrik::Foundation::String& s)
{
    return std::string(s.c_str());
}

TEST(InfoUtilTest, FixedIdentity)
{
    // The pass phrase is read from "Application.prefs": never from the user's own.
    SettingsTests::TemporaryHome home;
    InfoUtil& info = InfoUtil::instance();
    EXPECT_EQ(&info, &InfoUtil::instance());
    EXPECT_EQ(text(info.displayName()), "Myrtask Server");
    EXPECT_EQ(text(info.productName()), "MyrtaskServer");
    EXPECT_EQ(text(info.version()), "2.2.2");
    EXPECT_DOUBLE_EQ(info.buildNumber(), 202.02);
    EXPECT_EQ(text(info.platformName()), "Linux");
    EXPECT_EQ(text(info.projectName()), "PlumTigerSwallow");
}

TEST(InfoUtilTest, LogFilePrefixIsEmptyUntilSet)
{
    InfoUtil info;
    EXPECT_EQ(text(info.logFilePrefix()), "");
    info.setLogFilePrefix("client-");
    EXPECT_EQ(text(info.logFilePrefix()), "client-");
}

TEST(InfoUtilTest, MachineFacts)
{
    InfoUtil info;
    struct utsname names;
    ASSERT_EQ(::uname(&names), 0);
    // rfind with start position 0 can only match at index 0, so this is a prefix test: the version
    // must begin with the kernel release and may continue after it.
    EXPECT_EQ(text(info.operatingSystemVersion()).rfind(names.release, 0), 0u);

    std::string expected = Ombrik::Platform::SystemInfo::computerDescription();
    // An empty description means the host name is the expected computer name.
    if (expected.empty())
    {
        ASSERT_TRUE(Ombrik::Platform::SystemInfo::hostName(expected));
    }
    EXPECT_EQ(text(info.computerName()), expected);
}

} // namespace
