/*
 * Checks how the autostart entry is quoted, stored and removed, against real files in a temporary
 * configuration folder. The quoting tests need no files. The fixture redirects XDG_CONFIG_HOME
 * before each file test, so the entries made there stay out of the user's own autostart folder,
 * and puts the variable back afterwards. A command passes through two layers: quoteArgument()
 * makes the Exec argument, and the file's value escaping is added on writing and taken off on
 * reading.
 */
#include "Platform/AutoStart/AutoStart.h"

#include "tests/support/CommandOutput.h"

#include <Poco/File.h>
#include <Poco/TemporaryFile.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

using Ombrik::Platform::AutoStart;

namespace {

TEST(AutoStartTest, ExecArgumentsAreQuotedAsDesktopEntriesAsk)
{
    // An empty expected value means the argument is refused: control characters such as newline
    // and tab, and the empty argument, have no quoted form. Otherwise the quotes are always added,
    // needed or not. Inside them a double quote, dollar, backtick or backslash gets a backslash,
    // and a percent sign is doubled because a single one starts a field code in Exec.
    const struct
    {
        const char* argument;
        const char* quoted;
    } cases[] = {
        {"/usr/bin/MyrtaskServerUI", R"("/usr/bin/MyrtaskServerUI")"},
        {"/home/a b/My Server", R"("/home/a b/My Server")"},
        {"/opt/say \"hi\"/x", R"("/opt/say \"hi\"/x")"},
        {"/opt/100%/x", R"("/opt/100%%/x")"},
        {"/opt/$HOME/`id`/x", R"("/opt/\$HOME/\`id\`/x")"},
        {"/opt/back\\slash", R"("/opt/back\\slash")"},
        {"/opt/it's;&|<>", R"("/opt/it's;&|<>")"},
        {"/opt/new\nline", ""},
        {"/opt/tab\there", ""},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.quoted, AutoStart::quoteArgument(c.argument)) << c.argument;
    // The file's own escape rule comes on top: a backslash of the quoted form is doubled.
    EXPECT_EQ(R"("/opt/back\\\\slash")", AutoStart::escapeValue(R"("/opt/back\\slash")"));
    // Reading undoes just the file's layer: four backslashes become the two of the quoted form,
    // not the one of the original path.
    EXPECT_EQ(R"("/opt/back\\slash")", AutoStart::unescapeValue(R"("/opt/back\\\\slash")"));
    // The file format writes a space as \s where a plain one would be lost, so reading must turn
    // it back.
    EXPECT_EQ("a b", AutoStart::unescapeValue("a\\sb"));
}

class AutoStartFileTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Poco::TemporaryFile only picks a name, so the folder has to be made here. Its destructor
        // removes the folder with everything in it.
        Poco::File(config.path()).createDirectories();
        const char* old = std::getenv("XDG_CONFIG_HOME");
        // Copied, because setenv may invalidate the pointer that getenv returned.
        saved = old ? old : "";
        hadConfig = old != nullptr;
        ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
    }
    void TearDown() override
    {
        if (hadConfig)
            ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
        else
            ::unsetenv("XDG_CONFIG_HOME");
    }

    Poco::TemporaryFile config;
    std::string saved;
    // Tells an unset variable from one set to an empty string, so that TearDown restores the right
    // state.
    bool hadConfig = false;
};

// The entry is written whole, read back and accepted by desktop-file-validate, and removed.
TEST_F(AutoStartFileTest, EnableWritesAValidEntryAndDisableRemovesIt)
{
    const AutoStart entry("MyrtaskServer");
    EXPECT_EQ(config.path() + "/autostart/MyrtaskServer.desktop", entry.path());
    // With no file there, the command reads as empty rather than failing.
    EXPECT_EQ("", entry.command());
    // Space, percent sign, quotes and backslash in one path put both escape layers to the test.
    // Its single backslash is two in this command and four in the file.
    const std::string command = AutoStart::quoteArgument("/opt/My Server/100% \"real\"/back\\slash/MyrtaskServerUI");
    std::string error;
    ASSERT_TRUE(entry.enable(command, error)) << error;
    // command() gives back the quoted form handed to enable(), not the bare path.
    EXPECT_EQ(command, entry.command());
    struct stat info{};
    ASSERT_EQ(0, ::stat(entry.path().c_str(), &info));
    // Only the owner may read or write the entry; the mask strips the file type bits.
    EXPECT_EQ(0600u, info.st_mode & 0777);
    int exitCode = -1;
    // Error output is merged in, so a mere warning from the validator also fails the empty report
    // check below.
    const std::string report = Ombrik::TestSupport::commandOutput("desktop-file-validate '" + entry.path() + "' 2>&1", &exitCode);
    EXPECT_EQ(0, exitCode) << report;
    EXPECT_EQ("", report);
    // No temporary file is left beside it.
    std::vector<std::string> names;
    Poco::File(config.path() + "/autostart").list(names);
    EXPECT_EQ(std::vector<std::string>{"MyrtaskServer.desktop"}, names);

    ASSERT_TRUE(entry.disable(error)) << error;
    EXPECT_FALSE(Poco::File(entry.path()).exists());
    EXPECT_FALSE(entry.disable(error)) << "nothing left to remove";
    EXPECT_FALSE(error.empty());
    // quoteArgument() returns an empty string for this path, and enable() must refuse that.
    EXPECT_FALSE(entry.enable(AutoStart::quoteArgument("/opt/new\nline"), error)) << "no Exec value for it";
}

// A symbolic link at the entry's name is never followed: not read, replaced by the entry,
// and removed itself.
TEST_F(AutoStartFileTest, SymbolicLinksAtTheNameAreNotFollowed)
{
    const AutoStart entry("MyrtaskServer");
    Poco::File(config.path() + "/autostart").createDirectories();
    const std::string victim = config.path() + "/victim.desktop";
    // The target is a valid entry with a command of its own, so an empty command() below can only
    // mean that the link was not followed.
    std::ofstream(victim) << "[Desktop Entry]\nType=Application\nName=x\nExec=\"/bin/true\"\n";
    ASSERT_EQ(0, ::symlink(victim.c_str(), entry.path().c_str()));
    EXPECT_EQ("", entry.command()) << "a link is not read";
    std::string error;
    // A different command from the target's, so that writing through the link would show in the
    // target's text.
    ASSERT_TRUE(entry.enable("\"/bin/false\"", error)) << error;
    struct stat info{};
    // lstat looks at the name itself; stat would follow a remaining link and report a regular file
    // as well.
    ASSERT_EQ(0, ::lstat(entry.path().c_str(), &info));
    EXPECT_TRUE(S_ISREG(info.st_mode)) << "the link was replaced";
    std::ifstream in(victim);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(std::string::npos, text.find("/bin/true")) << "its target is untouched";

    ::unlink(entry.path().c_str());
    // enable() has put a regular file at the name, so a fresh link is needed to see that disable()
    // removes the link and not its target.
    ASSERT_EQ(0, ::symlink(victim.c_str(), entry.path().c_str()));
    ASSERT_TRUE(entry.disable(error)) << error;
    EXPECT_TRUE(Poco::File(victim).exists());
}

TEST(AutoStartProgramTest, TheProgramCommandNamesThisProgram)
{
    char buffer[4096];
    const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer);
    ASSERT_GT(length, 0);
    // readlink adds no terminating zero, so the string is built from the returned length.
    EXPECT_EQ(AutoStart::quoteArgument(std::string(buffer, static_cast<std::size_t>(length))), AutoStart::programCommand());
    EXPECT_EQ('"', AutoStart::programCommand().front());
}

} // namespace
