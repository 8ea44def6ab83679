#pragma once

#include <string>

namespace Ombrik::TestSupport {

// A temporary folder that HOME points at for the rest of the test program (the XDG data and
// config variables cleared), made on the first call and removed at exit; empty when it could
// not be made. The per-user folders of the code under test lie inside it.
const std::string& processHome();

} // namespace Ombrik::TestSupport
