#pragma once

#include "Server/Core/Data/DataUtil.h"

namespace Ombrik::Talveen::Model {

// The cache of media information, "Data/MediaInfo.db" in the data folder: one media_info row
// per file key (category, directory, name) with the file's size and modification time, its
// properties and those of its streams, and one row of index values. A file of another schema
// version is emptied, not converted.
class MediaInfoStore : public Data::DatabaseAccess
{
public:
    static constexpr int kSchemaVersion = 13;

    // Created on first use; the file is opened by the first operation.
    static MediaInfoStore& instance();
    // Drops the process's reference; after this instance throws Poco::NotFoundException
    // "Singleton has already been released!".
    static void releaseInstance();

    MediaInfoStore();

protected:
    void createSchema() override;
};

} // namespace Ombrik::Talveen::Model
