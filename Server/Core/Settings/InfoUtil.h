#pragma once

#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/List.h"
#include "Server/Foundation/String.h"
#include "Server/Core/Logging/Logging.h"
#include "Server/Core/Settings/Preferences.h"

#include <Poco/Mutex.h>

#include <Poco/Timestamp.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>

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

    // Pass phrase of the generated private key file: "PrivateKeyPassphrase" of
    // "Application.prefs", by default the built-in one that earlier key files were written with.
    Foundation::String projectName();

    // Kernel release and distribution, asked once per process; "?" when unknown.
    Foundation::String operatingSystemVersion() const;

    // The computer's description (pretty host name) when one is set, else its host name; asked
    // again at most every kComputerNameRefreshSeconds. Throws Poco::SystemException when
    // neither can be had.
    Foundation::String computerName() const;
    static constexpr int kComputerNameRefreshSeconds = 5;

    Foundation::String logFilePrefix() const;
    void setLogFilePrefix(const Foundation::String& prefix);

    // The per-installation salt of password answers, "ServerPasswordSalt" of
    // "Application.prefs"; made and stored when the key is absent.
    Foundation::String serverPasswordSalt();
    // Removes the salt; the next serverPasswordSalt makes a new one.
    void resetServerPasswordSalt();
    // The salt of stored password hashes, "PasswordHashSalt" of "Application.prefs"; the built-in
    // default when absent, never generated: hashes stored earlier were made with it.
    Foundation::String passwordHashSalt();

    // "ServerId", made and stored on first use; only the public and remote ids derive from it.
    Foundation::String serverId();
    // Stores a new remote id: SHA-1 of a new UUID.
    void regenerateRemoteServerId();

    Foundation::String serverPin();
    // Stores a changed PIN and has the public server publish its state again.
    void setServerPin(const Foundation::String& pin);

    static constexpr int kDefaultInitialPort = 45633;
    // The first port the public server tries: the custom one when it is in use, else 45633.
    int initialPort();
    int customInitialPort();
    // Stores the port only when it differs from the port in effect.
    void setCustomInitialPort(int port);
    bool useCustomInitialPort();
    void setUseCustomInitialPort(bool use);
    bool isExternalAccessEnabled();
    void setExternalAccessEnabled(bool enabled);
    bool isPortMappingEnabled();
    void setPortMappingEnabled(bool enabled);
    bool isMissingCodecReportDisabled();
    void setMissingCodecReportDisabled(bool disabled);

    // Old settings that moved to "Transcoding.prefs": each reports whether its key is present,
    // returns it and removes it from the document without saving.
    bool takeDisableCellularStream(bool& found);
    // Reloads the document from its file first.
    Foundation::String takeX264SettingsOverride(bool& found);

    // Test hook: drops the loaded "Application.prefs" and the certificate hash taken with it;
    // the next use loads them from the data folder of that time.
    void dropPreferencesForTesting();

    // The public and remote ids, the salt and the verification value are kept once derived,
    // until a change of the settings document makes them stale; readers share their lock.

    // The certificate and private key files of the TLS server, made when the stored ones are
    // missing or too small to hold one. False when they had to be made and could not be.
    bool certificatePaths(Foundation::String& certificatePath, Foundation::String& privateKeyPath);

    // Restores the saved tracker configuration into the retriever, lets it look at the remote
    // document when due, and saves what it then holds. The download runs outside the settings
    // lock; refreshes are serialised among themselves.
    void refreshTrackerConfiguration();
    bool isTrackerServiceAllowed();
    Foundation::List<Foundation::String> trackerServerAddresses();

    // Host of the reachability service that reports the external address and tests whether the
    // server can be reached: "ReachabilityServiceHost", by default the maker's service host.
    Foundation::String reachabilityServiceHost();
    // The product's web site, which the About window and the help links open: "HomePage", by
    // default the maker's address; ends with "/".
    Foundation::String homePage();
    // The initialisation vector of the server state sent encrypted to the tracker, as 32
    // hexadecimal digits: "TrackerStateIV", by default the placeholder below until the
    // tracker's own value is set.
    Foundation::String trackerStateIV();

    // What a changed PIN calls, after the settings lock is released: the public server installs
    // its republishing of the server state here when it is made.
    static void setServerPinChangedHandler(std::function<void()> handler);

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
    // The hash of the certificate file that certificatePaths hands out (made when missing);
    // "invalid" when it can't be read. Computed once per process.
    Foundation::String certificateHash();
    // The client-verification value of the JSON endpoint: SHA-1 of the verification text
    // ("ClientVerificationText", with a built-in default), the certificate hash and the
    // verification text again, as 40 lower-case hex digits.
    Foundation::String verificationToken();

    InfoUtil();
    InfoUtil(const InfoUtil&) = delete;
    InfoUtil& operator=(const InfoUtil&) = delete;

    OMBRIK_DECLARE_LOGGER();

private:
    // The root of "Application.prefs", loaded on first use. Call with the settings lock held.
    Foundation::AutoPtr<Preferences::DictionaryItem> preferences();

    bool readBool(const char* key, bool defaultValue);
    Foundation::String readString(const char* key);
    int readInt(const char* key, int defaultValue);
    // SHA-1 of the bytes of text as 40 lower-case hex digits.
    static Foundation::String sha1Hex(const std::string& text);
    void storeSetting(const char* key, const Model::Value& value);
    void storeBoolOnChange(const char* key, bool defaultValue, bool value);

    // A value derived from the settings, with the settings generation it was derived at.
    struct DerivedValue
    {
        std::uint64_t generation = 0;
        bool valid = false;
        Foundation::String value;
    };
    // The slot's value while no setting changed since it was derived; else derives it again with
    // derive, which returns the value and sets the generation it read its settings at.
    Foundation::String derived(DerivedValue& slot, const std::function<Foundation::String(std::uint64_t&)>& derive);
    // Every change of the document calls this, with the settings lock held.
    void settingsChanged();

    // Makes the two files and stores their paths; true when both files were made.
    bool generateCertificate();
    static bool isUsableFile(const Foundation::String& path);

    // Serialises certificate generation, which runs outside the settings lock so that settings
    // reads don't wait seconds for RSA. Taken before the settings lock, never while holding it.
    Poco::FastMutex _certificateLock;
    // Serialises tracker refreshes; taken before the settings lock.
    Poco::FastMutex _trackerLock;
    Poco::Mutex _settingsLock;
    // Counts changes of the document; written with the settings lock held.
    std::atomic<std::uint64_t> _settingsGeneration{0};
    // Guards the derived values and the machine facts below; never held while taking another lock.
    mutable std::shared_mutex _derivedLock;
    DerivedValue _publicServerId;
    DerivedValue _remoteServerId;
    DerivedValue _serverPasswordSalt;
    DerivedValue _verificationToken;
    mutable bool _operatingSystemVersionRead = false;
    mutable Foundation::String _operatingSystemVersion;
    mutable bool _computerNameRead = false;
    mutable Poco::Timestamp _computerNameReadAt;
    mutable Foundation::String _computerName;
    Foundation::String _certificateHash;
    std::unique_ptr<Preferences> _preferences;
    Foundation::String _displayName;
    Foundation::String _productName;
    Foundation::String _logFilePrefix;
    std::atomic<bool> _secureConnectionEnabled{true};
};

} // namespace Core
} // namespace Talveen
} // namespace Ombrik
