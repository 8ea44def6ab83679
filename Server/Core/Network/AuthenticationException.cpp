/*
 * Supplies the implementation behind the exception type that the header declares.
 */
#include "Server/Core/Network/AuthenticationException.h"

namespace Ombrik::Talveen::Network {

OMBRIK_IMPLEMENT_EXCEPTION(AuthenticationException, Poco::RuntimeException, "AuthenticationException")

} // namespace Ombrik::Talveen::Network
