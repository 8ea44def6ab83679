#pragma once

#include <string>

namespace Ombrik::TestSupport {

// An IPv4 address of this machine outside 127.0.0.0/8, empty when there is none.
std::string nonLoopbackAddress();

} // namespace Ombrik::TestSupport
