#include "Networking/Configuration/NetworkSettingsInitializer.h"

#include "Networking/Configuration/CustomPassphraseHandler.h"
#include "Server/Core/Settings/InfoUtil.h"
#include "Server/Core/Settings/PathManager.h"

#include <Poco/Net/AcceptCertificateHandler.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPSSessionInstantiator.h>
#include <Poco/Net/HTTPSessionFactory.h>
#include <Poco/Net/HTTPSessionInstantiator.h>
#include <Poco/Net/NetSSL.h>
#include <Poco/Net/SSLException.h>
#include <Poco/Net/SSLManager.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/obj_mac.h>
#include <openssl/ssl.h>

#include <string>

OMBRIK_DEFINE_LOGGER(Ombrik::Talveen::Network::NetworkSettingsInitializer, "network.settingsInitializer")

namespace Ombrik::Talveen::Network {

namespace {

const char kCipherList[] = "ALL:!ADH:!LOW:!EXP:!MD5:@STRENGTH";
const char kSessionIdContext[] = "BrenholtServerTLSContext";

std::string lastErrorText()
{
    char text[256] = {};
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    return text;
}

void loadPrivateKey(SSL_CTX* context, const std::string& path)
{
    const std::string failure = "Error loading private key from file " + path;
    BIO* file = BIO_new_file(path.c_str(), "rb");
    // A key that can't be opened is a failure too: a certificate without its key serves no TLS.
    if (!file)
        throw Poco::Net::SSLContextException(failure, lastErrorText());
    EVP_PKEY* key = PEM_read_bio_PrivateKey(file, nullptr, SSL_CTX_get_default_passwd_cb(context),
                                            SSL_CTX_get_default_passwd_cb_userdata(context));
    BIO_free(file);
    if (!key)
        throw Poco::Net::SSLContextException(failure, "Empty Key");
    const int used = SSL_CTX_use_PrivateKey(context, key);
    EVP_PKEY_free(key);
    if (used != 1)
        throw Poco::Net::SSLContextException(failure, lastErrorText());
}

void loadCertificateChain(SSL_CTX* context, const std::string& path, const std::string& keyPath)
{
    ERR_clear_error();
    if (SSL_CTX_use_certificate_chain_file(context, path.c_str()) != 1)
        throw Poco::Net::SSLContextException("Error setting certificate from file " + path, lastErrorText());
    // A certificate that does not belong to the key would only fail later, in every handshake.
    if (SSL_CTX_check_private_key(context) != 1)
        throw Poco::Net::SSLContextException("Error loading private key from file " + keyPath, lastErrorText());
}


// Keeps the suites of the cipher list (peers rely on them) but orders them for the server to
// choose: forward-secret AEAD suites first, in the list's own order of strength, then the rest;
// and the server's order wins over the client's, so a client that prefers RSA key exchange or
// CBC with SHA-1 still gets the strongest suite both sides have. TLS 1.3 suites are set apart
// and are all of the first kind.
void preferForwardSecretAeadSuites(SSL_CTX* context)
{
    std::string preferred;
    std::string others;
    STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(context);
    for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i)
    {
        const SSL_CIPHER* cipher = sk_SSL_CIPHER_value(ciphers, i);
        const int exchange = SSL_CIPHER_get_kx_nid(cipher);
        if (exchange == NID_kx_any)
            continue;
        const bool forwardSecretAead = (exchange == NID_kx_ecdhe || exchange == NID_kx_dhe) && SSL_CIPHER_is_aead(cipher);
        std::string& list = forwardSecretAead ? preferred : others;
        if (!list.empty())
            list += ':';
        list += SSL_CIPHER_get_name(cipher);
    }
    const std::string ordered = preferred.empty() ? others : others.empty() ? preferred : preferred + ':' + others;
    if (ordered.empty() || SSL_CTX_set_cipher_list(context, ordered.c_str()) != 1)
        throw Poco::Net::SSLContextException("The server's cipher order could not be set");
    SSL_CTX_set_options(context, SSL_OP_CIPHER_SERVER_PREFERENCE);
}

} // namespace

NetworkSettingsInitializer& NetworkSettingsInitializer::instance()
{
    static NetworkSettingsInitializer* initializer = new NetworkSettingsInitializer;
    return *initializer;
}

Foundation::String NetworkSettingsInitializer::certificatePath()
{
    return PathManager::instance().getFilePath(PathManager::eDataFolder, "Data/Certificate/cert.pem", false);
}

Foundation::String NetworkSettingsInitializer::privateKeyPath()
{
    return PathManager::instance().getFilePath(PathManager::eDataFolder, "Data/Certificate/key.pem", false);
}

