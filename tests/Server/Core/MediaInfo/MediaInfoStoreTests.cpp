/*
 * Checks the SQLite cache of media information from two sides: what the store writes is read as
 * raw rows with the sqlite command line, and what it reads back is compared with the objects put
 * in. The first test goes through the shared instance and pins down the schema. The others share a
 * fixture that gives each test its own store, one sample record and one key, and normally start by
 * storing that record. From there they cover exact key matching, folder read scopes, replacing and
 * removing records, and look-ups by hash, directory and index values.
 */
#include "MediaInfoTestSupport.h"

#include "Server/Core/MediaInfo/MediaInfoStore.h"

#include <Poco/File.h>

#include <string>
#include <vector>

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
        // Opening a connection is enough to create file and tables. The block ends it before the
        // command line tool opens the same file.
        DatabaseAccess::Connection connection(&store);
    }
    EXPECT_EQ("13", sqliteCli(file, "select version from schema_version"));

    // Gives a table's columns as one line of "name type", with " pk" added for the primary key: id
    // of media_info becomes "id integer pk". Types are lowered, so their case in the schema does
    // not matter.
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
    // SQLite makes the sqlite_sequence table only when some table is declared with autoincrement,
    // so its presence stands for that declaration.
    EXPECT_EQ("1", sqliteCli(file, "select count(*) from sqlite_master where name='sqlite_sequence'"))
        << "ids are never reused (autoincrement)";

    // Each line is index, table, unique flag and columns. Origin 'c' keeps the indexes made by
    // CREATE INDEX and drops those SQLite adds for constraints. Only the first is unique: a file
    // has one row per category, directory and name, whatever its size and time.
    EXPECT_EQ("media_info_idx1|media_info|1|category,directory,name\n"
              "media_info_idx2|media_info|0|category,directory\n"
              "media_info_idx3|media_info|0|resource_hash\n"
              "property_idx1|property|0|media_info_id",
              sqliteCli(file, "select l.name, m.tbl_name, l.\"unique\", (select group_concat(name) from "
                              "pragma_index_info(l.name)) from sqlite_master m, pragma_index_list(m.tbl_name) l "
                              "where m.type='table' and l.origin='c' order by l.name"));
    // Both child tables hang on media_info.id, and deleting the parent row takes their rows along.
    // SQLite does so only on connections that have foreign keys switched on.
    for (const char* table : {"property", "media_info_index"})
        EXPECT_EQ("media_info|media_info_id|id|CASCADE",
                  sqliteCli(file, std::string("select \"table\", \"from\", \"to\", on_delete from pragma_foreign_key_list('") +
                                      table + "')"))
            << table;

    // Must stay last: once released, the instance is not made again on demand, and the reference
    // taken above is not to be used any more.
    MediaInfoStore::releaseInstance();
    EXPECT_THROW(MediaInfoStore::instance(), Poco::NotFoundException);
}

} // namespace

namespace {

using Ombrik::Foundation::AutoPtr;
using Ombrik::Foundation::Buffer;
using Ombrik::Foundation::List;
using Ombrik::Foundation::Map;
using Ombrik::Foundation::String;
using Ombrik::Talveen::Model::MediaInfo;
using Ombrik::Talveen::Model::Value;
using Key = MediaInfoStore::Key;

class MediaInfoStoreRecordTest : public DataFolderTest
{
protected:
    void SetUp() override
    {
        DataFolderTest::SetUp();
        store = AutoPtr<MediaInfoStore>(new MediaInfoStore);
    }
    // Deleting the database lets tests count rows without a filter. The store is still null if
    // SetUp ended before assigning it.
    void TearDown() override
    {
        if (store)
            store->deleteDatabase();
    }

