#pragma once

#include "Server/Core/MediaInfo/MediaInfoCreator.h"
#include "Server/Core/Model/MediaInfo.h"
#include "Server/Foundation/FileInfo.h"

namespace Ombrik::Talveen::Model {

// The process-wide source of media information about files. Its first use creates the
// crash blacklist and so evaluates the analyses that the previous process did not finish.
class MediaInfoService
{
public:
    static MediaInfoService& instance();
    // After this instance throws Poco::NotFoundException "Singleton has already been released!".
    static void releaseInstance();

    // The media information of the file (its path, name, size and modification time are
    // used), possibly null. analyse allows an analysis when the store has nothing usable;
    // requireComplete rejects records with parsing errors or without a duration. The caller
    // gets its own copy. Blocking. Answers null until the store and the analysis are in.
    Foundation::AutoPtr<MediaInfo> getMediaInfo(const Foundation::FileInfo& file, bool analyse, bool requireComplete);
    // Asks to cancel the analysis of the path; it stops once every caller of it has asked.
    void cancelAnalysis(const Foundation::String& path);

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
