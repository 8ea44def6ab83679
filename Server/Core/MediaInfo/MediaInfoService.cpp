#include "Server/Core/MediaInfo/MediaInfoService.h"

#include "Server/Foundation/SingletonHolder.h"

namespace Ombrik::Talveen::Model {

namespace {

Foundation::SingletonHolder<MediaInfoService> holder;

} // namespace

MediaInfoService& MediaInfoService::instance()
{
    return *holder.get();
}

void MediaInfoService::releaseInstance()
{
    holder.release();
}

Foundation::AutoPtr<MediaInfo> MediaInfoService::getMediaInfo(const Foundation::FileInfo&, bool, bool)
{
    return Foundation::AutoPtr<MediaInfo>();
}

void MediaInfoService::cancelAnalysis(const Foundation::String&)
{
    // No analysis runs through the service yet, so there is none to cancel.
}

void MediaInfoService::cancelAnalyses()
{
    m_creator.cancelAll();
}

void MediaInfoService::deleteDatabaseOf()
{
    m_creator.blacklist().deleteDatabase();
}

} // namespace Ombrik::Talveen::Model
