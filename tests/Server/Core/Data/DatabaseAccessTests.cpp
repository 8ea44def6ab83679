/*
 * Tests a base class for versioned SQLite stores by driving it through a small derived store. The
 * database file is opened by a scoped Connection, which also serialises threads, and it stays open
 * for an idle delay after the last Connection ends. The sqlite3 command prepares files and reads
 * results from outside, so a check does not rest on the store's own view. Errors go to
 * handleException, which deletes a malformed file and keeps it for other errors; the next
 * Connection then builds a new one. Each test works in its own temporary folder, but the idle
 * delay and the run loop are shared by the whole process.
 */
#include "Server/Core/Data/DataUtil.h"
#include "Server/Core/Logging/Sink.h"
#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/RunLoop.h"
#include "Server/SQLite/Exception.h"
#include "Server/SQLite/Statement.h"
#include "tests/support/SqliteCli.h"
#include "tests/support/WaitFor.h"

#include <Poco/File.h>
#include <Poco/TemporaryFile.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <sys/stat.h>

using namespace Ombrik::Talveen::Data;
using Ombrik::Foundation::AutoPtr;
using Ombrik::Foundation::String;
using Ombrik::SQLite::Statement;

namespace {

using Ombrik::TestSupport::haveSqliteCli;
using Ombrik::TestSupport::sqliteCli;

// Whether this process has the file open.
bool processHasOpen(const std::string& file)
{
    // The links in /proc/self/fd show resolved absolute paths, so the wanted path is resolved too.
    // The weak form also accepts a file that does not exist.
    const auto wanted = std::filesystem::weakly_canonical(file);
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        // A descriptor can be closed between the listing and the reading of its link. The error
        // code makes that entry a non-match instead of an exception.
        std::error_code error;
        auto target = std::filesystem::read_symlink(entry.path(), error);
        if (!error && target == wanted) {
            return true;
        }
    }
    return false;
}

// Polls the predicate about every 10 ms and returns as soon as it holds, so a generous limit costs
// time only on failure.
template <class Predicate>
bool eventually(Predicate predicate, int milliseconds = Ombrik::TestSupport::kEventWaitMilliseconds)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (std::chrono::steady_clock::now() < end) {
        if (predicate()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last look, in case the condition came true during the final sleep. It also means a limit
    // of 0 still tests the predicate once.
    return predicate();
}

// A store in the way the system's stores use the base.
class ItemStore : public DatabaseAccess
{
public:
    ItemStore(int version, const std::string& path) : DatabaseAccess(version, String(path)) {}
    using DatabaseAccess::setCommitsSynced;

    // Makes just the store's own tables. The tests find schema_version and its row beside them, so
    // those come from the base class.
    void createSchema() override
    {
        ++created;
        // With autoincrement SQLite remembers the highest id in a table of its own, which lets the
        // migration test see whether that counter was reset too.
        getDatabase().exec("create table items (id integer primary key autoincrement, name text)");
        getDatabase().exec("create table tags (item integer references items(id), tag text)");
    }

    // Counts the call and leaves the work to the base, whose migration ends up in createSchema():
    // going from version 3 to 5 raises both counters to 1.
    void migrateSchema(int from, int to) override
    {
        ++migrated;
        DatabaseAccess::migrateSchema(from, to);
    }

    // The Connection and the statement live inside the try block, so both are destroyed before
    // handleException() runs. That matters because the handler may delete the file they were
    // using.
    bool add(const std::string& name)
    {
        try {
            Connection connection(this);
            Statement insert(getDatabase(), "insert into items (name) values (?)");
            insert << name.c_str();
            insert.exec();
            return true;
        } catch (const Ombrik::SQLite::Exception& e) {
            lastError = e.displayText();
        }
        // The handler gets an exception rebuilt from the text, so the wording is what tells it a
        // damaged file from another error.
        handleException(Ombrik::SQLite::Exception(lastError));
        return false;
    }

    // Returns -1 on failure, which keeps a failed read apart from an empty table's 0. The tests
    // for damaged files depend on that difference.
    int count()
    {
        std::string error;
        try {
            Connection connection(this);
            return getDatabase().queryColumn("select count(*) from items").getInt(-1);
        } catch (const Ombrik::SQLite::Exception& e) {
            lastError = e.displayText();
        }
        handleException(Ombrik::SQLite::Exception(lastError));
        return -1;
    }

    // Counters belong to one store object. A reopened store starts at 0 again, so a 0 after its
    // first Connection shows that the existing schema was accepted.
    int created = 0;
    int migrated = 0;
    std::string lastError;
};

class DatabaseAccessTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // GoogleTest can run the suite's set-up again when tests are repeated in one process; the
        // flag keeps the run loop to one initialization.
        static bool initialized = false;
        if (!initialized) {
            Ombrik::Foundation::RunLoop::initialize();
            initialized = true;
        }
    }

    void SetUp() override
    {
        if (!haveSqliteCli()) {
            GTEST_SKIP() << "the sqlite3 command is not installed (scripts/install-dependencies.sh installs it)";
        }
        // The delay is static and outlives a test, so it is put back here after a test has
        // shortened it.
        DatabaseAccess::setIdleCloseMilliseconds(DatabaseAccess::kIdleCloseMilliseconds);
        // tempName() only picks an unused name; the folder itself is made on the next line.
        m_folder = Poco::TemporaryFile::tempName();
        Poco::File(m_folder).createDirectories();
        file = m_folder + "/Store.db";
    }

    void TearDown() override
    {
        // TearDown() runs even when SetUp() skipped the test, and then there is no folder to
        // remove.
        if (!m_folder.empty()) {
            Poco::File(m_folder).remove(true);
        }
    }

    AutoPtr<ItemStore> open(int version) { return AutoPtr<ItemStore>(new ItemStore(version, file)); }

    std::string m_folder;
    std::string file;
};

} // namespace

