/*
 * Tests how Bookmark turns stored bytes back into a path. The data holds the path as it was chosen
 * and its canonical form, joined by ';'; resolvedPath(false) gives the first and
 * resolvedPath(true) the second. The remembered path steps in when the data or the chosen half is
 * empty. The later tests build real folders and links in temporary directories and take realpath()
 * as the reference.
 */
#include "Server/Foundation/Bookmark.h"

#include <Poco/File.h>
#include <Poco/TemporaryFile.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <unistd.h>

using Ombrik::Foundation::Bookmark;
using Ombrik::Foundation::Buffer;
using Ombrik::Foundation::String;

namespace {

Buffer bytesOf(const std::string& text)
{
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    return Buffer::fromRange(p, p + text.size());
}

std::string dataOf(const Bookmark& bookmark)
{
    const Buffer::Bytes& bytes = bookmark.data().getBytes();
    return std::string(bytes->begin(), bytes->end());
}

std::string realPath(const std::string& path)
{
    char resolved[PATH_MAX];
    // realpath() fails for a path that does not exist, and the result is then empty, so call this
    // while the folder is still there.
    return ::realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

} // namespace

TEST(BookmarkTest, ResolvesTheHalvesOfItsData)
{
    const String remembered("/remembered");
    const Bookmark both(bytesOf("/chosen/path;/canonical/path"), remembered);
    EXPECT_EQ(both.resolvedPath(false), String("/chosen/path"));
    EXPECT_EQ(both.resolvedPath(true), String("/canonical/path"));

    // Without a ';' the whole text serves as both halves.
    const Bookmark whole(bytesOf("/only"), remembered);
    EXPECT_EQ(whole.resolvedPath(false), String("/only"));
    EXPECT_EQ(whole.resolvedPath(true), String("/only"));

    const Bookmark empty(Buffer(0), remembered);
    EXPECT_EQ(empty.resolvedPath(false), remembered);
    EXPECT_EQ(empty.resolvedPath(true), remembered);

    const Bookmark emptyHalf(bytesOf(";/canonical"), remembered);
    EXPECT_EQ(emptyHalf.resolvedPath(false), remembered);
    EXPECT_EQ(emptyHalf.resolvedPath(true), String("/canonical"));

    // The text given to fromData() is not taken over: the data stays empty and the remembered path
    // answers.
    const Bookmark fromData = Bookmark::fromData(String("/a;/b"), remembered);
    EXPECT_EQ(fromData.data().getSize(), 0u);
    EXPECT_EQ(fromData.resolvedPath(true), remembered);

    Bookmark copy = both;
    // Equal addresses mean that the copy shares the bytes rather than duplicating them.
    EXPECT_EQ(&copy.data().getBytes(), &both.data().getBytes());
    EXPECT_EQ(copy.resolvedPath(true), String("/canonical/path"));
}

// A folder reached through a symbolic link is found again after the link is gone.
TEST(BookmarkTest, CanonicalHalfOutlivesASymbolicLink)
{
    // Only picks a name, so the directory has to be created; Poco removes it with its contents
    // when the object goes away.
    Poco::TemporaryFile base;
    base.createDirectories();
    const std::string target = base.path() + "/media/films";
    Poco::File(target).createDirectories();
    const std::string link = base.path() + "/films-link";
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);

    const Bookmark bookmark = Bookmark::fromPath(String(link + "/"), String());
    EXPECT_EQ(bookmark.resolvedPath(false), String(link + "/"));
    // realpath() returns no trailing slash, while the bookmark keeps the one it was given, so the
    // expected text adds it.
    EXPECT_EQ(bookmark.resolvedPath(true), String(realPath(target) + "/"));
    EXPECT_EQ(dataOf(bookmark), link + "/;" + realPath(target) + "/");

    Poco::File(link).remove();
    EXPECT_TRUE(Poco::File(bookmark.resolvedPath(true).str()).isDirectory());
}

TEST(BookmarkTest, PlainAndMissingPathsKeepTheirText)
{
    Poco::TemporaryFile base;
    base.createDirectories();
    // The temporary directory may itself lie behind a link, so the expected paths start from its
    // resolved form.
    const std::string real = realPath(base.path());
    EXPECT_EQ(Bookmark::canonicalPath(String(real + "/")), String(real + "/"));
    EXPECT_EQ(Bookmark::canonicalPath(String(real)), String(real));
    // Poco::Path normalises the text.
    EXPECT_EQ(Bookmark::canonicalPath(String("/no/such//folder/")), String("/no/such/folder/"));
    // A relative path that does not exist comes back as it is, not made absolute.
    EXPECT_EQ(Bookmark::canonicalPath(String("relative/folder")), String("relative/folder"));
}

// A ';' inside the folder's path is no separator: the folder resolves to its own path.
TEST(BookmarkTest, FolderWithSemicolonsResolvesToItself)
{
    Poco::TemporaryFile base;
    base.createDirectories();
    const std::string real = realPath(base.path());
    // The names put ';' at the start, in the middle and at the end, alone and in a row, so that
    // splitting at the first or last one would give a wrong path.
    for (const char* name : {"a;b", "a;b;c", ";lead", "trail;", "x;;y"})
    {
        const std::string folder = real + "/" + std::string(name) + "/";
        Poco::File(folder).createDirectories();
        const Bookmark bookmark = Bookmark::fromPath(String(folder), String());
        EXPECT_EQ(bookmark.resolvedPath(false), String(folder)) << name;
        EXPECT_EQ(bookmark.resolvedPath(true), String(folder)) << name;
    }

    // Reached through a link whose name holds ';': the chosen and canonical halves differ in
    // their count of ';' and are still told apart.
    const std::string target = real + "/plain/";
    Poco::File(target).createDirectories();
    // One ';' in the link's name plus the separator makes two, an even count that has no middle
    // one to split at.
    const std::string link = real + "/link;one";
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    const Bookmark linked = Bookmark::fromPath(String(link + "/"), String());
    EXPECT_EQ(linked.resolvedPath(false), String(link + "/"));
    EXPECT_EQ(linked.resolvedPath(true), String(target));

    // Once the link is gone, the middle ';' of an odd count still splits a path and a
    // canonical form that hold as many.
    const Bookmark stored(bytesOf("/gone;x/;/elsewhere;x/"), String());
    EXPECT_EQ(stored.resolvedPath(false), String("/gone;x/"));
    EXPECT_EQ(stored.resolvedPath(true), String("/elsewhere;x/"));
}
