/*
 * Checks that messages logged before any real sink exists are held and passed on once. The test
 * installs the buffer, overfills it, adds a sink, and then calls handOver, which delivers what was
 * held and ends the holding. Since all of this works on the process-wide registry, the order of
 * the steps matters.
 */
#include "Server/Core/Logging/StartupLogBuffer.h"

#include "Server/Core/Logging/Category.h"
#include "Server/Core/Logging/CategoryRegistry.h"
#include "Server/Core/Logging/LogStatement.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

using namespace Ombrik::Talveen::Logging;

namespace {

class TextSink : public Sink
{
public:
    void log(const Category* category, const Message& message) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        texts.push_back(std::string(category->name().c_str()) + ": " + message.text().c_str());
    }
    // Moves the list out and leaves it empty, so each call returns just what arrived since the
    // previous one.
    std::vector<std::string> taken()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return std::move(texts);
    }

private:
    std::mutex mutex;
    std::vector<std::string> texts;
};

void logTo(const char* category, int n)
{
    LogStatement(CategoryRegistry::instance()->getCategory(category), Message::Error, __FILE__, __LINE__, "f", "f",
                 nullptr, LoggingContext())
        .log("message %d", n);
}

// The process-wide registry, as the program entry uses it: one test, since the buffer is
// installed once per process.
TEST(StartupLogBufferTest, KeepsEarlyMessagesForTheSinksAddedLaterOnce)
{
    // The second call must change nothing; a second buffer would deliver messages twice.
    StartupLogBuffer::install();
    StartupLogBuffer::install();
    // Ten more than fit. The earliest are kept and the last ten dropped, so the final one held is
    // kMaxMessages - 1.
    for (int n = 0; n < static_cast<int>(StartupLogBuffer::kMaxMessages) + 10; ++n)
        logTo("firewall", n);

    auto* sink = new TextSink;
    CategoryRegistry::instance()->addSink(sink);
    logTo("core.server", -1);
    std::vector<std::string> seen = sink->taken();
    // Adding a sink does not release the held messages; only the direct one has arrived.
    ASSERT_EQ(seen.size(), 1u);

    StartupLogBuffer::handOver();
    seen = sink->taken();
    ASSERT_EQ(seen.size(), StartupLogBuffer::kMaxMessages);
    EXPECT_EQ(seen.front(), "firewall: message 0");
    EXPECT_EQ(seen.back(), "firewall: message " + std::to_string(StartupLogBuffer::kMaxMessages - 1));

    // Handed over once; later messages reach the sink directly and are not kept again.
    StartupLogBuffer::handOver();
    logTo("firewall", 1000);
    StartupLogBuffer::handOver();
    seen = sink->taken();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], "firewall: message 1000");
}

} // namespace
