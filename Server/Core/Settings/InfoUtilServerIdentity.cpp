/*
 * Derives the identities this server presents from one stored random id and from its certificate
 * file. The server id is made and saved on first use; the public and remote ids are digests of it
 * with different suffixes, and the verification value joins a text with the certificate hash.
 * These three go through derived(), whose callback reports the settings generation it read at, so
 * that a later settings change makes the kept value stale.
 */
#include "Server/Core/Settings/InfoUtil.h"

#include "Server/Core/Network/X509CertificateGenerator.h"
#include "Server/Foundation/Buffer.h"

#include <Poco/UUIDGenerator.h>

namespace Ombrik {
namespace Talveen {
namespace Core {

using Foundation::AutoPtr;
using Foundation::String;

namespace {

// Shared by the tray application's clients and the JSON endpoint; a setting can replace it.
const char kDefaultVerificationText[] = "Myrtask Server Client Verification";

// A value of another type counts as absent, so callers test for the empty string alone.
String stringSetting(const AutoPtr<Preferences::DictionaryItem>& root, const char* key)
{
    const Model::Value value = root->value(key, Model::Value::empty());
    return value.type() == Model::Value::eString ? value.stringValue() : String();
}

} // namespace

// publicServerId and remoteServerId call this while holding the settings lock, which works because
// Poco::Mutex is recursive.
String InfoUtil::serverId()
{
    Poco::Mutex::ScopedLock lock(_settingsLock);
    AutoPtr<Preferences::DictionaryItem> root = preferences();
    String id = stringSetting(root, "ServerId");
    if (id.isEmpty())
    {
        id = String(Poco::UUIDGenerator::defaultGenerator().createOne().toString());
        root->setValue("ServerId", Model::Value(id));
        settingsChanged();
        _preferences->save();
    }
    return id;
}

String InfoUtil::sha1Hex(const std::string& text)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    return Foundation::Buffer::fromRange(bytes, bytes + text.size()).sha1Hex();
}

String InfoUtil::publicServerId()
{
    return derived(_publicServerId, [this](std::uint64_t& generation) {
        Poco::Mutex::ScopedLock lock(_settingsLock);
        const String id = serverId();
        // Read after serverId(), which may store a new id and so change the generation; a number
        // taken before it would be out of date at once.
        generation = _settingsGeneration;
        return sha1Hex(id.str() + "-public");
    });
}

String InfoUtil::remoteServerId()
{
    return derived(_remoteServerId, [this](std::uint64_t& generation) {
        Poco::Mutex::ScopedLock lock(_settingsLock);
        const String id = serverId();
        generation = _settingsGeneration;
        const String regenerated = stringSetting(preferences(), "RegeneratedRemoteServerId");
        if (!regenerated.isEmpty())
            return regenerated;
        return sha1Hex(id.str() + "-private");
    });
}

String InfoUtil::certificateHash()
{
    {
        Poco::Mutex::ScopedLock lock(_settingsLock);
        if (!_certificateHash.isEmpty())
            return _certificateHash;
    }
    // Outside the settings lock: certificatePaths may generate a key for seconds.
    String certificatePath;
    String privateKeyPath;
    certificatePaths(certificatePath, privateKeyPath);
    String hash;
    if (!Network::X509CertificateGenerator::getCertificateHash(certificatePath, hash))
        hash = String("invalid");

    Poco::Mutex::ScopedLock lock(_settingsLock);
    // Another thread may have stored a hash while the lock was free; the first one stays, so
    // callers agree on it.
    if (_certificateHash.isEmpty())
        _certificateHash = hash;
    return _certificateHash;
}

String InfoUtil::verificationToken()
{
    return derived(_verificationToken, [this](std::uint64_t& generation) {
        String text;
        {
            // Released before certificateHash(), because certificatePaths takes the certificate
            // lock, which must not be acquired under this one.
            Poco::Mutex::ScopedLock lock(_settingsLock);
            const Model::Value value
                = preferences()->value("ClientVerificationText", Model::Value(kDefaultVerificationText));
            text = value.stringValue();
            generation = _settingsGeneration;
        }
        // The certificate hash, once had, stays for the process.
        return sha1Hex(text.str() + certificateHash().str() + text.str());
    });
}

} // namespace Core
} // namespace Talveen
} // namespace Ombrik
