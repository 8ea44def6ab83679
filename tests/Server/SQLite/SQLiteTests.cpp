/*
 * Runs the SQLite wrapper against a real database file: statements, columns, bindings,
 * transactions, opening and closing. The fixture gives each test a fresh folder and a table t, and
 * removes both afterwards. Errors are checked by their exact message through EXPECT_SQLITE_ERROR.
 * Failures inside destructors cannot be caught that way, so SqliteLog gathers what is logged and
 * tests read it with take().
 */
#include "Server/Core/Logging/Logging.h"
#include "Server/Core/Logging/Sink.h"
#include "Server/SQLite/Column.h"
#include "Server/SQLite/Database.h"
#include "Server/SQLite/Exception.h"
#include "Server/SQLite/ScopedTransaction.h"
#include "Server/SQLite/Statement.h"

#include <Poco/File.h>
#include <Poco/TemporaryFile.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <mutex>
#include <optional>
#include <vector>

using namespace Ombrik::SQLite;
using Ombrik::Foundation::String;
using Ombrik::Foundation::Vector;
using Ombrik::Talveen::Logging::Category;
using Ombrik::Talveen::Logging::CategoryRegistry;
using Ombrik::Talveen::Logging::Message;

namespace {

// Collects the texts logged to "sqlite" in this process.
class SqliteLog : public Ombrik::Talveen::Logging::Sink
{
public:
    static SqliteLog& instance()
    {
        // Built once on first use and never deleted, so the registry's pointer to the sink stays
        // valid for the whole process and the sink is added a single time.
        static SqliteLog* log = [] {
            auto* sink = new SqliteLog();
            CategoryRegistry::instance()->addSink(sink);
            return sink;
        }();
        return *log;
    }

    void log(const Category* category, const Message& message) override
    {
        // The sink is called for other categories too; only "sqlite" entries are kept, so counts
        // of log entries are not disturbed by the rest.
        if (category->name() == "sqlite") {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_entries.emplace_back(message.priority(), message.text().str());
        }
    }

    std::vector<std::pair<int, std::string>> take()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Returns the entries and leaves the list empty under the same lock, so no message is lost
        // or seen twice.
        return std::exchange(m_entries, {});
    }

private:
    std::mutex m_mutex;
    std::vector<std::pair<int, std::string>> m_entries;
};

const int kFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;

class SQLiteTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Registers the sink before a database is opened and throws away entries left by an
        // earlier test.
        SqliteLog::instance().take();
        // tempName() only makes up a name; the folder has to be created before the database file
        // can be.
        m_folder = Poco::TemporaryFile::tempName();
        Poco::File(m_folder).createDirectories();
        db.emplace(String(m_folder + "/test.db"), kFlags);
        db->exec("create table t (a integer, b text, c blob, d real)");
    }
    void TearDown() override
    {
        // Closes the database before its folder is removed; TearDown must keep this order.
        db.reset();
        Poco::File(m_folder).remove(true);
    }

    std::string m_folder;
    std::optional<Database> db;
};

// Passes only if the statement throws this namespace's Exception with exactly the given text. A
// missing exception is a non-fatal failure, so the test goes on, while other exception types leave
// the macro.
#define EXPECT_SQLITE_ERROR(statement, text)                                                                   \
    try {                                                                                                    \
        statement;                                                                                           \
        ADD_FAILURE() << "no exception";                                                                     \
    } catch (const Exception& e) {                                                                           \
        EXPECT_EQ(e.message(), text);                                                                        \
    }

} // namespace

