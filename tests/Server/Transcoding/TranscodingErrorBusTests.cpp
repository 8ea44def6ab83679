/*
 * Checks the process-wide error bus, which passes each reported message to the registered
 * delegates before reportError returns, so a journal can be read straight afterwards. The bus is
 * shared by all the tests and is given plain pointers to receivers on the stack. Each test must
 * therefore remove its receivers before they go out of scope.
 */
#include "Server/Transcoding/TranscodingErrorBus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using Ombrik::Foundation::String;
using Ombrik::Talveen::Transcoding::TranscodingErrorBus;

namespace {

// Writes each call, tagged with its own name, to a shared journal.
class Receiver : public TranscodingErrorBus::Delegate
{
public:
    Receiver(const char* name, std::vector<std::string>& journal) : name(name), journal(journal) {}

    void transcodingError(const String& message) override
    {
        // The mutex belongs to the receiver, not to the journal: it covers several threads calling
        // this one receiver, while receivers that share a journal must be called from one thread.
        std::lock_guard<std::mutex> guard(mutex);
        journal.push_back(name + ":" + message.str());
    }

    std::string name;
    std::vector<std::string>& journal;
    std::mutex mutex;
};

TEST(TranscodingErrorBusTest, ReceiversAreCalledPerRegistrationAndRemovedWhole)
{
    TranscodingErrorBus* bus = TranscodingErrorBus::instance();
    // Nobody listens: the report goes nowhere and nothing breaks.
    bus->reportError("unheard");

    std::vector<std::string> journal;
    Receiver a("a", journal);
    Receiver b("b", journal);
    bus->addDelegate(&a);
    bus->addDelegate(&b);
    bus->addDelegate(&a);
    bus->reportError("decoder failed");
    EXPECT_EQ(journal, (std::vector<std::string>{"a:decoder failed", "b:decoder failed", "a:decoder failed"}));

    journal.clear();
    // One removal takes out both registrations of a, so only b hears the next report.
    bus->removeDelegate(&a);
    bus->reportError("muxer failed");
    EXPECT_EQ(journal, (std::vector<std::string>{"b:muxer failed"}));

    journal.clear();
    bus->removeDelegate(&b);
    bus->removeDelegate(&b);
    bus->reportError("after");
    EXPECT_TRUE(journal.empty());
}

// A receiver that unregisters from inside its call neither deadlocks nor breaks the report.
TEST(TranscodingErrorBusTest, ReceiverMayRemoveItselfWhileCalled)
{
    struct Once : TranscodingErrorBus::Delegate
    {
        void transcodingError(const String&) override
        {
            ++calls;
            TranscodingErrorBus::instance()->removeDelegate(this);
        }
        int calls = 0;
    } once;
    std::vector<std::string> journal;
    Receiver after("after", journal);
    TranscodingErrorBus* bus = TranscodingErrorBus::instance();
    // The receiver that removes itself comes first, so a report that walked the changing list
    // could skip the next one; "after:x" shows that it does not.
    bus->addDelegate(&once);
    bus->addDelegate(&after);
    bus->reportError("x");
    bus->reportError("y");
    bus->removeDelegate(&after);
    EXPECT_EQ(once.calls, 1);
    EXPECT_EQ(journal, (std::vector<std::string>{"after:x", "after:y"}));
}

// First use from several threads at once gives one bus; reports from streaming threads and
// registrations from others interleave safely (run under ThreadSanitizer).
TEST(TranscodingErrorBusTest, ConcurrentUseSharesOneBus)
{
    std::atomic<bool> go{false};
    std::vector<std::future<TranscodingErrorBus*>> firsts;
    for (int i = 0; i < 4; ++i)
        firsts.push_back(std::async(std::launch::async, [&] {
            while (!go)
                std::this_thread::yield();
            return TranscodingErrorBus::instance();
        }));
    go = true;
    for (auto& first : firsts)
        EXPECT_EQ(first.get(), TranscodingErrorBus::instance());

    std::vector<std::string> journal;
    Receiver steady("steady", journal);
    TranscodingErrorBus::instance()->addDelegate(&steady);
    auto churn = std::async(std::launch::async, [] {
        // The passing receiver needs a journal of its own, as its lock would not protect the
        // steady one's.
        std::vector<std::string> own;
        Receiver passing("passing", own);
        for (int i = 0; i < 200; ++i) {
            TranscodingErrorBus::instance()->addDelegate(&passing);
            TranscodingErrorBus::instance()->removeDelegate(&passing);
        }
    });
    std::vector<std::future<void>> reporters;
    for (int t = 0; t < 3; ++t)
        reporters.push_back(std::async(std::launch::async, [] {
            for (int i = 0; i < 100; ++i)
                TranscodingErrorBus::instance()->reportError("error");
        }));
    for (auto& reporter : reporters)
        reporter.get();
    churn.get();
    TranscodingErrorBus::instance()->removeDelegate(&steady);
    // Three reporters send 100 errors each. The steady receiver was registered before they started
    // and removed after they were joined, so it must have all 300, with none lost or doubled by
    // the registrations that came and went meanwhile.
    EXPECT_EQ(journal.size(), 300u);
}

} // namespace
