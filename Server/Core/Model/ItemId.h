#pragma once

#include "Server/Core/Logging/Logging.h"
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
class ItemId
{
public:
    using PropertyMap = Foundation::Map<Foundation::String, Value>;

    OMBRIK_DECLARE_LOGGER();

    /// The empty id: empty loader and server ids, no properties.
    ItemId();
    ItemId(const Foundation::String& loaderId, const Foundation::String& serverId);
    ItemId(const ItemId& other);
    /// Starts empty and takes the picked id's contents.
    ItemId(Foundation::Pick<ItemId>& pick);
    ItemId(Foundation::Pick<ItemId>&& pick);
    ~ItemId();

    ItemId& operator=(const ItemId& other);
    bool operator==(const ItemId& other) const;

    const Foundation::String& getLoaderId() const { return loaderId; }
    const Foundation::String& getServerId() const { return serverId; }
    PropertyMap& getPropertyMap() { return properties; }
    const PropertyMap& getPropertyMap() const { return properties; }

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
