#pragma once

#include "Server/Foundation/Exception.h"

namespace Ombrik::SQLite {

// Every failure of the SQLite wrapper; the text is SQLite's own (the code is always 0).
OMBRIK_DECLARE_EXCEPTION(Exception, Poco::RuntimeException)

} // namespace Ombrik::SQLite
