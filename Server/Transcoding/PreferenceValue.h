#pragma once

#include "Server/Foundation/String.h"

#include <cstdint>

namespace Ombrik {
namespace Talveen {
namespace Transcoding {

// A transcoding setting's value: empty, a string, a number or a bool. Only the member that
// matches type is meaningful. The type numbers are those of Model::Value's first four tags.
class PreferenceValue
{
public:
    enum Type : std::int32_t
    {
        eEmpty = 0,
        eString = 1,
        eNumber = 2,
        eBool = 3
    };

    PreferenceValue();
    PreferenceValue(const Foundation::String& value);
    PreferenceValue(const char* value);
    PreferenceValue(double value);
    PreferenceValue(bool value);

    std::int32_t type() const { return _type; }
    Foundation::String stringValue() const { return _stringValue; }
    double numberValue() const { return _numberValue; }
    bool boolValue() const { return _boolValue; }
    // numberValue rounded half away from zero.
    int intValue() const;

    static const PreferenceValue empty;

private:
    Foundation::String _stringValue;
    double _numberValue = 0.0;
    bool _boolValue = false;
    std::int32_t _type = eEmpty;
};

} // namespace Transcoding
} // namespace Talveen
} // namespace Ombrik
