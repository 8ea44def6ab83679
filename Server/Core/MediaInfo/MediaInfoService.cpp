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

void MediaInfoService::cancelAnalyses()
{
    m_creator.cancelAll();
}

void MediaInfoService::deleteDatabaseOf()
{
    m_creator.blacklist().deleteDatabase();
}

} // namespace Ombrik::Talveen::Model
