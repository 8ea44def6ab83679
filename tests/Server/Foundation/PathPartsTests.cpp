/*
 * Compares the path splitter with Poco::Path, part by part, over plain, dotted, relative,
 * trailing-slash and empty paths.
 */
#include "Server/Foundation/PathParts.h"

#include <Poco/Path.h>

#include <gtest/gtest.h>

using Ombrik::Foundation::PathParts;

TEST(PathPartsTest, PartsAreThoseOfThePathLibrary)
{
    // Plain paths are split without Poco::Path, others through it: both as Poco::Path has them.
    for (const char* path : {"/a/b/film.mp4", "/film.mp4", "/a/x.y.mkv", "/a/noext", "/a/trail.", "/a/.hidden.mkv",
                             "/a/..dots.mp4", "/a.b/c", "/a/b\\c.mkv", "/a/ spaced .mkv", "/a//b.mkv", "/a/./b.mkv",
                             "/a/../b.mkv", "/a/b/.", "/a/b/..", "/a/b/", "relative/c.mkv", "c.mkv", ""})
    {
        // Poco::Path supplies the expected values, even where they may surprise: "/a/b/" names a
        // directory, so its file name is empty and its parent is "/a/".
        const Poco::Path reference(path);
        const PathParts parts = PathParts::of(path);
        EXPECT_EQ(parts.folder.str(), reference.parent().toString()) << path;
        EXPECT_EQ(parts.fileName.str(), reference.getFileName()) << path;
        EXPECT_EQ(parts.baseName.str(), reference.getBaseName()) << path;
        EXPECT_EQ(parts.extension.str(), reference.getExtension()) << path;
    }
}
