#pragma once

#include "Server/Core/Model/PropertyContainer.h"

namespace Ombrik::Talveen::Model {

// A property container over a map that the concrete class supplies.
class SimplePropertyContainer : public PropertyContainer
{
public:
    // A reference to the map's entry, which follows later changes of that entry and dies
    // with it; or the caller's default.
    const Value& getProperty(const Foundation::String& key, const Value& defaultValue) const override;
    void setProperty(const Foundation::String& key, const Value& value) override;
    bool hasProperty(const Foundation::String& key) const override;
    void removeProperty(const Foundation::String& key) override;
    Foundation::Pick<Foundation::Set<Foundation::String>> getPropertyNames() const override;

    virtual PropertyMap& getPropertyMap() = 0;
    virtual const PropertyMap& getPropertyMap() const = 0;

protected:
    SimplePropertyContainer() = default;
    SimplePropertyContainer(const SimplePropertyContainer&) = default;
    SimplePropertyContainer& operator=(const SimplePropertyContainer&) = default;
    ~SimplePropertyContainer() = default;
};

} // namespace Ombrik::Talveen::Model
