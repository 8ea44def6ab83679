#include "Server/Core/State/ManagerState.h"

#include <Poco/Exception.h>

#include <gtest/gtest.h>

using Ombrik::Talveen::Model::ManagerState;

namespace {

const ManagerState::ValueEntry& entry(ManagerState& state, const char* name)
{
    Poco::Mutex::ScopedLock lock(state.mutex);
    return state.items.at(name);
}

TEST(ManagerStateTest, VersionRisesOnEveryWriteAndChangeCountOnlyOnChange)
{
    ManagerState state;
    EXPECT_EQ(1, state.setItem("codecMissing", Json::Value(true), true));
    EXPECT_EQ(1, entry(state, "codecMissing").changeCount);
    EXPECT_EQ(2, state.setItem("codecMissing", Json::Value(true), true));
    EXPECT_EQ(1, entry(state, "codecMissing").changeCount);
    // Only the flag changes.
    EXPECT_EQ(3, state.setItem("codecMissing", Json::Value(true), false));
    EXPECT_EQ(2, entry(state, "codecMissing").changeCount);
    EXPECT_FALSE(entry(state, "codecMissing").localOnly);
    EXPECT_EQ(3, state.version());

    // A null value under a new name makes an entry that never changed.
    state.setItem("other", Json::Value(), false);
    EXPECT_EQ(0, entry(state, "other").changeCount);
}

TEST(ManagerStateTest, EqualityIsTypeExact)
{
    ManagerState state;
    state.setItem("n", Json::Value(Json::Int(1)), false);
    state.setItem("n", Json::Value(Json::UInt(1)), false);
    EXPECT_EQ(2, entry(state, "n").changeCount);

    Json::Value nested(Json::objectValue);
    nested["a"].append(Json::Int(5));
    state.setItem("o", nested, false);
    Json::Value same(Json::objectValue);
    same["a"].append(Json::Int(5));
    state.setItem("o", same, false);
    EXPECT_EQ(1, entry(state, "o").changeCount);
    Json::Value unsignedMember(Json::objectValue);
    unsignedMember["a"].append(Json::UInt(5));
    state.setItem("o", unsignedMember, false);
    EXPECT_EQ(2, entry(state, "o").changeCount);
}

TEST(ManagerStateTest, InstanceAfterReleaseThrows)
{
    ManagerState& state = ManagerState::instance();
    EXPECT_EQ(&state, &ManagerState::instance());
    ManagerState::releaseInstance();
    EXPECT_THROW(ManagerState::instance(), Poco::NotFoundException);
}

} // namespace