bool NetworkSettingsInitializer::initialize(bool secure)
{
    Poco::ScopedLock<Poco::Mutex> lock(mutex);
    if (initialized)
        return true;
    // The factory keeps a scheme's first instantiator and only counts later registrations, and
    // nothing ever unregisters them: one registration per process is enough.
    if (!httpRegistered)
    {
        Poco::Net::HTTPSessionFactory::defaultFactory().registerProtocol("http", new Poco::Net::HTTPSessionInstantiator);
        httpRegistered = true;
    }
    if (secure)
    {
        if (!initializeSSLServerContext())
            return false;
    }
    else
    {
        Core::InfoUtil::instance().setSecureConnectionEnabled(false);
    }
    if (!initializeSSLClientContext())
        return false;
    initialized = true;
    return true;
}

bool NetworkSettingsInitializer::uninitialize()
{
    Poco::ScopedLock<Poco::Mutex> lock(mutex);
    if (sslInitialized)
    {
        Poco::Net::uninitializeSSL();
        sslInitialized = false;
    }
    initialized = false;
    return true;
}

void NetworkSettingsInitializer::initializeSSLLibrary()
{
    // Poco counts its initialisations; one per set-up keeps uninitialize's single call able to
    // shut the library down.
    if (!sslInitialized)
    {
        Poco::Net::initializeSSL();
        sslInitialized = true;
    }
}

bool NetworkSettingsInitializer::initializeSSLClientContext()
{
    try
    {
        initializeSSLLibrary();
        Poco::SharedPtr<Poco::Net::InvalidCertificateHandler> certificates = new Poco::Net::AcceptCertificateHandler(false);
        Poco::Net::Context::Ptr context =
            new Poco::Net::Context(Poco::Net::Context::TLSV1_2_CLIENT_USE, "", "", "", Poco::Net::Context::VERIFY_NONE, 9,
                                   false, kCipherList);
        // Poco's TLS 1.2 usage only sets the lowest version; the highest is 1.2 as well.
        if (SSL_CTX_set_max_proto_version(context->sslContext(), TLS1_2_VERSION) != 1)
            throw Poco::Net::SSLContextException("Cannot limit the client context to TLS 1.2", lastErrorText());
        context->enableSessionCache(true);
        Poco::Net::SSLManager::instance().initializeClient(nullptr, certificates, context);
        if (!httpsRegistered)
        {
            // Without a context of its own the instantiator takes the SSL manager's default client
            // context for every session, so a context built anew after uninitialize is used too.
            Poco::Net::HTTPSessionFactory::defaultFactory().registerProtocol("https", new Poco::Net::HTTPSSessionInstantiator);
            httpsRegistered = true;
        }
        return true;
    }
    catch (const Poco::Exception& exc)
    {
        OMBRIK_LOG(Error, "Exception while initializing SSL client context: %s", exc.displayText().c_str());
    }
    catch (...)
    {
        OMBRIK_LOG(Error, "Unhandled exception while initializing SSL client context");
    }
    return false;
}

bool NetworkSettingsInitializer::initializeSSLServerContext()
{
    try
    {
        initializeSSLLibrary();
        Foundation::String certificatePath;
        Foundation::String privateKeyPath;
        if (!Core::InfoUtil::instance().certificatePaths(certificatePath, privateKeyPath))
            throw Poco::Net::SSLContextException("The server certificate and private key could not be made");
        const std::string certificate = certificatePath.c_str();
        const std::string key = privateKeyPath.c_str();

        Poco::SharedPtr<Poco::Net::PrivateKeyPassphraseHandler> passphrase = new CustomPassphraseHandler;
        Poco::SharedPtr<Poco::Net::InvalidCertificateHandler> certificates = new Poco::Net::AcceptCertificateHandler(true);
        // The pass-phrase handler must be in place before the key file is read.
        Poco::Net::SSLManager::instance().initializeServer(passphrase, certificates, nullptr);

        Poco::Net::Context::Ptr context =
            new Poco::Net::Context(Poco::Net::Context::SERVER_USE, "", "", "", Poco::Net::Context::VERIFY_RELAXED, 9,
                                   false, kCipherList);
        preferForwardSecretAeadSuites(context->sslContext());
        loadPrivateKey(context->sslContext(), key);
        loadCertificateChain(context->sslContext(), certificate, key);
        context->enableSessionCache(true, kSessionIdContext);

        Poco::Net::SSLManager::instance().initializeServer(passphrase, certificates, context);
        Core::InfoUtil::instance().setSecureConnectionEnabled(true);
        return true;
    }
    catch (const Poco::Exception& exc)
    {
        OMBRIK_LOG(Error, "Error occurred while initializing SSL: %s", exc.displayText().c_str());
    }
    catch (...)
    {
    }
    Core::InfoUtil::instance().setSecureConnectionEnabled(false);
    return false;
}

} // namespace Ombrik::Talveen::Network
