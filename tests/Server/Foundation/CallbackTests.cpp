/*
 * Checks how a callback describes, locks, copies and calls its target, reading the target's
 * reference count to see what each step did. A member callback takes two ownership policies: the
 * first governs what the stored callback holds, the second what a lock holds. The tests combine a
 * policy that does nothing with one that takes a reference, so a change in the count shows which
 * of the two acted. Most targets live on the stack and start with a count of 1.
 */
#include "Server/Foundation/Callback.h"
#include "Server/Foundation/RefCountedObject.h"

#include <Poco/Exception.h>
#include <gtest/gtest.h>

#include <stdexcept>

using namespace Ombrik::Foundation;

namespace {

int freeFunctionCalls = 0;

void countCall()
{
    ++freeFunctionCalls;
}

int add(int a, int b)
{
    return a + b;
}

// A target whose memory outlives its last release, so the dying state can be observed.
class Target : public RefCountedObject
{
public:
    void deleteThis() override { ++deletions; }
    void hit() { ++hits; }
    bool accept(int value) { return value > 0; }
    int scaled(int factor, int value) { return factor * value; }
    void fail() { throw std::runtime_error("target failed"); }

    int hits = 0;
    int deletions = 0;
};

using VoidCallback = Callback<void>;
using IntPairCallback = Callback<int, TypeList<int, TypeList<int, NullType>>>;

// Storing the result takes no reference; only a lock does. The count therefore stays at 1 after
// construction and goes to 2 on lockForCall.
VoidCallback lockedCallback(Target& target)
{
    return VoidCallback(&target, &Target::hit, DoNothingOwnershipPolicy<Target>(), ReferenceOwnershipPolicy<Target>());
}

} // namespace

TEST(Callback, EmptyAndFreeFunctionDescribeNoTarget)
{
    VoidCallback empty;
    EXPECT_TRUE(empty.isEmpty());
    EXPECT_FALSE(empty.hasTarget());
    EXPECT_EQ(empty.target(), nullptr);
    EXPECT_EQ(empty.targetType(), typeid(void));
    EXPECT_FALSE(empty.lockTarget());
    EXPECT_FALSE(empty.lockForCall());
    EXPECT_THROW(empty(), Poco::NullPointerException);

    freeFunctionCalls = 0;
    VoidCallback function(&countCall);
    EXPECT_FALSE(function.hasTarget());
    EXPECT_EQ(function.target(), nullptr);
    EXPECT_EQ(function.targetType(), typeid(void));
    // A true result means the callback may be called, not that it has a target: a free function
    // has nothing to lock and still succeeds.
    EXPECT_TRUE(function.lockTarget());
    function();
    EXPECT_EQ(freeFunctionCalls, 1);

    IntPairCallback sum(&add);
    EXPECT_EQ(sum(2, 3), 5);
}

TEST(Callback, MemberFunctionDescribesItsTarget)
{
    Target target;
    Callback<bool, TypeList<int, NullType>> accept(&target, &Target::accept, DoNothingOwnershipPolicy<Target>(),
                                                   DoNothingOwnershipPolicy<Target>());
    EXPECT_TRUE(accept.hasTarget());
    EXPECT_EQ(accept.target(), &target);
    EXPECT_EQ(accept.targetType(), typeid(Target));
    EXPECT_TRUE(accept(4));
    EXPECT_FALSE(accept(-4));
    // Neither policy touches the count, so two calls leave it at its initial 1.
    EXPECT_EQ(target.referenceCount(), 1);
}

TEST(Callback, ExceptionOfTheTargetReachesTheCaller)
{
    Target target;
    VoidCallback failing(&target, &Target::fail, DoNothingOwnershipPolicy<Target>(), DoNothingOwnershipPolicy<Target>());
    EXPECT_THROW(failing(), std::runtime_error);
}

