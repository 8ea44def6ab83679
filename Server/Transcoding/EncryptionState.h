#pragma once

#include "Server/Foundation/Buffer.h"
#include "Server/Foundation/RefCountedObjectWithDeleteEvent.h"
#include "Server/Foundation/String.h"

#include <Poco/Crypto/Cipher.h>
#include <Poco/Crypto/CipherKey.h>
#include <Poco/Crypto/CryptoTransform.h>

namespace Ombrik::Talveen::Transcoding {

// The AES-128 key material of one encrypted live playback: a random key and initialisation
// vector, and a random name by which the playlists refer to the key. Fixed for the life of
// the object and never stored; read-only, so any thread may use it. Every segment is
// encrypted on its own, from the same vector, as one complete AES-128-CBC message.
class EncryptionState : public Foundation::RefCountedObjectWithDeleteEvent
{
public:
    // AES with a 128-bit key in CBC mode.
    static const char* const kCipherName;

    // Throws Poco::NotFoundException when the crypto library lacks the cipher and
    // Poco::SystemException when no random bytes can be drawn.
    EncryptionState();
    ~EncryptionState() override;
    EncryptionState(const EncryptionState&) = delete;
    EncryptionState& operator=(const EncryptionState&) = delete;

    // Copies of the 16 bytes.
    Foundation::Buffer getKey() const;
    Foundation::Buffer getIV() const;
    // The 36-character text form of a random (version 4) UUID.
    const Foundation::String& getKeyName() const { return keyName; }

    // A new encryptor of the key and vector with PKCS#7 padding, for one segment: write the
    // segment through a Poco::Crypto::CryptoOutputStream with it and close the stream.
    Poco::Crypto::CryptoTransform::Ptr createEncryptor();

private:
    Poco::Crypto::CipherKey cipherKey;
    Poco::Crypto::Cipher::Ptr cipher;
    Foundation::String keyName;
};

} // namespace Ombrik::Talveen::Transcoding
