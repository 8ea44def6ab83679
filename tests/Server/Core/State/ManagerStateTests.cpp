/*
 * Tests the store of named values: how writes are numbered, what counts as a change, the order of
 * entries and the waking of readers. The version belongs to the store and rises with every write,
 * while each entry has its own change count. All tests but the last build a store of their own, so
 * they can expect exact versions starting at 1. Those that look at the entries directly do so
 * under the store's mutex.
 */
#include "Server/Core/State/ManagerState.h"

#include <Poco/Exception.h>
#include <Poco/Thread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

using Ombrik::Talveen::Model::ManagerState;

namespace {

// Copies the entry while the lock is held, so the caller can look at it afterwards without one. A
// missing name throws from at() and fails the test.
ManagerState::ValueEntry entry(ManagerState& state, const char* name)
{
    Poco::Mutex::ScopedLock lock(state.mutex);
    return state.items.at(name);
}

TEST(ManagerStateTest, VersionRisesOnEveryWriteAndChangeCountOnlyOnChange)
{
    ManagerState state;
    // setItem returns the store's version after the write.
    EXPECT_EQ(1, state.setItem("codecMissing", Json::Value(true), true));
    EXPECT_EQ(1, entry(state, "codecMissing").changeCount);
    // The same value and flag again: the version goes to 2, the change count stays at 1.
    EXPECT_EQ(2, state.setItem("codecMissing", Json::Value(true), true));
    EXPECT_EQ(1, entry(state, "codecMissing").changeCount);
    // Only the flag changes.
    EXPECT_EQ(3, state.setItem("codecMissing", Json::Value(true), false));
    EXPECT_EQ(2, entry(state, "codecMissing").changeCount);
    EXPECT_FALSE(entry(state, "codecMissing").localOnly);
    EXPECT_EQ(3, state.version());

    // A null value under a new name makes an entry that never changed.
    state.setItem("other", Json::Value(), false);
    // The count is 0 and not 1, because a new entry is already null before the value is compared.
    EXPECT_EQ(0, entry(state, "other").changeCount);
    EXPECT_TRUE(entry(state, "other").value.isNull());
}

TEST(ManagerStateTest, AnEditInPlaceRaisesTheChangeCountOnlyWhenItChangedTheValue)
{
    ManagerState state;
    // The first call finds a null value, whose size is 0, and append turns it into an array. Two
    // calls give [0, 1]. The return value tells the store whether the callback changed anything.
    const auto append = [](Json::Value& value) {
        value.append(Json::Int(value.size()));
        return true;
    };
    EXPECT_EQ(1, state.editItem("queue", append, false));
    EXPECT_EQ(2, state.editItem("queue", append, false));
    EXPECT_EQ(2, entry(state, "queue").changeCount);
    // The callback reports no change, so only the version rises, from 2 to 3.
    EXPECT_EQ(3, state.editItem("queue", [](Json::Value&) { return false; }, false));
    EXPECT_EQ(2, entry(state, "queue").changeCount);
    Json::Value expected(Json::arrayValue);
    expected.append(0);
    expected.append(1);
    EXPECT_EQ(expected, entry(state, "queue").value);
    // The flag alone is a change too.
    state.editItem("queue", [](Json::Value&) { return false; }, true);
    EXPECT_EQ(3, entry(state, "queue").changeCount);
    EXPECT_TRUE(entry(state, "queue").localOnly);
}

TEST(ManagerStateTest, EqualityIsDeepAndTypeExact)
{
    ManagerState state;
    state.setItem("n", Json::Value(Json::Int(1)), false);
    // The number is the same but its JSON type is not, and that makes it a change.
    state.setItem("n", Json::Value(Json::UInt(1)), false);
    EXPECT_EQ(2, entry(state, "n").changeCount);
    EXPECT_TRUE(entry(state, "n").value.isUInt());

    Json::Value nested(Json::objectValue);
    nested["a"].append(Json::Int(5));
    state.setItem("o", nested, false);
    // Built separately with equal contents: the comparison looks at the contents, so the count
    // stays at 1. The unsigned 5 further down differs in type only, one level deep, and raises it
    // to 2.
    Json::Value same(Json::objectValue);
    same["a"].append(Json::Int(5));
    state.setItem("o", same, false);
    EXPECT_EQ(1, entry(state, "o").changeCount);
    Json::Value unsignedMember(Json::objectValue);
    unsignedMember["a"].append(Json::UInt(5));
    state.setItem("o", unsignedMember, false);
    EXPECT_EQ(2, entry(state, "o").changeCount);
}

TEST(ManagerStateTest, ItemsAreOrderedByteWise)
{
    ManagerState state;
    for (const char* name : {"b", "B", "a", "ConversionState.state", "ConversionState"})
        state.setItem(name, Json::Value(1), false);
    std::string order;
    // Held until the end of the test, as the loop walks the live entries.
    Poco::Mutex::ScopedLock lock(state.mutex);
    for (const auto& [name, value] : state.items)
        order += name.str() + " ";
    // Upper-case letters sort before lower-case ones, and a name comes before longer names that
    // begin with it.
    EXPECT_EQ("B ConversionState ConversionState.state a b ", order);
}

// A reader that scans and waits under the mutex misses no write, even an unchanged one.
TEST(ManagerStateTest, EveryWriteWakesWaitingReaders)
{
    ManagerState state;
    std::atomic<int> woken{0};
    std::thread readers[3];
    std::atomic<int> waiting{0};
    auto body = [&] {
        Poco::Mutex::ScopedLock lock(state.mutex);
        const std::int64_t seen = state.versionLocked();
        ++waiting;
        // The loop goes back to waiting after a time-out or a wake-up without a write; only a new
        // version ends it.
        while (state.versionLocked() == seen)
            state.changed.tryWait(state.mutex, 5000);
        ++woken;
    };
    for (auto& reader : readers)
        reader = std::thread(body);
    // Each reader counts itself while holding the mutex and gives it up only by waiting. Once the
    // count is 3, a writer that gets the mutex finds all of them waiting.
    while (waiting < 3)
        Poco::Thread::sleep(1);
    // A null under a new name changes no value, so the readers are woken by the write itself.
    state.setItem("x", Json::Value(), false);
    for (auto& reader : readers)
        reader.join();
    EXPECT_EQ(3, woken.load());
}

// Released in a child process, so the process-wide store stays usable for the other tests.
TEST(ManagerStateTest, InstanceAfterReleaseThrows)
{
    // In this style the child process runs the test program afresh, so it does not inherit a copy
    // of a process with other threads running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The exit code tells which step failed: 2 for two different instances, 3 for another message,
    // 4 for no exception.
    EXPECT_EXIT(
        {
            ManagerState& state = ManagerState::instance();
            if (&state != &ManagerState::instance())
                std::exit(2);
            ManagerState::releaseInstance();
            try
            {
                ManagerState::instance();
            }
            catch (const Poco::NotFoundException& exception)
            {
                std::exit(exception.message() == "Singleton has already been released!" ? 0 : 3);
            }
            std::exit(4);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
