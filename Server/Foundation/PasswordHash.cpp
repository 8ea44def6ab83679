/*
 * Turns passwords into hexadecimal PBKDF2 digests and keeps the process-wide salt setting. Both
 * hashPassword overloads go through hashToHex, which derives 32 bytes with pbkdf2HmacSha256; they
 * differ in the salt's source and the iteration count. The configured salt is shared by all
 * threads and is read and replaced only under saltMutex.
 */
#include "Server/Foundation/PasswordHash.h"

#include <Poco/Exception.h>
#include <openssl/evp.h>

#include <climits>
#include <mutex>

namespace Ombrik::Foundation {

namespace {

const char* const kDefaultPasswordSalt = "k3yyqlpm1bzac6cb7jqgmz0josyzpn9vyiz5qffof7s";

std::mutex& saltMutex()
{
    static std::mutex mutex;
    return mutex;
}

// The caller must hold saltMutex for as long as it uses the returned reference.
String& configuredSalt()
{
    static String salt(kDefaultPasswordSalt);
    return salt;
}

String hashToHex(const String& password, const String& salt, unsigned iterations)
{
    unsigned char digest[32];
    pbkdf2HmacSha256(reinterpret_cast<const unsigned char*>(password.c_str()), password.length(),
                     reinterpret_cast<const unsigned char*>(salt.c_str()), salt.length(), iterations,
                     digest, sizeof digest);
    String text;
    // The width of 2 keeps leading zeros, so byte 10 becomes "0A" and the text has 64 digits for
    // each password.
    for (unsigned char byte : digest)
        text += String::fromNumberHex(static_cast<unsigned>(byte), 2);
    return text;
}

} // namespace

String defaultPasswordSalt()
{
    return String(kDefaultPasswordSalt);
}

String passwordSalt()
{
    std::lock_guard<std::mutex> lock(saltMutex());
    // The returned String is constructed before the lock is released.
    return configuredSalt();
}

void setPasswordSalt(const String& salt)
{
    std::lock_guard<std::mutex> lock(saltMutex());
    configuredSalt() = salt;
}

String hashPassword(const String& password)
{
    // The salt mutex is already free again when the slow derivation starts. Another iteration
    // count would give different digests, and stored hashes would no longer match.
    return hashToHex(password, passwordSalt(), 10000);
}

String hashPassword(const String& password, const String& salt)
{
    return hashToHex(password, salt, 10);
}

void pbkdf2HmacSha256(const unsigned char* password, std::size_t passwordLength,
                      const unsigned char* salt, std::size_t saltLength, unsigned iterations,
                      unsigned char* output, std::size_t outputLength)
{
    // OpenSSL takes these values as int, so larger ones are refused before the casts below could
    // change them.
    if (passwordLength > INT_MAX || saltLength > INT_MAX || iterations == 0 || iterations > INT_MAX
        || outputLength > INT_MAX)
        throw Poco::InvalidArgumentException("pbkdf2HmacSha256: argument out of range");
    // OpenSSL wants non-null pointers even for empty inputs.
    static const unsigned char empty = 0;
    const int ok = PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password ? password : &empty),
                                     static_cast<int>(passwordLength), salt ? salt : &empty,
                                     static_cast<int>(saltLength), static_cast<int>(iterations),
                                     EVP_sha256(), static_cast<int>(outputLength), output);
    if (ok != 1)
        throw Poco::RuntimeException("PBKDF2-HMAC-SHA256 derivation failed");
}

} // namespace Ombrik::Foundation
