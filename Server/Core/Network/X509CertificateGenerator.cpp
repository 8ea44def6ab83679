/*
 * Creates the server's RSA key and self-signed certificate and computes the hash of a certificate
 * file. generateCertificate makes and checks the key, fills and signs the certificate in memory,
 * and touches the disk only after both have succeeded. Each file then goes through
 * writeFileAtomically, private key first. getCertificateHash works on its own from a stored PEM
 * file. OpenSSL objects sit in owning pointers, so early returns free them.
 */
#include "Server/Core/Network/X509CertificateGenerator.h"

#include "Server/Core/Settings/InfoUtil.h"
#include "Server/Foundation/Buffer.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

OMBRIK_DEFINE_LOGGER(Ombrik::Talveen::Network::X509CertificateGenerator, "core.x509")

namespace Ombrik::Talveen::Network {

namespace {

const int kKeyBits = 4096;
// 3650 days of 86400 seconds.
const long kValiditySeconds = 315360000L;

struct KeyDeleter
{
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateDeleter
{
    void operator()(X509* certificate) const { X509_free(certificate); }
};
struct ContextDeleter
{
    void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};

// A freshly generated RSA key that passed its consistency check, or null.
EVP_PKEY* generateKey()
{
    // The caller owns the returned key. Contexts are freed on every path by their pointers, while
    // the key itself is a plain pointer and has to be freed by hand if the check fails.
    std::unique_ptr<EVP_PKEY_CTX, ContextDeleter> context(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
    if (!context || EVP_PKEY_keygen_init(context.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), kKeyBits) != 1)
        return nullptr;
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_keygen(context.get(), &key) != 1)
        return nullptr;
    std::unique_ptr<EVP_PKEY_CTX, ContextDeleter> check(EVP_PKEY_CTX_new(key, nullptr));
    // OpenSSL reports errors here as 0 or a negative number, so the result is compared with 1 and
    // not tested for being nonzero.
    if (!check || EVP_PKEY_check(check.get()) != 1)
    {
        EVP_PKEY_free(key);
        return nullptr;
    }
    return key;
}

// The two -1 arguments let OpenSSL measure the text and append the entry at the end; the 0 makes
// it a name component of its own.
bool addNameEntry(X509_NAME* name, const char* field, const char* text)
{
    return X509_NAME_add_entry_by_txt(name, field, MBSTRING_ASC, reinterpret_cast<const unsigned char*>(text), -1, -1,
                                      0) == 1;
}

// Fills in the fields and signs them; the first step that fails ends the chain. The subject name
// is copied to the issuer once it is complete, which makes the certificate self-signed. Signing
// comes last because the signature covers the other fields, so a field changed afterwards would
// invalidate it.
bool fillCertificate(X509* certificate, EVP_PKEY* key)
{
    // This pointer belongs to the certificate: entries added through it change the certificate
    // directly, and it must not be freed.
    X509_NAME* name = X509_get_subject_name(certificate);
    return ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1) == 1 &&
           X509_gmtime_adj(X509_getm_notBefore(certificate), 0) &&
           X509_gmtime_adj(X509_getm_notAfter(certificate), kValiditySeconds) &&
           X509_set_pubkey(certificate, key) == 1 && addNameEntry(name, "C", "CA") &&
           addNameEntry(name, "O", "Ombrik") && addNameEntry(name, "CN", "localhost") &&
           X509_set_issuer_name(certificate, name) == 1 && X509_sign(certificate, key, EVP_sha1()) > 0;
}

// Writes a file whole: to a temporary file with mode 0600 beside it, renamed over the old one,
// so a reader never sees half a key or a certificate.
template <class Write>
bool writeFileAtomically(const std::string& path, Write write)
{
    // The temporary file lies in the target's directory, since rename can replace a file in one
    // step only within a file system. mkstemp fills in the six X characters in place.
    std::string temporary = path + ".XXXXXX";
    const int descriptor = ::mkstemp(temporary.data());
    if (descriptor < 0)
        return false;
    ::fchmod(descriptor, S_IRUSR | S_IWUSR);
    // From here on the stream owns the descriptor, and fclose closes both.
    FILE* file = ::fdopen(descriptor, "wb");
    if (!file)
    {
        ::close(descriptor);
        ::unlink(temporary.c_str());
        return false;
    }
    // Each step stands left of the &&, so it runs even after a failure and the stream gets closed
    // in any case. Flushing comes before fsync, which can't see data still in the stream's buffer,
    // and both come before the rename, so the new name doesn't point to content that is not yet on
    // disk.
    bool written = write(file);
    written = (std::fflush(file) == 0) && written;
    written = (::fsync(::fileno(file)) == 0) && written;
    written = (std::fclose(file) == 0) && written;
    if (!written || std::rename(temporary.c_str(), path.c_str()) != 0)
    {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

} // namespace

bool X509CertificateGenerator::generateCertificate(const Foundation::String& certificatePath,
                                                   const Foundation::String& privateKeyPath)
{
    std::unique_ptr<EVP_PKEY, KeyDeleter> key(generateKey());
    if (!key)
    {
        OMBRIK_SLOG(Error, "RSA_generate_key() failed");
        return false;
    }
    std::unique_ptr<X509, CertificateDeleter> certificate(X509_new());
    if (!certificate)
    {
        OMBRIK_SLOG(Error, "Allocation of x509 object failed");
        return false;
    }
    if (!fillCertificate(certificate.get(), key.get()))
    {
        OMBRIK_SLOG(Error, "Signing of x509 object failed");
        return false;
    }

    // Decrypting the key file takes the same text, so a changed project name makes key files
    // written earlier unreadable.
    const std::string passPhrase = Core::InfoUtil::instance().projectName().c_str();
    bool succeeded = true;
    if (!writeFileAtomically(privateKeyPath.c_str(), [&](FILE* file) {
            return PEM_write_PrivateKey(file, key.get(), EVP_des_ede3_cbc(),
                                        reinterpret_cast<const unsigned char*>(passPhrase.data()),
                                        static_cast<int>(passPhrase.size()), nullptr, nullptr) == 1;
        }))
    {
        OMBRIK_SLOG(Error, "Error writing pem file %s", privateKeyPath.c_str());
        succeeded = false;
    }
    // Tried even if the key file failed, so both errors get logged. A result of false can
    // therefore mean that one of the two files was replaced.
    if (!writeFileAtomically(certificatePath.c_str(),
                             [&](FILE* file) { return PEM_write_X509(file, certificate.get()) == 1; }))
    {
        OMBRIK_SLOG(Error, "Error writing cert file %s", certificatePath.c_str());
        succeeded = false;
    }
    return succeeded;
}


bool X509CertificateGenerator::getCertificateHash(const Foundation::String& certificatePath, Foundation::String& hash)
{
    // Cleared first, so that each early return below leaves it empty.
    hash = Foundation::String();
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(certificatePath.c_str(), "rb"), &std::fclose);
    if (!file)
        return false;
    std::unique_ptr<X509, void (*)(X509*)> certificate(PEM_read_X509(file.get(), nullptr, nullptr, nullptr),
                                                       &X509_free);
    if (!certificate)
        return false;
    // With a null target, i2d_X509 only reports the encoded size.
    const int length = i2d_X509(certificate.get(), nullptr);
    if (length <= 0)
        return false;
    // One byte more than the encoding: for a certificate of 800 bytes the DER data fills positions
    // 0 to 799 and 0x09 goes to position 800.
    Foundation::Buffer der(static_cast<std::size_t>(length) + 1);
    // i2d_X509 moves this pointer past what it wrote, so it no longer marks the start afterwards.
    unsigned char* out = der.detach()->data();
    i2d_X509(certificate.get(), &out);
    der.detach()->back() = 0x09;
    hash = der.sha1Hex();
    return true;
}

} // namespace Ombrik::Talveen::Network
