#include "Server/Transcoding/EncryptionState.h"

#include <Poco/Crypto/CipherFactory.h>
#include <Poco/Exception.h>
#include <Poco/UUIDGenerator.h>

#include <openssl/rand.h>

namespace Ombrik::Talveen::Transcoding {

const char* const EncryptionState::kCipherName = "AES128";

namespace {

const int kAesBlockSize = 16;

// Key and vector come from OpenSSL's generator, which fails rather than hands out weak bytes.
Poco::Crypto::CipherKey::ByteVec randomBytes()
{
    Poco::Crypto::CipherKey::ByteVec bytes(kAesBlockSize);
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
        throw Poco::SystemException("No random bytes for the session key");
    return bytes;
}

Foundation::Buffer toBuffer(const Poco::Crypto::CipherKey::ByteVec& bytes)
{
    return Foundation::Buffer::fromRange(bytes.data(), bytes.data() + bytes.size());
}

} // namespace

EncryptionState::EncryptionState()
    : cipherKey(kCipherName, randomBytes(), randomBytes()),
      cipher(Poco::Crypto::CipherFactory::defaultFactory().createCipher(cipherKey)),
      // A random UUID: a time-based one would carry the host's hardware address to clients.
      keyName(Poco::UUIDGenerator::defaultGenerator().createRandom().toString())
{
}

EncryptionState::~EncryptionState() = default;

Foundation::Buffer EncryptionState::getKey() const
{
    return toBuffer(cipherKey.getKey());
}

Foundation::Buffer EncryptionState::getIV() const
{
    return toBuffer(cipherKey.getIV());
}

Poco::Crypto::CryptoTransform::Ptr EncryptionState::createEncryptor()
{
    return cipher->createEncryptor();
}

} // namespace Ombrik::Talveen::Transcoding
