/*
 * Turns raw bytes into hexadecimal or Base64 text.
 */
#include "tests/support/Encodings.h"

#include <Poco/Base64Encoder.h>

#include <cstdio>
#include <sstream>

namespace Ombrik::TestSupport {

std::string hexOf(const unsigned char* bytes, std::size_t count)
{
    std::string hex;
    // Two digits and the terminating zero.
    char digits[3];
    for (std::size_t i = 0; i < count; ++i) {
        std::snprintf(digits, sizeof digits, "%02X", bytes[i]);
        hex += digits;
    }
    return hex;
}

std::string base64Of(const std::string& bytes)
{
    std::ostringstream text;
    Poco::Base64Encoder encoder(text);
    // Zero turns off the encoder's line breaks.
    encoder.rdbuf()->setLineLength(0);
    encoder << bytes;
    // Closing writes the last group and its padding, so it must precede str().
    encoder.close();
    return text.str();
}

} // namespace Ombrik::TestSupport
