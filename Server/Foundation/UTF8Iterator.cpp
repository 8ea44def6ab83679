/*
 * Steps through text by decoding on demand: the iterator holds three pointers into the caller's
 * buffer and caches no code point, so reading and then advancing decodes the same sequence twice.
 */
#include "Server/Foundation/UTF8Iterator.h"

#include <stdexcept>

namespace Ombrik::Foundation::UTF8 {

Iterator::Iterator(const char* position, const char* rangeStart, const char* rangeEnd)
    : _position(position)
    , _rangeStart(rangeStart)
    , _rangeEnd(rangeEnd)
{
    // rangeEnd itself is allowed as the end position; dereferencing or advancing there throws
    // NotEnoughRoomException.
    if (position < rangeStart || position > rangeEnd)
        throw std::out_of_range("Invalid utf-8 iterator position");
}

Iterator Iterator::begin(const String& text)
{
    const char* start = text.c_str();
    return Iterator(start, start, start + text.length());
}

Iterator Iterator::end(const String& text)
{
    const char* start = text.c_str();
    return Iterator(start + text.length(), start, start + text.length());
}

std::uint32_t Iterator::operator*() const
{
    // next moves the pointer it is given, so a copy keeps this iterator in place.
    const char* position = _position;
    return next(position, _rangeEnd);
}

Iterator& Iterator::operator++()
{
    next(_position, _rangeEnd);
    return *this;
}

Iterator Iterator::operator++(int)
{
    Iterator before = *this;
    ++*this;
    return before;
}

bool Iterator::operator==(const Iterator& other) const
{
    // Ranges are compared by address, so equal texts in different buffers still throw.
    if (_rangeStart != other._rangeStart || _rangeEnd != other._rangeEnd)
        throw std::logic_error("Comparing utf-8 iterators defined with different ranges");
    return _position == other._position;
}

bool Iterator::operator!=(const Iterator& other) const
{
    return !(*this == other);
}

} // namespace Ombrik::Foundation::UTF8
