#pragma once

#include <string>

namespace Ombrik::Talveen::Model {

// The text with every byte that is not part of a valid UTF-8 sequence (stray, overlong,
// surrogate, above U+10FFFF, cut short) replaced by U+FFFD, so that JSON writers always
// produce valid JSON; Linux file names are bytes, not necessarily UTF-8. Valid text comes
// back unchanged.
std::string validUtf8(const std::string& text);

} // namespace Ombrik::Talveen::Model
