#pragma once

#include "Server/Core/Logging/Logging.h"
#include "Server/Foundation/String.h"

#include <Poco/Mutex.h>

namespace Ombrik::Talveen::Network {

// Prepares, once per process, what HTTP and HTTPS traffic needs: the "http" and "https" session
// instantiators of Poco's default HTTPSessionFactory (every client makes its sessions by URI
// scheme), the TLS client context of every outgoing HTTPS session, and the TLS server context
// that every SecureServerSocket made without a context uses, from the certificate and key files
// that InfoUtil keeps (made on first use in "Data/Certificate/"). When the server context can't
// be made the secure-connection flag is cleared and the servers listen in plain HTTP.
class NetworkSettingsInitializer
{
public:
    static NetworkSettingsInitializer& instance();

    // True when (now or already) initialised; false when this attempt failed, and the next call
    // tries again. With secure false no server context is built and the flag is cleared. A
    // failed server context leaves the client context and "https" unset too.
    bool initialize(bool secure);
    // Shuts the TLS layer down; the next initialize builds everything again.
    bool uninitialize();

    // Where InfoUtil makes the server's certificate and private key.
    static Foundation::String certificatePath();
    static Foundation::String privateKeyPath();

    OMBRIK_DECLARE_LOGGER();

private:
    NetworkSettingsInitializer() = default;
    void initializeSSLLibrary();
    bool initializeSSLClientContext();
    bool initializeSSLServerContext();

    bool initialized = false;
    bool sslInitialized = false;
    bool httpRegistered = false;
    bool httpsRegistered = false;
    Poco::Mutex mutex;
};

} // namespace Ombrik::Talveen::Network
