/*
 * Exercises futures and the runnable that fills them: pending, completed, failed and cancelled
 * states, then what a callback's outcome leaves in its future. Copies of a future share one state,
 * so the tests hand a copy to another thread or to a runnable and read the outcome through their
 * own handle. Results and errors have to be stored before complete(), which wakes waiters, runs
 * handlers and freezes the outcome. The runnable tests also install a counting error handler,
 * because a failure is reported there only when nobody else holds the future.
 */
#include "Server/Foundation/CallbackRunnable.h"
#include "Server/Foundation/Future.h"
#include "Server/Foundation/OperationCancelledException.h"

#include <Poco/ErrorHandler.h>
#include <Poco/Exception.h>
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace Ombrik::Foundation;

namespace {

// Counts what reaches Poco::ErrorHandler while installed.
class CountingErrorHandler : public Poco::ErrorHandler
{
public:
    // set() returns the handler it replaces, which the destructor puts back. The object must
    // therefore outlive any thread that may still report an error.
    CountingErrorHandler() : m_previous(Poco::ErrorHandler::set(this)) {}
    ~CountingErrorHandler() override { Poco::ErrorHandler::set(m_previous); }

    // Poco picks the overload by the kind of exception caught, so all three feed the same counter.
    void exception(const Poco::Exception&) override { ++count; }
    void exception(const std::exception&) override { ++count; }
    void exception() override { ++count; }

    std::atomic<int> count{0};

private:
    Poco::ErrorHandler* m_previous;
};

bool succeed()
{
    return true;
}

bool throwIO()
{
    throw Poco::IOException("disk gone");
}

bool throwStd()
{
    throw std::runtime_error("plain failure");
}

bool throwOther()
{
    // An int is not derived from std::exception, so only a catch-all can take it; this leads to
    // the "unknown exception" text below.
    throw 42;
}

// Runs the callback as the executor does; keep (when given) receives the only other handle.
void runToFuture(const Callback<bool>& callback, Future<bool>* keep)
{
    // With true as the last argument, run() also gives up the creator's reference, so the pointer
    // must not be used after that call.
    CallbackRunnable<bool>* runnable;
    {
        // The local handle has to be gone before run(). With a null keep, the runnable then holds
        // the only one, which is what sends a failure to the error handler.
        Future<bool> future;
        if (keep) {
            *keep = future;
        }
        runnable = new CallbackRunnable<bool>(future, callback, true);
    }
    runnable->run();
}

} // namespace

TEST(Future, CompletedFutureReturnsAtOnce)
{
    Future<void> future;
    EXPECT_FALSE(future.isDone());
    future.complete();
    EXPECT_TRUE(future.isDone());
    future.wait();
    future.wait(0);
    EXPECT_TRUE(future.tryWait(0));
    EXPECT_FALSE(future.isFailed());
    EXPECT_EQ(future.errorMessage(), "");
}

TEST(Future, TimedWaitsOnAPendingFuture)
{
    Future<void> future;
    // The two timed forms differ in how they report a timeout: wait() throws, tryWait() returns
    // false. Neither changes the future.
    EXPECT_THROW(future.wait(10), Poco::TimeoutException);
    EXPECT_FALSE(future.tryWait(10));
    EXPECT_FALSE(future.isDone());
}

TEST(Future, WaitersWakeWhenAnotherThreadCompletes)
{
    Future<bool> future;
    // The lambda captures a copy, which shares state with the outer future. The result is set
    // first because complete() releases the waiter, and a result set later would be ignored.
    std::thread completer([future] {
        future.setResult(true);
        future.complete();
    });
    future.wait();
    EXPECT_TRUE(future.result());
    completer.join();
}

TEST(Future, HandlersRunInOrderOnTheCompletingThread)
{
    Future<void> future;
    std::vector<int> order;
    std::thread::id handlerThread;
    // The handlers write to locals by reference on the other thread; the join below makes reading
    // them here free of a race.
    future.whenDone([&] { order.push_back(1); handlerThread = std::this_thread::get_id(); });
    future.whenDone([&] { order.push_back(2); });
    std::thread completer([future] { future.complete(); });
    completer.join();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_NE(handlerThread, std::this_thread::get_id());
    // The future is already done, so this handler runs inside whenDone() on the calling thread.
    future.whenDone([&] { order.push_back(3); handlerThread = std::this_thread::get_id(); });
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(handlerThread, std::this_thread::get_id());
}

