#pragma once

#include "Server/Core/Model/SimplePropertyContainer.h"

namespace Ombrik::Talveen::Model {

// A property container over a map that another object owns; the map must outlive it.
class PropertyContainerAdapter : public SimplePropertyContainer
{
public:
    explicit PropertyContainerAdapter(PropertyMap* map) : map(map) {}

    PropertyMap& getPropertyMap() override { return *map; }
    const PropertyMap& getPropertyMap() const override { return *map; }

private:
    PropertyMap* map;
};

} // namespace Ombrik::Talveen::Model
