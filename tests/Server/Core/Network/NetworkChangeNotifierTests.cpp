/*
 * Tests when the notifier announces a change and when it stays silent. The first fixture feeds
 * connection types through ScriptedNotifier and compares them with what RecordingObserver
 * collects; the second covers how the Linux notifier turns connectivity answers into types, and
 * how it starts and stops. Announcements arrive asynchronously, so each suite first makes sure of
 * a run loop, and the tests wait longer than the configured delays before they conclude that
 * nothing more is coming.
 */
#include "HttpTestClient.h"
#include "tests/support/RunLoopForTests.h"

#include "Server/Core/Network/NetworkChangeNotifier.h"
#include "Server/Core/Network/NetworkChangeNotifierLinux.h"
#include "Server/Foundation/RunLoop.h"

#include <gtest/gtest.h>

#include <Poco/Condition.h>
#include <Poco/Thread.h>

#include <deque>
#include <vector>

using namespace Ombrik::Talveen::Network;
using namespace Ombrik::Talveen::Network::Testing;
using Type = NetworkChangeNotifier::ConnectionType;

namespace {

constexpr int kOnlineMs = 150;
constexpr int kOfflineMs = 250;

void initializeRunLoop()
{
    Ombrik::TestSupport::ensureRunLoop();
}

// A notifier whose platform part is the test: it hands out the types the test queued.
class ScriptedNotifier : public NetworkChangeNotifier
{
public:
    // Poco::Timespan counts microseconds, hence the factor 1000: 250 ms offline and 150 ms online,
    // each given twice.
    ScriptedNotifier()
        : NetworkChangeNotifier(Poco::Timespan(kOfflineMs * 1000), Poco::Timespan(kOnlineMs * 1000),
                                Poco::Timespan(kOfflineMs * 1000), Poco::Timespan(kOnlineMs * 1000))
    {
    }

    // Each call uses up one queued type, in the order queued. An empty queue reads as
    // CONNECTION_NONE, so a query without a matching change() looks like a lost connection.
    Type getCurrentConnectionType() override
    {
        Poco::FastMutex::ScopedLock lock(mutex);
        if (types.empty())
            return CONNECTION_NONE;
        const Type type = types.front();
        types.pop_front();
        return type;
    }

    // The type must be in the queue before the base class is told of the change. The inner scope
    // gives up the mutex first, because Poco::FastMutex is not recursive and a call to
    // getCurrentConnectionType() on this same thread would deadlock.
    void change(Type type)
    {
        {
            Poco::FastMutex::ScopedLock lock(mutex);
            types.push_back(type);
        }
        notifyObserversOfConnectionTypeChange();
    }

private:
    Poco::FastMutex mutex;
    std::deque<Type> types;
};

class RecordingObserver : public NetworkChangeNotifier::NetworkChangeObserver
{
public:
    void onNetworkChanged(Type type) override
    {
        Poco::FastMutex::ScopedLock lock(mutex);
        seen.push_back(type);
        changed.broadcast();
    }

    // Waits (bounded) for count notifications, then the quiet time, and returns all seen.
    std::vector<Type> after(std::size_t count, int quietMs)
    {
        {
            Poco::FastMutex::ScopedLock lock(mutex);
            const Poco::Timestamp start;
            // tryWait releases the mutex while it waits, which lets onNetworkChanged() add
            // entries. The 100 ms only set how often the 10 s limit is looked at; when that limit
            // passes, the caller simply gets a shorter list and its comparison fails.
            while (seen.size() < count && start.elapsed() < 10 * Poco::Timespan::SECONDS)
                changed.tryWait(mutex, 100);
        }
        // Sleeps without the mutex so that surplus notifications are still recorded. With a count
        // of 0 this sleep is the whole wait, which is how the tests check for silence.
        Poco::Thread::sleep(quietMs);
        Poco::FastMutex::ScopedLock lock(mutex);
        return seen;
    }

private:
    Poco::FastMutex mutex;
    Poco::Condition changed;
    std::vector<Type> seen;
};

class NetworkChangeCalculatorTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { initializeRunLoop(); }

    void SetUp() override
    {
        notifier.reset(new ScriptedNotifier);
        // Needs the notifier from the line before, as adding an observer has no effect without
        // one.
        NetworkChangeNotifier::addNetworkChangeObserver(&observer);
    }

