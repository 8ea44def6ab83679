#pragma once

#include <string>

namespace Ombrik::TestSupport {

// The file resource hash as an independent reader computes it (/usr/bin/python3): SHA-1 over
// the size (8 bytes, little-endian) and the whole file or its sampled blocks. Empty when the
// reader could not run.
std::string referenceResourceHash(const std::string& path);

} // namespace Ombrik::TestSupport
