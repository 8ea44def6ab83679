// The shared-data store on its file: schema, the rules by which entries block and replace each
// other, the queries, quarks, and files of another version or damaged ones.

#include "Server/Core/Services/SharedDataStore.h"
#include "Server/Core/Settings/PathManager.h"
#include "Server/SQLite/Exception.h"
#include "Server/SQLite/ScopedTransaction.h"
#include "tests/support/ProcessHome.h"
#include "tests/support/RunLoopForTests.h"
#include "tests/support/SqliteCli.h"

#include <gtest/gtest.h>

#include <Poco/File.h>
#include <Poco/Path.h>

#include <set>
#include <string>
#include <vector>

using Ombrik::Foundation::AutoPtr;
using Ombrik::Foundation::String;
using Ombrik::Talveen::Model::SharedDataEntry;
using Ombrik::Talveen::Model::SharedDataStore;
using Ombrik::TestSupport::sqliteCli;

namespace {

// An entry named by its string data.
struct EntryShape
{
    // The arguments go by position, and the defaults let a case name only what it is about. {"R",
    // "u", "c1", 100, 9, "I", {5}} is an entry labelled R of user u and client c1, at time 100, of
    // type 9 for item I, which removes type 5.
    EntryShape(std::string label, std::string user = "u", std::string client = "c1", Poco::Int64 time = 100, int type = 5,
         std::string item = "", std::vector<int> removes = {})
        : label(std::move(label)), user(std::move(user)), client(std::move(client)), time(time), type(type),
          item(std::move(item)), removes(std::move(removes))
    {
    }

    std::string label;
    std::string user;
    std::string client;
    // In microseconds, the unit of Poco::Timestamp.
    Poco::Int64 time;
    int type;
    std::string item;  // empty: none
    std::vector<int> removes;
};

// The label goes into stringData, by which stored() and the SQL checks recognise an entry later.
SharedDataEntry entryOf(const EntryShape& shape)
{
    SharedDataEntry entry;
    entry.userId = shape.user;
    entry.clientId = shape.client;
    entry.timestamp = Poco::Timestamp(shape.time);
    entry.type = shape.type;
    // No item is a null pointer, not an empty string, because the rules treat an entry without
    // item differently.
    if (!shape.item.empty())
        entry.itemId = std::make_unique<String>(shape.item);
    entry.dataVersion = 3;
    entry.stringData = std::make_unique<String>(shape.label);
    for (int type : shape.removes)
        entry.typesToRemove->push_back(type);
    return entry;
}

// Works on the store directly, without manager or server. open() makes the store on first use, and
// setting store to null makes the next use start with a new one, which is how a test changes files
// midway.
class SharedDataStoreTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_FALSE(Ombrik::TestSupport::processHome().empty());
        // The tests check the file with the sqlite3 command, so without it they are skipped rather
        // than failed.
        if (!Ombrik::TestSupport::haveSqliteCli())
            GTEST_SKIP() << "the sqlite3 command is not installed";
        Ombrik::TestSupport::ensureRunLoop();
        // The store is constructed without a path, so this has to be the same file that it finds
        // for itself.
        file = Ombrik::Talveen::PathManager::instance()
                   .getFilePath(Ombrik::Talveen::PathManager::eDataFolder, "Data/SharedData.db", true)
                   .str();
        removeFile();
    }

    void TearDown() override
    {
        // The store is let go before its files are deleted, so that they do not vanish under an
        // open database.
        store = nullptr;
        removeFile();
    }

    void removeFile()
    {
        // The suffixes are SQLite's rollback journal, write-ahead log and shared memory file. A
        // journal or log left behind could be applied to the next database of this name.
        for (const char* suffix : {"", "-journal", "-wal", "-shm"})
        {
            Poco::File companion(file + suffix);
            if (companion.exists())
                companion.remove();
        }
    }

    SharedDataStore& open()
    {
        if (!store)
            store = new SharedDataStore;
        return *store;
    }

    // Returns addEntry()'s answer: false means that a remover already stored blocks the entry.
    bool add(const SharedDataEntry& entry)
    {
        SharedDataStore& s = open();
        SharedDataStore::Connection connection(&s);
        // In a transaction, as the manager adds: one write of the file.
        Ombrik::SQLite::ScopedTransaction transaction(s.getDatabase());
        // A new cache for each call, so no quark id outlives the file it came from when a test
        // deletes that file.
        SharedDataStore::QuarkCache cache;
        const bool added = s.addEntry(entry, cache);
        transaction.commit();
        return added;
    }

    // Only entries later than since are read, so with the default 0 an entry of time 0 would be
    // missed; the tests use times from 10 up.
    std::vector<SharedDataEntry> entries(const std::string& user, const std::string& client, Poco::Int64 since = 0)
    {
        SharedDataStore& s = open();
        SharedDataStore::Connection connection(&s);
        SharedDataStore::QuarkCache cache;
        const SharedDataStore::Entries read(s.getEntries(user, client, Poco::Timestamp(since), cache));
        // Copied into a plain vector, which the caller keeps after the connection has ended.
        return std::vector<SharedDataEntry>(read.begin(), read.end());
    }

    // The labels of every stored entry of the users and clients of the rule cases.
    std::set<std::string> stored()
    {
        // A set, so the order of storage does not matter, and neither would a second entry with
        // the same label be noticed: labels within a case have to differ.
        std::set<std::string> labels;
        for (const char* user : {"u", "other"})
            for (const char* client : {"c1", "c2"})
                for (const SharedDataEntry& entry : entries(user, client))
                    labels.insert(entry.stringData ? entry.stringData->str() : std::string());
        return labels;
    }

    std::string sql(const std::string& statement) const { return sqliteCli(file, statement); }

    std::string file;
    AutoPtr<SharedDataStore> store;
};

