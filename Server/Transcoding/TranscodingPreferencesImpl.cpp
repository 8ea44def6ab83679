/*
 * Builds the fixed set of transcoding settings once and serves them by key. The constructor
 * creates the settings in dependency order, runs apply on each through add, and moves over the two
 * values that InfoUtil may still hold. After that, value, setValue, keys and isReadOnly take the
 * same mutex and work on the one list, which does not change again until destruction.
 */
#include "Server/Transcoding/TranscodingPreferencesImpl.h"

#include "Server/Core/Settings/InfoUtil.h"
#include "Server/Foundation/SingletonHolder.h"
#include "Server/Transcoding/PersistentTranscodingPreference.h"

#include <Poco/Exception.h>

namespace Ombrik {
namespace Talveen {
namespace Transcoding {

const char* const TranscodingPreferences::kHardwareAccelerationAvailable = "HardwareAccelerationAvailable";
const char* const TranscodingPreferences::kEnableHardwareAcceleratedDecoding = "EnableHardwareAcceleratedDecoding";
const char* const TranscodingPreferences::kEnableHardwareAcceleratedEncoding = "EnableHardwareAcceleratedEncoding";
const char* const TranscodingPreferences::kAdditionalX264Options = "AdditonalX264Options";
const char* const TranscodingPreferences::kDisableCellularStream = "DisableCellularStream";

namespace {
Foundation::SingletonHolder<TranscodingPreferencesImpl> holder;
}

TranscodingPreferences& TranscodingPreferences::instance()
{
    return *holder.get();
}

void TranscodingPreferences::resetForTesting()
{
    // The settings go before their store, so no live setting is left when the store is dropped.
    holder.resetForTesting();
    PersistentTranscodingPreference::resetStoreForTesting();
}

TranscodingPreferencesImpl::TranscodingPreferencesImpl()
{
    TranscodingPreference* available = add(new HardwareAccelerationAvailablePreference(kHardwareAccelerationAvailable));
    // Read after add has run apply on the availability setting; the result seeds both hardware
    // settings below, so this one has to come first.
    const bool hardware = available->value().boolValue();
    add(new PersistentTranscodingPreference(kEnableHardwareAcceleratedDecoding, PreferenceValue(hardware)));
    add(new EnableHardwareAcceleratedDecodingPreference(kEnableHardwareAcceleratedEncoding, PreferenceValue(hardware)));

    TranscodingPreference* x264 = add(new PersistentTranscodingPreference(kAdditionalX264Options, PreferenceValue("")));
    bool found = false;
    // The found flag tells whether there was a value to move over; without one the setting keeps
    // what it already has. The write goes straight to the setting, as nobody else can reach the
    // object during construction.
    const Foundation::String options = Core::InfoUtil::instance().takeX264SettingsOverride(found);
    if (found)
        x264->setValue(PreferenceValue(options));

    TranscodingPreference* cellular =
        add(new PersistentTranscodingPreference(kDisableCellularStream, PreferenceValue(false)));
    const bool disableCellular = Core::InfoUtil::instance().takeDisableCellularStream(found);
    if (found)
        cellular->setValue(PreferenceValue(disableCellular));
}

TranscodingPreferencesImpl::~TranscodingPreferencesImpl()
{
    // The list holds plain pointers and owns them, so they are deleted here.
    for (TranscodingPreference* preference : preferences)
        delete preference;
}

// Takes ownership of the setting and returns the same pointer, so that the constructor can go on
// using it.
TranscodingPreference* TranscodingPreferencesImpl::add(TranscodingPreference* preference)
{
    preferences.append(preference);
    preference->apply();
    return preference;
}

// Linear search with an exact key comparison. Callers hold the mutex, which is not recursive, so
// this must not lock it again. The reference stays valid after return, because settings are not
// removed before destruction.
TranscodingPreference& TranscodingPreferencesImpl::find(const Foundation::String& key)
{
    for (TranscodingPreference* preference : preferences)
        if (preference->key() == key)
            return *preference;
    throw Poco::InvalidArgumentException("Unknown preference key: " + std::string(key.c_str()));
}

PreferenceValue TranscodingPreferencesImpl::value(const Foundation::String& key)
{
    Poco::FastMutex::ScopedLock lock(mutex);
    return find(key).value();
}

void TranscodingPreferencesImpl::setValue(const Foundation::String& key, const PreferenceValue& value)
{
    Poco::FastMutex::ScopedLock lock(mutex);
    TranscodingPreference& preference = find(key);
    // An empty value passes whatever the setting's type is. A mismatch throws before the setting
    // is touched, so the old value stays.
    if (value.type() != PreferenceValue::eEmpty && value.type() != preference.type())
        throw Poco::InvalidArgumentException("Wrong type for preference " + std::string(key.c_str()));
    preference.setValue(value);
}

Foundation::Set<Foundation::String> TranscodingPreferencesImpl::keys()
{
    Poco::FastMutex::ScopedLock lock(mutex);
    Foundation::Set<Foundation::String> keys;
    for (TranscodingPreference* preference : preferences)
        keys->insert(preference->key());
    return keys;
}

bool TranscodingPreferencesImpl::isReadOnly(const Foundation::String& key)
{
    Poco::FastMutex::ScopedLock lock(mutex);
    return find(key).isReadOnly();
}

} // namespace Transcoding
} // namespace Talveen
} // namespace Ombrik
