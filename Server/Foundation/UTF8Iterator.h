#pragma once

#include "Server/Foundation/String.h"
#include "Server/Foundation/UTF8.h"

#include <cstdint>

namespace Ombrik::Foundation::UTF8 {

// Walks a UTF-8 text by code points, validating as it goes (the errors of UTF8::next).
class Iterator
{
public:
    // position must lie within [rangeStart, rangeEnd], else std::out_of_range.
    Iterator(const char* position, const char* rangeStart, const char* rangeEnd);

    // At the first code point, or past the last one, of text (which must outlive the iterator).
    static Iterator begin(const String& text);
    static Iterator end(const String& text);

    std::uint32_t operator*() const;
    Iterator& operator++();
    Iterator operator++(int);

    // Throw std::logic_error for iterators over different ranges.
    bool operator==(const Iterator& other) const;
    bool operator!=(const Iterator& other) const;

    const char* position() const { return _position; }

private:
    const char* _position;
    const char* _rangeStart;
    const char* _rangeEnd;
};

} // namespace Ombrik::Foundation::UTF8