TEST_F(DatabaseAccessTest, NewFileGetsSchemaAndVersionLazily)
{
    AutoPtr<ItemStore> store = open(5);
    EXPECT_FALSE(Poco::File(file).exists());  // nothing before the first Connection
    ASSERT_TRUE(store->add("first"));
    EXPECT_EQ(store->created, 1);
    // "1|5" means one row holding version 5; a second row would change the first number.
    EXPECT_EQ(sqliteCli(file, "select count(*), max(version) from schema_version"), "1|5");
    EXPECT_EQ(sqliteCli(file, "select name from items"), "first");
    // Released first, so that the second store has to take everything from the file.
    store = nullptr;

    AutoPtr<ItemStore> again = open(5);
    // count() must come before the two checks below, because the schema is not looked at until the
    // first Connection.
    EXPECT_EQ(again->count(), 1);
    EXPECT_EQ(again->created, 0);
    EXPECT_EQ(again->migrated, 0);
}

TEST_F(DatabaseAccessTest, ForeignKeysAreOn)
{
    AutoPtr<ItemStore> store = open(1);
    DatabaseAccess::Connection connection(store.get());
    // SQLite keeps this setting per connection, so it has to be read through the store and not
    // with the sqlite3 command.
    EXPECT_EQ(store->getDatabase().queryColumn("PRAGMA foreign_keys").getInt(0), 1);
    // There is no item 99, so the reference fails. With foreign keys off SQLite would accept the
    // row.
    EXPECT_THROW(store->getDatabase().exec("insert into tags values (99, 'x')"), Ombrik::SQLite::Exception);
}

// Commits are synced to the disk unless the store leaves them to the operating system (a cache);
// either way what was committed is there for the next connection.
TEST_F(DatabaseAccessTest, CommitsAreSyncedUnlessTheStoreSaysOtherwise)
{
    for (const bool synced : {true, false}) {
        SCOPED_TRACE(synced ? "synced" : "left to the system");
        // The second pass needs a new file, or the final query would return "kept" twice.
        if (Poco::File(file).exists()) {
            Poco::File(file).remove();
        }
        AutoPtr<ItemStore> store = open(1);
        // Set before add(), which makes the first Connection and so opens the database.
        store->setCommitsSynced(synced);
        ASSERT_TRUE(store->add("kept"));
        {
            DatabaseAccess::Connection connection(store.get());
            // In SQLite 2 is FULL and 0 is OFF. The value belongs to the connection, so it is read
            // while the store has the file open.
            EXPECT_EQ(store->getDatabase().queryColumn("PRAGMA synchronous").getInt(-1), synced ? 2 : 0);
        }
        store = nullptr;
        EXPECT_EQ(sqliteCli(file, "select name from items"), "kept");
    }
}

