/*
 * Checks a content hash of files by comparing its text with that of a separate reference
 * implementation, and by comparing hashes with one another before and after a change to the file.
 * The fixture gives each test its own temporary folder, where helpers write files of reproducible
 * random bytes. The cases cover sizes around the point where sampling starts, a sparse file over 2
 * GiB, renames and moves, and sources that must yield the empty text.
 */
#include "Server/Core/Model/FileResourceHash.h"

#include "tests/support/ReferenceResourceHash.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using Ombrik::Talveen::Model::fileResourceHash;

namespace {

class FileResourceHashTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X characters in place, so the pattern has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/resource-hash-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder = pattern;
    }
    void TearDown() override
    {
        // The overload taking an error code does not throw, so a failed clean-up cannot turn into
        // a test failure.
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    std::string reference(const std::string& path) const
    {
        return Ombrik::TestSupport::referenceResourceHash(path);
    }

    // The same size and seed give the same bytes, because the output of mt19937 is fixed by the
    // standard. The stream is a temporary that closes at the end of its statement, so the file is
    // complete when the path is returned.
    std::string writeRandom(const std::string& name, std::size_t size, unsigned seed) const
    {
        std::string bytes(size, '\0');
        std::mt19937 random(seed);
        for (auto& byte : bytes)
            byte = static_cast<char>(random());
        std::string path = folder + "/" + name;
        std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return path;
    }

    std::string folder;
};

TEST_F(FileResourceHashTest, MatchesTheReferenceAcrossTheSamplingBoundaries)
{
    struct Case { const char* what; std::size_t size; };
    // The sizes fit blocks of 0x10000 bytes starting at multiples of size / 5. At 0x50000 the step
    // is 65536 and the fifth block ends exactly at the end of the file. At 0x60000 the step is
    // 78643, the fifth block ends at 380108, and 13108 bytes remain.
    const Case cases[] = {
        {"empty", 0},
        {"hashed whole", 0x4FFFF},
        {"five blocks, no tail", 0x50000},
        {"short tail", 0x60000},
        {"full tail", 1 << 20},
    };
    unsigned seed = 1;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        std::string path = writeRandom("file" + std::to_string(c.size), c.size, seed++);
        std::string expected = reference(path);
        // Two empty texts would compare equal, so the reference must first prove that it produced
        // a full hash.
        ASSERT_EQ(expected.size(), 40u);
        EXPECT_EQ(fileResourceHash(path).str(), expected);
    }
    // The empty file is the SHA-1 of eight zero bytes.
    EXPECT_EQ(fileResourceHash(folder + "/file0").str(), "05fe405753166f125559e7c9ac558654f107c7e9");
}

TEST_F(FileResourceHashTest, SparseLargeFileSampledBlocks)
{
    std::string path = folder + "/sparse";
    ASSERT_EQ(std::system(("truncate -s 3G '" + path + "'").c_str()), 0);
    const std::uint64_t size = 3ull << 30;
    const std::uint64_t step = size / 5;
    int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // A marker inside every sampled block, the tail included, so that a wrong offset shows.
    for (std::uint64_t k = 0; k <= 5; ++k)
    {
        // With k = 4 the offset is 2576981376, which does not fit a signed 32-bit integer, so
        // truncated offset arithmetic would miss this marker.
        std::uint64_t offset = k < 5 ? k * step + 1000 : size - 1000;
        std::string marker = "block " + std::to_string(k);
        ASSERT_EQ(::pwrite(fd, marker.data(), marker.size(), static_cast<off_t>(offset)), static_cast<ssize_t>(marker.size()));
    }
    ::close(fd);
    std::string hash = fileResourceHash(path).str();
    EXPECT_EQ(hash, reference(path));

    // A byte outside the samples leaves the hash as it is.
    fd = ::open(path.c_str(), O_WRONLY);
    // This overwrites a byte between the second and third block starts without changing the file
    // size.
    ASSERT_EQ(::pwrite(fd, "x", 1, static_cast<off_t>(step + 200000)), 1);
    ::close(fd);
    EXPECT_EQ(fileResourceHash(path).str(), hash);
}

TEST_F(FileResourceHashTest, NameAndFolderPlayNoPart)
{
    std::string path = writeRandom("original", 0x60000, 7);
    std::string hash = fileResourceHash(path).str();
    ASSERT_EQ(hash.size(), 40u);

    std::string renamed = folder + "/renamed.mkv";
    std::filesystem::rename(path, renamed);
    EXPECT_EQ(fileResourceHash(renamed).str(), hash);

    std::filesystem::create_directories(folder + "/other/deeper");
    std::string moved = folder + "/other/deeper/moved";
    std::filesystem::rename(renamed, moved);
    EXPECT_EQ(fileResourceHash(moved).str(), hash);

    // One byte more is another hash.
    std::ofstream(moved, std::ios::binary | std::ios::app).put('\0');
    // The size grows from 393216 to 393217 and size / 5 stays 78643, so blocks at that step do not
    // move. The difference has to come from the end of the file or from its size.
    EXPECT_NE(fileResourceHash(moved).str(), hash);
}

TEST_F(FileResourceHashTest, WhatCannotBeReadGivesTheEmptyText)
{
    EXPECT_EQ(fileResourceHash(folder + "/missing").str(), "");
    EXPECT_EQ(fileResourceHash(folder).str(), "");
    EXPECT_EQ(fileResourceHash("").str(), "");

    // A named pipe without a writer would block an open for reading for ever.
    std::string pipe = folder + "/pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    EXPECT_EQ(fileResourceHash(pipe).str(), "");

    // sysfs announces 4096 bytes and delivers a few: a short read is no hash.
    struct stat sysfs;
    // Where this file is absent or has another size, the check is skipped.
    if (::stat("/sys/kernel/uevent_seqnum", &sysfs) == 0 && sysfs.st_size == 4096)
    {
        EXPECT_EQ(fileResourceHash("/sys/kernel/uevent_seqnum").str(), "");
    }

    // Unreadable: checked as an unprivileged user, since root reads anything.
    std::string locked = writeRandom("locked", 100, 3);
    ::chmod(locked.c_str(), 0);
    ::chmod(folder.c_str(), 0755);
    // Giving up root cannot be undone in the same process, so a child does it and reports through
    // its exit code: 0 for the empty text, 1 for a hash, 2 when the switch of user failed. The
    // folder was opened to 0755 first because mkdtemp creates it as 0700, which would stop the
    // child before it reached the file's own mode.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        // The group has to change first, since after setuid the process no longer has the right to
        // do it.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(2);
        ::_exit(fileResourceHash(locked).str().empty() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
