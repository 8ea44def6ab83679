#include "Server/Core/MediaInfo/MediaInfoStore.h"

#include "Server/Core/Settings/PathManager.h"
#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/SingletonHolder.h"

namespace Ombrik::Talveen::Model {

namespace {

// The store is reference-counted (the idle close holds it too), so the holder keeps a
// reference rather than the object.
struct StoreReference
{
    Foundation::AutoPtr<MediaInfoStore> store{new MediaInfoStore};
};

Foundation::SingletonHolder<StoreReference> holder;

} // namespace

MediaInfoStore& MediaInfoStore::instance()
{
    return *holder.get()->store;
}

void MediaInfoStore::releaseInstance()
{
    holder.release();
}

MediaInfoStore::MediaInfoStore()
    : Data::DatabaseAccess(kSchemaVersion,
                           PathManager::instance().getFilePath(PathManager::eDataFolder, "Data/MediaInfo.db", true))
{
}

void MediaInfoStore::createSchema()
{
    SQLite::Database& database = getDatabase();
    for (const char* sql :
         {"create table media_info (id integer primary key autoincrement not null, type integer, category text, "
          "directory text, name text, size integer, last_modified int, resource_hash string)",
          "create unique index media_info_idx1 on media_info (category, directory, name)",
          "create index media_info_idx2 on media_info (category, directory)",
          "create index media_info_idx3 on media_info (resource_hash)",
          "create table property (media_info_id integer, stream_name text, key text, value_number real, "
          "value_string text, value_boolean integer, value_buffer blob, value_buffer_mime_type text, "
          "value_fraction_num integer, value_fraction_den integer, value_date_time int, foreign key (media_info_id) "
          "references media_info(id) on delete cascade)",
          "create index property_idx1 on property (media_info_id)",
          "create table media_info_index (media_info_id integer, name text, show_name text, show_season text, "
          "artist text, album text, album_artist text, genre text, year text, foreign key (media_info_id) "
          "references media_info(id) on delete cascade)"})
        database.exec(sql);
}

} // namespace Ombrik::Talveen::Model