TEST_F(SharedDataStoreTest, SchemaIsTheNineStatementsOfVersionTwo)
{
    // The read is what makes the file and its schema; no entry has to be added first.
    EXPECT_TRUE(entries("u", "c1").empty());
    const std::string schema = sql(".schema");
    for (const char* statement :
         {"CREATE TABLE quark (id integer primary key autoincrement not null, string text not null);",
          "CREATE UNIQUE INDEX quark_idx1 on quark (string);",
          "CREATE TABLE entry (id integer primary key autoincrement not null, user_id integer not null, client_id "
          "integer not null, timestamp integer not null, type integer not null, item_id text, data_version integer "
          "not null, string_data text, binary_data text);",
          "CREATE INDEX entry_idx1 on entry (user_id, type, timestamp);",
          "CREATE INDEX entry_idx2 on entry (user_id, type, item_id, timestamp);",
          "CREATE INDEX entry_idx3 on entry (user_id, client_id, timestamp);",
          "CREATE INDEX entry_idx4 on entry (user_id, timestamp, item_id);",
          "CREATE INDEX entry_idx5 on entry (user_id, client_id);",
          "CREATE TABLE entry_types_to_remove (entry_id integer references entry(id) on delete cascade, type integer);"})
        EXPECT_NE(std::string::npos, schema.find(statement)) << statement << "\n" << schema;
    // Ordering by rowid gives the order of creation. The comparison is exact, so a table or index
    // too many fails here, which the search above would let pass. sqlite_sequence is left out
    // because SQLite makes it by itself for autoincrement columns.
    EXPECT_EQ("quark|table\nquark_idx1|index\nentry|table\nentry_idx1|index\nentry_idx2|index\nentry_idx3|index\n"
              "entry_idx4|index\nentry_idx5|index\nentry_types_to_remove|table",
              sql("select name, type from sqlite_master where name not in ('schema_version', 'sqlite_sequence') "
                  "order by rowid"));
    EXPECT_EQ("2", sql("select version from schema_version"));
}

