/*
 * Tests a manager that records in a SQLite database which clients accessed or are done with an
 * item, and that deletes the item's file during a cleanup pass. Each test gets a fresh database
 * and folder, starts a manager, reports accesses and done events to it, and then looks at the file
 * on disk and at the rows. The rows are read and altered through the sqlite3 command, so tests
 * that need them skip when it is missing. Passes run directly, when the manager is made, on a
 * schedule, or as tasks on the run loop, which a gate can hold back.
 */
#include "ServicesTestSupport.h"

#include "Server/Core/Services/ItemCleanupManager.h"
#include "Server/Core/Settings/PathManager.h"
#include "Server/Foundation/AutoPtr.h"
#include "tests/support/ProcessHome.h"
#include "tests/support/RunLoopForTests.h"
#include "tests/support/SqliteCli.h"
#include "tests/support/WaitFor.h"

#include <gtest/gtest.h>

#include "Server/Foundation/Callback.h"
#include "Server/Foundation/RunLoop.h"

#include <Poco/Event.h>
#include <Poco/File.h>
#include <Poco/Timestamp.h>

#include <string>
#include <vector>

using namespace Ombrik::Talveen::Testing;
using Ombrik::Foundation::AutoPtr;
using Ombrik::Foundation::String;
using Ombrik::Talveen::Model::ItemCleanupManager;
using Ombrik::Talveen::Model::ItemId;
using Ombrik::Talveen::PathManager;

namespace {

// Holds the run loop in a task of its own until opened; open returns once the tasks queued
// behind it have run.
class LoopGate
{
public:
    LoopGate() { close(); }
    // Leaving the scope early still frees the run loop; otherwise its thread would wait in hold
    // for good.
    ~LoopGate() { open(); }

    void close()
    {
        if (closed)
            return;
        closed = true;
        // The reset has to precede the post: the event stays set after an earlier open, and hold
        // would then pass straight through.
        gate.reset();
        Ombrik::Foundation::RunLoop::instance().post(Ombrik::Foundation::Callback<void>(&LoopGate::hold));
    }

    void open()
    {
        if (!closed)
            return;
        closed = false;
        // Set before the wait below, since the waited-for task is queued behind hold and could not
        // run while hold blocks.
        gate.set();
        Ombrik::Foundation::RunLoop::instance().post(Ombrik::Foundation::Callback<void>(&LoopGate::nothing)).wait();
    }

private:
    static void hold() { gate.wait(); }
    static void nothing() {}
    // Static because the posted callback carries no object, so two gates alive at once would share
    // this event. Manual reset keeps it set, so a hold that starts only after open still passes.
    static inline Poco::Event gate{Poco::Event::EVENT_MANUALRESET};
    bool closed = false;
};

class ItemCleanupManagerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure here skips the test body but not TearDown, which is why stop accepts a
        // null manager.
        ASSERT_FALSE(Ombrik::TestSupport::processHome().empty());
        Ombrik::TestSupport::ensureRunLoop();
        PathLoader::instance();
        database = PathManager::instance().getFilePath(PathManager::eDataFolder, "Data/ItemCleanupManager.db", true).str();
        // The database path is the same for each test. The journal and write-ahead log go with the
        // database, as SQLite could otherwise apply a leftover one to the new file.
        for (const char* suffix : {"", "-journal", "-wal"})
        {
            Poco::File file(database + suffix);
            if (file.exists())
                file.remove();
        }
        folder = temporaryFolder();
    }

    void TearDown() override
    {
        stop();
        // The interval is static and outlives the manager, so a test that shortens it would affect
        // later tests without this.
        ItemCleanupManager::setCleanupIntervalForTesting(ItemCleanupManager::kCleanupIntervalMilliseconds);
    }

    void start()
    {
        // The first pass has run by the time this returns, so rows and a changed interval meant
        // for it must be in place beforehand.
        manager = new ItemCleanupManager;
    }

    // Returns once the manager is gone: a pass that was running keeps it (and its open
    // database) until it ends, and the next manager must not share the file with it.
    void stop()
    {
        if (!manager)
            return;
        manager->shutdown();
        // A count of 1 means only the fixture's own reference is left. Being an EXPECT, a timeout
        // is reported and the manager is still let go.
        EXPECT_TRUE(Ombrik::TestSupport::waitFor([&] { return manager->referenceCount() == 1; }));
        manager = nullptr;
    }

    // A converted file of the folder and its item.
    ItemId item(const std::string& name)
    {
        const std::string path = folder + "/" + name;
        if (!Poco::File(path).exists())
            writeFile(path, patternBytes(64));
        return PathLoader::idFor(path);
    }

    bool exists(const std::string& name) const { return Poco::File(folder + "/" + name).exists(); }

    // Output has columns split by "|" and rows by newlines, with no newline at the end, which the
    // comparisons rely on.
    std::string sql(const std::string& statement) const { return Ombrik::TestSupport::sqliteCli(database, statement); }

    std::string database;
    std::string folder;
    AutoPtr<ItemCleanupManager> manager;
};

