/*
 * Supplies the JSON list and id keys for the inherited record handling, and the name under which
 * publish stores the item.
 */
#include "Server/Core/State/ItemMappings.h"

namespace Ombrik {
namespace Talveen {
namespace Network {

ItemMappings::ItemMappings() : ClientRecordsItem("mappings", "mappingId") {}

Foundation::String ItemMappings::staticClassName()
{
    static const Foundation::String name("ItemMappings");
    return name;
}

Foundation::String ItemMappings::className() const
{
    return staticClassName();
}

} // namespace Network
} // namespace Talveen
} // namespace Ombrik