TEST_F(SQLiteTest, StatementRunsOnceUntilReset)
{
    Statement insert(*db, "insert into t (a) values (1)");
    EXPECT_EQ(insert.exec(), 1);
    // A finished statement refuses both calls until reset(), but exec() and step() word it
    // differently, and the macro compares the whole text.
    EXPECT_SQLITE_ERROR(insert.exec(), "Statement need to be reseted");
    EXPECT_SQLITE_ERROR(insert.step(), "Statement needs to be reset");
    insert.reset();
    EXPECT_EQ(insert.exec(), 1);

    Statement select(*db, "select a from t");
    EXPECT_TRUE(select.step());
    // The insert ran twice, so there are two rows. The third step() reports the end, and a fourth
    // is an error rather than a restart.
    EXPECT_TRUE(select.step());
    EXPECT_FALSE(select.step());
    EXPECT_SQLITE_ERROR(select.step(), "Statement needs to be reset");
    EXPECT_SQLITE_ERROR(select.exec(), "Statement need to be reseted");
    select.reset();
    EXPECT_TRUE(select.step());

    Statement query(*db, "select 1");
    // exec() is for statements without rows; a row coming back is an error.
    EXPECT_SQLITE_ERROR(query.exec(), "exec() does not expect results");

    // An unknown table is found while the statement is prepared, so the constructor throws.
    EXPECT_SQLITE_ERROR(Statement(*db, "select a from nowhere"), "no such table: nowhere");
    EXPECT_SQLITE_ERROR(db->exec("insert into missing values (1)"), "no such table: missing");
    // The argument is the smallest 64-bit integer, whose absolute value does not fit in 64 bits.
    // Preparing succeeds and the error arises only when exec() runs.
    Statement failing(*db, "insert into t (a) values (abs(-9223372036854775807 - 1))");
    EXPECT_SQLITE_ERROR(failing.exec(), "integer overflow");
}

TEST_F(SQLiteTest, ColumnAccessErrors)
{
    Statement select(*db, "select 1 as One, 2 as two");
    EXPECT_EQ(select.columnCount(), 2);
    EXPECT_SQLITE_ERROR(select.column(0), "No row to get a column from");
    ASSERT_TRUE(select.step());
    EXPECT_SQLITE_ERROR(select.column(2), "Column index out of range");
    EXPECT_SQLITE_ERROR(select.column(-1), "Column index out of range");
    EXPECT_EQ(select.column("One").getInt(0), 1);
    EXPECT_EQ(select.column("two").getInt(0), 2);
    // Column names are matched with case: "One" is found above, "one" is not.
    EXPECT_SQLITE_ERROR(select.column("one"), "Unknown column 'one'");
    std::string longName(100, 'x');
    // Messages are cut to 79 characters. The words up to the opening quote take 16, so 63 of the
    // 100 letters remain and the closing quote is lost.
    std::string expected = ("Unknown column '" + longName).substr(0, 79);
    EXPECT_SQLITE_ERROR(select.column(String(longName)), expected);
    EXPECT_SQLITE_ERROR(db->queryColumn("select a from t"), "No row to get a column from");
    EXPECT_EQ(db->queryColumn("select 42").getInt(0), 42);
}

TEST_F(SQLiteTest, ColumnKeepsStatementUntilItGoes)
{
    db->exec("insert into t (a, b) values (7, 'seven')");
    // Outlives the Statement below, which shows that a Column keeps the underlying statement alive
    // by itself.
    std::optional<Column> kept;
    {
        Statement select(*db, "select a, b from t");
        ASSERT_TRUE(select.step());
        kept.emplace(select.column(1));
        Column copy = *kept;
        // Assigning to the copy must leave kept on column 1, which is read after the block.
        copy = select.column(0);
        EXPECT_EQ(copy.getInt(0), 7);
    }
    // With a null second argument sqlite3_next_stmt() gives the connection's first prepared
    // statement, or null if there is none. It thus shows when the last Column lets go.
    ASSERT_NE(sqlite3_next_stmt(db->handle(), nullptr), nullptr);
    EXPECT_EQ(kept->getString(), "seven");
    kept.reset();
    EXPECT_EQ(sqlite3_next_stmt(db->handle(), nullptr), nullptr);
}

