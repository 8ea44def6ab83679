/*
 * Each constructor that takes an argument fills one member and sets the matching type tag; the
 * others keep their defaults.
 */
#include "Server/Transcoding/PreferenceValue.h"

#include "Server/Core/Model/Value.h"

namespace Ombrik {
namespace Talveen {
namespace Transcoding {

const PreferenceValue PreferenceValue::empty;

PreferenceValue::PreferenceValue() = default;

PreferenceValue::PreferenceValue(const Foundation::String& value) : _stringValue(value), _type(eString)
{
}

PreferenceValue::PreferenceValue(const char* value) : _stringValue(value), _type(eString)
{
}

PreferenceValue::PreferenceValue(double value) : _numberValue(value), _type(eNumber)
{
}

PreferenceValue::PreferenceValue(bool value) : _boolValue(value), _type(eBool)
{
}

int PreferenceValue::intValue() const
{
    // Reads the number member whatever the type is, so a string such as "12" gives 0 here.
    return Model::Value::roundToInt(_numberValue);
}

} // namespace Transcoding
} // namespace Talveen
} // namespace Ombrik
