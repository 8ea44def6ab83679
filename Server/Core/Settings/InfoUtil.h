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

    InfoUtil();
    InfoUtil(const InfoUtil&) = delete;
    InfoUtil& operator=(const InfoUtil&) = delete;

private:
    // The root of "Application.prefs", loaded on first use. Call with the settings lock held.
    Foundation::AutoPtr<Preferences::DictionaryItem> preferences();

    Poco::Mutex _settingsLock;
    std::unique_ptr<Preferences> _preferences;
    Foundation::String _displayName;
    Foundation::String _productName;
    Foundation::String _logFilePrefix;
    std::atomic<bool> _secureConnectionEnabled{true};
};

} // namespace Core
} // namespace Talveen
} // namespace Ombrik
