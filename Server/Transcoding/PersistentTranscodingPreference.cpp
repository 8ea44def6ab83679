/*
 * Keeps transcoding settings in one preferences document and pushes their values into the running
 * process. All persistent settings share a single store, whose mutex covers reading, changing and
 * saving. apply pushes the current value without writing it, while setValue writes first and then
 * notifies; both end in onValueChanged, where a subclass acts on the value. The decoder setting
 * uses that hook to change GStreamer ranks, and the availability setting bypasses the store and
 * asks CodecUtil.
 */
#include "Server/Transcoding/PersistentTranscodingPreference.h"

#include "Server/Core/Model/Value.h"
#include "Server/Core/Settings/PathManager.h"
#include "Server/Core/Settings/Preferences.h"
#include "Server/Foundation/SingletonHolder.h"
#include "Server/Transcoding/CodecUtil.h"

#include <Poco/Exception.h>

#include <gst/gst.h>

namespace Ombrik {
namespace Talveen {
namespace Transcoding {

namespace {

// "Transcoding.prefs", loaded once and shared by every persistent setting.
struct TranscodingPreferencesStore
{
    TranscodingPreferencesStore()
        : document(PathManager::instance().getFilePath(PathManager::eDataFolder, "Transcoding.prefs", false))
    {
    }

    // Callers hold the mutex across this call and their use of the result, since the dictionary
    // belongs to the shared document.
    Foundation::AutoPtr<Core::Preferences::DictionaryItem> root() const
    {
        Foundation::AutoPtr<Core::Preferences::DictionaryItem> root = document.root();
        if (root.isNull())
            throw Poco::NullPointerException("Transcoding.prefs has no root dictionary");
        return root;
    }

    // Guards document. It is not recursive, so code that holds it must not call value or setValue
    // of any persistent setting.
    Poco::FastMutex mutex;
    Core::Preferences document;
};

Foundation::SingletonHolder<TranscodingPreferencesStore> storeHolder;

// Types other than bool, number and string become an empty value; fromModelValue maps back with
// the same three types, so the two switches must be extended together.
Model::Value toModelValue(const PreferenceValue& value)
{
    switch (value.type())
    {
    case PreferenceValue::eBool:
        return Model::Value(value.boolValue());
    case PreferenceValue::eNumber:
        return Model::Value(value.numberValue());
    case PreferenceValue::eString:
        return Model::Value(value.stringValue());
    default:
        return Model::Value::empty();
    }
}

PreferenceValue fromModelValue(const Model::Value& value)
{
    switch (value.type())
    {
    case Model::Value::eBoolean:
        return PreferenceValue(value.boolValue());
    case Model::Value::eNumber:
        return PreferenceValue(value.numberValue());
    case Model::Value::eString:
        return PreferenceValue(value.stringValue());
    default:
        return PreferenceValue();
    }
}

// Element factory names. The list may name decoders that are not installed here, as the ranking
// loop skips those.
const char* const kHardwareDecoders[] = {"vtdec_h264_avc_hw", "qsvdec_h264_avc_hw", "qsvdec_h265_hvc1_hw",
                                         "qsvdec_mpeg2_hw",   "qsvdec_wmv3_hw",     "qsvdec_wmv3_vc1_hw"};

} // namespace

PersistentTranscodingPreference::PersistentTranscodingPreference(const Foundation::String& key,
                                                                 const PreferenceValue& defaultValue)
    : TranscodingPreference(key, defaultValue.type())
    , _defaultValue(defaultValue)
{
}

void PersistentTranscodingPreference::apply()
{
    // Passes true to mark the initial call. With nothing stored, the default takes effect here but
    // is not written to the file.
    onValueChanged(value(), true);
}

bool PersistentTranscodingPreference::isReadOnly() const
{
    return false;
}

PreferenceValue PersistentTranscodingPreference::value() const
{
    TranscodingPreferencesStore& store = *storeHolder.get();
    Poco::FastMutex::ScopedLock lock(store.mutex);
    Foundation::AutoPtr<Core::Preferences::DictionaryItem> root = store.root();
    // The default is returned without being stored, so a changed default reaches every
    // installation that has not set the key.
    if (!root->contains(key()))
        return _defaultValue;
    return fromModelValue(root->value(key(), Model::Value::empty()));
}

void PersistentTranscodingPreference::setValue(const PreferenceValue& value)
{
    {
        TranscodingPreferencesStore& store = *storeHolder.get();
        Poco::FastMutex::ScopedLock lock(store.mutex);
        store.root()->setValue(key(), toModelValue(value));
        // Saved under the lock, so no other setting can change the document while it is written.
        // If this throws, onValueChanged is not called.
        store.document.save();
    }
    // Called after the lock is released, so an override may read value() without deadlocking on
    // the mutex.
    onValueChanged(value, false);
}

void PersistentTranscodingPreference::resetStoreForTesting()
{
    storeHolder.resetForTesting();
}

void PersistentTranscodingPreference::onValueChanged(const PreferenceValue&, bool)
{
}

void EnableHardwareAcceleratedDecodingPreference::onValueChanged(const PreferenceValue& value, bool)
{
    // Does not look at the initial flag, so startup and later changes rank alike. 257 is one above
    // GST_RANK_PRIMARY (256), so these decoders win over primary ones; 64 is GST_RANK_MARGINAL,
    // which leaves them usable as a last resort.
    const unsigned rank = value.boolValue() ? kPreferredRank : kAvoidedRank;
    for (const char* name : kHardwareDecoders)
    {
        // Returns a new reference, or null when no such element is registered; the unref below
        // balances it.
        GstElementFactory* factory = gst_element_factory_find(name);
        if (!factory)
            continue;
        gst_plugin_feature_set_rank(GST_PLUGIN_FEATURE(factory), rank);
        gst_object_unref(factory);
    }
}

HardwareAccelerationAvailablePreference::HardwareAccelerationAvailablePreference(const Foundation::String& key)
    : TranscodingPreference(key, PreferenceValue::eBool)
{
}

bool HardwareAccelerationAvailablePreference::isReadOnly() const
{
    return true;
}

PreferenceValue HardwareAccelerationAvailablePreference::value() const
{
    return PreferenceValue(CodecUtil::instance().hardwareAcceleratedTranscodingAvailable());
}

// Ignores the value: the answer is computed from the machine, so there is nothing to store.
void HardwareAccelerationAvailablePreference::setValue(const PreferenceValue&)
{
}

} // namespace Transcoding
} // namespace Talveen
} // namespace Ombrik