TEST_F(DatabaseAccessTest, OtherVersionDropsEverySchemaObjectAndRecreates)
{
    // A version 3 file with an items table of another shape and one each of index, view and
    // trigger, so that dropping just the tables known to the store would leave something behind.
    sqliteCli(file, "create table schema_version (version integer); insert into schema_version values (3);"
                    "create table items (id integer primary key autoincrement, old text);"
                    "insert into items (old) values ('a'), ('b');"
                    "create table extra (x integer); create index extra_x on extra(x);"
                    "create view extra_view as select x from extra;"
                    "create trigger extra_trigger after insert on extra begin delete from items; end;");
    AutoPtr<ItemStore> store = open(5);
    EXPECT_EQ(store->count(), 0);
    EXPECT_EQ(store->migrated, 1);
    EXPECT_EQ(store->created, 1);
    EXPECT_EQ(sqliteCli(file, "select version from schema_version"), "5");
    // Names starting with sqlite_ are SQLite's own, such as the autoincrement table, and are left
    // out of the comparison.
    EXPECT_EQ(sqliteCli(file, "select type || ':' || name from sqlite_master where name not like 'sqlite_%' "
                              "order by name"),
              "table:items\ntable:schema_version\ntable:tags");
    EXPECT_EQ(sqliteCli(file, "pragma integrity_check"), "ok");
    ASSERT_TRUE(store->add("new"));
    // The autoincrement counter started over with the table.
    EXPECT_EQ(sqliteCli(file, "select id, name from items"), "1|new");
    store = nullptr;

    AutoPtr<ItemStore> reopened = open(5);
    EXPECT_EQ(reopened->count(), 1);
    EXPECT_EQ(reopened->migrated, 0);
}

TEST_F(DatabaseAccessTest, EmptyVersionTableCountsAsNew)
{
    // The table exists but has no row, so there is no version to migrate from: the schema is
    // created and migrateSchema() is not called.
    sqliteCli(file, "create table schema_version (version integer);");
    AutoPtr<ItemStore> store = open(2);
    EXPECT_EQ(store->count(), 0);
    EXPECT_EQ(store->created, 1);
    EXPECT_EQ(store->migrated, 0);
    EXPECT_EQ(sqliteCli(file, "select version from schema_version"), "2");
}

TEST_F(DatabaseAccessTest, MalformedFileIsDeletedAndRecreated)
{
    {
        AutoPtr<ItemStore> store = open(1);
        ASSERT_TRUE(store->add("first"));
    }
    // 300 rows of 200 characters make about 60 kB of text, enough with the overhead to pass the 16
    // pages required below. With "first" the table has 301 rows.
    sqliteCli(file, "with recursive n(i) as (select 1 union all select i + 1 from n where i < 300) "
                    "insert into items (name) select printf('%.200c', 'a') from n");
    ASSERT_EQ(sqliteCli(file, "select count(*) from items"), "301");
    // Damage the pages of the items table, past the schema and version pages.
    const auto size = std::filesystem::file_size(file);
    ASSERT_GT(size, 16 * 4096u);
    {
        std::fstream damage(file, std::ios::in | std::ios::out | std::ios::binary);
        // Half of more than 16 pages is at least 8 pages in, and the 4 pages written end before
        // the file does, so existing pages are overwritten and the file does not grow.
        damage.seekp(static_cast<std::streamoff>(size / 2));
        std::string garbage(4 * 4096, '\xA5');
        damage.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    }
    ASSERT_NE(sqliteCli(file, "select count(*) from items").find("malformed"), std::string::npos);
    // A journal of the damaged file must not be rolled back into its replacement.
    std::ofstream(file + "-journal") << std::string(512, '\x01');

    AutoPtr<ItemStore> store = open(1);
    // The call that meets the damage still fails; it deletes the file, and the next call starts
    // afresh.
    EXPECT_EQ(store->count(), -1);
    EXPECT_NE(store->lastError.find("database disk image is malformed"), std::string::npos) << store->lastError;
    EXPECT_FALSE(Poco::File(file).exists());
    EXPECT_FALSE(Poco::File(file + "-journal").exists());

    ASSERT_TRUE(store->add("fresh"));
    // The first open found a schema already there, so this 1 comes from add() rebuilding the
    // deleted file.
    EXPECT_EQ(store->created, 1);
    EXPECT_EQ(sqliteCli(file, "select version from schema_version"), "1");
    EXPECT_EQ(sqliteCli(file, "select name from items"), "fresh");
}

