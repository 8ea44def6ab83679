/*
 * Tests intrusive reference counting, the smart pointer built on it and the spin lock guard. An
 * object starts with a count of 1, which the first AutoPtr takes over; copies, conversions and
 * casts each add one. When the count falls to zero the object is marked as dying, deleteThis() is
 * called once and later retains are refused. Most tests watch the count and the number of
 * deletions on an object whose memory outlives that moment, and the last two run several threads
 * against one shared word.
 */
#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/RefCountedObject.h"
#include "Server/Foundation/SpinLockGuard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using Ombrik::Foundation::AutoPtr;
using Ombrik::Foundation::RefCountedObject;

namespace {

// Counts deleteThis calls; keeps its memory so that the dying state can be observed.
class Tracked : public RefCountedObject
{
public:
    explicit Tracked(bool keepMemory = false) : m_keepMemory(keepMemory) {}
    void deleteThis() override
    {
        // Counted before the base call, which may free this object.
        ++deletions;
        if (!m_keepMemory) {
            RefCountedObject::deleteThis();
        }
    }
    int deletions = 0;

private:
    bool m_keepMemory;
};

class Derived : public Tracked
{
};

class Unrelated : public RefCountedObject
{
};

// A static_cast cannot go down from a virtual base, so the pointer's cast has to work with a
// dynamic one here.
class VirtualBase : public virtual RefCountedObject
{
};

class VirtualDerived : public VirtualBase
{
};

} // namespace

TEST(RefCountedObject, LifeCycle)
{
    // The object lives on the stack, so it must be told to keep its memory; deleting it would be
    // invalid.
    Tracked object(true);
    EXPECT_EQ(object.referenceCount(), 1);
    EXPECT_TRUE(object.retain());
    EXPECT_EQ(object.referenceCount(), 2);
    object.release();
    EXPECT_EQ(object.deletions, 0);
    object.release();
    EXPECT_EQ(object.deletions, 1);
    EXPECT_EQ(object.referenceCount(), RefCountedObject::kDyingMark);
    // Dying: retain refused, release does nothing.
    EXPECT_FALSE(object.retain());
    object.release();
    EXPECT_EQ(object.deletions, 1);
    EXPECT_EQ(object.referenceCount(), RefCountedObject::kDyingMark);
}

TEST(AutoPtr, CopyAssignAndCast)
{
    Tracked* raw = new Tracked(true);
    {
        AutoPtr<Tracked> first(raw);
        EXPECT_EQ(raw->referenceCount(), 1);
        {
            AutoPtr<Tracked> copy(first);
            EXPECT_EQ(raw->referenceCount(), 2);
            // Assigning a pointer to itself, or the object it already holds, must leave the count
            // at 2: one for first and one for copy.
            AutoPtr<Tracked>& alias = copy;
            copy = alias;
            EXPECT_EQ(raw->referenceCount(), 2);
            copy.assign(raw);
            EXPECT_EQ(raw->referenceCount(), 2);
            // A cast to the wrong type gives an empty pointer and adds no reference.
            EXPECT_EQ(first.cast<Unrelated>().get(), nullptr);
            EXPECT_EQ(raw->referenceCount(), 2);
        }
        EXPECT_EQ(raw->referenceCount(), 1);
        // first, base and back each hold one reference, which makes 3. All are released at the end
        // of the scope, giving a single deleteThis() call.
        AutoPtr<RefCountedObject> base(first);
        EXPECT_EQ(raw->referenceCount(), 2);
        AutoPtr<Tracked> back = base.cast<Tracked>();
        EXPECT_EQ(back.get(), raw);
        EXPECT_EQ(raw->referenceCount(), 3);
    }
    EXPECT_EQ(raw->deletions, 1);
    // deleteThis() kept the memory, so the test frees it itself.
    delete raw;
}

TEST(AutoPtr, AssignmentFromObjectOwnedByOldTarget)
{
    struct Node : RefCountedObject {
        AutoPtr<Node> next;
    };
    AutoPtr<Node> head(new Node);
    head->next = AutoPtr<Node>(new Node);
    // A raw pointer, so that it does not add to the count. The assignment below must retain this
    // node before it releases the old head, whose destruction drops its next; in the opposite
    // order the node would be freed first. Only head holds it afterwards, hence a count of 1.
    Node* second = head->next.get();
    // The old head owns the only other reference of its next node.
    head = head->next;
    EXPECT_EQ(head.get(), second);
    EXPECT_EQ(second->referenceCount(), 1);
}

TEST(AutoPtr, VirtualBaseAndDerivedConversion)
{
    AutoPtr<VirtualDerived> derived(new VirtualDerived);
    AutoPtr<VirtualBase> base(derived);
    EXPECT_EQ(derived->referenceCount(), 2);
    AutoPtr<VirtualDerived> again = base.cast<VirtualDerived>();
    EXPECT_EQ(again.get(), derived.get());
    EXPECT_EQ(derived->referenceCount(), 3);

    AutoPtr<Derived> d(new Derived);
    AutoPtr<Tracked> t;
    t = d;
    EXPECT_EQ(d->referenceCount(), 2);
}

TEST(AutoPtr, EmptyDereferenceThrows)
{
    AutoPtr<Tracked> empty;
    EXPECT_TRUE(empty.isNull());
    EXPECT_THROW(empty->retain(), Poco::NullPointerException);
    EXPECT_FALSE(empty.cast<Tracked>());
}

TEST(AutoPtr, FailedRetainWarnsAndGivesNull)
{
    Tracked object(true);
    object.release(); // dying, memory kept by deleteThis
    AutoPtr<Tracked> dying;
    // Adopt without a retain, as a weak holder would hold it.
    dying.assign(&object);
    // The copy and the assignment each try to retain the dying object, so the warning is expected
    // twice and both targets end up null.
    testing::internal::CaptureStderr();
    AutoPtr<Tracked> copy(dying);
    AutoPtr<Tracked> assigned;
    assigned = dying;
    const std::string output = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(copy.isNull());
    EXPECT_TRUE(assigned.isNull());
    const std::string once = "Warning: AutoPtr failed to retain object!\n\n*** entering ozd_debug_break ***\n\n\n";
    EXPECT_EQ(output, once + once);
    dying.assign(nullptr); // releasing a dying object does nothing
    EXPECT_EQ(object.deletions, 1);
}

TEST(RefCountedObject, ConcurrentRetainReleaseKeepsCount)
{
    Tracked object(true);
    constexpr int kRounds = 1000000;
    std::atomic<bool> go{false};
    auto work = [&] {
        // Both threads spin until go is set, so that their loops overlap. The creation reference
        // is never released, which keeps the count from reaching zero: it moves between 1 and 3.
        while (!go.load()) {
        }
        for (int i = 0; i < kRounds; ++i) {
            object.retain();
            object.release();
        }
    };
    std::thread a(work);
    std::thread b(work);
    go = true;
    a.join();
    b.join();
    EXPECT_EQ(object.referenceCount(), 1);
    EXPECT_EQ(object.deletions, 0);
}

TEST(SpinLockGuard, SerialisesSections)
{
    Ombrik::Foundation::SpinLockWord word{0};
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 100000; ++i) {
                Ombrik::Foundation::SpinLockGuard guard(word);
                // A plain long, so the total of 4 x 100000 is exact only if the guard admits one
                // thread at a time. The word returns to 0 once the last guard is destroyed.
                ++counter;
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(counter, 400000);
    EXPECT_EQ(word.load(), 0);
}
