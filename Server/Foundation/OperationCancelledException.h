#pragma once

#include "Server/Foundation/Exception.h"

namespace Ombrik::Foundation {

// What a cancelled future holds.
OMBRIK_DECLARE_EXCEPTION(OperationCancelledException, Poco::RuntimeException)

} // namespace Ombrik::Foundation