    void TearDown() override
    {
        // Detaches the observer while the notifier still exists; after the reset this call would
        // do nothing.
        NetworkChangeNotifier::removeNetworkChangeObserver(&observer);
        notifier.reset();
    }

    // Announces UNKNOWN once, so that later changes use the online delays.
    void goOnline()
    {
        notifier->change(NetworkChangeNotifier::CONNECTION_UNKNOWN);
        // Waits for that one announcement with no quiet time after it. The lists expected by the
        // callers therefore begin with this UNKNOWN.
        ASSERT_EQ(observer.after(1, 0).size(), 1u);
    }

    // 3 * 250 = 750 ms, well beyond both the offline and the online delay.
    static constexpr int quiet = 3 * kOfflineMs;
    std::unique_ptr<ScriptedNotifier> notifier;
    RecordingObserver observer;
};

} // namespace

TEST(NetworkChangeNotifier, ConnectionTypeNames)
{
    EXPECT_EQ(NetworkChangeNotifier::connectionTypeName(NetworkChangeNotifier::CONNECTION_UNKNOWN), "CONNECTION_UNKNOWN");
    EXPECT_EQ(NetworkChangeNotifier::connectionTypeName(NetworkChangeNotifier::CONNECTION_4G), "CONNECTION_4G");
    EXPECT_EQ(NetworkChangeNotifier::connectionTypeName(NetworkChangeNotifier::CONNECTION_NONE), "CONNECTION_NONE");
    // 7 and -1 have no name of their own, so values on either side of the range must get the
    // fallback.
    EXPECT_EQ(NetworkChangeNotifier::connectionTypeName(static_cast<Type>(7)), "CONNECTION_INVALID");
    EXPECT_EQ(NetworkChangeNotifier::connectionTypeName(static_cast<Type>(-1)), "CONNECTION_INVALID");
}

TEST_F(NetworkChangeCalculatorTest, FirstChangeToAConnectionIsAnnouncedOnceAndAFirstChangeToNoneIsNot)
{
    notifier->change(NetworkChangeNotifier::CONNECTION_NONE);
    EXPECT_TRUE(observer.after(0, quiet).empty());
    // The list expected next holds UNKNOWN alone, which also shows that the earlier NONE was not
    // merely late.
    notifier->change(NetworkChangeNotifier::CONNECTION_UNKNOWN);
    EXPECT_EQ(observer.after(1, quiet), std::vector<Type>{NetworkChangeNotifier::CONNECTION_UNKNOWN});
}

TEST_F(NetworkChangeCalculatorTest, ABurstIsAnnouncedOnceWithItsLastType)
{
    goOnline();
    notifier->change(NetworkChangeNotifier::CONNECTION_ETHERNET);
    // 50 ms is a third of the online delay, so WIFI arrives while ETHERNET is still pending. Had
    // ETHERNET been announced by itself, the list would hold three entries.
    Poco::Thread::sleep(kOnlineMs / 3);
    notifier->change(NetworkChangeNotifier::CONNECTION_WIFI);
    EXPECT_EQ(observer.after(2, quiet),
              (std::vector<Type>{NetworkChangeNotifier::CONNECTION_UNKNOWN, NetworkChangeNotifier::CONNECTION_WIFI}));
}

TEST_F(NetworkChangeCalculatorTest, ABurstBackToTheAnnouncedTypeIsStillAnnounced)
{
    goOnline();
    // The burst ends on the type already announced, but the NONE in between means the connection
    // was interrupted, so a second UNKNOWN is expected.
    notifier->change(NetworkChangeNotifier::CONNECTION_NONE);
    notifier->change(NetworkChangeNotifier::CONNECTION_UNKNOWN);
    EXPECT_EQ(observer.after(2, quiet), (std::vector<Type>{NetworkChangeNotifier::CONNECTION_UNKNOWN,
                                                           NetworkChangeNotifier::CONNECTION_UNKNOWN}));
}

TEST_F(NetworkChangeCalculatorTest, NoAnnouncementForTheSameTypeOrForAddressChangesAlone)
{
    goOnline();
    // Unlike in the burst above, no NONE comes in between, so the list keeps only the entry from
    // goOnline().
    notifier->change(NetworkChangeNotifier::CONNECTION_UNKNOWN);
    NetworkChangeNotifier::notifyObserversOfIPAddressChange();
    NetworkChangeNotifier::notifyObserversOfIPAddressChange();
    EXPECT_EQ(observer.after(1, quiet), std::vector<Type>{NetworkChangeNotifier::CONNECTION_UNKNOWN});
}

