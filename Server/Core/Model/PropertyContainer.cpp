/*
 * Builds the two default operations on the virtual primitives, so a class that overrides those
 * gets matching behaviour here.
 */
#include "Server/Core/Model/PropertyContainer.h"

namespace Ombrik::Talveen::Model {

bool PropertyContainer::hasPropertyOfType(const Foundation::String& key, int type) const
{
    // Tested first, since the empty fallback would make a missing key pass for type 0.
    if (!hasProperty(key))
        return false;
    return getProperty(key, Value::empty()).type() == type;
}

void PropertyContainer::setProperties(const PropertyMap& properties)
{
    for (const auto& entry : properties)
        setProperty(entry.first, entry.second);
}

} // namespace Ombrik::Talveen::Model