TEST(Callback, LockForCallLocksOncePerHandle)
{
    Target target;
    {
        VoidCallback callback = lockedCallback(target);
        EXPECT_EQ(target.referenceCount(), 1);
        EXPECT_TRUE(callback.lockForCall());
        // The second lock on the same handle succeeds without another reference: the count goes 1,
        // 2, 2.
        EXPECT_TRUE(callback.lockForCall());
        EXPECT_EQ(target.referenceCount(), 2);
        {
            // A copy starts unlocked. If it took over the lock, its destruction would drop a
            // reference that the original still relies on.
            VoidCallback copy(callback);
            EXPECT_EQ(target.referenceCount(), 2);
        }
        EXPECT_EQ(target.referenceCount(), 2);
    }
    EXPECT_EQ(target.referenceCount(), 1);
}

TEST(Callback, AssigningOverALockedHandleEndsItsLock)
{
    Target first;
    Target second;
    VoidCallback handle = lockedCallback(first);
    ASSERT_TRUE(handle.lockForCall());
    EXPECT_EQ(first.referenceCount(), 2);
    // Assignment releases the lock on the old target, and the new one arrives unlocked, so both
    // counts are 1.
    handle = lockedCallback(second);
    EXPECT_EQ(first.referenceCount(), 1);
    EXPECT_EQ(second.referenceCount(), 1);
}

TEST(Callback, TargetBeingDestroyedIsSkipped)
{
    Target target;
    VoidCallback callback = lockedCallback(target);
    // Gives up the initial reference. The object is on the stack and deleteThis only counts, so
    // its dying state can still be read.
    target.release();
    ASSERT_EQ(target.referenceCount(), RefCountedObject::kDyingMark);
    {
        VoidCallback copy(callback);
        // A failed lock must leave the count at the dying mark; taking and releasing a reference
        // here could run deleteThis a second time.
        EXPECT_FALSE(copy.lockForCall());
    }
    EXPECT_EQ(target.referenceCount(), RefCountedObject::kDyingMark);
    EXPECT_EQ(target.deletions, 1);
    EXPECT_EQ(target.hits, 0);
}

TEST(Callback, ReferenceStorageKeepsTheTargetAlive)
{
    auto* target = new Target;
    VoidCallback owning(target, &Target::hit, ReferenceOwnershipPolicy<Target>(), ReferenceOwnershipPolicy<Target>());
    // From here the reference stored in the callback is the sole one keeping the target.
    target->release();
    EXPECT_EQ(target->deletions, 0);
    owning();
    EXPECT_EQ(target->hits, 1);
    // The copy takes its own stored reference, so emptying the first callback deletes nothing and
    // emptying the copy does.
    VoidCallback copy(owning);
    owning = VoidCallback();
    EXPECT_EQ(target->deletions, 0);
    copy = VoidCallback();
    EXPECT_EQ(target->deletions, 1);
    // deleteThis does not free memory, so the test has to.
    delete target;
}

TEST(Callback, BindingForwardsTargetAndArguments)
{
    Target target;
    IntPairCallback scaled(&target, &Target::scaled, DoNothingOwnershipPolicy<Target>(),
                           ReferenceOwnershipPolicy<Target>());
    // Bound values fill the parameters from the left: factor is 3 and the later call supplies
    // value 5, giving 15.
    Callback<int, TypeList<int, NullType>> triple = scaled.bind(3);
    EXPECT_EQ(triple(5), 15);
    Callback<int> six = scaled.bind(2, 3);
    EXPECT_EQ(six(), 6);

    EXPECT_TRUE(six.hasTarget());
    EXPECT_EQ(six.target(), &target);
    EXPECT_EQ(six.targetType(), typeid(Target));
    {
        Callback<int> copy(six);
        // Locking a bound callback reaches through to the real target, and the count falls back
        // when the copy goes.
        EXPECT_TRUE(copy.lockForCall());
        EXPECT_EQ(target.referenceCount(), 2);
    }
    EXPECT_EQ(target.referenceCount(), 1);

    IntPairCallback empty;
    Callback<int> boundEmpty = empty.bind(1, 2);
    // A binding around an empty callback is not itself empty, so isEmpty cannot tell whether a
    // call will work; lockTarget can.
    EXPECT_FALSE(boundEmpty.isEmpty());
    EXPECT_FALSE(boundEmpty.lockTarget());
    EXPECT_THROW(boundEmpty(), Poco::NullPointerException);
}
