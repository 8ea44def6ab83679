#pragma once

#include "Server/Foundation/Set.h"
#include "Server/Transcoding/PreferenceValue.h"

namespace Ombrik {
namespace Talveen {
namespace Transcoding {

// The settings that steer the transcoding pipeline, by key.
class TranscodingPreferences
{
public:
    static const char* const kHardwareAccelerationAvailable;
    // Holds the hardware-encoding choice.
    static const char* const kEnableHardwareAcceleratedDecoding;
    // Holds the hardware-decoding choice (the decoder ranks).
    static const char* const kEnableHardwareAcceleratedEncoding;
    static const char* const kAdditionalX264Options;
    static const char* const kDisableCellularStream;

    // Unknown keys throw Poco::InvalidArgumentException "Unknown preference key: " + key.
    virtual PreferenceValue value(const Foundation::String& key) = 0;
    // A value of another type than the setting's (and not empty) throws
    // Poco::InvalidArgumentException "Wrong type for preference " + key.
    virtual void setValue(const Foundation::String& key, const PreferenceValue& value) = 0;
    virtual Foundation::Set<Foundation::String> keys() = 0;
    virtual bool isReadOnly(const Foundation::String& key) = 0;

    static TranscodingPreferences& instance();
    // Test hook: drops the settings and the "Transcoding.prefs" they loaded; the next instance()
    // creates them again from the data folder of that time, with the hardware check, the
    // migrations and the decoder ranks, as a fresh process would. Nothing may still use the old
    // settings.
    static void resetForTesting();

protected:
    virtual ~TranscodingPreferences() = default;
};

} // namespace Transcoding
} // namespace Talveen
} // namespace Ombrik
