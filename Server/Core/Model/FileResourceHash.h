#pragma once

#include "Server/Foundation/String.h"

namespace Ombrik::Talveen::Model {

/// The resource hash of a file: 40 lower-case hexadecimal digits of a SHA-1 over the file's
/// size (8 bytes, little-endian) and either the whole file (below 0x50000 bytes) or five
/// 64 KiB blocks spread over it plus a block near its end. It recognises a file that was
/// moved or renamed without reading all of a large one.
///
/// The empty text when the path is not a regular file (a named pipe is never opened, so it
/// cannot block the caller), cannot be opened for reading, or a read comes up short. Free of
/// state; callable from any thread.
Foundation::String fileResourceHash(const Foundation::String& path);

} // namespace Ombrik::Talveen::Model