TEST_F(DatabaseAccessTest, UnreadableSchemaCountsAsMalformed)
{
    // What a drop that spared triggers left behind: a trigger on a table that is gone.
    sqliteCli(file, "create table schema_version (version integer); insert into schema_version values (1);"
                    "create table items (id integer primary key autoincrement, name text);"
                    "create trigger lost after insert on items begin select 1; end;"
                    "PRAGMA writable_schema = 1; delete from sqlite_master where type = 'table' and name = 'items';");
    // SQLite parses the whole schema before any query, so even the intact version table cannot be
    // read.
    ASSERT_NE(sqliteCli(file, "select * from schema_version").find("malformed database schema"), std::string::npos);

    AutoPtr<ItemStore> store = open(1);
    EXPECT_EQ(store->count(), -1);
    EXPECT_FALSE(Poco::File(file).exists());
    EXPECT_EQ(store->count(), 0);
    EXPECT_EQ(sqliteCli(file, "select version from schema_version"), "1");
}

TEST_F(DatabaseAccessTest, OtherErrorsKeepTheFile)
{
    AutoPtr<ItemStore> store = open(1);
    ASSERT_TRUE(store->add("kept"));
    // Neither message speaks of a malformed database, so the handler must leave the file in place.
    store->handleException(Ombrik::SQLite::Exception("no such table: items"));
    store->handleException(Poco::IOException("disk I/O error"));
    EXPECT_EQ(sqliteCli(file, "select name from items"), "kept");
    // This store has no Connection, and without one getDatabase() throws instead of opening the
    // file.
    EXPECT_THROW(open(1)->getDatabase(), Ombrik::SQLite::Exception);

    store->deleteDatabase();
    EXPECT_FALSE(Poco::File(file).exists());
    store->deleteDatabase();  // a missing file is only logged
}

TEST_F(DatabaseAccessTest, ClosesWhenIdleAndReusesWithinTheDelay)
{
    DatabaseAccess::setIdleCloseMilliseconds(300);
    AutoPtr<ItemStore> store = open(1);
    ASSERT_TRUE(store->add("a"));
    EXPECT_TRUE(processHasOpen(file));
    {
        DatabaseAccess::Connection connection(store.get());
        // The address identifies the open database: the nested Connection must neither open a
        // second one nor, when it ends, close the first. It also shows that one thread may nest
        // them.
        Ombrik::SQLite::Database* first = &store->getDatabase();
        {
            DatabaseAccess::Connection nested(store.get());
            EXPECT_EQ(&store->getDatabase(), first);
        }
        // Held past the delay: the pending close was cancelled.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_TRUE(processHasOpen(file));
        EXPECT_EQ(&store->getDatabase(), first);
    }
    EXPECT_TRUE(processHasOpen(file));
    // The delay starts again when the outer Connection ends, so the file closes some 300 ms later.
    EXPECT_TRUE(eventually([&] { return !processHasOpen(file); }));
    EXPECT_EQ(store->count(), 1);  // opens again
    EXPECT_EQ(store->created, 1);
}

