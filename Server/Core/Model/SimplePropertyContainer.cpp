/*
 * Carries out the property operations on whatever map getPropertyMap returns, so the concrete
 * class keeps ownership and each change lands directly in its map.
 */
#include "Server/Core/Model/SimplePropertyContainer.h"

namespace Ombrik::Talveen::Model {

using Foundation::String;

const Value& SimplePropertyContainer::getProperty(const String& key, const Value& defaultValue) const
{
    return getPropertyMap().get(key, defaultValue);
}

void SimplePropertyContainer::setProperty(const String& key, const Value& value)
{
    (*getPropertyMap())[key] = value;
}

bool SimplePropertyContainer::hasProperty(const String& key) const
{
    return getPropertyMap().contains(key);
}

void SimplePropertyContainer::removeProperty(const String& key)
{
    getPropertyMap()->erase(key);
}

Foundation::Pick<Foundation::Set<String>> SimplePropertyContainer::getPropertyNames() const
{
    Foundation::Set<String> names;
    // The map yields its keys in ascending order, so hinting at the end spares a search for each
    // insertion.
    for (const auto& entry : getPropertyMap())
        names->insert(names->end(), entry.first);
    return Foundation::Pick<Foundation::Set<String>>(names);
}

} // namespace Ombrik::Talveen::Model
