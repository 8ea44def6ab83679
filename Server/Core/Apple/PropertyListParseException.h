/*
 * Declares the property-list fault as a kind of Poco runtime exception.
 */
#pragma once

#include "Server/Foundation/Exception.h"

namespace Ombrik::Talveen::Apple {

OMBRIK_DECLARE_EXCEPTION(PropertyListParseException, Poco::RuntimeException)

} // namespace Ombrik::Talveen::Apple
