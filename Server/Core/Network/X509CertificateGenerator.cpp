#include "Server/Core/Network/X509CertificateGenerator.h"

#include "Server/Foundation/Buffer.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>

namespace Ombrik::Talveen::Network {

bool X509CertificateGenerator::getCertificateHash(const Foundation::String& certificatePath, Foundation::String& hash)
{
    hash = Foundation::String();
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(certificatePath.c_str(), "rb"), &std::fclose);
    if (!file)
        return false;
    std::unique_ptr<X509, void (*)(X509*)> certificate(PEM_read_X509(file.get(), nullptr, nullptr, nullptr),
                                                       &X509_free);
    if (!certificate)
        return false;
    const int length = i2d_X509(certificate.get(), nullptr);
    if (length <= 0)
        return false;
    Foundation::Buffer der(static_cast<std::size_t>(length) + 1);
    unsigned char* out = der.detach()->data();
    i2d_X509(certificate.get(), &out);
    der.detach()->back() = 0x09;
    hash = der.sha1Hex();
    return true;
}

} // namespace Ombrik::Talveen::Network