TEST(Future, CancelMarksButDoesNotComplete)
{
    Future<void> future;
    future.cancel();
    EXPECT_TRUE(future.isCancelled());
    EXPECT_TRUE(future.isFailed());
    EXPECT_FALSE(future.isDone());
    EXPECT_NE(dynamic_cast<const OperationCancelledException*>(future.exception()), nullptr);
    EXPECT_EQ(future.errorMessage(), "OperationCancelledException");

    // Cancelling after completion has no effect, so the future stays a success.
    Future<void> done;
    done.complete();
    done.cancel();
    EXPECT_FALSE(done.isCancelled());
    EXPECT_FALSE(done.isFailed());
}

TEST(Future, FailureTexts)
{
    Future<void> error;
    error.setError("it broke");
    EXPECT_EQ(error.errorMessage(), "it broke");
    EXPECT_NE(dynamic_cast<const Poco::UnhandledException*>(error.exception()), nullptr);

    Future<void> exception;
    exception.setException(Poco::IOException("no disk"));
    EXPECT_EQ(exception.errorMessage(), "I/O error: no disk");
    EXPECT_NE(dynamic_cast<const Poco::IOException*>(exception.exception()), nullptr);

    // Nothing changes once done.
    exception.complete();
    exception.setError("later");
    EXPECT_EQ(exception.errorMessage(), "I/O error: no disk");
}

TEST(Future, ResultAndUniqueness)
{
    Future<bool> future;
    EXPECT_TRUE(future.isUnique());
    {
        Future<bool> copy(future);
        EXPECT_FALSE(future.isUnique());
        EXPECT_EQ(copy.holder(), future.holder());
    }
    // No result is stored yet, and result() throws instead of returning a default.
    EXPECT_THROW(future.result(), Poco::NullPointerException);
    // The last value stored before complete() wins: false, then true gives true, and the false set
    // afterwards is dropped.
    future.setResult(false);
    future.setResult(true);
    future.complete();
    future.setResult(false);
    EXPECT_TRUE(future.result());
}

TEST(CallbackRunnable, OutcomesReachTheFuture)
{
    CountingErrorHandler errors;
    struct Case
    {
        bool (*function)();
        const char* message;
        bool poco;
    };
    const Case cases[] = {
        {&throwIO, "I/O error: disk gone", true},
        {&throwStd, "plain failure", false},
        {&throwOther, "unknown exception", false},
    };
    for (const Case& c : cases) {
        Future<bool> future;
        runToFuture(Callback<bool>(c.function), &future);
        EXPECT_TRUE(future.isDone());
        EXPECT_TRUE(future.isFailed());
        EXPECT_EQ(future.errorMessage(), c.message);
        // A Poco exception keeps its own type in the future, while the other two are wrapped in
        // Poco::UnhandledException with their text.
        EXPECT_EQ(dynamic_cast<const Poco::IOException*>(future.exception()) != nullptr, c.poco);
        EXPECT_EQ(dynamic_cast<const Poco::UnhandledException*>(future.exception()) != nullptr, !c.poco);
        EXPECT_THROW(future.result(), Poco::NullPointerException);
    }
    // The caller kept every future, so nothing went to the error handler.
    EXPECT_EQ(errors.count, 0);

    Future<bool> ok;
    runToFuture(Callback<bool>(&succeed), &ok);
    EXPECT_TRUE(ok.result());
    EXPECT_FALSE(ok.isFailed());

    // Failures of futures nobody holds go to the error handler.
    for (const Case& c : cases) {
        runToFuture(Callback<bool>(c.function), nullptr);
    }
    EXPECT_EQ(errors.count, 3);
    // An empty callback counts as a failure too: three from the cases plus this one make 4.
    runToFuture(Callback<bool>(), nullptr);
    EXPECT_EQ(errors.count, 4);
}

TEST(CallbackRunnable, CancelCompletesTheFutureAsCancelled)
{
    Future<bool> future;
    // AutoPtr takes over the creation reference without adding one, so the count is 1 and must
    // still be 1 after run().
    AutoPtr<CallbackRunnable<bool>> runnable(new CallbackRunnable<bool>(future, Callback<bool>(&succeed), false));
    runnable->cancel();
    EXPECT_TRUE(future.isDone());
    EXPECT_TRUE(future.isCancelled());
    // A runnable without releaseAfterRun keeps its creator's reference.
    runnable->run();
    EXPECT_EQ(runnable->referenceCount(), 1);
    EXPECT_TRUE(future.isCancelled());
}