TEST_F(DatabaseAccessTest, StoreOutlivingTheRunLoopEndsQuietly)
{
    // A process-wide store is released at exit, after the run loop that held its idle close.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The block runs in a child process, so shutting down the run loop does not affect the other
    // tests. Exit code 0 means the release after the shutdown did not crash.
    EXPECT_EXIT(
        {
            AutoPtr<ItemStore> store = open(1);
            store->add("a");
            Ombrik::Foundation::RunLoop::shutdown();
            store = nullptr;
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(DatabaseAccessTest, ConnectionsOfTwoThreadsRunOneAfterTheOther)
{
    AutoPtr<ItemStore> store = open(1);
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    auto work = [&] {
        for (int i = 0; i < 20; ++i) {
            DatabaseAccess::Connection connection(store.get());
            // If both threads were inside a Connection together, ++inside would give 2. The 1 ms
            // pause below gives such an overlap time to happen.
            most = std::max(most.load(), ++inside);
            store->getDatabase().exec("insert into items (name) values ('x')");
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            --inside;
        }
    };
    std::thread a(work), b(work);
    a.join();
    b.join();
    EXPECT_EQ(most.load(), 1);
    // Two threads with 20 inserts each.
    EXPECT_EQ(store->count(), 40);
}

TEST_F(DatabaseAccessTest, OpenFailureReachesTheCaller)
{
    AutoPtr<ItemStore> store(new ItemStore(1, m_folder + "/missing/folder/x.db"));
    // SQLite does not create folders, so the open fails. The retry below uses another thread
    // because this one could re-enter a mutex it still held.
    EXPECT_THROW(DatabaseAccess::Connection(store.get()), Ombrik::SQLite::Exception);
    // The mutex was released: another thread can try too.
    std::thread([&] { EXPECT_THROW(DatabaseAccess::Connection(store.get()), Ombrik::SQLite::Exception); }).join();
}

TEST_F(DatabaseAccessTest, AWriteWaitsForALockAnotherProcessHolds)
{
    AutoPtr<ItemStore> store = open(1);
    ASSERT_TRUE(store->add("first"));
    // Another process holds a read transaction for a second; the write waits for it instead of
    // failing with "database is locked". The reader says when it holds the lock, and holds it for
    // a second of wall time whatever the machine's load.
    const std::string held = file + ".held";
    // "begin" alone takes no lock in SQLite; the select does. The marker file is therefore touched
    // after the select, and the trailing & lets system() return while the reader still sleeps.
    const std::string command = "printf '%s\\n' 'begin;' 'select count(*) from items;' '.shell touch \"" + held +
                                "\"' '.shell sleep 1' 'commit;' | sqlite3 '" + file + "' >/dev/null &";
    ASSERT_EQ(0, std::system(command.c_str()));
    ASSERT_TRUE(Ombrik::TestSupport::waitFor([&] { return Poco::File(held).exists(); }, 30000));
    EXPECT_TRUE(store->add("second")) << store->lastError;
    EXPECT_EQ(store->count(), 2);
}

namespace {

// The permission bits of a file, -1 when it does not exist.
int modeOf(const std::string& path)
{
    // The mask keeps the permission, set-id and sticky bits and drops the file type.
    struct stat data;
    return ::stat(path.c_str(), &data) == 0 ? static_cast<int>(data.st_mode & 07777) : -1;
}

// Sets the process's umask for the scope.
struct Umask
{
    // umask() returns the previous mask, which the destructor puts back. The mask belongs to the
    // whole process, not to a thread.
    explicit Umask(mode_t mask) : saved(::umask(mask)) {}
    ~Umask() { ::umask(saved); }
    mode_t saved;
};

} // namespace

// A new database and the journal SQLite makes beside it are 0600 whatever the umask allows;
// files left with wider modes are narrowed when the database is opened.
TEST_F(DatabaseAccessTest, FilesAreTheUsersAlone)
{
    // Under this mask an ordinary new file would be 0644, so 0600 has to come from the store.
    Umask open022(022);
    {
        AutoPtr<ItemStore> store = open(1);
        DatabaseAccess::Connection connection(store.get());
        EXPECT_EQ(modeOf(file), 0600);
        // The journal exists while a write transaction is open, so its mode is checked before the
        // commit.
        store->getDatabase().exec("begin; insert into items (name) values ('a');");
        EXPECT_EQ(modeOf(file + "-journal"), 0600);
        store->getDatabase().exec("commit;");
    }

    Poco::File(file).remove();
    sqliteCli(file, "create table other (x integer);");
    for (const char* suffix : {"", "-wal", "-shm"})
    {
        // Append mode creates a missing file without emptying the database that is already there.
        std::ofstream(file + suffix, std::ios::app);
        ASSERT_EQ(::chmod((file + suffix).c_str(), 0644), 0);
    }
    AutoPtr<ItemStore> store = open(1);
    ASSERT_TRUE(store->add("b"));
    EXPECT_EQ(modeOf(file), 0600);
    for (const char* suffix : {"-wal", "-shm"})
    {
        // SQLite may remove these side files itself, so a missing one is accepted.
        const int mode = modeOf(file + suffix);
        EXPECT_TRUE(mode == -1 || mode == 0600) << suffix << " " << std::oct << mode;
    }
}
