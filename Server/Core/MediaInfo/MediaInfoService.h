#pragma once

#include "Server/Core/MediaInfo/MediaInfoCreator.h"
#include "Server/Core/MediaInfo/MediaInfoStore.h"
#include "Server/Core/MediaInfo/MediaInfoTextCache.h"
#include "Server/Core/Model/MediaInfoText.h"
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
    // What getMediaInfo (file, false, false) gives, without the media information's own
    // properties of the left-out keys (at most four), as the text that JsonSerializer writes
    // for it: for listing a folder of files that were analysed before. The stored record's
    // text is made once per stored row and kept; the subtitle references are found afresh.
    // Null stored text: no media information. False when the text cannot stand for the
    // record (one holding bytes, or one replaced meanwhile): the caller asks getMediaInfo.
    bool getMediaInfoText(const Foundation::FileInfo& file, const std::vector<Foundation::String>& leftOut,
                          MediaInfoText& out);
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
    // The references to the media information's own subtitle streams of supported types.
    static std::vector<Subtitles::SubtitleReference> embeddedSubtitles(const MediaInfo& mediaInfo);
    // The external subtitle files of the video, logged and empty when they cannot be looked for.
    static Foundation::List<Subtitles::SubtitleReference> externalSubtitles(const Foundation::FileInfo& file);
    // The stream "subref<number>" of the reference.
    static Foundation::AutoPtr<MediaInfo::Stream> referenceStream(const Subtitles::SubtitleReference& reference,
                                                                  int number);
    std::shared_ptr<const MediaInfoTextCache::Entry> makeTextEntry(const MediaInfoStore::RowReference& row,
                                                                   const std::vector<Foundation::String>& leftOut);

    Foundation::AutoPtr<MediaInfoStore> m_store;
    MediaInfoCreator m_creator;
    MediaInfoTextCache m_texts;
};

} // namespace Ombrik::Talveen::Model