TEST_F(ItemCleanupManagerTest, DatabaseHasTheRecordTableAndItsIndex)
{
    if (!Ombrik::TestSupport::haveSqliteCli())
        GTEST_SKIP() << "the sqlite3 command is not installed";
    start();
    // SQLite keeps the text of CREATE statements, so spacing and letter case count in this
    // comparison.
    const std::string schema = sql(".schema");
    EXPECT_NE(std::string::npos,
              schema.find("CREATE TABLE record (item_id text, client_id text, record_type int, timestamp int);\n"
                          "CREATE INDEX record_idx on record (item_id, client_id);"))
        << schema;
}

// One step of a scenario: a client's access or done report, or a pass.
struct Step
{
    enum Kind
    {
        eAccess,
        eDone,
        ePass
    } kind;
    const char* client = "";
    // Used by eDone only: 0 releases, 1 finishes, 2 cancels.
    int mode = 0;
};

struct Scenario
{
    const char* name;
    std::vector<Step> steps;
    bool fileStays;
    // The rows left, as "client|type" in client order.
    std::vector<std::string> rows;
};

TEST_F(ItemCleanupManagerTest, FilesGoOnceEveryClientIsDoneAndOneFinished)
{
    if (!Ombrik::TestSupport::haveSqliteCli())
        GTEST_SKIP() << "the sqlite3 command is not installed";
    using S = Step;
    // In the rows, type 0 is an access and 1 a done report of whichever mode. With A and B
    // accessed and only A finished, B has no done row, so the file and all three rows stay. An
    // access after a finish drops that client's done row, leaving "A|0". Release or cancel alone
    // leaves a done row but doesn't free the file.
    const std::vector<Scenario> scenarios = {
        {"accessed, then finished", {{S::eAccess, "A"}, {S::eDone, "A", 1}, {S::ePass}}, false, {}},
        {"two accessed, one finished", {{S::eAccess, "A"}, {S::eAccess, "B"}, {S::eDone, "A", 1}, {S::ePass}}, true,
         {"A|0", "A|1", "B|0"}},
        {"two accessed, both finished",
         {{S::eAccess, "A"}, {S::eAccess, "B"}, {S::eDone, "A", 1}, {S::eDone, "B", 1}, {S::ePass}}, false, {}},
        {"finished, then accessed again", {{S::eDone, "A", 1}, {S::eAccess, "A"}, {S::ePass}}, true, {"A|0"}},
        {"cancelled", {{S::eAccess, "A"}, {S::eDone, "A", 2}, {S::ePass}}, true, {"A|0", "A|1"}},
        {"released alone", {{S::eAccess, "A"}, {S::eDone, "A", 0}, {S::ePass}}, true, {"A|0", "A|1"}},
        {"released and another finished",
         {{S::eAccess, "A"}, {S::eAccess, "B"}, {S::eDone, "A", 0}, {S::eDone, "B", 1}, {S::ePass}}, false, {}},
        {"finished without access", {{S::eDone, "A", 1}, {S::ePass}}, false, {}},
        {"only accessed", {{S::eAccess, "A"}, {S::ePass}}, true, {"A|0"}},
        {"cancelled twice keeps one done row", {{S::eDone, "A", 2}, {S::eDone, "A", 2}}, true, {"A|1"}},
    };
    start();
    // The passes that finishes post wait behind the gate, so that each scenario's steps all
    // happen first; those passes then find what the scenario's own last pass found.
    LoopGate gate;
    // A file per scenario gives each its own item id, so rows left by earlier scenarios don't show
    // up in the query below.
    int index = 0;
    for (const Scenario& scenario : scenarios)
    {
        SCOPED_TRACE(scenario.name);
        const std::string name = "file" + std::to_string(index++) + ".mp4";
        const ItemId id = item(name);
        for (const Step& step : scenario.steps)
        {
            if (step.kind == Step::eAccess)
                manager->clientAccessedItem(String(step.client), id);
            else if (step.kind == Step::eDone)
                manager->clientDoneWithItem(String(step.client), id, step.mode);
            else
                manager->performCleanup();
        }
        // Returns after the passes posted by finishes have run, so the checks below can't race
        // with them.
        gate.open();
        EXPECT_EQ(scenario.fileStays, exists(name));
        std::string expected;
        // Joins without a trailing newline: "A|0" and "A|1" become two lines, and no rows become
        // an empty string, as the query prints.
        for (const std::string& row : scenario.rows)
            expected += (expected.empty() ? "" : "\n") + row;
        const std::string quoted = "'" + id.serialize().str() + "'";
        EXPECT_EQ(expected, sql("select client_id, record_type from record where item_id=" + quoted +
                                " order by client_id, record_type"));
        gate.close();
    }
    gate.open();
}

