/*
 * Encrypts text with AES-128 in one step, and JSON by writing it compactly first and passing it to
 * the same function. Unusable input is logged and gives an empty string, so callers have to check
 * for that before sending the result.
 */
#include "Networking/TrackerService/CryptoHelper.h"

#include "Server/Core/Settings/InfoUtil.h"
#include "Server/Foundation/Buffer.h"
#include "Server/Foundation/CompactJsonWriter.h"

#include <Poco/Crypto/Cipher.h>
#include <Poco/Crypto/CipherFactory.h>
#include <Poco/Crypto/CipherKey.h>

OMBRIK_DEFINE_LOGGER(Ombrik::Talveen::Networking::TrackerService::CryptoHelper, "core.trackerService")

namespace Ombrik::Talveen::Networking::TrackerService {

namespace {

constexpr std::size_t kKeySize = 16;

} // namespace

Foundation::String CryptoHelper::encryptString(const Foundation::String& text, const Foundation::String& key)
{
    // Bytes after the sixteenth are ignored: a 20-byte key encrypts like its first 16 bytes.
    if (key.length() < kKeySize)
    {
        OMBRIK_SLOG(Error, "key is invalid!");
        return Foundation::String();
    }
    const Foundation::String ivText = Core::InfoUtil::instance().trackerStateIV();
    const Foundation::Buffer iv = Foundation::Buffer::fromHex(ivText);
    // The vector must fill one AES block, 16 bytes from 32 digits. Text length and decoded size
    // are both checked, so digits that decode to another size are refused before the cipher sees
    // them.
    if (ivText.length() != 2 * kKeySize || iv.getSize() != kKeySize)
    {
        OMBRIK_SLOG(Error, "The setting TrackerStateIV is not 32 hexadecimal digits");
        return Foundation::String();
    }
    const Poco::Crypto::Cipher::ByteVec keyBytes(key.c_str(), key.c_str() + kKeySize);
    const Poco::Crypto::Cipher::ByteVec ivBytes(iv.getBytes()->begin(), iv.getBytes()->end());
    Poco::Crypto::Cipher::Ptr cipher =
        Poco::Crypto::CipherFactory::defaultFactory().createCipher(Poco::Crypto::CipherKey("aes128", keyBytes, ivBytes));
    return Foundation::String(cipher->encryptString(text.str(), Poco::Crypto::Cipher::ENC_BASE64_NO_LF));
}

Foundation::String CryptoHelper::encryptJson(const Json::Value& value, const Foundation::String& key)
{
    // Keys of 1 to 15 bytes pass here and are refused by encryptString.
    if (key.isEmpty())
    {
        OMBRIK_SLOG(Error, "key is invalid!");
        return Foundation::String();
    }
    return encryptString(Foundation::CompactJsonWriter::write(value), key);
}

} // namespace Ombrik::Talveen::Networking::TrackerService
