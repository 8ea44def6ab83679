#pragma once

#include "Server/Transcoding/TranscodingPreference.h"

namespace Ombrik {
namespace Talveen {
namespace Transcoding {

// A setting stored in "Transcoding.prefs".
class PersistentTranscodingPreference : public TranscodingPreference
{
public:
    PersistentTranscodingPreference(const Foundation::String& key, const PreferenceValue& defaultValue);

    void apply() override;
    bool isReadOnly() const override;
    // The stored value with its own type, or the default when nothing is stored.
    PreferenceValue value() const override;
    // Stores and saves the value, then calls onValueChanged.
    void setValue(const PreferenceValue& value) override;

    // Test hook: drops the loaded "Transcoding.prefs"; the next use loads it from the data
    // folder of that time.
    static void resetStoreForTesting();

protected:
    virtual void onValueChanged(const PreferenceValue& value, bool initial);

private:
    PreferenceValue _defaultValue;
};

// Ranks the hardware video decoders above or below GStreamer's automatic choices.
class EnableHardwareAcceleratedDecodingPreference : public PersistentTranscodingPreference
{
public:
    using PersistentTranscodingPreference::PersistentTranscodingPreference;

    static const unsigned kPreferredRank = 257;
    static const unsigned kAvoidedRank = 64;

protected:
    void onValueChanged(const PreferenceValue& value, bool initial) override;
};

// Whether hardware-accelerated transcoding works here; computed at every read, never stored.
class HardwareAccelerationAvailablePreference : public TranscodingPreference
{
public:
    explicit HardwareAccelerationAvailablePreference(const Foundation::String& key);

    bool isReadOnly() const override;
    PreferenceValue value() const override;
    void setValue(const PreferenceValue& value) override;
};

} // namespace Transcoding
} // namespace Talveen
} // namespace Ombrik
