/*
 * Implements a tagged value whose constructors start from the empty state and then set the tag
 * with the members of one kind. Members of the other kinds keep fixed neutral contents, and
 * equality relies on that because it compares members without asking which kind is active.
 * Assignment, swap, reset and equality each list the members by hand, so a new member has to be
 * added to all of them. The ordering looks only at the tag and the content of the active kind.
 */
#include "Server/Core/Model/Value.h"

#include <Poco/DateTimeFormatter.h>

#include <algorithm>
#include <cmath>
#include <utility>

namespace Ombrik::Talveen::Model {

using Foundation::Buffer;
using Foundation::String;

// The timestamp is set to 0 explicitly because a default Poco::Timestamp holds the current time,
// which would make two empty values unequal.
Value::Value()
    : _number(0.0)
    , _boolean(false)
    , _numerator(0)
    , _denominator(0)
    , _timestamp(0)
    , _type(eEmpty)
{
}

Value::Value(const Value& other)
    : Value()
{
    *this = other;
}

Value::Value(const String& string)
    : Value()
{
    _string = string;
    _type = eString;
}

// Without this overload a string literal would turn into a boolean, as the built-in pointer
// conversion wins over the one to String.
Value::Value(const char* string)
    : Value(String(string))
{
}

Value::Value(double number)
    : Value()
{
    _number = number;
    _type = eNumber;
}

// Needed because an int converts equally well to double and to bool, which would make the call
// ambiguous.
Value::Value(int number)
    : Value(static_cast<double>(number))
{
}

Value::Value(bool boolean)
    : Value()
{
    _boolean = boolean;
    _type = eBoolean;
}

Value::Value(const Buffer& buffer, const String& mimeType)
    : Value()
{
    _buffer = buffer;
    _mimeType = mimeType;
    _type = eBuffer;
}

Value::Value(std::int64_t numerator, std::int64_t denominator)
    : Value()
{
    _numerator = numerator;
    _denominator = denominator;
    _type = eFraction;
}

Value::Value(const Poco::Timestamp& timestamp)
    : Value()
{
    _timestamp = timestamp;
    _type = eTimestamp;
}

Value::Value(Foundation::Pick<Value>& pick)
    : Value()
{
    pick(this);
}

Value::Value(Foundation::Pick<Value>&& pick)
    : Value()
{
    pick(this);
}

Value& Value::operator=(const Value& other)
{
    if (this == &other)
        return *this;
    // Every member is copied, whatever the kind, so assigning a number over a text also clears the
    // old text.
    _number = other._number;
    _boolean = other._boolean;
    _string = other._string;
    _buffer = other._buffer;
    _mimeType = other._mimeType;
    _numerator = other._numerator;
    _denominator = other._denominator;
    _timestamp = other._timestamp;
    _type = other._type;
    return *this;
}

void Value::swap(Value& other)
{
    std::swap(_number, other._number);
    std::swap(_boolean, other._boolean);
    std::swap(_string, other._string);
    std::swap(_buffer, other._buffer);
    std::swap(_mimeType, other._mimeType);
    std::swap(_numerator, other._numerator);
    std::swap(_denominator, other._denominator);
    std::swap(_timestamp, other._timestamp);
    std::swap(_type, other._type);
}

void Value::reset(Type kind)
{
    _number = 0.0;
    _boolean = false;
    _string = String();
    _buffer.detach()->clear();
    _mimeType = String();
    _numerator = 0;
    _denominator = 0;
    _timestamp = Poco::Timestamp(0);
    _type = kind;
}

int Value::toInt() const
{
    return roundToInt(_number);
}

int Value::roundToInt(double number)
{
    // 2.5 gives 3 and -2.5 gives -3; adding 0.5 and truncating for both signs would turn -2.5 into
    // -2.
    const double rounded = number > 0.0 ? std::floor(number + 0.5) : std::ceil(number - 0.5);
    // Out of the 64-bit range (and NaN) the conversion would be undefined.
    if (!(std::fabs(rounded) < 9.2e18))
        return 0;
    // Going through 64 bits makes a large number wrap instead of being undefined: 3000000000
    // becomes -1294967296.
    return static_cast<int>(static_cast<std::int64_t>(rounded));
}

String Value::toString() const
{
    switch (_type) {
    case eEmpty:
        return String("<empty>");
    case eString:
        // Text with separators is quoted so that it reads as one item; text that already holds a
        // quote stays bare, since nothing is escaped here.
        if (_string.findFirstOf(" \n,:;") != String::npos && !_string.contains("\""))
            return String("\"") + _string + "\"";
        return _string;
    case eNumber:
        return String::fromNumber(_number);
    case eBoolean:
        return String(_boolean ? "true" : "false");
    case eBuffer: {
        String text;
        if (!_mimeType.isEmpty())
            text = _mimeType + " ";
        return text + String::fromNumber(static_cast<std::uint64_t>(_buffer.getSize())) + " bytes";
    }
    case eFraction:
        return String::fromNumber(_numerator) + "/" + String::fromNumber(_denominator);
    case eTimestamp:
        // %f pads the day with a space, so 5 March 2024, 09:07 UTC appears as "2024/03/ 5 09:07".
        return String(Poco::DateTimeFormatter::format(_timestamp, "%Y/%m/%f %H:%M"));
    }
    return String();
}

namespace {

bool bytesLess(const unsigned char* a, std::size_t aSize, const unsigned char* b, std::size_t bSize)
{
    return std::lexicographical_compare(a, a + aSize, b, b + bSize);
}

bool stringLess(const String& a, const String& b)
{
    return bytesLess(reinterpret_cast<const unsigned char*>(a.c_str()), a.length(),
                     reinterpret_cast<const unsigned char*>(b.c_str()), b.length());
}

// Exact comparison of n1/d1 and n2/d2 in 128-bit arithmetic, so no product overflows. Signs are
// moved into the numerators; fractions with denominator 0 sort after all others and are
// equivalent among themselves, so the order stays a strict weak ordering for every input.
bool fractionLess(std::int64_t n1, std::int64_t d1, std::int64_t n2, std::int64_t d2)
{
    // Widening before the sign change also makes negating the smallest 64-bit integer valid. 1/-2
    // becomes -1/2, which is below 1/3 because -1 * 3 < 1 * 2.
    __int128 a = n1, b = d1, c = n2, d = d2;
    if (b < 0) {
        a = -a;
        b = -b;
    }
    if (d < 0) {
        c = -c;
        d = -d;
    }
    if (b == 0 || d == 0)
        return b != 0 && d == 0;
    return a * d < c * b;
}

} // namespace

bool Value::operator<(const Value& other) const
{
    if (_type != other._type)
        return _type < other._type;
    switch (_type) {
    case eString:
        return stringLess(_string, other._string);
    case eNumber:
        return _number < other._number;
    case eBoolean:
        return !_boolean && other._boolean;
    case eBuffer: {
        if (_mimeType != other._mimeType)
            return stringLess(_mimeType, other._mimeType);
        const Buffer::Bytes& mine = _buffer.getBytes();
        const Buffer::Bytes& theirs = other._buffer.getBytes();
        return bytesLess(mine->data(), mine->size(), theirs->data(), theirs->size());
    }
    case eFraction:
        return fractionLess(_numerator, _denominator, other._numerator, other._denominator);
    case eTimestamp:
        return _timestamp < other._timestamp;
    default:
        return false;
    }
}

bool Value::operator==(const Value& other) const
{
    if (_type != other._type || _number != other._number || _boolean != other._boolean
        || _string != other._string || _mimeType != other._mimeType || _timestamp != other._timestamp)
        return false;
    // With both denominators 0 the numerators are ignored, which lets 1/0 equal 5/0 and passes the
    // 0/0 held by kinds other than fraction.
    if ((_denominator == 0) != (other._denominator == 0))
        return false;
    if (_denominator != 0
        && static_cast<__int128>(_numerator) * other._denominator != static_cast<__int128>(other._numerator) * _denominator)
        return false;
    return *_buffer.getBytes() == *other._buffer.getBytes();
}

const Value& Value::empty()
{
    // Created on first use and thread-safe, so look-ups during static initialisation can already
    // use it, and callers may keep a reference to it.
    static const Value theEmpty;
    return theEmpty;
}

} // namespace Ombrik::Talveen::Model