TEST_F(NetworkChangeCalculatorTest, DestroyingTheNotifierCancelsAPendingAnnouncement)
{
    notifier->change(NetworkChangeNotifier::CONNECTION_UNKNOWN);
    NetworkChangeNotifier::removeNetworkChangeObserver(&observer);
    // The notifier goes before its delay has run out. TearDown() repeats the removal and this
    // reset, which has no effect on an empty pointer.
    notifier.reset();
    // The static functions do nothing without a notifier.
    NetworkChangeNotifier::addNetworkChangeObserver(&observer);
    NetworkChangeNotifier::notifyObserversOfNetworkChange(NetworkChangeNotifier::CONNECTION_WIFI);
    EXPECT_TRUE(observer.after(0, quiet).empty());
}

namespace {

class LinuxNotifierTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        initializeRunLoop();
        // create() takes no arguments, so the delays are given through this static call
        // beforehand.
        NetworkChangeNotifier::setDelays(Poco::Timespan(kOfflineMs * 1000), Poco::Timespan(kOnlineMs * 1000),
                                         Poco::Timespan(kOfflineMs * 1000), Poco::Timespan(kOnlineMs * 1000));
    }

    // The query is set through a static function and would otherwise carry over into the next
    // test.
    void TearDown() override { NetworkChangeNotifierLinux::setConnectivityQuery(nullptr); }

    static void answer(bool internet)
    {
        // Captures by value because the query is called after answer() has returned.
        NetworkChangeNotifierLinux::setConnectivityQuery([internet] { return internet; });
    }
};

} // namespace

TEST_F(LinuxNotifierTest, UnknownMarksConnectivityBecomingAvailableAndNoneEveryOtherOutcome)
{
    NetworkChangeNotifierLinux notifier(Poco::Timespan(0), Poco::Timespan(0), Poco::Timespan(0), Poco::Timespan(0));
    // The order of the rows matters, since each result depends on the answer before it. The first
    // true is a step from no connectivity to connectivity and gives UNKNOWN; the second true is no
    // step and gives NONE; the last true gives UNKNOWN again because the false rows came in
    // between.
    const struct
    {
        bool internet;
        Type expected;
    } queries[] = {
        {true, NetworkChangeNotifier::CONNECTION_UNKNOWN},
        {true, NetworkChangeNotifier::CONNECTION_NONE},
        {false, NetworkChangeNotifier::CONNECTION_NONE},
        {false, NetworkChangeNotifier::CONNECTION_NONE},
        {true, NetworkChangeNotifier::CONNECTION_UNKNOWN},
    };
    for (const auto& query : queries) {
        answer(query.internet);
        EXPECT_EQ(notifier.getCurrentConnectionTypeInternal(), query.expected) << "internet " << query.internet;
    }
    // The calls above return their results directly and must leave nothing in the queue that this
    // getter reads.
    EXPECT_EQ(notifier.getCurrentConnectionType(), NetworkChangeNotifier::CONNECTION_NONE) << "empty queue";
}

TEST_F(LinuxNotifierTest, WatchesFromAnExecutorThreadAndStopsWhenDeleted)
{
    CapturingSink& sink = CapturingSink::forCategory("core.server");
    // The sink is shared by category, so messages from earlier tests would spoil the exact counts
    // below.
    sink.clear();
    NetworkChangeNotifier* notifier = NetworkChangeNotifier::create();
    auto* watcher = dynamic_cast<NetworkChangeNotifierLinux*>(notifier);
    ASSERT_NE(watcher, nullptr);
    EXPECT_TRUE(watcher->isStarted());
    const Poco::Timestamp start;
    // The message can come after create() has returned, so it is polled for, up to 10 s.
    while (sink.count(4, "Waiting for network changes started...") == 0 && start.elapsed() < 10 * Poco::Timespan::SECONDS)
        Poco::Thread::sleep(10);
    EXPECT_EQ(sink.count(4, "Waiting for network changes started..."), 1);
    delete notifier;
    // Checked with no wait: the watcher must have stopped and logged this by the time delete
    // returns.
    EXPECT_EQ(sink.count(4, "Watching for network changes has been stopped."), 1);
    EXPECT_EQ(sink.count(1, "Can't start network monitoring!!!"), 0);
}