TEST_F(SQLiteTest, BindingsRoundTrip)
{
    // Has digits down to the microsecond and needs more than 32 bits, so a rounded or narrowed
    // value would not compare equal.
    const Poco::Timestamp time(1734567890123457);
    Vector<unsigned char> blob;
    // Holds a zero and a 255 byte, so treating the blob as a C string or as signed characters
    // would show.
    blob->assign({0, 1, 2, 255});
    {
        Statement insert(*db, "insert into t (a, b, c, d) values (?, ?, ?, ?)");
        // Parameters count from 1, while column() counts from 0. bind() returns the statement,
        // which allows the chain.
        insert.bind(1, Poco::Int64(1) << 40).bind(2, String("text")).bind(3, blob, false).bind(4, 2.5);
        insert.exec();
    }
    {
        Statement insert(*db, "insert into t (a, b, c, d) values (:a, :b, :c, :d)");
        // An unknown parameter name comes back as a range error, and the statement can still be
        // bound and run afterwards.
        EXPECT_SQLITE_ERROR(insert.bind(":missing", 1), "column index out of range");
        insert.bind(":a", time).bind(":b", "name").bind(":c", blob, true).bind(":d", -1);
        insert.exec();
    }
    {
        Statement insert(*db, "insert into t (a, b, c, d) values (?, ?, ?, ?)");
        // Each << fills the next parameter in order. The empty vector and the null pointer both
        // end up as NULL.
        insert << true << "streamed" << Vector<unsigned char>() << std::unique_ptr<double>();
        insert.exec();
    }
    {
        Statement insert(*db, "insert into t (a, b, c, d) values (?, ?, ?, ?)");
        // A pointer with a value binds that value and an empty one binds NULL, so optional fields
        // need no branch at the caller.
        insert.bind(1, std::make_unique<bool>(false)).bind(2, std::unique_ptr<String>());
        insert.bind(3, std::make_unique<Vector<unsigned char>>(blob)).bind(4, std::make_unique<double>(0.25));
        insert.exec();
    }
    {
        Statement insert(*db, "insert into t (a, b) values (?, ?)");
        insert << std::make_unique<Poco::Timestamp>(time) << std::make_unique<String>("opt");
        insert.exec();
        // Five inserts into a new table give row id 5; the failed bind above added no row.
        EXPECT_EQ(db->lastInsertRowId(), 5);
    }

    // Ordering by rowid returns the rows as inserted, so each step() below matches one block
    // above.
    Statement select(*db, "select a, b, c, d from t order by rowid");
    Vector<unsigned char> out;
    std::unique_ptr<Vector<unsigned char>> optional;

    ASSERT_TRUE(select.step());
    EXPECT_EQ(select.column(0).getInt64(0), Poco::Int64(1) << 40);
    EXPECT_EQ(select.column(0).getLong(0), 1L << 40);
    EXPECT_EQ(select.column(1).getString("-"), "text");
    EXPECT_TRUE(select.column(2).getBlob(out));
    EXPECT_EQ(*out, *blob);
    EXPECT_DOUBLE_EQ(select.column(3).getDouble(0), 2.5);
    EXPECT_FLOAT_EQ(select.column(3).getFloat(0), 2.5f);

    ASSERT_TRUE(select.step());
    EXPECT_EQ(select.column(0).getTimestamp(Poco::Timestamp(0)), time);
    EXPECT_EQ(select.column(1).getString(), "name");
    EXPECT_TRUE(select.column(2).getBlob(optional));
    EXPECT_EQ(**optional, *blob);
    EXPECT_EQ(select.column(3).getInt(0), -1);

    ASSERT_TRUE(select.step());
    // The stored true reads as 1. The default of -5 would appear only for NULL.
    EXPECT_EQ(select.column(0).getInt(-5), 1);
    EXPECT_EQ(select.column(1).getString(), "streamed");
    EXPECT_TRUE(select.column(2).isNull());  // an empty blob binds NULL
    // A NULL blob returns false and also clears the target: out still held the four bytes of the
    // first row, optional those of the second.
    EXPECT_FALSE(select.column(2).getBlob(out));
    EXPECT_TRUE(out.isEmpty());
    EXPECT_FALSE(select.column(2).getBlob(optional));
    EXPECT_EQ(optional, nullptr);
    EXPECT_DOUBLE_EQ(select.column(3).getDouble(-1.5), -1.5);

    ASSERT_TRUE(select.step());
    // A stored false is 0, not the default, so it stays distinct from NULL.
    EXPECT_EQ(select.column(0).getInt(-5), 0);
    EXPECT_EQ(select.column(1).getString("default"), "default");
    EXPECT_TRUE(select.column(2).getBlob(out));
    EXPECT_EQ(out.size(), 4u);
    EXPECT_DOUBLE_EQ(select.column(3).getDouble(0), 0.25);

    ASSERT_TRUE(select.step());
    EXPECT_EQ(select.column(0).getTimestamp(Poco::Timestamp(0)), time);
    EXPECT_EQ(select.column(1).getString(), "opt");
    // The last insert bound only a and b, so c is NULL and each getter returns the default it was
    // given.
    EXPECT_EQ(select.column(2).getInt64(-3), -3);
    EXPECT_EQ(select.column(2).getLong(-4), -4);
    EXPECT_FLOAT_EQ(select.column(2).getFloat(-0.5f), -0.5f);
    EXPECT_EQ(select.column(2).getTimestamp(Poco::Timestamp(9)), Poco::Timestamp(9));
    EXPECT_FALSE(select.step());

    // Reset keeps bindings; text with quotes is data, not SQL.
    Statement count(*db, "select count(*) from t where b = ?");
    count.bind(1, "x'); drop table t; --");
    ASSERT_TRUE(count.step());
    EXPECT_EQ(count.column(0).getInt(-1), 0);
    EXPECT_TRUE(db->tableExists("t"));
    EXPECT_FALSE(db->tableExists("T2"));
}

