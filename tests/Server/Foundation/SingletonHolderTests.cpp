/*
 * Exercises a holder that builds its object on the first get() and hands out that same pointer
 * until release() or resetForTesting() deletes it. After release() the holder is closed and get()
 * throws, while after resetForTesting() the next get() builds a new object. Slow counts
 * constructions and destructions in static counters shared by the tests, so each test that uses it
 * sets them to zero before creating a holder.
 */
#include "Server/Foundation/SingletonHolder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using Ombrik::Foundation::SingletonHolder;

namespace {

struct Slow {
    static inline std::atomic<int> constructed{0};
    static inline std::atomic<int> destroyed{0};
    Slow()
    {
        ++constructed;
        // Keeps the first construction open for 20 ms, so the other threads call get() while the
        // object is still unfinished.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ~Slow() { ++destroyed; }
};

struct FailsOnce {
    static inline int attempts = 0;
    FailsOnce()
    {
        // The test sees the value before the increment: the first attempt reads 0 and throws, the
        // second reads 1 and succeeds, leaving attempts at 2.
        if (attempts++ == 0) {
            throw Poco::RuntimeException("first construction fails");
        }
    }
};

} // namespace

TEST(SingletonHolder, ConcurrentFirstGetBuildsOneInstance)
{
    Slow::constructed = 0;
    Slow::destroyed = 0;
    {
        SingletonHolder<Slow> holder;
        std::atomic<bool> go{false};
        std::vector<Slow*> seen(8, nullptr);
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < seen.size(); ++i) {
            threads.emplace_back([&, i] {
                // Threads spin here until all eight exist, so their first get() calls overlap
                // instead of running one after another.
                while (!go.load()) {
                }
                // Each thread writes its own element of a vector that does not grow, so no lock is
                // needed; the joins below come before the reads.
                seen[i] = holder.get();
            });
        }
        go = true;
        for (auto& thread : threads) {
            thread.join();
        }
        EXPECT_EQ(Slow::constructed.load(), 1);
        for (Slow* instance : seen) {
            EXPECT_EQ(instance, seen[0]);
        }
        EXPECT_EQ(holder.get(), seen[0]);
        EXPECT_EQ(Slow::destroyed.load(), 0);
    }
    EXPECT_EQ(Slow::destroyed.load(), 1); // the holder's destructor releases
}

TEST(SingletonHolder, GetAfterReleaseThrows)
{
    Slow::constructed = 0;
    Slow::destroyed = 0;
    SingletonHolder<Slow> holder;
    holder.get();
    holder.release();
    EXPECT_EQ(Slow::destroyed.load(), 1);
    try {
        holder.get();
        FAIL() << "get after release did not throw";
    } catch (const Poco::NotFoundException& e) {
        EXPECT_EQ(e.message(), "Singleton has already been released!");
    }
    // A second release deletes nothing more, so the count stays at 1.
    holder.release();
    EXPECT_EQ(Slow::destroyed.load(), 1);
    EXPECT_EQ(Slow::constructed.load(), 1);

    // Releasing a holder that never built anything still closes it: get() throws without
    // constructing.
    SingletonHolder<Slow> neverUsed;
    neverUsed.release();
    EXPECT_THROW(neverUsed.get(), Poco::NotFoundException);
    EXPECT_EQ(Slow::constructed.load(), 1);
}

TEST(SingletonHolder, FailedConstructionStoresNothing)
{
    SingletonHolder<FailsOnce> holder;
    EXPECT_THROW(holder.get(), Poco::RuntimeException);
    EXPECT_NE(holder.get(), nullptr); // the lock was freed and construction is tried again
    EXPECT_EQ(FailsOnce::attempts, 2);
}

TEST(SingletonHolder, ResetForTestingDeletesAndTheNextGetCreatesAgain)
{
    Slow::constructed = 0;
    Slow::destroyed = 0;
    SingletonHolder<Slow> holder;
    // With no object yet there is nothing to delete, and the holder stays usable.
    holder.resetForTesting();
    EXPECT_EQ(Slow::destroyed.load(), 0);
    holder.get();
    holder.resetForTesting();
    EXPECT_EQ(Slow::destroyed.load(), 1);
    EXPECT_NE(holder.get(), nullptr);
    EXPECT_EQ(Slow::constructed.load(), 2);
    holder.release();
    EXPECT_EQ(Slow::destroyed.load(), 2);
    EXPECT_THROW(holder.get(), Poco::NotFoundException);
}
