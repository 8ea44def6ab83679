#pragma once

#include "Server/Core/MediaInfo/MediaInfoCreator.h"
#include "Server/Core/MediaInfo/MediaInfoStore.h"
#include "Server/Core/Model/MediaInfo.h"
#include "Server/Foundation/FileInfo.h"
#include "Server/Core/Logging/Logging.h"

namespace Ombrik::Talveen::Model {

// The process-wide source of media information about files. Its first use creates the
// crash blacklist and so evaluates the analyses that the previous process did not finish.
class MediaInfoService
{
public:
    OMBRIK_DECLARE_LOGGER_WITH_CONTEXT();
    Logging::LoggingContext loggingContext() const;

    static MediaInfoService& instance();
    // After this instance throws Poco::NotFoundException "Singleton has already been released!".
    static void releaseInstance();

    // The media information of the file (its path, name, size and modification time are
    // used), possibly null. analyse allows an analysis when the store has nothing usable;
    // requireComplete rejects records with parsing errors or without a duration. The caller
    // gets its own copy, with the subtitle references found for it now (never stored). Blocking.
    Foundation::AutoPtr<MediaInfo> getMediaInfo(const Foundation::FileInfo& file, bool analyse, bool requireComplete);
    // The same for the file at path, requireComplete false.
    Foundation::AutoPtr<MediaInfo> getMediaInfo(const Foundation::String& path, bool analyse);
    // Asks to cancel the analysis of the path; it stops once every caller of it has asked.
    void cancelAnalysis(const Foundation::String& path);

    // Stops every pending and running analysis; used at shut-down.
    void cancelAnalyses();
    // Resets the crash blacklist: its database file is deleted and starts empty on next use.
    void deleteDatabaseOf();

    MediaInfoCreator& creator() { return m_creator; }

    // Over the process-wide store.
    MediaInfoService();
    // Over another store (tests).
    explicit MediaInfoService(const Foundation::AutoPtr<MediaInfoStore>& store);
    MediaInfoService(const MediaInfoService&) = delete;
    MediaInfoService& operator=(const MediaInfoService&) = delete;

private:
    // The record passes the checks on a cached record: no missing plug-in that is not yet
    // installed, complete when asked, H.264 with its level.
    static bool survives(const MediaInfo& mediaInfo, bool analyse, bool requireComplete);
    static void addSubtitleReferences(MediaInfo& mediaInfo, const Foundation::FileInfo& file);

    Foundation::AutoPtr<MediaInfoStore> m_store;
    MediaInfoCreator m_creator;
};

} // namespace Ombrik::Talveen::Model
