#pragma once

#include "Server/Core/Logging/Logging.h"
#include "Server/Foundation/String.h"

#include <json/value.h>

namespace Ombrik::Talveen::Networking::TrackerService {

// Encrypts what the tracker receives in encrypted form: AES-128-CBC with PKCS#7 padding under
// the first 16 bytes of a key text, with the fixed initialisation vector the tracker uses (the
// setting "TrackerStateIV"), as Base64 without line breaks. The tracker protocol fixes the
// vector, so equal texts under one key give equal results.
class CryptoHelper
{
public:
    // Empty when the key has fewer than 16 bytes or the vector setting is unusable.
    static Foundation::String encryptString(const Foundation::String& text, const Foundation::String& key);
    // The encrypted compact JSON text of the value, ending in a line feed.
    static Foundation::String encryptJson(const Json::Value& value, const Foundation::String& key);

    OMBRIK_DECLARE_LOGGER();
};

} // namespace Ombrik::Talveen::Networking::TrackerService
