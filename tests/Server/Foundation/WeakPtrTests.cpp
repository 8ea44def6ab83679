/*
 * Checks what a weak reference gives back while its object lives, after it is pointed elsewhere,
 * and once the object dies. The tests create a Watched, point a WeakPtr at it and call lock(),
 * which yields a counted strong pointer for a live object and a null one after the last reference
 * is released. The outcome depends on the order of release, delete event and lock(), so that order
 * is what most of the set-up arranges.
 */
#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/RefCountedObjectWithDeleteEvent.h"
#include "Server/Foundation/WeakPtr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

using namespace Ombrik::Foundation;

namespace {

class Watched : public RefCountedObjectWithDeleteEvent
{
};

// Another watcher of the delete event, registered before the weak reference's own.
class Observer : public RefCountedObject
{
public:
    explicit Observer(WeakPtr<Watched>& weak) : m_weak(weak) {}
    void onDelete(void*) { lockedDuringDelete = !m_weak.lock().isNull(); ++calls; }

    // Starts as true so that a callback which never runs cannot pass for a failed lock.
    bool lockedDuringDelete = true;
    int calls = 0;

private:
    WeakPtr<Watched>& m_weak;
};

} // namespace

TEST(WeakPtr, LocksALiveObjectWithoutKeepingIt)
{
    AutoPtr<Watched> object(new Watched);
    WeakPtr<Watched> weak(object);
    {
        AutoPtr<Watched> strong = weak.lock();
        EXPECT_EQ(strong.get(), object.get());
        // One reference belongs to object and one to strong; the weak pointer adds none, so the
        // count is back to 1 after the block.
        EXPECT_EQ(object->referenceCount(), 2);
    }
    EXPECT_EQ(object->referenceCount(), 1);
    object = AutoPtr<Watched>();
    EXPECT_TRUE(weak.lock().isNull());
}

TEST(WeakPtr, NullDuringTheDeleteEventOfItsObject)
{
    auto* object = new Watched;
    WeakPtr<Watched> weak;
    Observer observer(weak);
    object->getDeleteEvent().addCallback(ObjectWithDeleteEvent::DeleteEvent::CallbackType(
        &observer, &Observer::onDelete, DoNothingOwnershipPolicy<Observer>(), DoNothingOwnershipPolicy<Observer>()));
    // Assigned only after addCallback(), which puts the observer ahead of the weak reference's own
    // callback. The other way round, the weak reference could already be cleared when the observer
    // looks.
    weak = object;
    ASSERT_FALSE(weak.lock().isNull());
    object->release();
    EXPECT_EQ(observer.calls, 1);
    EXPECT_FALSE(observer.lockedDuringDelete);
    EXPECT_TRUE(weak.lock().isNull());
}

TEST(WeakPtr, FollowsRePointing)
{
    AutoPtr<Watched> first(new Watched);
    AutoPtr<Watched> second(new Watched);
    WeakPtr<Watched> weak(first);
    weak = second;
    first = AutoPtr<Watched>();
    EXPECT_EQ(weak.lock().get(), second.get());
    second = AutoPtr<Watched>();
    EXPECT_TRUE(weak.lock().isNull());

    AutoPtr<Watched> third(new Watched);
    weak = third;
    weak = static_cast<Watched*>(nullptr);
    EXPECT_TRUE(weak.lock().isNull());
}

TEST(WeakPtr, CopiesAreIndependent)
{
    AutoPtr<Watched> object(new Watched);
    auto copy = std::make_unique<WeakPtr<Watched>>(object);
    WeakPtr<Watched> other(*copy);
    copy.reset();
    EXPECT_EQ(other.lock().get(), object.get());
    object = AutoPtr<Watched>();
    EXPECT_TRUE(other.lock().isNull());
    WeakPtr<Watched> ofDead(other);
    EXPECT_TRUE(ofDead.lock().isNull());
}

TEST(WeakPtr, PointingAtADyingObjectLeavesItEmpty)
{
    // With deleteThis() emptied, a stack object can drop to zero references and still be valid
    // memory to point at.
    class Lingering : public Watched
    {
    public:
        void deleteThis() override {}
    };
    Lingering object;
    object.release();
    WeakPtr<Watched> weak(&object);
    EXPECT_TRUE(weak.lock().isNull());
}

TEST(WeakPtr, ConcurrentDeathAndLocking)
{
    for (int round = 0; round < 200; ++round) {
        AutoPtr<Watched> object(new Watched);
        // Held by unique_ptr so that each thread can destroy its own weak reference while the
        // object may be dying.
        std::vector<std::unique_ptr<WeakPtr<Watched>>> weaks;
        for (int i = 0; i < 4; ++i) {
            weaks.push_back(std::make_unique<WeakPtr<Watched>>(object));
        }
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i) {
            threads.emplace_back([&, i] {
                while (!go) {
                }
                for (int k = 0; k < 50; ++k) {
                    AutoPtr<Watched> strong = weaks[i]->lock();
                }
                weaks[i].reset();
            });
        }
        go = true;
        // Drops the main reference while the threads lock, so the last release can fall on this
        // thread or on a worker.
        object = AutoPtr<Watched>();
        for (std::thread& thread : threads) {
            thread.join();
        }
    }
}