TEST_F(ItemCleanupManagerTest, TimestampsAreNowForAccessAndFinishZeroForReleaseAndFourHoursAheadForCancel)
{
    if (!Ombrik::TestSupport::haveSqliteCli())
        GTEST_SKIP() << "the sqlite3 command is not installed";
    start();
    const ItemId id = item("times.mp4");
    // The two clock readings bracket the calls, so each stored time is checked against a range
    // rather than an exact value.
    const Poco::Timestamp before;
    manager->clientAccessedItem(String("A"), id);
    manager->clientDoneWithItem(String("B"), id, 0);
    manager->clientDoneWithItem(String("C"), id, 2);
    const Poco::Timestamp after;
    auto timestampOf = [&](const char* client, int type) {
        // Microseconds since the epoch need 64 bits. A missing row gives empty output, on which
        // stoll throws and fails the test.
        return std::stoll(sql("select timestamp from record where client_id='" + std::string(client) +
                              "' and record_type=" + std::to_string(type)));
    };
    EXPECT_GE(timestampOf("A", 0), before.epochMicroseconds());
    EXPECT_LE(timestampOf("A", 0), after.epochMicroseconds());
    EXPECT_EQ(0, timestampOf("B", 1));
    EXPECT_GE(timestampOf("C", 1), before.epochMicroseconds() + ItemCleanupManager::kCancelledGraceMicroseconds);
    EXPECT_LE(timestampOf("C", 1), after.epochMicroseconds() + ItemCleanupManager::kCancelledGraceMicroseconds);
}

TEST_F(ItemCleanupManagerTest, AFinishStartsAPassAtOnce)
{
    start();
    const ItemId id = item("finished.mp4");
    manager->clientAccessedItem(String("A"), id);
    manager->clientDoneWithItem(String("A"), id, 1);
    // Polled because the pass runs on the run loop, not within the clientDoneWithItem call.
    EXPECT_TRUE(Ombrik::TestSupport::waitFor([&] { return !exists("finished.mp4"); }));
}

