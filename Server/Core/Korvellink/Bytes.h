/*
 * Converts between the string and buffer values and plain character ranges. The of() overloads
 * return views that own nothing, so the value passed in must outlive the view and stay unchanged.
 */
#pragma once

#include "Server/Foundation/Buffer.h"
#include "Server/Foundation/String.h"

#include <string>
#include <string_view>

namespace Ombrik::Korvellink::Bytes {

// The raw bytes of the protocol's text and byte values, for framing.
inline std::string_view of(const Foundation::String& text)
{
    const std::string& s = text.str();
    return std::string_view(s.data(), s.size());
}

inline Foundation::String text(const char* data, std::size_t length)
{
    return Foundation::String(data, length);
}

inline std::string_view of(const Foundation::Buffer& buffer)
{
    const auto& bytes = buffer.getBytes();
    return std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes.size());
}

// The range end is begin + length, so zero bytes inside the data are kept.
inline Foundation::Buffer buffer(const char* data, std::size_t length)
{
    const auto* begin = reinterpret_cast<const unsigned char*>(data);
    return Foundation::Buffer::fromRange(begin, begin + length);
}

} // namespace Ombrik::Korvellink::Bytes
