/*
 * Keeps the server's settings in one preferences document, "Application.prefs", opened at first
 * use, and answers for values derived from it or from the system. Getters read the document under
 * _settingsLock with a default for missing keys; a stored change alters it, raises the settings
 * generation and saves. _settingsLock is recursive, so locked methods may call each other. Slow
 * work, such as making a certificate or downloading the tracker configuration, runs without it
 * under _certificateLock or _trackerLock, which are taken before _settingsLock and never after it.
 * Cached values have their own _derivedLock, which is not held while settings are read.
 */
#include "Server/Core/Settings/InfoUtil.h"

#include "Platform/SystemInfo/SystemInfo.h"
#include "Server/Core/Settings/PathManager.h"
#include "Server/Foundation/SingletonHolder.h"

#include "Networking/TrackerService/TrackerConfigurationRetriever.h"
#include "Server/Core/Network/X509CertificateGenerator.h"
#include "Server/Foundation/PasswordHash.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/UUIDGenerator.h>


#ifndef OMBRIK_KEY_PASS_PHRASE
#define OMBRIK_KEY_PASS_PHRASE "PlumTigerSwallow"
#endif

OMBRIK_DEFINE_LOGGER(Ombrik::Talveen::Core::InfoUtil, "core.infoUtil")

namespace Ombrik {
namespace Talveen {
namespace Core {

using Foundation::AutoPtr;
using Foundation::String;

namespace {

Foundation::SingletonHolder<InfoUtil> holder;

const char kDefaultReachabilityServiceHost[] = "reach.ombrik.com";
const char kDefaultTrackerConfigurationHost[] = "config.ombrik.com";
const char kDefaultHomePage[] = "https://www.ombrik.com/myrtask/";
// A placeholder until the tracker's own vector is set in "TrackerStateIV"; it is no secret.
const char kDefaultTrackerStateIV[] = "00000000000000000000000000000000";
const int kCertificateAttempts = 5;
// Compared in bytes: a file of 99 is refused, one of 100 accepted. It catches empty or cut-off
// files only, as the content is not parsed.
const Poco::UInt64 kMinimumCertificateFileSize = 100;

// Guards only the handler below. It is separate from _settingsLock so that the handler can be
// fetched after the settings lock is released.
Poco::FastMutex handlerMutex;
std::function<void()> serverPinChangedHandler;

} // namespace

InfoUtil& InfoUtil::instance()
{
    return *holder.get();
}

// Reads no settings: the document is opened by the first preferences() call, so creating the
// singleton does not touch the preferences file.
InfoUtil::InfoUtil()
    : _displayName("Myrtask Server")
    , _productName("MyrtaskServer")
{
}

String InfoUtil::displayName() const
{
    return _displayName;
}

String InfoUtil::productName() const
{
    return _productName;
}

String InfoUtil::version() const
{
    return String("2.2.2");
}

double InfoUtil::buildNumber() const
{
    return 202.02;
}

String InfoUtil::platformName() const
{
    return String("Linux");
}

bool InfoUtil::isSecureConnectionEnabled() const
{
    return _secureConnectionEnabled;
}

// This flag lives in memory only; it is neither read from the preferences nor saved to them.
void InfoUtil::setSecureConnectionEnabled(bool enabled)
{
    _secureConnectionEnabled = enabled;
}

String InfoUtil::projectName()
{
    Poco::Mutex::ScopedLock lock(_settingsLock);
    AutoPtr<Preferences::DictionaryItem> root = preferences();
    // Testing for the key keeps a stored empty string distinct from a missing entry: the former is
    // returned as it is, and only the latter falls back to the built-in value.
    if (!root->contains("PrivateKeyPassphrase"))
        return String(OMBRIK_KEY_PASS_PHRASE);
    return readString("PrivateKeyPassphrase");
}

// Read once and then kept for the life of the object. The system is queried with no lock held, so
// several first callers may each query it; each then stores its own result.
String InfoUtil::operatingSystemVersion() const
{
    {
        std::shared_lock<std::shared_mutex> reading(_derivedLock);
        if (_operatingSystemVersionRead)
            return _operatingSystemVersion;
    }
    const String version(Platform::SystemInfo::operatingSystemVersion());
    std::unique_lock<std::shared_mutex> writing(_derivedLock);
    _operatingSystemVersion = version;
    _operatingSystemVersionRead = true;
    return version;
}

String InfoUtil::computerName() const
{
    // Every reply of the JSON endpoint names the computer: the files are not read per call.
    {
        std::shared_lock<std::shared_mutex> reading(_derivedLock);
        // elapsed() is in microseconds, so an interval of 60 seconds is compared as 60,000,000.
        // The cast comes before the multiplication because 3,000 seconds would already exceed a
        // 32-bit int.
        if (_computerNameRead
            && _computerNameReadAt.elapsed() < static_cast<Poco::Timestamp::TimeDiff>(kComputerNameRefreshSeconds) * 1000000)
            return _computerName;
    }
    std::string name = Platform::SystemInfo::computerDescription();
    // The host name is asked for only when the description is empty. If that fails too, the
    // exception leaves the cached name and its time untouched, so the next call tries again.
    if (name.empty() && !Platform::SystemInfo::hostName(name))
        throw Poco::SystemException("Cannot get computer name");
    std::unique_lock<std::shared_mutex> writing(_derivedLock);
    _computerName = String(name);
    _computerNameReadAt.update();
    _computerNameRead = true;
    return _computerName;
}

// Returns the cached value while its generation matches the current one, and otherwise runs
// derive, which must report the generation its settings were read at. derive runs without
// _derivedLock because it takes _settingsLock itself; two threads may therefore derive at once. If
// one that read generation 7 finishes after 8 was stored, the slot keeps 8 and the late caller
// still gets its own value.
String InfoUtil::derived(DerivedValue& slot, const std::function<String(std::uint64_t&)>& derive)
{
    {
        std::shared_lock<std::shared_mutex> reading(_derivedLock);
        if (slot.valid && slot.generation == _settingsGeneration.load())
            return slot.value;
    }
    std::uint64_t generation = 0;
    const String value = derive(generation);
    std::unique_lock<std::shared_mutex> writing(_derivedLock);
    // A derivation that read older settings than the stored one does not replace it.
    if (!slot.valid || generation >= slot.generation)
    {
        slot.generation = generation;
        slot.valid = true;
        slot.value = value;
    }
    return value;
}

// Makes every slot of derived() stale at once, whichever setting changed. Call it after changing
// the document and with _settingsLock still held, so that a derivation cannot pair old settings
// with the new number. Callers that save do so afterwards: if save() throws, the document in
// memory has changed already and the caches must follow it.
void InfoUtil::settingsChanged()
{
    ++_settingsGeneration;
}

String InfoUtil::logFilePrefix() const
{
    return _logFilePrefix;
}

void InfoUtil::setLogFilePrefix(const String& prefix)
{
    _logFilePrefix = prefix;
}

// The caller must hold _settingsLock, since neither the first-use creation nor the returned root
// is guarded here. It also has to run before any direct use of _preferences, which is null until
// then.
AutoPtr<Preferences::DictionaryItem> InfoUtil::preferences()
{
    if (!_preferences)
        _preferences.reset(new Preferences(
            PathManager::instance().getFilePath(PathManager::eDataFolder, "Application.prefs", true)));
    return _preferences->root();
}

String InfoUtil::serverPasswordSalt()
{
    // The salt is created on first demand and saved, so later runs find the same one.
    return derived(_serverPasswordSalt, [this](std::uint64_t& generation) {
        Poco::Mutex::ScopedLock lock(_settingsLock);
        AutoPtr<Preferences::DictionaryItem> root = preferences();
        if (!root->contains("ServerPasswordSalt"))
        {
            Poco::UUIDGenerator generator;
            root->setValue("ServerPasswordSalt", Model::Value(String(generator.createOne().toString())));
            settingsChanged();
            _preferences->save();
        }
        // Read after settingsChanged() above: taken earlier, it would be one behind when a salt
        // was just made, and the next call would derive again for nothing. The lock is still held,
        // so number and salt belong together.
        generation = _settingsGeneration;
        return root->value("ServerPasswordSalt", Model::Value::empty()).stringValue();
    });
}

// Only removes the salt; the next serverPasswordSalt() finds the key missing and makes a new one.
// Raising the generation is what stops the cached salt from being returned until then.
void InfoUtil::resetServerPasswordSalt()
{
    Poco::Mutex::ScopedLock lock(_settingsLock);
    preferences()->items->erase("ServerPasswordSalt");
    settingsChanged();
    _preferences->save();
}

String InfoUtil::passwordHashSalt()
{
    Poco::Mutex::ScopedLock lock(_settingsLock);
    // The default is returned without being stored, so the key stays absent from the document.
    return preferences()->value("PasswordHashSalt", Model::Value(Foundation::defaultPasswordSalt())).stringValue();
}

// This and the other read and store helpers take no lock themselves; the caller holds
// _settingsLock.
bool InfoUtil::readBool(const char* key, bool defaultValue)
{
    return preferences()->value(key, Model::Value(defaultValue)).boolValue();
}

String InfoUtil::readString(const char* key)
{
    return preferences()->value(key, Model::Value(String())).stringValue();
}

int InfoUtil::readInt(const char* key, int defaultValue)
{
    return preferences()->value(key, Model::Value(defaultValue)).toInt();
}

void InfoUtil::storeSetting(const char* key, const Model::Value& value)
{
    preferences()->setValue(key, value);
    settingsChanged();
    _preferences->save();
}

// Compares with the effective value, default included: setting true where the default is true and
// the key is missing writes nothing. One lock spans the comparison and the write, so no other
// change can fall between them.
void InfoUtil::storeBoolOnChange(const char* key, bool defaultValue, bool value)
{
    Poco::Mutex::ScopedLock lock(_settingsLock);
    if (readBool(key, defaultValue) != value)
        storeSetting(key, Model::Value(value));
}

// Stores a fresh value on each call: the SHA-1, in hex, of a new UUID.
void InfoUtil::regenerateRemoteServerId()
{
    Poco::Mutex::ScopedLock lock(_settingsLock);
    storeSetting("RegeneratedRemoteServerId",
                 Model::Value(sha1Hex(Poco::UUIDGenerator::defaultGenerator().createOne().toString())));
}

String InfoUtil::serverPin()
{
    Poco::Mutex::ScopedLock lock(_settingsLock);
    return readString("ServerPin");
}

void InfoUtil::setServerPin(const String& pin)
{
    {
        Poco::Mutex::ScopedLock lock(_settingsLock);
        // Setting the same PIN again neither saves nor calls the handler.
        if (readString("ServerPin") == pin)
            return;
        storeSetting("ServerPin", Model::Value(pin));
    }
    // The public server takes its own lock and then reads settings: calling it with the
    // settings lock held would invert that order.
    std::function<void()> handler;
    {
        Poco::FastMutex::ScopedLock lock(handlerMutex);
        // The handler is copied and called outside handlerMutex, which is not recursive, so it may
        // itself call setServerPinChangedHandler(). A handler replaced by another thread after
        // this copy can still run once more.
        handler = serverPinChangedHandler;
    }
    if (handler)
        handler();
}

String InfoUtil::reachabilityServiceHost()
{
    Poco::Mutex::ScopedLock lock(_settingsLock);
    return preferences()->value("ReachabilityServiceHost", Model::Value(String(kDefaultReachabilityServiceHost))).stringValue();
}

String InfoUtil::homePage()
{
    Poco::Mutex::ScopedLock lock(_settingsLock);
    std::string page = preferences()->value("HomePage", Model::Value(String(kDefaultHomePage))).stringValue().str();
    // A key stored as an empty string gets the default as well. This must precede back(), which is
    // undefined on an empty string.
    if (page.empty())
        page = kDefaultHomePage;
    // Callers can append a relative path directly: "a/b" becomes "a/b/", while "a/b/" stays as it
    // is.
    if (page.back() != '/')
        page += '/';
    return page;
}

String InfoUtil::trackerStateIV()
{
    Poco::Mutex::ScopedLock lock(_settingsLock);
    return preferences()->value("TrackerStateIV", Model::Value(String(kDefaultTrackerStateIV))).stringValue();
}

void InfoUtil::setServerPinChangedHandler(std::function<void()> handler)
{
    Poco::FastMutex::ScopedLock lock(handlerMutex);
    serverPinChangedHandler = std::move(handler);
}

int InfoUtil::initialPort()
{
    Poco::Mutex::ScopedLock lock(_settingsLock);
    // A stored "InitialPort" has no effect while "UseCustomInitialPort" is false. The two calls
    // lock _settingsLock again, which works because it is recursive.
    return useCustomInitialPort() ? customInitialPort() : InfoUtil::kDefaultInitialPort;
}

int InfoUtil::customInitialPort()
{
    Poco::Mutex::ScopedLock lock(_settingsLock);
    return readInt("InitialPort", InfoUtil::kDefaultInitialPort);
}

void InfoUtil::setCustomInitialPort(int port)
{
    Poco::Mutex::ScopedLock lock(_settingsLock);
    if (port != initialPort())
        storeSetting("InitialPort", Model::Value(static_cast<double>(port)));
}

bool InfoUtil::useCustomInitialPort()
{
    Poco::Mutex::ScopedLock lock(_settingsLock);
    return readBool("UseCustomInitialPort", false);
}

void InfoUtil::setUseCustomInitialPort(bool use)
{
    storeBoolOnChange("UseCustomInitialPort", false, use);
}

bool InfoUtil::isExternalAccessEnabled()
{
    Poco::Mutex::ScopedLock lock(_settingsLock);
    return readBool("ExternalAccess", true);
}

void InfoUtil::setExternalAccessEnabled(bool enabled)
{
    storeBoolOnChange("ExternalAccess", true, enabled);
}

bool InfoUtil::isPortMappingEnabled()
{
    Poco::Mutex::ScopedLock lock(_settingsLock);
    return readBool("PortMapping", true);
}

void InfoUtil::setPortMappingEnabled(bool enabled)
{
    storeBoolOnChange("PortMapping", true, enabled);
}

bool InfoUtil::isMissingCodecReportDisabled()
{
    Poco::Mutex::ScopedLock lock(_settingsLock);
    return readBool("DisableMissingCodecReport", false);
}

void InfoUtil::setMissingCodecReportDisabled(bool disabled)
{
    Poco::Mutex::ScopedLock lock(_settingsLock);
    // Stored and saved on every call, even when the value is the same.
    storeSetting("DisableMissingCodecReport", Model::Value(disabled));
}

// Reads the setting and removes it in one locked step, so two callers cannot both take it. found
// tells a stored false from a missing key. The removal is made in memory; it reaches the file with
// the next save of the document.
bool InfoUtil::takeDisableCellularStream(bool& found)
{
    Poco::Mutex::ScopedLock lock(_settingsLock);
    AutoPtr<Preferences::DictionaryItem> root = preferences();
    found = root->contains("DisableCellularStream");
    const bool value = readBool("DisableCellularStream", false);
    root->items->erase("DisableCellularStream");
    settingsChanged();
    return value;
}

String InfoUtil::takeX264SettingsOverride(bool& found)
{
    Poco::Mutex::ScopedLock lock(_settingsLock);
    // Makes sure _preferences exists before load() is called on it.
    preferences();
    _preferences->load();
    // The reload may have changed any setting, so cached values become stale here already, before
    // the key is removed.
    settingsChanged();
    // The root is fetched after the load, so that the lookup and the removal work on the reloaded
    // document. As nothing is saved here, the key stays in the file until another change saves.
    AutoPtr<Preferences::DictionaryItem> root = preferences();
    found = root->contains("x264SettingsOverride");
    const String value = readString("x264SettingsOverride");
    root->items->erase("x264SettingsOverride");
    settingsChanged();
    return value;
}

void InfoUtil::dropPreferencesForTesting()
{
    Poco::Mutex::ScopedLock lock(_settingsLock);
    // The next preferences() call opens the document anew.
    _preferences.reset();
    // The hash was taken from the certificate that the dropped document names.
    _certificateHash = String();
    settingsChanged();
}

// An empty path, a folder, a missing file and one that cannot be examined all count as unusable,
// so the caller needs no error handling of its own.
bool InfoUtil::isUsableFile(const String& path)
{
    if (path.isEmpty())
        return false;
    try
    {
        Poco::File file(path.c_str());
        return file.exists() && file.isFile() && file.getSize() >= kMinimumCertificateFileSize;
    }
    catch (const Poco::Exception&)
    {
        return false;
    }
}

// Returns the stored pair if both files are usable and otherwise makes a new one. _certificateLock
// is held throughout, so a second caller waits and then finds the finished files instead of
// generating again. On false the paths may still be filled in, so the result has to be checked
// before they are used.
bool InfoUtil::certificatePaths(String& certificatePath, String& privateKeyPath)
{
    Poco::FastMutex::ScopedLock generation(_certificateLock);
    {
        Poco::Mutex::ScopedLock lock(_settingsLock);
        certificatePath = readString("CertificatePath");
        privateKeyPath = readString("PrivateKeyPath");
    }
    if (!isUsableFile(certificatePath))
        certificatePath = String();
    if (!isUsableFile(privateKeyPath))
        privateKeyPath = String();
    // One usable file is not enough: key and certificate belong together, so losing either
    // replaces both.
    if (!certificatePath.isEmpty() && !privateKeyPath.isEmpty())
        return true;

    const bool generated = generateCertificate();
    // Read again because generateCertificate() has stored new paths.
    Poco::Mutex::ScopedLock lock(_settingsLock);
    certificatePath = readString("CertificatePath");
    privateKeyPath = readString("PrivateKeyPath");
    return generated;
}

// Called with _certificateLock held and _settingsLock free. The files have fixed names, so a new
// pair replaces the one in the same folder. A failure to make the folder is logged and skips all
// attempts.
bool InfoUtil::generateCertificate()
{
    const String folder = PathManager::instance().getFilePath(PathManager::eDataFolder, "Data/Certificate/", false);
    const String keyPath = folder + "key.pem";
    const String certificatePath = folder + "cert.pem";
    bool folderMade = false;
    try
    {
        PathManager::instance().getFilePath(PathManager::eDataFolder, "Data/Certificate/", true);
        folderMade = true;
    }
    catch (const Poco::Exception& exc)
    {
        OMBRIK_LOG(Error, "Certificate folder can't be made: %s", exc.displayText().c_str());
    }

    // Runs without the settings lock: RSA takes seconds, and _certificateLock keeps two callers
    // from generating at once.
    bool generated = false;
    // Up to five attempts, logged as 0 to 4. An attempt counts only when both files exist with at
    // least 100 bytes, whatever the generator reported. exists() is asked before getSize(), which
    // throws for a missing file.
    for (int attempt = 0; folderMade && attempt < kCertificateAttempts && !generated; ++attempt)
    {
        OMBRIK_LOG(Info, "Generating private key and certificate, retry %d", attempt);
        if (!Network::X509CertificateGenerator::generateCertificate(certificatePath, keyPath))
        {
            OMBRIK_LOG(Error, "generateCertificate() failed");
            continue;
        }
        Poco::File certificate(certificatePath.c_str());
        if (!certificate.exists())
        {
            OMBRIK_LOG(Error, "Certificate file doesn't exist!");
            continue;
        }
        if (certificate.getSize() < kMinimumCertificateFileSize)
        {
            OMBRIK_LOG(Error, "Certificate file has incorrect size (%d bytes)", static_cast<int>(certificate.getSize()));
            continue;
        }
        Poco::File key(keyPath.c_str());
        if (!key.exists())
        {
            OMBRIK_LOG(Error, "Private Key file doesn't exist!");
            continue;
        }
        if (key.getSize() < kMinimumCertificateFileSize)
        {
            OMBRIK_LOG(Error, "Private Key file has incorrect size (%d bytes)", static_cast<int>(key.getSize()));
            continue;
        }
        OMBRIK_LOG(Info, "Private key and certificate files have been successfully generated");
        generated = true;
    }

    Poco::Mutex::ScopedLock lock(_settingsLock);
    // The paths are stored after a failure too. The next certificatePaths() then finds the files
    // unusable and tries again.
    preferences()->setValue("CertificatePath", Model::Value(certificatePath));
    preferences()->setValue("PrivateKeyPath", Model::Value(keyPath));
    settingsChanged();
    _preferences->save();
    return generated;
}

// Hands the stored state to the retriever, lets it download, and stores the result if there is a
// new one. The order matters: the retriever gets the saved timestamps and polling interval before
// it is asked to download.
void InfoUtil::refreshTrackerConfiguration()
{
    using Networking::TrackerService::TrackerConfigurationRetriever;
    TrackerConfigurationRetriever& retriever = TrackerConfigurationRetriever::instance();
    Poco::FastMutex::ScopedLock refresh(_trackerLock);
    {
        Poco::Mutex::ScopedLock lock(_settingsLock);
        const String text = readString("trackerConfiguration");
        const String modified = readString("trackerConfigurationTimestamp");
        const String polled = readString("trackerConfigurationPollingTimestamp");
        const int interval = readInt("trackerConfigurationPollingInterval", 0);
        retriever.setSettingsHost(
            preferences()->value("TrackerConfigurationHost", Model::Value(String(kDefaultTrackerConfigurationHost))).stringValue());
        // On a first run there is no stored text and nothing to restore. Text that cannot be read
        // is only logged, so the download still gets its chance to replace it.
        if (!text.isEmpty())
        {
            try
            {
                retriever.setConfiguration(text, modified, polled, interval);
            }
            catch (const Poco::Exception& exc)
            {
                OMBRIK_LOG(Error, "Stored tracker configuration can't be read: %s", exc.displayText().c_str());
            }
        }
    }
    // The download may take long; settings reads go on meanwhile, and _trackerLock keeps another
    // refresh from restoring the old state over the new one before it is stored.
    if (!retriever.downloadConfiguration())
        return;
    String text;
    String modified;
    String polled;
    int interval = 0;
    retriever.getConfiguration(text, modified, polled, interval);
    Poco::Mutex::ScopedLock lock(_settingsLock);
    AutoPtr<Preferences::DictionaryItem> root = preferences();
    // The four values describe one download, so they are set under one lock and written with one
    // save; a reader never sees new text with old timestamps.
    root->setValue("trackerConfiguration", Model::Value(text));
    root->setValue("trackerConfigurationTimestamp", Model::Value(modified));
    root->setValue("trackerConfigurationPollingTimestamp", Model::Value(polled));
    root->setValue("trackerConfigurationPollingInterval", Model::Value(static_cast<double>(interval)));
    settingsChanged();
    _preferences->save();
}

// Refreshes first, so a call may wait for a download, its own or that of another caller holding
// _trackerLock. The answer comes from the retriever, which after a failed download still holds
// what was restored.
bool InfoUtil::isTrackerServiceAllowed()
{
    refreshTrackerConfiguration();
    return Networking::TrackerService::TrackerConfigurationRetriever::instance().isTrackerServiceAllowed();
}

Foundation::List<String> InfoUtil::trackerServerAddresses()
{
    refreshTrackerConfiguration();
    return Networking::TrackerService::TrackerConfigurationRetriever::instance().getServerAddresses();
}

} // namespace Core
} // namespace Talveen
} // namespace Ombrik
