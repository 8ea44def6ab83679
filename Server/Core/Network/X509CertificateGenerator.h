#pragma once

#include "Server/Foundation/String.h"

namespace Ombrik::Talveen::Network {

/// The server's self-signed TLS certificate files.
class X509CertificateGenerator
{
public:
    /// The certificate hash of a PEM certificate file: the SHA-1 of the certificate's DER
    /// bytes followed by the byte 0x09, as 40 lower-case hex digits. False, with hash empty,
    /// when the file can't be opened or holds no readable certificate.
    static bool getCertificateHash(const Foundation::String& certificatePath, Foundation::String& hash);
};

} // namespace Ombrik::Talveen::Network
