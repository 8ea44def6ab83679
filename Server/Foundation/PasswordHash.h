#pragma once

#include "Server/Foundation/String.h"

#include <cstddef>

namespace Ombrik::Foundation {

// Stored form of passwords: PBKDF2-HMAC-SHA256, 32 bytes, as 64 upper-case hexadecimal digits.

// The salt of the one-argument hashPassword. It is a setting: installations whose stored
// hashes were made with the default keep that default, so those hashes keep verifying.
String defaultPasswordSalt();
String passwordSalt();
void setPasswordSalt(const String& salt);

// Hash of a typed password with the configured salt and 10000 iterations.
String hashPassword(const String& password);

// Hash of a text with the caller's salt and 10 iterations (the login answer).
String hashPassword(const String& password, const String& salt);

// PBKDF2 (RFC 8018) with HMAC-SHA-256; throws Poco::RuntimeException when the derivation fails.
void pbkdf2HmacSha256(const unsigned char* password, std::size_t passwordLength,
                      const unsigned char* salt, std::size_t saltLength, unsigned iterations,
                      unsigned char* output, std::size_t outputLength);

} // namespace Ombrik::Foundation
