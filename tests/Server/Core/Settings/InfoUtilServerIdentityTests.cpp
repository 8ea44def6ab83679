/*
 * Recomputes the server's ids, certificate hash and verification token from known settings and
 * compares them with what InfoUtil returns. The order matters: the certificate and the settings
 * file must be complete before the first InfoUtil::instance(), and the later steps build on the
 * state left by the earlier ones. After the fixed values come changes made while other threads
 * read, and last a rewritten file that is loaded again.
 */
#include "TemporaryHome.h"

#include "Server/Core/Settings/InfoUtil.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

using Ombrik::Talveen::Core::InfoUtil;

namespace {

// Each byte gives two digits, the high half first: 0x3F becomes "3f". SHA-1 yields 20 bytes, so
// the result has 40 characters.
std::string sha1Hex(const std::string& bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha1(), nullptr);
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i)
    {
        const unsigned char byte = digest[i];
        hex += digits[byte >> 4];
        hex += digits[byte & 0x0F];
    }
    return hex;
}

std::string readFile(const std::string& path)
{
    std::ifstream stream(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
}

} // namespace

// The values are computed here from the stored settings with OpenSSL alone. InfoUtil is one
// per process and loads "Application.prefs" once, so one test covers the stored form.
TEST(InfoUtilServerIdentityTest, IdsAndCertificateHashFollowTheStoredSettings)
{
    SettingsTests::TemporaryHome home;
    std::filesystem::create_directories(home.dataFolder());
    const std::string certificate = home.root + "/cert.pem";
    const std::string der = home.root + "/cert.der";
    // Makes a key and a certificate and then a DER copy of it. The steps are joined with &&, so a
    // failure of either gives a non-zero status and the test is skipped.
    const std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=test -keyout '" + home.root +
                             "/key.pem' -out '" + certificate + "' >/dev/null 2>&1 && openssl x509 -in '" +
                             certificate + "' -outform DER -out '" + der + "'";
    if (std::system(make.c_str()) != 0)
        GTEST_SKIP() << "the openssl command could not make a test certificate";
    {
        // The inner block closes the stream, so the settings are on disk before InfoUtil reads
        // them.
        std::ofstream prefs(home.dataFolder() + "Application.prefs");
        prefs << "\"ServerId\" : \"3f1c2a9e-0000-4000-8000-00000000abcd\",\n"
              << "\"RegeneratedRemoteServerId\" : \"00112233445566778899aabbccddeeff00112233\",\n"
              << "\"CertificatePath\" : \"" << certificate << "\",\n"
              << "\"PrivateKeyPath\" : \"" << home.root << "/key.pem\"\n";
    }

    InfoUtil& info = InfoUtil::instance();
    EXPECT_EQ(info.publicServerId().str(), sha1Hex("3f1c2a9e-0000-4000-8000-00000000abcd-public"));
    // A stored regenerated id wins over the one derived from the server id.
    EXPECT_EQ(info.remoteServerId().str(), "00112233445566778899aabbccddeeff00112233");

    // The DER bytes of the certificate followed by a tab; not the plain fingerprint.
    const std::string derBytes = readFile(der);
    ASSERT_FALSE(derBytes.empty());
    EXPECT_EQ(info.certificateHash().str(), sha1Hex(derBytes + "\t"));
    EXPECT_NE(info.certificateHash().str(), sha1Hex(derBytes));

    const std::string token = info.verificationToken().str();
    EXPECT_EQ(token.size(), 40u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(token, info.verificationToken().str());

    // The derived values are kept, but never past a change of the settings they come from,
    // also while other threads read them.
    const std::string salt = info.serverPasswordSalt().str();
    std::atomic<bool> reading{true};
    std::atomic<int> malformed{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i)
        readers.emplace_back([&] {
            while (reading)
            {
                // The values change during the loop, so only their lengths can be checked: 40 for
                // the hex ids and the token, 36 for the salt. A value read while half replaced
                // would show as another length.
                if (info.remoteServerId().str().size() != 40 || info.serverPasswordSalt().str().size() != 36
                    || info.verificationToken().str().size() != 40 || info.publicServerId().str().size() != 40)
                    ++malformed;
            }
        });
    std::string remote = info.remoteServerId().str();
    for (int i = 0; i < 3; ++i)
    {
        info.regenerateRemoteServerId();
        // The getter must give the new id straight after the change; a kept copy of the old one
        // would fail here.
        EXPECT_NE(info.remoteServerId().str(), remote);
        remote = info.remoteServerId().str();
    }
    info.resetServerPasswordSalt();
    const std::string newSalt = info.serverPasswordSalt().str();
    EXPECT_NE(newSalt, salt);
    EXPECT_EQ(newSalt, info.serverPasswordSalt().str());
    // The readers loop until this is false, so it has to come before join(), which would otherwise
    // wait forever.
    reading = false;
    for (auto& reader : readers)
        reader.join();
    EXPECT_EQ(malformed, 0);
    EXPECT_NE(readFile(home.dataFolder() + "Application.prefs").find(newSalt), std::string::npos);

    // A document read again from its file brings its own values.
    {
        std::ofstream prefs(home.dataFolder() + "Application.prefs");
        prefs << "\"ServerId\" : \"3f1c2a9e-0000-4000-8000-00000000abce\",\n"
              << "\"ClientVerificationText\" : \"another text\"\n";
    }
    bool found = true;
    // Called for its side effect: it loads the file again, which the getters alone don't do.
    info.takeX264SettingsOverride(found);
    EXPECT_EQ(info.publicServerId().str(), sha1Hex("3f1c2a9e-0000-4000-8000-00000000abce-public"));
    // The new file has no regenerated id, so the remote id is derived from the server id again.
    // The one from before must not survive the reload.
    EXPECT_EQ(info.remoteServerId().str(), sha1Hex("3f1c2a9e-0000-4000-8000-00000000abce-private"));
    // The text stands on both sides of the certificate hash, and the token is the SHA-1 of the
    // three joined.
    EXPECT_EQ(info.verificationToken().str(), sha1Hex("another text" + info.certificateHash().str() + "another text"));
}
