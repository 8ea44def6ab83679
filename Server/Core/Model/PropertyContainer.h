#pragma once

#include "Server/Core/Model/Value.h"
#include "Server/Foundation/Map.h"
#include "Server/Foundation/Set.h"
#include "Server/Foundation/String.h"

namespace Ombrik::Talveen::Model {

// Named, typed properties, shared by item ids, items and media information. Keys compare
// byte by byte. No object is destroyed through this interface, so it has no virtual
// destructor.
class PropertyContainer
{
public:
    using PropertyMap = Foundation::Map<Foundation::String, Value>;

    // The value stored under the key, or the default object itself when there is none.
    virtual const Value& getProperty(const Foundation::String& key, const Value& defaultValue) const = 0;
    // Stores a copy of the value, replacing an earlier one.
    virtual void setProperty(const Foundation::String& key, const Value& value) = 0;
    // False for a missing key; otherwise whether the stored value has the type (type 0 is
    // true for a key stored with an empty value).
    virtual bool hasPropertyOfType(const Foundation::String& key, int type) const;
    virtual bool hasProperty(const Foundation::String& key) const = 0;
    // Nothing happens when the key is absent.
    virtual void removeProperty(const Foundation::String& key) = 0;
    virtual Foundation::Pick<Foundation::Set<Foundation::String>> getPropertyNames() const = 0;
    // setProperty for every entry, in ascending key order; keys not in the map stay.
    virtual void setProperties(const PropertyMap& properties);

protected:
    PropertyContainer() = default;
    PropertyContainer(const PropertyContainer&) = default;
    PropertyContainer& operator=(const PropertyContainer&) = default;
    ~PropertyContainer() = default;
};

} // namespace Ombrik::Talveen::Model
