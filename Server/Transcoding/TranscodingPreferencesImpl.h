#pragma once

#include "Server/Foundation/List.h"
#include "Server/Transcoding/TranscodingPreference.h"
#include "Server/Transcoding/TranscodingPreferences.h"

#include <Poco/Mutex.h>

namespace Ombrik {
namespace Talveen {
namespace Transcoding {

// The process-wide transcoding settings, created once (which runs the hardware check and the
// migrations from "Application.prefs").
class TranscodingPreferencesImpl : public TranscodingPreferences
{
public:
    TranscodingPreferencesImpl();
    ~TranscodingPreferencesImpl() override;

    PreferenceValue value(const Foundation::String& key) override;
    void setValue(const Foundation::String& key, const PreferenceValue& value) override;
    Foundation::Set<Foundation::String> keys() override;
    bool isReadOnly(const Foundation::String& key) override;

private:
    TranscodingPreference& find(const Foundation::String& key);
    TranscodingPreference* add(TranscodingPreference* preference);

    Foundation::List<TranscodingPreference*> preferences;
    Poco::FastMutex mutex;
};

} // namespace Transcoding
} // namespace Talveen
} // namespace Ombrik
