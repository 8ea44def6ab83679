/*
 * Checks the key, initialisation vector and key name that an encryption state creates, and the
 * AES-128-CBC output of its encryptors. Plain segments come from a fixed byte pattern and pass
 * through a crypto stream, and the result is decrypted by the openssl command or compared with an
 * earlier run. Together the tests require that the values differ between states but stay constant
 * within one, and that each segment can be decrypted alone. The last test also shares one state
 * between threads.
 */
#include "Server/Transcoding/EncryptionState.h"

#include "tests/support/CommandOutput.h"

#include <Poco/Crypto/CryptoStream.h>
#include <Poco/TemporaryFile.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

using Ombrik::Foundation::AutoPtr;
using Ombrik::Talveen::Transcoding::EncryptionState;

namespace {

// Built from iterators, so zero bytes inside a key are kept and the comparison covers the full
// length.
std::string bytesOf(const Ombrik::Foundation::Buffer& buffer)
{
    const auto& bytes = buffer.getBytes();
    return std::string(bytes.begin(), bytes.end());
}

// What the segment handler does: the segment through a crypto stream, closed at the end.
std::string encrypt(EncryptionState& state, const std::string& plain)
{
    std::ostringstream out;
    // Each call asks for a new encryptor, which the stream then owns, so no chaining state passes
    // from one segment to the next.
    Poco::Crypto::CryptoOutputStream stream(out, state.createEncryptor());
    stream.write(plain.data(), static_cast<std::streamsize>(plain.size()));
    // Closing writes the final padded block. Reading out before it would lose the end of the
    // segment, and an empty segment would give no bytes at all.
    stream.close();
    return out.str();
}

// The 8-4-4-4-12 lower-case hexadecimal form of a version 4 UUID of the standard variant.
bool isRandomUuid(const std::string& text)
{
    // The length check comes first because the fixed indexes 14 and 19 below rely on it.
    if (text.size() != 36)
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        const char c = text[i];
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    // Index 14 is the version digit. Index 19 holds the variant in its top two bits, binary 10,
    // which leaves 8, 9, a or b.
    return text[14] == '4' && std::string("89ab").find(text[19]) != std::string::npos;
}

std::string segmentBytes(std::size_t size)
{
    std::string bytes(size, '\0');
    // Repeatable data: it starts 7, 138, 13, and since 131 is odd the pattern runs through all 256
    // byte values before it repeats.
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 131 + 7) & 0xff);
    return bytes;
}

} // namespace

TEST(EncryptionStateTest, KeyVectorAndNameAreFreshForEveryState)
{
    AutoPtr<EncryptionState> first(new EncryptionState);
    AutoPtr<EncryptionState> second(new EncryptionState);
    EXPECT_EQ(first->getKey().getSize(), 16u);
    EXPECT_EQ(first->getIV().getSize(), 16u);
    EXPECT_NE(bytesOf(first->getKey()), bytesOf(second->getKey()));
    EXPECT_NE(bytesOf(first->getIV()), bytesOf(second->getIV()));
    EXPECT_NE(bytesOf(first->getKey()), bytesOf(first->getIV()));
    EXPECT_NE(first->getKeyName(), second->getKeyName());
    // Fixed for the life of the state.
    EXPECT_EQ(bytesOf(first->getKey()), bytesOf(first->getKey()));
    EXPECT_EQ(bytesOf(first->getIV()), bytesOf(first->getIV()));

    // A random UUID: version 4 and the standard variant, no hardware address.
    for (const auto* state : {first.get(), second.get()})
        EXPECT_TRUE(isRandomUuid(state->getKeyName().str())) << state->getKeyName().str();
    // A version 1 UUID, with 1 at index 14, shows that the helper does reject well-formed UUIDs of
    // another kind.
    EXPECT_FALSE(isRandomUuid("6ba7b810-9dad-11d1-80b4-00c04fd430c8"));
}

TEST(EncryptionStateTest, SegmentsDecryptWithOpenssl)
{
    if (Ombrik::TestSupport::commandOutput("command -v openssl").empty())
        GTEST_SKIP() << "openssl is not installed (scripts/install-dependencies.sh installs it)";
    AutoPtr<EncryptionState> state(new EncryptionState);
    const std::string key = state->getKey().toHex().str();
    const std::string iv = state->getIV().toHex().str();

    // The sizes sit on both sides of the block boundary: 15 bytes encrypt to 16, while 16 and 17
    // both encrypt to 32.
    for (const std::size_t size : {0u, 1u, 15u, 16u, 17u, 32u, 1316u, 65536u}) {
        const std::string plain = segmentBytes(size);
        const std::string cipher = encrypt(*state, plain);
        // PKCS#7: always padded, a whole block when the length is a multiple of 16.
        EXPECT_EQ(cipher.size(), (size / 16 + 1) * 16) << size;

        Poco::TemporaryFile file;
        // The unnamed stream is destroyed at the end of this statement, so the file is flushed and
        // closed before openssl opens it.
        std::ofstream(file.path(), std::ios::binary) << cipher;
        const std::string decrypted = Ombrik::TestSupport::commandOutput(
            "openssl enc -d -aes-128-cbc -K " + key + " -iv " + iv + " -in " + file.path());
        EXPECT_EQ(decrypted, plain) << size;
    }
}

TEST(EncryptionStateTest, EverySegmentStartsFromTheSameVector)
{
    AutoPtr<EncryptionState> state(new EncryptionState);
    const std::string plain = segmentBytes(188 * 40);
    const std::string reference = encrypt(*state, plain);
    EXPECT_EQ(encrypt(*state, plain), reference);
    // In CBC the first cipher block depends only on the key, the vector and the first plain block,
    // so shifting the data by one byte must change it.
    EXPECT_NE(encrypt(*state, plain.substr(1)).substr(0, 16), reference.substr(0, 16));

    // Worker threads serving one session encrypt at the same time, each with its encryptor.
    std::vector<std::string> results(4);
    std::vector<std::thread> threads;
    // The vector already has its final size, so the reference each thread captures stays valid,
    // and no two threads write to the same string.
    for (std::string& result : results)
        threads.emplace_back([&state, &plain, &result] {
            for (int i = 0; i < 20; ++i)
                result = encrypt(*state, plain);
        });
    // The results may be read only after every thread has been joined.
    for (std::thread& thread : threads)
        thread.join();
    for (const std::string& result : results)
        EXPECT_EQ(result, reference);

    AutoPtr<EncryptionState> other(new EncryptionState);
    EXPECT_NE(encrypt(*other, plain), reference);
}
