#pragma once

#include "Server/Foundation/String.h"

#include <json/value.h>

#include <string>

namespace Ombrik::Foundation {

/// Writes a JSON value as the compact text that item ids, session-protocol bodies and
/// other byte-exact documents carry:
///   - no white space between tokens;
///   - object members in ascending byte order of their names;
///   - strings in raw UTF-8: only quotation mark, backslash and characters below U+0020
///     are escaped (\b \f \n \r \t, the others as \u with four upper-case hex digits);
///   - integers in plain decimal, reals with 17 significant digits and at least one
///     decimal point or exponent, independent of the C locale;
///   - one line feed at the end.
/// Non-finite reals are written as jsoncpp writes them (null, 1e+9999, -1e+9999).
class CompactJsonWriter
{
public:
    /// The compact text of value, ending with a line feed.
    static String write(const Json::Value& value);

    /// Appends the compact text of value, ending with a line feed, to out.
    static void write(const Json::Value& value, std::string& out);

    /// Appends the bytes as a quoted JSON string, escaped as write escapes strings.
    static void writeString(const char* begin, const char* end, std::string& out);
};

} // namespace Ombrik::Foundation