// A remover blocks a new entry of the same user if it lists the entry's type, is as recent or
// newer, and is for the same item or for none. An entry that gets in deletes the user's strictly
// older entries of its type, for its item or, if it has none, for every item. Each case changes
// one of these conditions.
TEST_F(SharedDataStoreTest, NewerEntriesReplaceAndRemoversBlock)
{
    struct Case
    {
        const char* name;
        // Added one by one in this order. Each has to be accepted itself, so a case must not list
        // entries that block one another.
        std::vector<EntryShape> before;
        EntryShape added;
        bool stored;
        // The labels left in the end, with that of the added entry if it was stored.
        std::set<std::string> after;
    };
    // In the case of a newer entry, X is of time 20, type 5 and item I. It deletes A (time 10) and
    // D (time 15, from another client), while B stays for its item J and C for its type 6. The
    // clients differ on purpose: neither blocking nor replacing looks at them.
    const std::vector<Case> cases = {
        {"a remover as recent, for the item, blocks",
         {{"R", "u", "c1", 100, 9, "I", {5}}}, {"X", "u", "c2", 100, 5, "I"}, false, {"R"}},
        {"a newer remover for the item blocks",
         {{"R", "u", "c1", 150, 9, "I", {5}}}, {"X", "u", "c1", 100, 5, "I"}, false, {"R"}},
        {"an older remover does not block",
         {{"R", "u", "c1", 50, 9, "I", {5}}}, {"X", "u", "c1", 100, 5, "I"}, true, {"R", "X"}},
        {"a remover without item blocks every item",
         {{"R", "u", "c1", 100, 9, "", {5}}}, {"X", "u", "c1", 90, 5, "J"}, false, {"R"}},
        {"a remover for another item does not block",
         {{"R", "u", "c1", 100, 9, "J", {5}}}, {"X", "u", "c1", 90, 5, "I"}, true, {"R", "X"}},
        {"an entry without item counts only removers without item",
         {{"R", "u", "c1", 200, 9, "I", {5}}}, {"X", "u", "c1", 100, 5, ""}, true, {"R", "X"}},
        {"a remover of other types does not block",
         {{"R", "u", "c1", 200, 9, "I", {6, 7}}}, {"X", "u", "c1", 100, 5, "I"}, true, {"R", "X"}},
        {"another user's remover does not block",
         {{"R", "other", "c1", 200, 9, "I", {5}}}, {"X", "u", "c1", 100, 5, "I"}, true, {"R", "X"}},
        {"a newer entry replaces older ones of its type and item from every client",
         {{"A", "u", "c1", 10, 5, "I"}, {"B", "u", "c2", 10, 5, "J"}, {"C", "u", "c1", 10, 6, "I"},
          {"D", "u", "c2", 15, 5, "I"}},
         {"X", "u", "c1", 20, 5, "I"}, true, {"B", "C", "X"}},
        {"a newer entry without item replaces its type for every item",
         {{"A", "u", "c1", 10, 5, "I"}, {"B", "u", "c2", 10, 5, "J"}, {"C", "u", "c1", 10, 6, "I"},
          {"D", "u", "c2", 10, 5, ""}},
         {"X", "u", "c1", 20, 5, ""}, true, {"C", "X"}},
        {"an entry of the same time survives",
         {{"A", "u", "c1", 20, 5, "I"}}, {"X", "u", "c2", 20, 5, "I"}, true, {"A", "X"}},
        {"another user's entries stay",
         {{"A", "other", "c1", 10, 5, "I"}}, {"X", "u", "c1", 20, 5, "I"}, true, {"A", "X"}},
        {"an older entry is stored beside a newer one",
         {{"A", "u", "c1", 30, 5, "I"}}, {"X", "u", "c1", 20, 5, "I"}, true, {"A", "X"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Every case starts on a new file, so no row or quark of the one before can block or be
        // replaced.
        store = nullptr;
        removeFile();
        for (const EntryShape& shape : c.before)
            ASSERT_TRUE(add(entryOf(shape))) << shape.label;
        EXPECT_EQ(c.stored, add(entryOf(c.added)));
        EXPECT_EQ(c.after, stored());
    }
    // The rows of a replaced entry's types to remove go with it.
    store = nullptr;
    removeFile();
    // Both are of type 5 and item I, so X at time 20 replaces A at time 10, and A's rows for 7 and
    // 8 have to go too.
    ASSERT_TRUE(add(entryOf({"A", "u", "c1", 10, 5, "I", {7, 8}})));
    ASSERT_TRUE(add(entryOf({"X", "u", "c1", 20, 5, "I", {9}})));
    // SQLite carries out "on delete cascade" only on connections that have foreign keys switched
    // on, so a change to how the database is opened can break this.
    EXPECT_EQ("9", sql("select type from entry_types_to_remove"));
}

TEST_F(SharedDataStoreTest, ReadsByUserClientAndTime)
{
    SharedDataEntry full = entryOf({"full", "u", "c1", 100, 1, "I", {7, 8}});
    full.binaryData = std::make_unique<SharedDataEntry::Bytes>();
    // 300 bytes of i * 7 mod 256 run through every byte value, zero included, so bytes cut at a
    // zero or changed as text would not compare equal below.
    for (int i = 0; i < 300; ++i)
        (*full.binaryData)->push_back(static_cast<unsigned char>(i * 7));
    ASSERT_TRUE(add(full));
    // Sets only what an entry needs. No item and no string are given, and the data version is left
    // alone, which the row below shows as 0.
    SharedDataEntry bare;
    bare.userId = "u";
    bare.clientId = "c1";
    bare.timestamp = Poco::Timestamp(200);
    bare.type = 2;
    bare.binaryData = std::make_unique<SharedDataEntry::Bytes>();  // present but empty: stored as NULL
    ASSERT_TRUE(add(bare));
    ASSERT_TRUE(add(entryOf({"second client", "u", "c2", 300, 3})));
    ASSERT_TRUE(add(entryOf({"other user", "v", "c1", 400, 4})));
    // Quarks are numbered as they are first met, user before client, so u is 1 and c1 is 2. The
    // shell prints NULL as nothing: in "2||0|||1" the item, the string and the length are NULL,
    // and the final 1 confirms that the bytes are.
    EXPECT_EQ("1|I|3|full|300|0\n2||0|||1", sql("select type, item_id, data_version, string_data, length(binary_data), "
                                            "binary_data is null from entry where user_id = 1 and client_id = 2 "
                                            "order by id"));

    std::vector<SharedDataEntry> read = entries("u", "c1");
    // Neither c2's entry nor that of user v may be among them. The checks below also count on the
    // earlier entry coming first.
    ASSERT_EQ(2u, read.size());
    const SharedDataEntry& first = read[0];
    EXPECT_EQ("u", first.userId.str());
    EXPECT_EQ("c1", first.clientId.str());
    EXPECT_EQ(100, first.timestamp.epochMicroseconds());
    EXPECT_EQ(1, first.type);
    ASSERT_TRUE(first.itemId);
    EXPECT_EQ("I", first.itemId->str());
    EXPECT_EQ(3, first.dataVersion);
    ASSERT_TRUE(first.binaryData);
    EXPECT_EQ(*full.binaryData, *first.binaryData);
    // These come from a table of their own, entry_types_to_remove, and have to be joined to the
    // right entry.
    EXPECT_EQ((std::vector<int>{7, 8}), std::vector<int>(first.typesToRemove.begin(), first.typesToRemove.end()));
    const SharedDataEntry& second = read[1];
    EXPECT_EQ(2, second.type);
    // What was absent comes back as a null pointer, so callers must test before they read. The
    // types to remove are an empty list instead.
    EXPECT_FALSE(second.itemId);
    EXPECT_FALSE(second.stringData);
    EXPECT_FALSE(second.binaryData);
    EXPECT_TRUE(second.typesToRemove.isEmpty());

    // Strictly later than since.
    EXPECT_EQ(1u, entries("u", "c1", 100).size());
    EXPECT_EQ(0u, entries("u", "c1", 200).size());
    EXPECT_EQ(1u, entries("u", "c2").size());
    // Both v and c2 are known names, but no entry has the two together.
    EXPECT_EQ(0u, entries("v", "c2").size());

    SharedDataStore& s = open();
    SharedDataStore::Connection connection(&s);
    SharedDataStore::QuarkCache cache;
    const Ombrik::Foundation::Vector<String> users = s.getUserIds(cache);
    ASSERT_EQ(2u, users.size());
    // Compared as a set, as the test does not count on an order of the users.
    EXPECT_EQ((std::set<std::string>{"u", "v"}), std::set<std::string>({users[0].str(), users[1].str()}));
    EXPECT_EQ(2u, s.getClientIds("u", cache).size());
    EXPECT_EQ(1u, s.getClientIds("v", cache).size());
    // The latest of c1's two times, 100 and 200.
    EXPECT_EQ(200, s.getLastTimestamp("u", "c1", cache).epochMicroseconds());
    EXPECT_EQ(400, s.getLastTimestamp("v", "c1", cache).epochMicroseconds());
    // 0 stands for no entry, whether both names are known, as here, or the user is unknown, as in
    // the next line.
    EXPECT_EQ(0, s.getLastTimestamp("v", "c2", cache).epochMicroseconds());
    EXPECT_EQ(0, s.getLastTimestamp("nobody", "c1", cache).epochMicroseconds());
    EXPECT_TRUE(s.getClientIds("nobody", cache).isEmpty());
}

// A quark is the number that stands for a user's or client's string. Adding an entry makes the
// missing ones, while a lookup must not, or every question about an unknown name would make the
// file grow.
TEST_F(SharedDataStoreTest, QuarksAreMadeOnceAndNotByReads)
{
    // Six entries use three names. The first add makes u and c1, the second makes c2, and the
    // other four find all they need.
    for (int i = 0; i < 3; ++i)
    {
        ASSERT_TRUE(add(entryOf({"a" + std::to_string(i), "u", "c1", 100 + i, i})));
        ASSERT_TRUE(add(entryOf({"b" + std::to_string(i), "u", "c2", 100 + i, i})));
    }
    EXPECT_EQ("1|u\n2|c1\n3|c2", sql("select id, string from quark order by id"));
    // Looking up ids nobody saved leaves the file as it was.
    EXPECT_TRUE(entries("nobody", "c1").empty());
    EXPECT_TRUE(entries("u", "never").empty());
    {
        SharedDataStore& s = open();
        SharedDataStore::Connection connection(&s);
        SharedDataStore::QuarkCache cache;
        EXPECT_TRUE(s.getClientIds("someone", cache).isEmpty());
        EXPECT_EQ(0, s.getLastTimestamp("someone", "else", cache).epochMicroseconds());
        // An unknown number gives an empty string, not an error.
        EXPECT_EQ("", s.getQuarkString(99, cache).str());
        // A known string gives the number it already has: c2 was the third made.
        EXPECT_EQ(3, s.getQuarkId("c2", cache));
    }
    EXPECT_EQ("3", sql("select count(*) from quark"));
}

// The old data is not converted: a file of another version loses its content and gets the present
// schema at first use.
TEST_F(SharedDataStoreTest, FileOfVersionOneIsEmptiedAndMadeAnew)
{
    // SQLite creates a missing file but not a missing directory.
    Poco::File(Poco::Path(file).parent()).createDirectories();
    // The old entry table shares its name with the present one but has other columns, so it has to
    // be replaced and not just emptied.
    sql("create table schema_version (version integer); insert into schema_version values (1);"
        "create table entry (id integer primary key, user text, payload text);"
        "insert into entry (user, payload) values ('u', 'old');");
    EXPECT_TRUE(entries("u", "c1").empty());
    EXPECT_EQ("2", sql("select version from schema_version"));
    EXPECT_EQ("0", sql("select count(*) from entry"));
    ASSERT_TRUE(add(entryOf({"new", "u", "c1"})));
    // string_data did not exist in the old table, so this also proves that the new one is in
    // place.
    EXPECT_EQ("new", sql("select string_data from entry"));
}

// The store throws on a damaged file, and handleException(), given that exception, deletes it. The
// next add on the same store object then makes a new file.
TEST_F(SharedDataStoreTest, MalformedFileIsDeletedAndTheNextUseStartsAfresh)
{
    // A trigger left on a table that is gone: SQLite calls the schema malformed.
    Poco::File(Poco::Path(file).parent()).createDirectories();
    // The version is already 2, so the file does not pass for an old one that would be made anew
    // anyway. writable_schema permits deleting the table's own row from sqlite_master, which
    // leaves the trigger without its table.
    sql("create table schema_version (version integer); insert into schema_version values (2);"
        "create table entry (id integer primary key);"
        "create trigger lost after insert on entry begin select 1; end;"
        "PRAGMA writable_schema = 1; delete from sqlite_master where type = 'table' and name = 'entry';");
    // Makes sure that SQLite itself finds the file malformed; otherwise the test would prove
    // nothing.
    ASSERT_NE(std::string::npos, sql("select * from schema_version").find("malformed"));
    try
    {
        add(entryOf({"lost"}));
        // Reached only if add() did not throw.
        FAIL() << "a malformed file was used";
    }
    catch (const Ombrik::SQLite::Exception& exception)
    {
        // By now add()'s transaction and connection have been unwound, so neither is still in use
        // when the file is deleted.
        open().handleException(exception);
    }
    EXPECT_FALSE(Poco::File(file).exists());
    // store was not set to null, so it is the same object that has to recover.
    ASSERT_TRUE(add(entryOf({"fresh"})));
    EXPECT_EQ("2", sql("select version from schema_version"));
    EXPECT_EQ("fresh", sql("select string_data from entry"));
}

} // namespace