    // Builds a new object on each call, so a test can alter its copy or use a second one as the
    // expected result. It holds a value of each column type plus the awkward ones: null, false, an
    // empty buffer and streams without properties.
    static AutoPtr<MediaInfo> sample()
    {
        AutoPtr<MediaInfo> info(new MediaInfo);
        info->setMediaInfoType(1);
        info->setResourceHash("0123456789abcdef0123456789abcdef01234567");
        info->setProperty("Duration", Value(12.5));
        info->setProperty("Title", Value("The Title"));
        info->setProperty("Encrypted", Value(false));
        // The last of the three bytes is zero, so a buffer handled as a C string would lose it;
        // the row must show FFD800.
        info->setProperty("Snapshot", Value(Buffer::fromRange(bytes, bytes + 3), "image/jpeg"));
        info->setProperty("EmptyBuffer", Value(Buffer(), "image/png"));
        info->setProperty("Nothing", Value());
        info->setProperty("Created", Value(Poco::Timestamp(1234567890123457)));
        AutoPtr<MediaInfo::Stream> video(new MediaInfo::Stream(MediaInfo::eVideoStream, "video0"));
        video->setProperty("FrameRate", Value(std::int64_t(30000), std::int64_t(1001)));
        // Written as a number, yet expected back as the boolean true.
        video->setProperty("IDRFramePresent", Value(1));
        info->addStream(video);
        // With no properties of its own, this stream survives only through its __stream_type__
        // row.
        info->addStream(AutoPtr<MediaInfo::Stream>(new MediaInfo::Stream(MediaInfo::eAudioStream, "audio0")));
        // A stream of this type leaves no row at all and is missing after loading.
        info->addStream(AutoPtr<MediaInfo::Stream>(new MediaInfo::Stream(MediaInfo::eSubtitleReferenceStream, "subref0")));
        // Inserted out of order on purpose; the rows come out as a, b, c.
        for (const char* error : {"b", "a", "c"})
            info->getParsingErrors()->insert(error);
        return info;
    }

    // Reads the file from outside the store, so only committed rows show. Columns are joined by
    // "|" and NULL prints as nothing, which is how an unset boolean differs from false, printed as
    // 0.
    std::string sql(const std::string& query) const { return sqliteCli(dataFolder() + "MediaInfo.db", query); }

