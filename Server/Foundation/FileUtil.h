#pragma once

#include "Server/Foundation/String.h"

#include <Poco/Types.h>

#include <cstddef>
#include <cstdio>

namespace Ombrik::Foundation {

// The offset of local standard time in seconds, positive west of UTC; daylight saving
// time is not taken into account.
int timeZoneOffset();

// fopen of a UTF-8 path; null on failure.
FILE* openFile(const String& path, const String& mode);

namespace File {

// 64-bit fseek; 0 on success.
int seek64(FILE* file, Poco::Int64 offset, int origin);
// 64-bit ftell; -1 on failure.
Poco::Int64 tell64(FILE* file);
// Writes all size bytes to the descriptor, going on after partial and interrupted writes;
// false on any other error.
bool writeAll(int fd, const void* data, std::size_t size);

} // namespace File

} // namespace Ombrik::Foundation
