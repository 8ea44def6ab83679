/*
 * Supplies the definitions behind the exception class declared in the header.
 */
#include "Server/Foundation/OperationCancelledException.h"

namespace Ombrik::Foundation {

OMBRIK_IMPLEMENT_EXCEPTION(OperationCancelledException, Poco::RuntimeException, "OperationCancelledException")

} // namespace Ombrik::Foundation
