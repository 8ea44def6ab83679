#pragma once

#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/String.h"
#include "Server/Core/Settings/Preferences.h"

#include <Poco/Mutex.h>

#include <atomic>
#include <memory>

namespace Ombrik {
namespace Talveen {
namespace Core {

// Who the server is: its names, version and platform, and the facts it reports about the
// machine it runs on. One process-wide instance.
class InfoUtil
{
public:
    static InfoUtil& instance();

    Foundation::String displayName() const;
    Foundation::String productName() const;
    Foundation::String version() const;
    double buildNumber() const;
    Foundation::String platformName() const;

    // Pass phrase of the generated private key file.
    Foundation::String projectName() const;

    // Kernel release and distribution, asked at every call; "?" when unknown.
    Foundation::String operatingSystemVersion() const;

    // The computer's description (pretty host name) when one is set, else its host name.
    // Throws Poco::SystemException when neither can be had.
    Foundation::String computerName() const;

    Foundation::String logFilePrefix() const;
    void setLogFilePrefix(const Foundation::String& prefix);

    // The per-installation salt of password answers, "ServerPasswordSalt" of
    // "Application.prefs"; made and stored when the key is absent.
    Foundation::String serverPasswordSalt();

    // Whether both servers listen with TLS: true until the TLS set-up reports that its server
    // context can't be made. Kept in memory only.
    bool isSecureConnectionEnabled() const;
    void setSecureConnectionEnabled(bool enabled);

    // The server's public identity: SHA-1 of the server id followed by "-public", as 40
    // lower-case hex digits.
    Foundation::String publicServerId();
    // The identity for remote access: "RegeneratedRemoteServerId" when set, else SHA-1 of
    // the server id followed by "-private".
    Foundation::String remoteServerId();
    // The hash of the certificate file that "CertificatePath" names; "invalid" when it can't
    // be read. Computed once per process.
    Foundation::String certificateHash();
    // The client-verification value of the JSON endpoint: SHA-1 of the verification text
    // ("ClientVerificationText", with a built-in default), the certificate hash and the
    // verification text again, as 40 lower-case hex digits.
    Foundation::String verificationToken();

    InfoUtil();
    InfoUtil(const InfoUtil&) = delete;
    InfoUtil& operator=(const InfoUtil&) = delete;

private:
    // The root of "Application.prefs", loaded on first use. Call with the settings lock held.
    Foundation::AutoPtr<Preferences::DictionaryItem> preferences();
    // "ServerId", made and stored when empty. Call with the settings lock held.
    Foundation::String serverId();

    Poco::Mutex _settingsLock;
    std::unique_ptr<Preferences> _preferences;
    Foundation::String _certificateHash;
    Foundation::String _displayName;
    Foundation::String _productName;
    Foundation::String _logFilePrefix;
    std::atomic<bool> _secureConnectionEnabled{true};
};

} // namespace Core
} // namespace Talveen
} // namespace Ombrik
