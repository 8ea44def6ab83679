#pragma once

#include "Server/Core/State/ClientRecordsItem.h"

namespace Ombrik {
namespace Talveen {
namespace Network {

// The mapped item ids that clients stream directly, by mapping id; published local-only.
class ItemMappings : public ClientRecordsItem
{
public:
    // path is the mapped item's file; active is set once a client has used the mapped id.
    using Mapping = Record;

    ItemMappings();

    static Foundation::String staticClassName();
    Foundation::String className() const override;

    void setMapping(const Foundation::String& id, const Mapping& record) { setRecord(id, record); }
    void removeMapping(const Foundation::String& id) { removeRecord(id); }
    void setMappingFlag(const Foundation::String& id, bool active) { setRecordFlag(id, active); }
    Foundation::Map<Foundation::String, Mapping> mappings() const { return activeRecords(); }
};

} // namespace Network
} // namespace Talveen
} // namespace Ombrik
