/*
 * Supplies the definition behind the property-list exception, together with its descriptive text.
 */
#include "Server/Core/Apple/PropertyListParseException.h"

namespace Ombrik::Talveen::Apple {

OMBRIK_IMPLEMENT_EXCEPTION(PropertyListParseException, Poco::RuntimeException, "Error occured while parsing property list")

} // namespace Ombrik::Talveen::Apple
