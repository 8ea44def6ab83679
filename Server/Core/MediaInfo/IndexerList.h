#pragma once

#include "Server/Core/MediaInfo/IndexingService.h"

namespace Ombrik::Talveen::Model {

// Holder of the process's indexing service.
class IndexerList
{
public:
    // Created on first use; throws Poco::NotFoundException "Singleton has already been
    // released!" after releaseInstance.
    static IndexingService& instance();
    // Deletes the service and its indexers; the holder stays released.
    static void releaseInstance();
};

} // namespace Ombrik::Talveen::Model
