/*
 * Checks the PBKDF2-HMAC-SHA256 derivation and the two password hashes built on it. The raw
 * function is compared with published vectors, and the hashes with the openssl command line where
 * that is available. The one-argument hash uses the configured salt and 10000 iterations; the
 * two-argument hash takes its salt from the caller and uses 10. Both return 64 uppercase
 * hexadecimal digits, so the output of one can serve as the password of the other.
 */
#include "Server/Foundation/PasswordHash.h"
#include "tests/support/CommandOutput.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

using namespace Ombrik::Foundation;

namespace {

// Two digits per byte keep leading zeros: 0x0A becomes "0A", so 32 bytes give 64 characters.
std::string hexOf(const unsigned char* bytes, std::size_t size)
{
    std::string text;
    for (std::size_t i = 0; i < size; ++i)
        text += String::fromNumberHex(static_cast<unsigned>(bytes[i]), 2).str();
    return text;
}

// openssl kdf prints the key as hexadecimal pairs separated by ':'.
std::string opensslPbkdf2(const std::string& passHex, const std::string& saltHex, unsigned iterations,
                          unsigned length)
{
    const std::string command = "openssl kdf -keylen " + std::to_string(length)
        + " -kdfopt digest:SHA256 -kdfopt hexpass:" + passHex + " -kdfopt hexsalt:" + saltHex
        + " -kdfopt iter:" + std::to_string(iterations) + " PBKDF2 2>/dev/null";
    // Error output is discarded, so a failing command shows only as text of the wrong length.
    std::string out = Ombrik::TestSupport::commandOutput(command);
    std::erase(out, ':');
    std::erase(out, '\n');
    return out;
}

// Passing text as hexadecimal lets spaces and non-ASCII bytes go through the shell command
// unchanged.
std::string hexOf(const std::string& text)
{
    return hexOf(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

bool isStoredForm(const String& hash)
{
    return hash.length() == 64 && hash.str().find_first_not_of("0123456789ABCDEF") == std::string::npos;
}

} // namespace

TEST(PasswordHashTest, PublishedVectors)
{
    // RFC 7914, section 11.
    struct Case { std::string password, salt; unsigned iterations; std::size_t length; const char* hex; };
    // 64 bytes of output need two SHA-256 blocks of 32, so these vectors also cover the step from
    // one derived block to the next.
    const std::vector<Case> cases = {
        {"passwd", "salt", 1, 64,
         "55AC046E56E3089FEC1691C22544B605F94185216DDE0465E68B9D57C20DACBC"
         "49CA9CCCF179B645991664B39D77EF317C71B845B1E30BD509112041D3A19783"},
        {"Password", "NaCl", 80000, 64,
         "4DDCD8F60B98BE21830CEE5EF22701F9641A4418D04C0414AEFF08876B34AB56"
         "A1D425A1225833549ADB841B51C9B3176A272BDEBBA1D078478F62B397F33C8D"},
    };
    for (const Case& c : cases) {
        std::vector<unsigned char> out(c.length);
        pbkdf2HmacSha256(reinterpret_cast<const unsigned char*>(c.password.data()), c.password.size(),
                         reinterpret_cast<const unsigned char*>(c.salt.data()), c.salt.size(), c.iterations,
                         out.data(), out.size());
        EXPECT_EQ(hexOf(out.data(), out.size()), c.hex) << c.password;
    }
}

// Both forms against openssl kdf, including an empty password, a key longer than the
// 64-byte HMAC block and non-ASCII UTF-8.
TEST(PasswordHashTest, AgreesWithOpenssl)
{
    // A trial derivation of 32 bytes must print 64 digits; otherwise the comparison is skipped,
    // not failed.
    if (opensslPbkdf2("00", "00", 1, 32).size() != 64)
        GTEST_SKIP() << "openssl kdf is not available";
    const std::vector<std::string> passwords = {"", "secret", std::string(100, 'k'), "p\xC3\xA4sswort \xE2\x82\xAC"};
    for (const std::string& password : passwords) {
        const String hash = hashPassword(String(password));
        EXPECT_TRUE(isStoredForm(hash)) << hash;
        EXPECT_EQ(hash.str(), opensslPbkdf2(hexOf(password), hexOf(defaultPasswordSalt().str()), 10000, 32));

        // The password here is the hexadecimal text of the first hash, not the 32 bytes it stands
        // for, as hexOf(hash.str()) in the expected value shows.
        const String answer = hashPassword(hash, String("0f6e3c1a-salt"));
        EXPECT_TRUE(isStoredForm(answer));
        EXPECT_EQ(answer.str(), opensslPbkdf2(hexOf(hash.str()), hexOf("0f6e3c1a-salt"), 10, 32));
        EXPECT_NE(answer, hash);
    }
}

TEST(PasswordHashTest, OneArgumentFormUsesTheConfiguredSalt)
{
    const String password("letmein");
    EXPECT_EQ(defaultPasswordSalt(), String("k3yyqlpm1bzac6cb7jqgmz0josyzpn9vyiz5qffof7s"));
    EXPECT_EQ(passwordSalt(), defaultPasswordSalt());
    const String stored = hashPassword(password);
    // 10000 iterations against 10 with the same salt.
    EXPECT_NE(stored, hashPassword(password, defaultPasswordSalt()));

    // The salt is shared by the whole process. It is put back below so that other tests still get
    // hashes made with the default, and the last check shows that the old hash returns with it.
    setPasswordSalt(String("another installation"));
    EXPECT_NE(hashPassword(password), stored);
    setPasswordSalt(defaultPasswordSalt());
    EXPECT_EQ(hashPassword(password), stored);
}
