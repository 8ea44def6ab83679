#pragma once

#include "Server/Foundation/Exception.h"

namespace Ombrik::Talveen::Network {

/// Thrown by a JSON method to refuse its caller; the endpoint answers "Authentication error."
/// with the code -666. Methods throw it with code 0 and no message.
OMBRIK_DECLARE_EXCEPTION(AuthenticationException, Poco::RuntimeException)

} // namespace Ombrik::Talveen::Network
