/*
 * Table-driven tests for the rules behind the sharing pages, called directly without a window.
 * They cover the label shown for a folder path, the check of URIs dropped on the folder list, and
 * the check of account logins. The drop test builds real folders, links, a file and a FIFO under a
 * temporary base, because the answer depends on what each URI points to on disk. Each row carries
 * its path, name or logins into the failure message.
 */
#include "Windows/MyrtaskServerUI/SharingRules.h"

#include <Poco/File.h>
#include <Poco/TemporaryFile.h>

#include <glib.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

using Ombrik::Talveen::Model::SharingConfiguration;
using namespace Ombrik::Talveen::UI;

namespace {

// Only text after the last slash is taken, and a path ending in a slash comes back whole:
// "/srv/Movies/" stays as it is, and "/" does not become an empty name.
TEST(SharingRulesTest, DisplayNameIsTheLastComponent)
{
    const struct
    {
        const char* path;
        const char* name;
    } rows[] = {
        {"/srv/Videos/Movies", "Movies"},
        {"/", "/"},
        {"/srv/Movies/", "/srv/Movies/"},
        {"/Movies", "Movies"},
        {"/srv/Filme & Serien", "Filme & Serien"},
        {"/srv/Vidéos", "Vidéos"},
        {"relative", "relative"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(row.name, folderDisplayName(row.path)) << row.path;
}

// Folders (and links to folders) pass; one entry of any other kind refuses the whole drop.
TEST(SharingRulesTest, DropsHoldFoldersOnly)
{
    Poco::TemporaryFile base;
    const std::string root = base.path();
    Poco::File(root + "/Movies").createDirectories();
    Poco::File(root + "/Music").createDirectories();
    std::ofstream(root + "/clip.mp4") << "x";
    ASSERT_EQ(0, ::mkfifo((root + "/fifo").c_str(), 0600));
    ASSERT_EQ(0, ::symlink((root + "/Movies").c_str(), (root + "/to-movies").c_str()));
    // The target "gone" is never created, so this link exists while what it points to does not.
    ASSERT_EQ(0, ::symlink((root + "/gone").c_str(), (root + "/dangling").c_str()));
    ASSERT_EQ(0, ::symlink((root + "/clip.mp4").c_str(), (root + "/to-clip").c_str()));
    // Builds the escaped file URI that GLib makes of an absolute path. The text GLib returns is
    // owned here and must be released with g_free, which accepts null.
    auto uri = [](const std::string& path) {
        gchar* text = g_filename_to_uri(path.c_str(), nullptr, nullptr);
        std::string result = text ? text : "";
        g_free(text);
        return result;
    };
    const std::string movies = uri(root + "/Movies");
    const std::string music = uri(root + "/Music");

    const struct
    {
        const char* name;
        std::vector<std::string> uris;
        bool accepted;
    } rows[] = {
        {"two folders", {movies, music}, true},
        {"a link to a folder", {uri(root + "/to-movies")}, true},
        {"folders and a file", {movies, music, uri(root + "/clip.mp4")}, false},
        {"a link to a file", {uri(root + "/to-clip")}, false},
        {"a dangling link", {movies, uri(root + "/dangling")}, false},
        {"a FIFO", {uri(root + "/fifo")}, false},
        {"a character device", {movies, "file:///dev/null"}, false},
        {"a missing folder", {uri(root + "/missing")}, false},
        {"a share of another machine", {movies, "smb://nas/Movies"}, false},
        {"a folder over SFTP", {"sftp://host/home/me"}, false},
        {"no URI at all", {movies, "/srv/Movies"}, false},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        // The old entry tells the two outcomes apart: an accepted drop replaces the list, so the
        // sizes match without it, while a refused drop must leave it exactly as it was, even when
        // earlier URIs in the row were valid folders.
        std::vector<std::string> paths{"left from before"};
        EXPECT_EQ(row.accepted, droppedFolders(row.uris, paths));
        if (row.accepted)
        {
            ASSERT_EQ(row.uris.size(), paths.size());
            gchar* first = g_filename_from_uri(row.uris[0].c_str(), nullptr, nullptr);
            EXPECT_EQ(first, paths[0]);
            g_free(first);
        }
        else
            EXPECT_EQ(std::vector<std::string>{"left from before"}, paths);
    }
    // Names outside ASCII come back decoded.
    Poco::File(root + "/Vidéos 100%").createDirectories();
    // The literal percent sign travels as %25 and é as two escaped bytes, so the path matches only
    // if decoding happens exactly once.
    std::vector<std::string> paths;
    ASSERT_TRUE(droppedFolders({uri(root + "/Vidéos 100%")}, paths));
    EXPECT_EQ(std::vector<std::string>{root + "/Vidéos 100%"}, paths);
}

// Logins in account order: an empty one ends the check at once, a repeated one is remembered
// and the check goes on; letter case counts.
TEST(SharingRulesTest, LoginValidation)
{
    const std::string empty = "Login field may not be empty.";
    const std::string unique = "Login field must be unique. Two accounts can't have same login.";
    // In {"Master", "kid", "kid", ""} the repeat is met at the third login, yet the empty fourth
    // decides the message. " kid" and "kid" differ, so blanks are not trimmed before comparing.
    const struct
    {
        std::vector<const char*> logins;
        std::string error;
    } rows[] = {
        {{"Master", "kid"}, ""},
        {{"Master", "master"}, ""},
        {{"Master", "kid", "kid"}, unique},
        {{"Master", "", "kid", "kid"}, empty},
        {{"Master", "kid", "kid", ""}, empty},
        {{"", "", ""}, empty},
        {{"Master", " kid", "kid"}, ""},
        {{"kid", "kid", "Master", "Master"}, unique},
    };
    for (const auto& row : rows)
    {
        SharingConfiguration configuration;
        // Starts from no accounts, so that only the row's logins are judged.
        configuration.userAccounts->clear();
        std::string shown;
        for (const char* login : row.logins)
        {
            SharingConfiguration::UserAccount account;
            account.userName = login;
            configuration.userAccounts->push_back(account);
            shown += std::string("[") + login + "]";
        }
        EXPECT_EQ(row.error, loginValidationError(configuration.userAccounts)) << shown;
    }
}

} // namespace
