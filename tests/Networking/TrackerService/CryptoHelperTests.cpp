/*
 * Compares the encryption of tracker messages with what the openssl command makes of it, so that a
 * mistake shared by an encrypting and a decrypting routine could not hide. The first test encrypts
 * a serialized server state under its remote id and expects its compact JSON back; the second
 * fixes how the length of a key is treated. Both tests depend on the IV that a global test
 * environment writes into the settings before the first test runs.
 */
#include "Networking/TrackerService/CryptoHelper.h"
#include "Networking/TrackerService/ServerState.h"
#include "Server/Core/Settings/InfoUtil.h"
#include "Server/Foundation/Buffer.h"
#include "Server/Foundation/CompactJsonWriter.h"
#include "tests/support/CommandOutput.h"

#include <gtest/gtest.h>

#include <string>

using namespace Ombrik::Talveen;
using Networking::TrackerService::CryptoHelper;
using Ombrik::Foundation::Buffer;
using Ombrik::Foundation::String;

namespace {

// The -K option of openssl takes the key as hex digits, two for a byte: the 16 characters of a key
// become 32 digits, and the character 1 becomes 31.
std::string hex(const std::string& bytes)
{
    return Buffer::fromRange(reinterpret_cast<const unsigned char*>(bytes.data()),
                             reinterpret_cast<const unsigned char*>(bytes.data()) + bytes.size())
        .toHex()
        .str();
}

// Decrypts with the openssl command, an independent implementation.
std::string opensslDecrypt(const std::string& base64, const std::string& key16)
{
    // The setting already holds the IV as hex digits, so it goes to -iv without passing through
    // hex().
    const std::string iv = Core::InfoUtil::instance().trackerStateIV().str();
    return Ombrik::TestSupport::commandOutput("printf '%s' '" + base64 + "' | openssl enc -d -aes-128-cbc -base64 -A -K " +
                                              hex(key16) + " -iv " + iv);
}

TEST(CryptoHelperTest, TheServerStateDecryptsWithOpenssl)
{
    // The IV set up for this program (see HomeEnvironment) rather than the built-in placeholder.
    EXPECT_EQ("0f1e2d3c4b5a69788796a5b4c3d2e1f0", Core::InfoUtil::instance().trackerStateIV().str());

    Networking::TrackerService::ServerState state;
    state.setServerPin(String("1234"));
    state.setServerId(String("1bd4c1a7b5e35c0d9f8e7a6b5c4d3e2f1a0b9c8d"));
    const String remoteId("9f2c6b1e4d3a5f7081928374a5b6c7d8e9f0a1b2");
    state.setRemoteId(remoteId);
    state.setCertificateHash(String("hash"));
    state.addAddress(new Networking::TrackerService::AddressAndPort(Poco::Net::SocketAddress("192.168.1.2", 45633), true));
    Json::Value json(Json::objectValue);
    ASSERT_TRUE(state.serialize(json));

    const String encrypted = CryptoHelper::encryptJson(json, remoteId);
    ASSERT_FALSE(encrypted.isEmpty());
    // opensslDecrypt reads the base64 with -A, as one line, so the text may hold no line breaks.
    EXPECT_EQ(std::string::npos, encrypted.str().find_first_of("\r\n"));
    // The key is the first 16 characters of the remote id as they stand, 9f2c6b1e4d3a5f70, and not
    // the bytes those hex digits would spell.
    EXPECT_EQ(Ombrik::Foundation::CompactJsonWriter::write(json).str(),
              opensslDecrypt(encrypted.str(), remoteId.str().substr(0, 16)));
    EXPECT_EQ(encrypted, CryptoHelper::encryptJson(json, remoteId)); // fixed vector: the same every time

    const String text("plain text");
    EXPECT_EQ("plain text", opensslDecrypt(CryptoHelper::encryptString(text, remoteId).str(), remoteId.str().substr(0, 16)));
}

TEST(CryptoHelperTest, KeysAreTheFirstSixteenBytes)
{
    const String text("{\"a\":1}\n");
    const String key16("0123456789abcdef");
    const String key40("0123456789abcdef0123456789abcdef01234567");
    EXPECT_EQ(CryptoHelper::encryptString(text, key16), CryptoHelper::encryptString(text, key40));
    // The two keys differ in the sixteenth character alone, which shows that the last byte of the
    // range still counts.
    EXPECT_NE(CryptoHelper::encryptString(text, key16),
              CryptoHelper::encryptString(text, String("0123456789abcdeX")));

    const String key15("0123456789abcde");
    // A key of 15 bytes is refused with an empty result; it is not filled up to 16.
    EXPECT_TRUE(CryptoHelper::encryptString(text, key15).isEmpty());
    EXPECT_TRUE(CryptoHelper::encryptJson(Json::Value(Json::objectValue), key15).isEmpty());
    EXPECT_TRUE(CryptoHelper::encryptString(text, String()).isEmpty());
    EXPECT_TRUE(CryptoHelper::encryptJson(Json::Value(Json::objectValue), String()).isEmpty());

    // An empty object is three bytes, "{}" and a line feed: one block.
    const String empty = CryptoHelper::encryptJson(Json::Value(Json::objectValue), key16);
    // The 3 bytes are filled up with 13 bytes of padding, which openssl removes again.
    EXPECT_EQ(16u, Buffer::fromBase64(empty).getSize());
    EXPECT_EQ("{}\n", opensslDecrypt(empty.str(), key16.str()));
}

} // namespace
