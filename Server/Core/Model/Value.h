#pragma once

#include "Server/Foundation/Buffer.h"
#include "Server/Foundation/Pick.h"
#include "Server/Foundation/String.h"

#include <Poco/Timestamp.h>

#include <cstdint>

namespace Ombrik::Talveen::Model {

// One setting or property: exactly one of seven kinds behind a type tag. Members of the other
// kinds hold their reset values. Copies share the bytes of a buffer value (copy on write).
class Value
{
public:
    // The tags are compared by the ordering and stored by the transcoding preferences.
    enum Type : std::int32_t
    {
        eEmpty = 0,
        eString = 1,
        eNumber = 2,
        eBoolean = 3,
        eBuffer = 4,
        eFraction = 5,
        eTimestamp = 6
    };

    Value();
    Value(const Value& other);
    Value(const Foundation::String& string);
    Value(const char* string);
    Value(double number);
    Value(int number);
    Value(bool boolean);
    Value(const Foundation::Buffer& buffer, const Foundation::String& mimeType);
    Value(std::int64_t numerator, std::int64_t denominator);
    Value(const Poco::Timestamp& timestamp);
    Value(Foundation::Pick<Value>& pick);
    Value(Foundation::Pick<Value>&& pick);

    Value& operator=(const Value& other);
    void swap(Value& other);

    // Back to the reset values with the given tag; other values sharing the bytes keep them.
    void reset(Type kind);

    // None of these checks the kind.
    Type type() const { return _type; }
    double numberValue() const { return _number; }
    bool boolValue() const { return _boolean; }
    Foundation::String stringValue() const { return _string; }
    const Foundation::Buffer& bufferValue() const { return _buffer; }
    const Foundation::String& mimeType() const { return _mimeType; }
    std::int64_t numerator() const { return _numerator; }
    std::int64_t denominator() const { return _denominator; }
    const Poco::Timestamp& timestampValue() const { return _timestamp; }

    // The number rounded half away from zero.
    int toInt() const;
    // number rounded half away from zero and truncated to 32 bits; 0 for NaN and numbers
    // beyond the 64-bit range, whose conversion would be undefined. Every reader of a
    // stored integer rounds with it.
    static int roundToInt(double number);

    // Display text, for logs and the user interface only.
    Foundation::String toString() const;

    // Strict weak ordering: by tag, then by content.
    bool operator<(const Value& other) const;

    // Equal when the tag and every member agree: number, boolean, text, buffer bytes, MIME
    // type, fraction and timestamp. Fractions agree when both denominators are zero or the
    // cross products are equal.
    bool operator==(const Value& other) const;

    // The shared value of kind eEmpty, the default of look-ups.
    static const Value& empty();

private:
    double _number;
    bool _boolean;
    Foundation::String _string;
    Foundation::Buffer _buffer;
    Foundation::String _mimeType;
    std::int64_t _numerator;
    std::int64_t _denominator;
    Poco::Timestamp _timestamp;
    Type _type;
};

} // namespace Ombrik::Talveen::Model
