#pragma once

#include "Server/Transcoding/PreferenceValue.h"

namespace Ombrik {
namespace Talveen {
namespace Transcoding {

// One transcoding setting, addressed by its key.
class TranscodingPreference
{
public:
    TranscodingPreference(const Foundation::String& key, std::int32_t type);

    const Foundation::String& key() const { return _key; }
    // The PreferenceValue type that setValue accepts for this setting (besides empty).
    std::int32_t type() const { return _type; }

    // Brings the setting's side effect in line with its value; called once after creation.
    virtual void apply();
    virtual bool isReadOnly() const = 0;
    virtual PreferenceValue value() const = 0;
    virtual void setValue(const PreferenceValue& value) = 0;
    virtual ~TranscodingPreference();

private:
    Foundation::String _key;
    std::int32_t _type;
};

} // namespace Transcoding
} // namespace Talveen
} // namespace Ombrik
