#pragma once

#include "Server/Core/Model/ItemId.h"
#include "Server/Foundation/Map.h"
#include "Server/Foundation/String.h"
#include "Server/Foundation/Vector.h"

#include <Poco/Timestamp.h>

namespace Ombrik::Talveen::Model {

// The clean-up database's rows of one item, grouped by client, as a clean-up pass reads them.
struct ItemCleanupManagerRecord
{
    struct ClientEntry
    {
        // 0 accessed, 1 done.
        int recordType = 0;
        Poco::Timestamp timestamp;
    };

    ItemId itemId;
    Foundation::Map<Foundation::String, Foundation::Vector<ClientEntry>> clients;
};

} // namespace Ombrik::Talveen::Model