TEST_F(SQLiteTest, ScopedTransactions)
{
    {
        ScopedTransaction transaction(*db);
        db->exec("insert into t (a) values (1)");
    }
    // The block ended without commit(), so the destructor rolled the insert back.
    EXPECT_EQ(db->queryColumn("select count(*) from t").getInt(-1), 0);
    {
        ScopedTransaction transaction(*db);
        db->exec("insert into t (a) values (1)");
        transaction.commit();
        // A second commit throws, yet the first stands: the count below is 1, and the empty log
        // shows that the destructor had no failed rollback to report.
        EXPECT_SQLITE_ERROR(transaction.commit(), "Transaction already commited");
    }
    EXPECT_EQ(db->queryColumn("select count(*) from t").getInt(-1), 1);
    EXPECT_TRUE(SqliteLog::instance().take().empty());

    // A rollback that fails in the destructor is logged, not thrown.
    {
        ScopedTransaction transaction(*db);
        // Ends the transaction behind the object's back, so its destructor finds none to roll
        // back.
        db->exec("COMMIT");
    }
    auto log = SqliteLog::instance().take();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].first, Message::Error);
    EXPECT_EQ(log[0].second,
              "Could not perform rollback: SQLiteException: cannot rollback - no transaction is active");
}

TEST_F(SQLiteTest, OpenAndCloseFailures)
{
    try {
        // The create flag makes a missing file but not missing folders.
        Database missing(String(m_folder + "/no/such/folder/x.db"), kFlags);
        FAIL();
    } catch (const Exception& e) {
        EXPECT_EQ(e.message(), "unable to open database file");
        EXPECT_STREQ(e.name(), "SQLiteException");
        EXPECT_EQ(e.code(), 0);
        // clone() hands over ownership, and rethrow() must throw the derived type, not a plain
        // Poco::Exception.
        std::unique_ptr<Poco::Exception> clone(e.clone());
        EXPECT_THROW(clone->rethrow(), Exception);
    }
    EXPECT_THROW(Database(String(m_folder + "/absent.db"), SQLITE_OPEN_READWRITE), Exception);

    // Closing under a live statement fails; the destructor logs it.
    auto* other = new Database(String(m_folder + "/other.db"), kFlags);
    // Kept because the wrapper is deleted first. sqlite3_close() refuses while a statement is
    // unfinalized and leaves the connection open, so the handle can still be closed at the end.
    sqlite3* handle = other->handle();
    auto* statement = new Statement(*other, "select 1");
    delete other;
    auto log = SqliteLog::instance().take();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].first, Message::Error);
    EXPECT_EQ(log[0].second.rfind("Could not close database: ", 0), 0u) << log[0].second;
    // Must come before sqlite3_close(), which succeeds only once no statement is left.
    delete statement;
    EXPECT_EQ(sqlite3_close(handle), SQLITE_OK);
}
