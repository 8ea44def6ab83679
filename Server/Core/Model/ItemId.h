#pragma once

#include "Server/Core/Logging/Logging.h"
#include "Server/Core/Model/SimplePropertyContainer.h"
#include "Server/Core/Model/Value.h"
#include "Server/Foundation/Map.h"
#include "Server/Foundation/Pick.h"
#include "Server/Foundation/String.h"

namespace Ombrik::Talveen::Model {

/// The identity of an item: the loader that owns it, the server that issued it and the
/// properties by which the loader finds it again. A plain value.
///
/// Its string form (serialize) is the compact JSON of the id with every code point outside
/// printable ASCII, and every "+", written as a \uXXXX escape, so that the text is 7-bit
/// printable ASCII without "+"; any JSON reader reads it back.
class ItemId : public SimplePropertyContainer
{
public:
    OMBRIK_DECLARE_LOGGER();

    /// The empty id: empty loader and server ids, no properties.
    ItemId();
    /// An id of this server (its public server id), no properties: how loaders start their
    /// ids. Defined with the settings, which know the server id.
    explicit ItemId(const Foundation::String& loaderId);
    ItemId(const Foundation::String& loaderId, const Foundation::String& serverId);
    ItemId(const ItemId& other);
    /// Starts empty and takes the picked id's contents.
    ItemId(Foundation::Pick<ItemId>& pick);
    ItemId(Foundation::Pick<ItemId>&& pick);
    ~ItemId();

    ItemId& operator=(const ItemId& other);
    /// Loader ids, then the property maps entry by entry (values by Value's equality),
    /// then the server ids.
    bool operator==(const ItemId& other) const;
    bool operator!=(const ItemId& other) const { return !(*this == other); }
    /// The order of sets and maps keyed by id: loader id, server id, then the property
    /// maps lexicographically (key, then value by Value's order).
    bool operator<(const ItemId& other) const;

    /// True when the loader id and the properties are empty, whatever the server id.
    bool isEmpty() const { return loaderId.isEmpty() && properties.isEmpty(); }

    const Foundation::String& getLoaderId() const { return loaderId; }
    void setLoaderId(const Foundation::String& id) { loaderId = id; }
    const Foundation::String& getServerId() const { return serverId; }
    void setServerId(const Foundation::String& id) { serverId = id; }
    PropertyMap& getPropertyMap() override { return properties; }
    const PropertyMap& getPropertyMap() const override { return properties; }

    /// Exchanges the contents of the two ids without copying.
    void swap(ItemId& other);

    /// The string form. Never fails: when a text of the id is not valid UTF-8 it logs a
    /// warning and answers the compact JSON without escapes.
    Foundation::String serialize() const;

    /// The id that the text describes; the empty id when the text is not JSON of that shape.
    /// Accepts any JSON text of the id, escaped or not.
    static ItemId deserialize(const Foundation::String& text);

private:
    Foundation::String loaderId;
    Foundation::String serverId;
    PropertyMap properties;
};

} // namespace Ombrik::Talveen::Model
