/*
 * Tests Buffer, whose copies share their bytes until one of them is changed through detach(), and
 * its hex, Base64 and SHA-1 forms. Hand-written values fix the exact text format and what happens
 * to malformed input. The last test compares the same conversions with command-line tools on
 * generated bytes, so it needs a shell with coreutils.
 */
#include "Server/Foundation/Buffer.h"
#include "tests/support/CommandOutput.h"

#include <Poco/Exception.h>
#include <Poco/TemporaryFile.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

using Ombrik::Foundation::Buffer;
using Ombrik::Foundation::String;

namespace {

Buffer bytesOf(const std::string& text)
{
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    return Buffer::fromRange(p, p + text.size());
}

std::string textOf(const Buffer& buffer)
{
    return std::string(buffer.getBytes()->begin(), buffer.getBytes()->end());
}

using Ombrik::TestSupport::commandOutput;

// Poco ends lines with "\r\n", coreutils with "\n" and a final one.
std::string lines(std::string text)
{
    std::erase(text, '\r');
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

} // namespace

TEST(BufferTest, CopiesShareUntilOneWrites)
{
    Buffer first(3);
    EXPECT_EQ(textOf(first), std::string(3, '\0'));

    Buffer copy = first;
    EXPECT_EQ(&copy.getBytes(), &first.getBytes());

    // The bytes are shared with first at this point, so detach() has to give copy its own before
    // the write.
    copy.detach()->at(0) = 'x';
    EXPECT_NE(&copy.getBytes(), &first.getBytes());
    // The length is given because a plain literal would end at its first zero byte.
    EXPECT_EQ(textOf(copy), std::string("x\0\0", 3));
    EXPECT_EQ(textOf(first), std::string(3, '\0'));

    // The only user of its bytes changes them in place.
    const Buffer::Bytes* before = &copy.getBytes();
    // The address compared is that of the byte container, not of its elements, so growing it may
    // move the elements without failing the check.
    copy.detach()->push_back('y');
    EXPECT_EQ(&copy.getBytes(), before);
    EXPECT_EQ(copy.getSize(), 4u);
}

TEST(BufferTest, CopiesOnOtherThreadsStayIndependent)
{
    Buffer shared = bytesOf("abc");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Captured by value: each thread holds its own Buffer, but all of them start out on the
        // same bytes.
        threads.emplace_back([shared, t] {
            for (int i = 0; i < 1000; ++i) {
                Buffer mine = shared;
                mine.detach()->push_back(static_cast<unsigned char>(t));
                ASSERT_EQ(mine.getSize(), 4u);
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(textOf(shared), "abc");
}

TEST(BufferTest, HexRoundTripAndMalformedText)
{
    EXPECT_EQ(bytesOf("\x0a\xff").toHex(), String("0AFF"));
    EXPECT_EQ(Buffer(0).toHex(), String(""));
    EXPECT_EQ(textOf(Buffer::fromHex(String("0aff"))), "\x0a\xff");
    EXPECT_EQ(textOf(Buffer::fromHex(String("0AFF"))), "\x0a\xff");
    // Odd length, a letter beyond F, a space or no text at all gives an empty buffer, not an
    // exception as with malformed Base64 below.
    for (const char* bad : {"0af", "0g", "zz00", "00 1", ""})
        EXPECT_EQ(Buffer::fromHex(String(bad)).getSize(), 0u) << bad;
}

TEST(BufferTest, Base64LineForm)
{
    EXPECT_EQ(bytesOf("abc").toBase64(), String("YWJj"));
    // 54 bytes are 18 groups of three and give 72 characters, one full line. The line break
    // follows even though no more data comes, hence 74.
    const std::string b54 = bytesOf(std::string(54, 'q')).toBase64().str();
    EXPECT_EQ(b54.size(), 74u);
    EXPECT_EQ(b54.substr(72), "\r\n");
    // 55 bytes need 19 groups, so 76 characters plus one line break make 78. The last group holds
    // a single byte and is padded with "==", and no break follows the short line.
    const std::string b55 = bytesOf(std::string(55, 'q')).toBase64().str();
    EXPECT_EQ(b55.size(), 78u);
    EXPECT_EQ(b55.substr(72, 2), "\r\n");
    EXPECT_EQ(b55.substr(76), "==");

    EXPECT_EQ(textOf(Buffer::fromBase64(String("YW\r\nJj"))), "abc");
    EXPECT_EQ(textOf(Buffer::fromBase64(String(b55))), std::string(55, 'q'));
    EXPECT_THROW(Buffer::fromBase64(String("YW*j")), Poco::DataFormatException);
    // Five characters leave one over after the first group of four, which cannot form a byte.
    EXPECT_THROW(Buffer::fromBase64(String("YWJjZ")), Poco::DataFormatException);
}

TEST(BufferTest, Sha1OfEmptyInput)
{
    EXPECT_EQ(Buffer(0).sha1Hex(), String("da39a3ee5e6b4b0d3255bfef95601890afd80709"));
}

// The same bytes through coreutils' sha1sum, base64 and od must agree.
TEST(BufferTest, AgreesWithCoreutils)
{
    // The fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 random(7);
    // 53, 54 and 55 lie around the 54 bytes that fill one Base64 line.
    for (std::size_t size : {1u, 53u, 54u, 55u, 1000u, 70000u}) {
        std::string bytes(size, '\0');
        for (char& c : bytes)
            c = static_cast<char>(random());
        Poco::TemporaryFile file;
        // The unnamed stream is closed at the end of this statement, so the file is complete
        // before the commands read it.
        std::ofstream(file.path(), std::ios::binary) << bytes;
        const Buffer buffer = bytesOf(bytes);

        // sha1sum prints two spaces and "-" after the digest when it reads standard input.
        EXPECT_EQ(buffer.sha1Hex().str() + "  -\n", commandOutput("sha1sum < '" + file.path() + "'")) << size;
        EXPECT_EQ(lines(buffer.toBase64().str()), lines(commandOutput("base64 -w 72 < '" + file.path() + "'")))
            << size;
        // -v keeps od from shortening repeated lines to "*", and -An leaves out the offsets. tr
        // then removes the spacing and raises the letters to match toHex().
        std::string hex = commandOutput("od -An -v -tx1 < '" + file.path() + "' | tr -d ' \\n' | tr a-f A-F");
        EXPECT_EQ(buffer.toHex().str(), hex) << size;
        EXPECT_EQ(textOf(Buffer::fromHex(buffer.toHex())), bytes) << size;
        EXPECT_EQ(textOf(Buffer::fromBase64(buffer.toBase64())), bytes) << size;
    }
}