    static constexpr unsigned char bytes[3] = {0xff, 0xd8, 0x00};
    AutoPtr<MediaInfoStore> store;
    // The time comes before the size here, the reverse of the column order in media_info. Times
    // are in microseconds.
    Key key{"FS", "/media/Films", "Movie.mkv", Poco::Timestamp(1700000000123456), 4096};
};

TEST_F(MediaInfoStoreRecordTest, StoredRowsAreTypedAndReadBack)
{
    // The key adds the closing slash itself, so both spellings of a directory name the same
    // record.
    EXPECT_EQ("/media/Films/", key.getDirectory());
    store->storeMediaInfo(key, sample());
    EXPECT_EQ("1|FS|/media/Films/|Movie.mkv|4096|1700000000123456|0123456789abcdef0123456789abcdef01234567",
              sql("select type, category, directory, name, size, last_modified, resource_hash from media_info"));
    // Rows follow a fixed order: the record's own properties by key, then each stream's properties
    // closed by its type, then the parsing errors. The two kinds of extra row reuse the value
    // columns, the type as a number (video 1.0, audio 2.0) and the error as a string.
    EXPECT_EQ("|Created||||||||1234567890123457\n"
              "|Duration|12.5|||||||\n"
              "|EmptyBuffer|||||image/png|||\n"
              "|Encrypted|||0|||||\n"
              "|Nothing||||||||\n"
              "|Snapshot||||FFD800|image/jpeg|||\n"
              "|Title||The Title||||||\n"
              "video0|FrameRate||||||30000|1001|\n"
              "video0|IDRFramePresent|1.0|||||||\n"
              "video0|__stream_type__|1.0|||||||\n"
              "audio0|__stream_type__|2.0|||||||\n"
              "|__parsing_error__||a||||||\n|__parsing_error__||b||||||\n|__parsing_error__||c||||||",
              sql("select stream_name, key, value_number, value_string, value_boolean, hex(value_buffer), "
                  "value_buffer_mime_type, value_fraction_num, value_fraction_den, value_date_time from property "
                  "order by rowid"));
    EXPECT_EQ("1", sql("select count(*) from media_info_index"));

    AutoPtr<MediaInfo> loaded = store->loadMediaInfo(key).getMediaInfo();
    ASSERT_TRUE(loaded);
    AutoPtr<MediaInfo> expected = sample();
    // Three things do not survive the round trip, and the expected copy is adjusted for them: the
    // subtitle reference stream is gone, the empty buffer becomes a null value although its MIME
    // type was stored, and the number 1 becomes true.
    expected->removeStream(expected->getStreamByName("subref0"));
    expected->setProperty("EmptyBuffer", Value());
    expected->getStreamByName("video0")->setProperty("IDRFramePresent", Value(true));
    EXPECT_EQ(expected->toString(), loaded->toString());
    EXPECT_TRUE(expected->getPropertyMap() == loaded->getPropertyMap());
    ASSERT_EQ(2u, loaded->getStreams().size());
    EXPECT_EQ(MediaInfo::eVideoStream, loaded->getStreams()[0]->getType());
    EXPECT_TRUE(expected->getStreams()[0]->getPropertyMap() == loaded->getStreams()[0]->getPropertyMap());
    EXPECT_EQ(MediaInfo::eAudioStream, loaded->getStreams()[1]->getType());
    EXPECT_TRUE(expected->getParsingErrors() == loaded->getParsingErrors());
    EXPECT_EQ(expected->getResourceHash(), loaded->getResourceHash());
    EXPECT_EQ(1, loaded->getMediaInfoType());
}

TEST_F(MediaInfoStoreRecordTest, KeyMatchesOnlyTheSameSizeAndTime)
{
    store->storeMediaInfo(key, sample());
    EXPECT_TRUE(store->hasMediaInfo(key));
    EXPECT_TRUE(store->hasMediaInfo(Key("FS", "/media/Films/", "Movie.mkv", key.getLastModified(), 4096)));
    struct Change
    {
        const char* name;
        Key key;
    };
    // Each case differs from the stored key in one field only, by the least possible step: one
    // byte, one microsecond, one letter's case.
    for (const Change& change :
         {Change{"size", Key("FS", "/media/Films", "Movie.mkv", key.getLastModified(), 4097)},
          Change{"time", Key("FS", "/media/Films", "Movie.mkv", Poco::Timestamp(1700000000123457), 4096)},
          Change{"name case", Key("FS", "/media/Films", "movie.mkv", key.getLastModified(), 4096)},
          Change{"category", Key("MUSIC", "/media/Films", "Movie.mkv", key.getLastModified(), 4096)}})
    {
        SCOPED_TRACE(change.name);
        EXPECT_FALSE(store->hasMediaInfo(change.key));
        EXPECT_FALSE(store->loadMediaInfo(change.key).getMediaInfo());
    }
}

TEST_F(MediaInfoStoreRecordTest, FolderReadAnswersAsPerFileLookUps)
{
    // Three files of one folder (one changed since), one of another folder and one of another
    // category; the scope's answers match the per-file ones, in any order of folders.
    std::vector<Key> keys{key, Key("FS", "/media/Films", "Other.mkv", key.getLastModified(), 10),
                          Key("FS", "/media/Films", "Changed.mkv", key.getLastModified(), 20),
                          Key("FS", "/media/Shows", "Movie.mkv", key.getLastModified(), 4096),
                          Key("MUSIC", "/media/Films", "Movie.mkv", key.getLastModified(), 4096)};
    // Numbered titles make a record returned for the wrong key visible in the compared text.
    for (std::size_t index = 0; index < keys.size(); ++index)
    {
        AutoPtr<MediaInfo> info = sample();
        info->setProperty("Title", Value("Title " + std::to_string(index)));
        store->storeMediaInfo(keys[index], info);
    }
    // Added after the storing loop, so neither has a record: Changed.mkv was stored with size 20,
    // not 21, and Missing.mkv never.
    keys.push_back(Key("FS", "/media/Films", "Changed.mkv", key.getLastModified(), 21));
    keys.push_back(Key("FS", "/media/Films", "Missing.mkv", key.getLastModified(), 4096));
    // One character per look-up, then the records' text: "+" is found both ways, "-" neither way,
    // "?" and "!" mean that hasMediaInfo and loadMediaInfo disagree. The order leaves the Films
    // folder and returns to it, and asks for keys[0] twice.
    const auto answers = [&] {
        std::string found;
        std::string text;
        for (const Key& look : {keys[0], keys[3], keys[1], keys[4], keys[5], keys[6], keys[2], keys[0]})
        {
            AutoPtr<MediaInfo> info = store->loadMediaInfo(look).getMediaInfo();
            found += store->hasMediaInfo(look) ? (info ? "+" : "?") : (info ? "!" : "-");
            text += (info ? info->toString().str() : std::string("-")) + "\n";
        }
        return found + "\n" + text;
    };
    const std::string perFile = answers();
    // Keys 0, 3, 1 and 4 are stored, 5 and 6 are not, 2 and 0 are, hence "++++--++". This guards
    // against comparing two equally wrong answers below.
    ASSERT_EQ("++++--++", perFile.substr(0, 8));
    {
        // The scope is not handed to the store; it takes effect by being alive while the same
        // calls run again.
        MediaInfoStore::FolderReadScope scope;
        EXPECT_EQ(perFile, answers());

        // What the thread stores, or removes, is seen at once.
        AutoPtr<MediaInfo> replaced = sample();
        replaced->setProperty("Title", Value("Replaced"));
        store->storeMediaInfo(keys[1], replaced);
        // Storing a null pointer removes the record.
        store->storeMediaInfo(keys[0], AutoPtr<MediaInfo>());
        EXPECT_FALSE(store->hasMediaInfo(keys[0]));
        EXPECT_FALSE(store->loadMediaInfo(keys[0]).getMediaInfo());
        ASSERT_TRUE(store->loadMediaInfo(keys[1]).getMediaInfo());
        EXPECT_EQ("Replaced", store->loadMediaInfo(keys[1]).getMediaInfo()->getProperty("Title", Value()).stringValue());

        // A row replaced behind the scope's back is read again, not answered empty.
        sql("update media_info set id = id + 100 where name = 'Other.mkv'; "
            "update property set media_info_id = media_info_id + 100 where media_info_id not in (select id from media_info)");
        // The file's id has grown by 100 and its property rows, orphaned by the first update, were
        // moved after it. An id remembered from before now leads to no properties.
        ASSERT_TRUE(store->loadMediaInfo(keys[1]).getMediaInfo());
        EXPECT_EQ("Replaced", store->loadMediaInfo(keys[1]).getMediaInfo()->getProperty("Title", Value()).stringValue());
    }
}

// A scope that leaves properties out drops them from the media information read by key, and
// nothing else: streams keep theirs (a stream stored without a name reads back as the media
// information itself), reads by resource hash stay whole, and an inner scope has its own list.
TEST_F(MediaInfoStoreRecordTest, ReadScopeLeavesOutNamedPropertiesOfRecordsReadByKey)
{
    AutoPtr<MediaInfo> info = sample();
    info->getStreamByName("video0")->setProperty("Snapshot", Value("of the stream"));
    // Its rows carry no usable stream name, so Artwork and __stream_type__ come back among the
    // record's own properties. That is why the latter is in the list expected below.
    AutoPtr<MediaInfo::Stream> unnamed(new MediaInfo::Stream(MediaInfo::eVideoStream, ""));
    unnamed->setProperty("Artwork", Value("unnamed"));
    info->addStream(unnamed);
    store->storeMediaInfo(key, info);
    // Read before any scope exists, as the yardstick for reads that must stay complete.
    const std::string whole = store->loadMediaInfo(key).getMediaInfo()->toString().str();
    const auto names = [](const AutoPtr<MediaInfo>& read) {
        std::string list;
        for (const auto& [name, value] : *read->getPropertyMap())
            list += name.str() + " ";
        return list;
    };
    {
        MediaInfoStore::FolderReadScope scope({"Snapshot", "Artwork", "Title"});
        AutoPtr<MediaInfo> read = store->loadMediaInfo(key).getMediaInfo();
        ASSERT_TRUE(read);
        EXPECT_EQ("Created Duration EmptyBuffer Encrypted Nothing __stream_type__ ", names(read));
        EXPECT_EQ("of the stream", read->getStreamByName("video0")->getProperty("Snapshot", Value()).stringValue());
        EXPECT_EQ(whole, store->loadMediaInfo(info->getResourceHash()).getMediaInfo()->toString().str());
        {
            // Without a list of its own the inner scope leaves nothing out, and the outer list
            // applies again once it ends.
            MediaInfoStore::FolderReadScope inner;
            EXPECT_EQ(whole, store->loadMediaInfo(key).getMediaInfo()->toString().str());
        }
        EXPECT_EQ(names(read), names(store->loadMediaInfo(key).getMediaInfo()));

        // Its single property is on the list, so the read finds none to return. The result must
        // still be an empty record, not a null one as for an unknown key.
        AutoPtr<MediaInfo> titleOnly(new MediaInfo);
        titleOnly->setProperty("Title", Value("left out"));
        store->storeMediaInfo(key, titleOnly);
        ASSERT_TRUE(store->loadMediaInfo(key).getMediaInfo()) << "a record whose every property is left out";
        EXPECT_EQ("", names(store->loadMediaInfo(key).getMediaInfo()));
    }
}

TEST_F(MediaInfoStoreRecordTest, StoringReplacesRemovesOrKeeps)
{
    store->storeMediaInfo(key, sample());
    // Only a title, so any row left over from the sample would show that records are merged
    // instead of replaced.
    AutoPtr<MediaInfo> second(new MediaInfo);
    second->setProperty("Title", Value("Second"));
    store->storeMediaInfo(key, second);
    EXPECT_EQ("1", sql("select count(*) from media_info"));
    EXPECT_EQ("Title|Second", sql("select key, value_string from property"));
    EXPECT_EQ("1", sql("select count(*) from media_info_index"));

    AutoPtr<MediaInfo> transient(new MediaInfo);
    // A transient record is not written and leaves the stored one alone, unlike a null pointer,
    // which removes it.
    transient->setTransient(true);
    store->storeMediaInfo(key, transient);
    EXPECT_EQ("Title|Second", sql("select key, value_string from property"));

    AutoPtr<MediaInfo> broken = sample();
    // The null stream sits behind the valid ones, so storing fails partway through the record. The
    // previous record has to survive whole.
    const_cast<MediaInfo::StreamVector&>(broken->getStreams())->push_back(AutoPtr<MediaInfo::Stream>());
    EXPECT_THROW(store->storeMediaInfo(key, broken), Poco::NullPointerException);
    EXPECT_EQ("Title|Second", sql("select key, value_string from property")) << "rolled back";

    store->storeMediaInfo(key, AutoPtr<MediaInfo>());
    EXPECT_EQ("0|0|0", sql("select (select count(*) from media_info), (select count(*) from property), "
                           "(select count(*) from media_info_index)"));
}

TEST_F(MediaInfoStoreRecordTest, FoundByHashDirectoryAndIndexValues)
{
    AutoPtr<MediaInfo> info = sample();
    info->setProperty("Title", Value("Show Name"));
    store->storeMediaInfo(key, info);
    // Has no resource hash, so a look-up by the empty hash must not return it.
    AutoPtr<MediaInfo> unhashed(new MediaInfo);
    store->storeMediaInfo(Key("FS", "/media/Other", "Unreadable.mkv", Poco::Timestamp(), 1), unhashed);

    // A look-up by hash needs no path; the record brings the key it was stored under, from which
    // the file's name, size and time are read.
    const MediaInfoStore::Record byHash = store->loadMediaInfo(info->getResourceHash());
    ASSERT_TRUE(byHash.getMediaInfo());
    EXPECT_EQ("Movie.mkv", byHash.getKey().getName());
    EXPECT_EQ("/media/Films/", byHash.getKey().getDirectory());
    EXPECT_EQ(4096, byHash.getKey().getSize());
    EXPECT_TRUE(byHash.getKey().getLastModified() == key.getLastModified());
    EXPECT_FALSE(store->loadMediaInfo(String("")).getMediaInfo()) << "the empty hash is no file's content";
    EXPECT_FALSE(store->loadMediaInfo(String("ffff")).getMediaInfo());

    for (const char* directory : {"/media/Films", "/media/Films/"})
    {
        List<Key> keys;
        // The call's result is itself called with the list to fill; loadMediaInfo with a filter
        // works the same way.
        store->loadKeysForDirectory("FS", directory)(&keys);
        ASSERT_EQ(1u, keys->size()) << directory;
        EXPECT_EQ("Movie.mkv", keys->front().getName());
    }

    // IDX_Name was never set as a property: the record works it out, and the store keeps that
    // value in the name column of media_info_index.
    const String name = info->getIndexValue("IDX_Name");
    EXPECT_EQ(name.str(), sql("select media_info_index.name from media_info_index, media_info where media_info_id = id and "
                              "media_info.name = 'Movie.mkv'"));
    Map<String, String> filter;
    filter->emplace("IDX_Name", name);
    // An unknown key in the filter is ignored; if it counted as a condition, no record would
    // match.
    filter->emplace("NotAnIndexKey", "x");
    List<MediaInfoStore::Record> records;
    store->loadMediaInfo(1, filter)(&records);
    ASSERT_EQ(1u, records->size());
    EXPECT_EQ("Movie.mkv", records->front().getKey().getName());
    List<MediaInfoStore::Record> none;
    // The same filter with another media type finds nothing, as the sample was stored with type 1.
    store->loadMediaInfo(2, filter)(&none);
    EXPECT_TRUE(none->empty());
}

} // namespace
