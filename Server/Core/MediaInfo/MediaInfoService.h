#pragma once

#include "Server/Core/MediaInfo/MediaInfoCreator.h"

namespace Ombrik::Talveen::Model {

// The process-wide source of media information about files. Its first use creates the
// crash blacklist and so evaluates the analyses that the previous process did not finish.
class MediaInfoService
{
public:
    static MediaInfoService& instance();
    // After this instance throws Poco::NotFoundException "Singleton has already been released!".
    static void releaseInstance();

    // Stops every pending and running analysis; used at shut-down.
    void cancelAnalyses();
    // Resets the crash blacklist: its database file is deleted and starts empty on next use.
    void deleteDatabaseOf();

    MediaInfoService() = default;
    MediaInfoService(const MediaInfoService&) = delete;
    MediaInfoService& operator=(const MediaInfoService&) = delete;

private:
    MediaInfoCreator m_creator;
};

} // namespace Ombrik::Talveen::Model
