#pragma once

#include "Server/Core/Logging/Logging.h"
#include "Server/Foundation/String.h"

namespace Ombrik::Talveen::Network {

/// The server's self-signed TLS certificate files.
class X509CertificateGenerator
{
public:
    /// Writes a new 4096-bit RSA key (encrypted with the key pass phrase) and a self-signed
    /// certificate for it, each whole to a temporary file with mode 0600 that replaces the old
    /// file. False when the key or the certificate can't be made or either file can't be written.
    static bool generateCertificate(const Foundation::String& certificatePath, const Foundation::String& privateKeyPath);

    /// The certificate hash of a PEM certificate file: the SHA-1 of the certificate's DER
    /// bytes followed by the byte 0x09, as 40 lower-case hex digits. False, with hash empty,
    /// when the file can't be opened or holds no readable certificate.
    static bool getCertificateHash(const Foundation::String& certificatePath, Foundation::String& hash);

    OMBRIK_DECLARE_LOGGER();
};

} // namespace Ombrik::Talveen::Network
