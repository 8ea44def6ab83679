/*
 * Checks the order and lifetime rules of an event that calls its registered callbacks in turn on
 * the firing thread. Listeners write their name and the fired value to a shared log, which the
 * tests compare with the expected sequence. A listener can also run an action from inside its
 * call, to change the event or throw while a firing is under way. The last test fires and
 * registers from several threads at once.
 */
#include "Server/Foundation/Callback.h"
#include "Server/Foundation/RefCountedObject.h"
#include "Server/Foundation/SyncEvent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace Ombrik::Foundation;

namespace {

using Event = SyncEvent<void, TypeList<int, NullType>>;

// Records the order of calls and acts on the event while it fires.
class Listener : public RefCountedObject
{
public:
    // The log is kept by reference and must outlive the listener.
    Listener(std::string name, std::vector<std::string>& log) : m_name(std::move(name)), m_log(log) {}

    // Listeners are members of the fixture, so the final release must not free them.
    void deleteThis() override {}

    void onFire(int value)
    {
        // Logged before the action runs, so a call that throws still leaves its entry. Listener
        // "A" fired with 1 writes "A1".
        m_log.push_back(m_name + std::to_string(value));
        if (action) {
            action();
        }
    }

    // Registration takes no reference on the listener; one is held just while a call is locked.
    Event::CallbackType callback()
    {
        return Event::CallbackType(this, &Listener::onFire, DoNothingOwnershipPolicy<Listener>(),
                                   ReferenceOwnershipPolicy<Listener>());
    }

    std::function<void()> action;

private:
    std::string m_name;
    std::vector<std::string>& m_log;
};

struct Fixture : ::testing::Test
{
    // Declared before the listeners because they hold a reference to it; members are destroyed in
    // reverse order.
    std::vector<std::string> log;
    Event event;
    Listener a{"A", log};
    Listener b{"B", log};
    Listener c{"C", log};
    Listener d{"D", log};
};

using EventTest = Fixture;

} // namespace

TEST_F(EventTest, IdsCountUpAndAreNeverReused)
{
    EXPECT_EQ(event.addCallback(a.callback()), 1);
    EXPECT_EQ(event.addCallback(b.callback()), 2);
    event.removeCallback(1);
    // An unknown id is ignored.
    event.removeCallback(99);
    // Id 1 is free again but is not handed out, so a stale id can never remove somebody else's
    // callback.
    EXPECT_EQ(event.addCallback(c.callback()), 3);
    event.fire(7);
    EXPECT_EQ(log, (std::vector<std::string>{"B7", "C7"}));
}

TEST_F(EventTest, FiresInRegistrationOrderOnTheFiringThread)
{
    Event empty;
    empty.fire(1);

    std::thread::id caller;
    a.action = [&] { caller = std::this_thread::get_id(); };
    event.addCallback(a.callback());
    event.addCallback(b.callback());
    event.addCallback(c.callback());
    event.fire(1);
    EXPECT_EQ(log, (std::vector<std::string>{"A1", "B1", "C1"}));
    EXPECT_EQ(caller, std::this_thread::get_id());
}

TEST_F(EventTest, ChangesDuringAFiring)
{
    event.addCallback(a.callback());
    const Poco::Int64 idB = event.addCallback(b.callback());
    event.addCallback(c.callback());
    bool first = true;
    a.action = [&] {
        if (first) {
            first = false;
            // A removal acts at once on callbacks not yet reached, while an addition waits for the
            // next firing. Hence A1, C1 now and A2, C2, D2 afterwards. The flag stops the second
            // firing from adding D twice.
            event.removeCallback(idB);
            event.addCallback(d.callback());
        }
    };
    event.fire(1);
    EXPECT_EQ(log, (std::vector<std::string>{"A1", "C1"}));
    log.clear();
    event.fire(2);
    EXPECT_EQ(log, (std::vector<std::string>{"A2", "C2", "D2"}));
}

TEST_F(EventTest, TargetInItsFinalReleaseIsSkipped)
{
    event.addCallback(a.callback());
    event.addCallback(b.callback());
    event.addCallback(c.callback());
    b.release();
    ASSERT_EQ(b.referenceCount(), RefCountedObject::kDyingMark);
    event.fire(1);
    EXPECT_EQ(log, (std::vector<std::string>{"A1", "C1"}));
    // The reference taken for the call has been given back.
    EXPECT_EQ(a.referenceCount(), 1);
    EXPECT_EQ(b.referenceCount(), RefCountedObject::kDyingMark);
}

TEST_F(EventTest, ThrowingCallbackStopsTheFiringAndReachesTheFirer)
{
    event.addCallback(a.callback());
    event.addCallback(b.callback());
    event.addCallback(c.callback());
    bool fail = true;
    b.action = [&] {
        if (fail) {
            throw std::runtime_error("B failed");
        }
    };
    EXPECT_THROW(event.fire(1), std::runtime_error);
    EXPECT_EQ(log, (std::vector<std::string>{"A1", "B1"}));
    // The exception ends the firing before C, yet B's lock is still released, and the event can
    // fire again.
    EXPECT_EQ(b.referenceCount(), 1);
    fail = false;
    log.clear();
    event.fire(2);
    EXPECT_EQ(log, (std::vector<std::string>{"A2", "B2", "C2"}));
}

TEST(SyncEvent, ConcurrentFiringAndRegistration)
{
    SyncEvent<void, TypeList<int, NullType>> event;
    static std::atomic<long> total;
    // The local struct's function cannot use an ordinary local variable, so the total is static
    // and is reset for repeated runs.
    total = 0;
    struct Adder
    {
        static void add(int value) { total += value; }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&event] {
            for (int i = 0; i < 2000; ++i) {
                const Poco::Int64 id = event.addCallback(Callback<void, TypeList<int, NullType>>(&Adder::add));
                event.fire(1);
                event.removeCallback(id);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // Each firing sees at least its own registration.
    EXPECT_GE(total.load(), 8000);
}
