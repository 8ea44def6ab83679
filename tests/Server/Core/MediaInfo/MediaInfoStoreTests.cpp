#include "MediaInfoTestSupport.h"

#include "Server/Core/MediaInfo/MediaInfoStore.h"

#include <Poco/File.h>

using namespace MediaInfoTests;
using Ombrik::Talveen::Data::DatabaseAccess;
using Ombrik::Talveen::Model::MediaInfoStore;

namespace {

using MediaInfoStoreTest = DataFolderTest;

TEST_F(MediaInfoStoreTest, FirstUseCreatesTheCacheSchema)
{
    MediaInfoStore& store = MediaInfoStore::instance();
    const std::string file = dataFolder() + "MediaInfo.db";
    EXPECT_EQ(file, store.path().str());
    EXPECT_FALSE(Poco::File(file).exists()) << "opened by the first operation only";
    {
        DatabaseAccess::Connection connection(&store);
    }
    EXPECT_EQ("13", sqliteCli(file, "select version from schema_version"));

    const auto columns = [&](const std::string& table) {
        return sqliteCli(file, "select group_concat(name || ' ' || lower(type) || iif(pk, ' pk', ''), ', ') from pragma_table_info('" +
                                   table + "')");
    };
    EXPECT_EQ("id integer pk, type integer, category text, directory text, name text, size integer, last_modified int, "
              "resource_hash string",
              columns("media_info"));
    EXPECT_EQ("media_info_id integer, stream_name text, key text, value_number real, value_string text, value_boolean "
              "integer, value_buffer blob, value_buffer_mime_type text, value_fraction_num integer, value_fraction_den "
              "integer, value_date_time int",
              columns("property"));
    EXPECT_EQ("media_info_id integer, name text, show_name text, show_season text, artist text, album text, "
              "album_artist text, genre text, year text",
              columns("media_info_index"));
    EXPECT_EQ("1", sqliteCli(file, "select count(*) from sqlite_master where name='sqlite_sequence'"))
        << "ids are never reused (autoincrement)";

    EXPECT_EQ("media_info_idx1|media_info|1|category,directory,name\n"
              "media_info_idx2|media_info|0|category,directory\n"
              "media_info_idx3|media_info|0|resource_hash\n"
              "property_idx1|property|0|media_info_id",
              sqliteCli(file, "select l.name, m.tbl_name, l.\"unique\", (select group_concat(name) from "
                              "pragma_index_info(l.name)) from sqlite_master m, pragma_index_list(m.tbl_name) l "
                              "where m.type='table' and l.origin='c' order by l.name"));
    for (const char* table : {"property", "media_info_index"})
        EXPECT_EQ("media_info|media_info_id|id|CASCADE",
                  sqliteCli(file, std::string("select \"table\", \"from\", \"to\", on_delete from pragma_foreign_key_list('") +
                                      table + "')"))
            << table;

    MediaInfoStore::releaseInstance();
    EXPECT_THROW(MediaInfoStore::instance(), Poco::NotFoundException);
}

} // namespace