TEST_F(ItemCleanupManagerTest, FirstPassRunsWhenTheManagerIsMadeAndLaterOnesOnSchedule)
{
    if (!Ombrik::TestSupport::haveSqliteCli())
        GTEST_SKIP() << "the sqlite3 command is not installed";
    const ItemId early = item("early.mp4");
    start();
    // A cancelled download whose grace time ran out while the server was down.
    manager->clientDoneWithItem(String("A"), early, 2);
    stop();
    // One second after the epoch in microseconds, so the grace time is long over.
    sql("update record set timestamp=1000000");
    // Shows that the file outlived the first manager, so its removal below is the work of the
    // second one's first pass.
    ASSERT_TRUE(exists("early.mp4"));
    start();
    EXPECT_FALSE(exists("early.mp4"));
    EXPECT_EQ("0", sql("select count(*) from record"));

    stop();
    // Set between stop and start so that the new manager is made with the short interval.
    ItemCleanupManager::setCleanupIntervalForTesting(50);
    start();
    const ItemId later = item("later.mp4");
    manager->clientDoneWithItem(String("A"), later, 2);
    // The first pass is already over and a cancel posts none, so only a scheduled pass can remove
    // the file. One that runs before this update finds the grace time still ahead and leaves the
    // file.
    sql("update record set timestamp=1000000");
    EXPECT_TRUE(Ombrik::TestSupport::waitFor([&] { return !exists("later.mp4"); }));
}

TEST_F(ItemCleanupManagerTest, RowsOfMissingFilesAndOfDamagedIdsGo)
{
    if (!Ombrik::TestSupport::haveSqliteCli())
        GTEST_SKIP() << "the sqlite3 command is not installed";
    start();
    const ItemId gone = item("gone.mp4");
    manager->clientAccessedItem(String("A"), gone);
    Poco::File(folder + "/gone.mp4").remove();
    // Neither this row nor the one for the removed file has a done report, so the usual rule would
    // keep both.
    sql("insert into record values ('{not an id', 'A', 0, 0)");
    manager->performCleanup();
    EXPECT_EQ("0", sql("select count(*) from record"));
}

TEST_F(ItemCleanupManagerTest, AFileThatIsBeingSentStaysUntilTheReaderEnds)
{
    start();
    const ItemId id = item("sending.mp4");
    const String path(folder + "/sending.mp4");
    {
        // The reader marks the path as being read for as long as it lives, hence the inner scope.
        const ItemCleanupManager::Reader reader(path);
        EXPECT_TRUE(ItemCleanupManager::isBeingRead(path));
        manager->clientAccessedItem(String("A"), id);
        manager->clientDoneWithItem(String("A"), id, 1);
        manager->performCleanup();
        EXPECT_TRUE(exists("sending.mp4"));
    }
    EXPECT_FALSE(ItemCleanupManager::isBeingRead(path));
    // The pass posted by the finish may have run while the reader was alive and left the file, so
    // another is needed. It succeeds because the skipped passes kept the rows.
    manager->performCleanup();
    EXPECT_FALSE(exists("sending.mp4"));
}

// In a child process, since a released manager stays released for the process.
TEST_F(ItemCleanupManagerTest, TheProcessWideManagerIsGoneAfterItsRelease)
{
    // The child starts the test program anew and goes through SetUp itself; a plain fork would
    // carry over only the calling thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child exits with 0 when both calls gave the same object and the later one threw the
    // expected message, 1 when either differs, and 2 when nothing was thrown.
    EXPECT_EXIT(
        {
            ItemCleanupManager& first = ItemCleanupManager::instance();
            const bool same = &first == &ItemCleanupManager::instance();
            ItemCleanupManager::releaseInstance();
            try
            {
                ItemCleanupManager::instance();
            }
            catch (const Poco::NotFoundException& exception)
            {
                std::exit(same && exception.message() == "Singleton has already been released!" ? 0 : 1);
            }
            std::exit(2);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
