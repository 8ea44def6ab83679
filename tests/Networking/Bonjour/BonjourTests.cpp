/*
 * Drives BonjourImplMdns against a real avahi-daemon and compares what a separate browse resolves
 * with what was registered, so the published record is checked along with the return values. The
 * suite shares one daemon, while each test makes its own BonjourImplMdns, registers a service and
 * polls the browse output until it has the wanted form. A test that stops or freezes the daemon
 * has to bring it back before it ends, because the tests after it use the same one. The hook and
 * the answer timeout are static as well and need the same care.
 */
#include "Networking/Bonjour/BonjourImplMdns.h"

#include "tests/support/AvahiDaemon.h"
#include "tests/support/Logging/CapturingSink.h"
#include "tests/support/WaitFor.h"

#include <gtest/gtest.h>

#include <Poco/Timestamp.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

using Ombrik::TestSupport::AvahiDaemon;
using Ombrik::TestSupport::CapturingSink;
using Ombrik::TestSupport::waitFor;
using Ombrik::Talveen::Networking::Bonjour::BonjourImplMdns;
namespace Foundation = Ombrik::Foundation;

namespace {

// Used for registering and for browsing. The expected strings in the tests spell the type out
// again, so a change here has to be made there too.
constexpr char kType[] = "_brenholtmgr._tcp";
constexpr char kHash[] = "0123456789abcdef0123456789abcdef01234567";

// Counts the lines of browse output, one per resolved entry: "" gives 0, and a last line without a
// newline still counts.
int entries(const std::string& resolved)
{
    int lines = 0;
    std::istringstream stream(resolved);
    for (std::string line; std::getline(stream, line);)
        ++lines;
    return lines;
}

// Seconds since start.
double since(const Poco::Timestamp& start)
{
    return static_cast<double>(start.elapsed()) / 1e6;
}

// One daemon for the test program: the D-Bus library keeps its connection to the first
// system bus it reached for the rest of the process.
class BonjourTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { daemon = new AvahiDaemon; }
    static void TearDownTestSuite()
    {
        delete daemon;
        daemon = nullptr;
    }

    void SetUp() override
    {
        // GTEST_SKIP returns from SetUp and the test body does not run. This also covers a daemon
        // that an earlier test could not start again.
        if (!daemon->isRunning())
            GTEST_SKIP() << "No avahi-daemon of the test's own: " << daemon->whyNot();
        // The sink outlives a single test, so lines of earlier tests would otherwise enter the
        // counts.
        CapturingSink::forCategory("bonjour").clear();
    }

    void TearDown() override
    {
        if (HasFailure())
            for (const CapturingSink::Line& line : CapturingSink::forCategory("bonjour").lines())
                std::cerr << "bonjour " << line.priority << ": " << line.text << "\n";
    }

    // The resolved entries of the service type, once they equal what holds says.
    std::string browseUntil(const std::function<bool(const std::string&)>& holds)
    {
        std::string seen;
        // The condition stores each browse in seen, so after a timeout the caller still gets the
        // last output. The result of waitFor is dropped, which leaves it to the caller to assert
        // on the returned text.
        waitFor([&] { return holds(seen = daemon->browse(kType)); }, 60000);
        return seen;
    }

    // Static because the suite's set-up is static; the captureless hook lambda in the freeze test
    // also relies on that.
    static AvahiDaemon* daemon;
};

AvahiDaemon* BonjourTest::daemon = nullptr;

TEST_F(BonjourTest, RegistrationFollowsThePortAndEndsWithUnregister)
{
    BonjourImplMdns bonjour;
    ASSERT_TRUE(bonjour.registerService(Foundation::String("Living Room"), Foundation::String(kType),
                                        Foundation::String(kHash), Foundation::String("abc-public"), 4567));
    // The semicolons on both sides make the port match as a whole field and not as part of a
    // longer number.
    std::string seen = browseUntil([](const std::string& s) { return s.find(";4567;") != std::string::npos; });
    ASSERT_EQ(entries(seen), 1) << seen;
    EXPECT_NE(seen.find(";abc-public;_brenholtmgr._tcp;local;"), std::string::npos) << seen;
    EXPECT_NE(seen.find("\"Name=Living Room\""), std::string::npos) << seen;
    EXPECT_NE(seen.find(std::string("\"CHash=") + kHash + "\""), std::string::npos) << seen;
    EXPECT_NE(seen.find("\"OS=W\""), std::string::npos) << seen;

    // Registering again (a restart on another port) leaves the new registration alone.
    ASSERT_TRUE(bonjour.registerService(Foundation::String("Living Room"), Foundation::String(kType),
                                        Foundation::String(kHash), Foundation::String("abc-public"), 4568));
    // Waits for the new port and for the old one to be gone, since a browse in between could show
    // both or neither.
    seen = browseUntil([](const std::string& s) {
        return s.find(";4568;") != std::string::npos && s.find(";4567;") == std::string::npos;
    });
    EXPECT_EQ(entries(seen), 1) << seen;

    bonjour.unregisterService();
    seen = browseUntil([](const std::string& s) { return s.empty(); });
    EXPECT_EQ(seen, "");
    // Without a registration it does nothing.
    bonjour.unregisterService();
}

TEST_F(BonjourTest, ANameInUseIsRenamedAndTheRenamedServiceStays)
{
    // The child takes the name "abc-public" first. If avahi-publish cannot be run, _exit ends the
    // child without running the exit handlers it inherited from the test program.
    const pid_t publisher = ::fork();
    if (publisher == 0) {
        ::execlp("avahi-publish", "avahi-publish", "-s", "abc-public", kType, "1234", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // The other service has to be visible before the registration below, or there would be no
    // conflict to resolve.
    browseUntil([](const std::string& s) { return s.find(";1234;") != std::string::npos; });

    BonjourImplMdns bonjour;
    EXPECT_TRUE(bonjour.registerService(Foundation::String("Living Room"), Foundation::String(kType),
                                        Foundation::String(kHash), Foundation::String("abc-public"), 4567));
    // avahi-browse -p writes the space and "#" of the name as \032 and \035.
    const std::string renamed = "abc-public\\032\\0352;_brenholtmgr._tcp;local;";
    // The codes are decimal: 32 is the space and 35 is "#", so the name looked for is "abc-public
    // #2".
    std::string seen = browseUntil([&](const std::string& s) { return s.find(renamed) != std::string::npos; });
    EXPECT_NE(seen.find(renamed), std::string::npos) << seen;
    ::sleep(30);
    // A second look after the pause shows that the renamed service lasts and that the first owner
    // of the name keeps its entry on port 1234.
    seen = daemon->browse(kType);
    EXPECT_NE(seen.find(renamed), std::string::npos) << seen;
    EXPECT_NE(seen.find(";1234;"), std::string::npos) << seen;

    ::kill(publisher, SIGTERM);
    ::waitpid(publisher, nullptr, 0);
}

TEST_F(BonjourTest, ALongComputerNameIsCutAtACharacterBoundary)
{
    // 301 bytes: "a" and 150 two-byte characters. "Name=" leaves 250 bytes, and byte 250 is
    // the middle of a character, so 249 remain.
    std::string name = "a";
    for (int i = 0; i < 150; ++i)
        name += "\xc3\xa9";
    BonjourImplMdns bonjour;
    ASSERT_TRUE(bonjour.registerService(Foundation::String(name), Foundation::String(kType),
                                        Foundation::String(kHash), Foundation::String("abc-public"), 4567));
    const std::string seen = browseUntil([](const std::string& s) { return !s.empty(); });
    // avahi-browse -p writes bytes outside ASCII as \ and three decimal digits.
    std::string expected = "\"Name=a";
    // 1 byte for "a" and 124 characters of 2 bytes make the 249 bytes; 195 and 169 are 0xc3 and
    // 0xa9.
    for (int i = 0; i < 124; ++i)
        expected += "\\195\\169";
    // The closing quote pins the end of the value, so a longer name would not match.
    expected += "\"";
    EXPECT_NE(seen.find(expected), std::string::npos) << seen;
    EXPECT_NE(seen.find("\"OS=W\""), std::string::npos) << seen;
    EXPECT_EQ(CapturingSink::forCategory("bonjour").count(1, "TXTRecordSetValue"), 0);
}

TEST_F(BonjourTest, WithoutTheDaemonRegistrationFailsAtOnceWithItsCode)
{
    daemon->stopDaemon();
    BonjourImplMdns bonjour;
    const Poco::Timestamp start;
    EXPECT_FALSE(bonjour.registerService(Foundation::String("Living Room"), Foundation::String(kType),
                                         Foundation::String(kHash), Foundation::String("abc-public"), 4567));
    // The bound tells an immediate failure from one that waits for an answer to time out.
    EXPECT_LT(since(start), 3.0);
    CapturingSink& log = CapturingSink::forCategory("bonjour");
    EXPECT_EQ(log.count(1, "DNSServiceRegister() failed, error = -65537"), 1);
    // Later tests skip themselves when the daemon is not running.
    ASSERT_TRUE(daemon->startDaemon());
}

TEST_F(BonjourTest, UnregisterEndsAFirstRoundThatWaitsForADaemonThatNeverAnswers)
{
    // The daemon stops answering once it has taken the request: the first round waits.
    BonjourImplMdns::setAnswerTimeout(60000);
    BonjourImplMdns::setRequestedHookForTesting([] { daemon->freezeDaemon(true); });
    BonjourImplMdns bonjour;
    // Starts as true so that only a false result from registerService can satisfy the check below.
    std::atomic<bool> registered{true};
    // Negative means that the call has not returned. It is written after registered, so whoever
    // sees a value of 0 or more also sees the final result.
    std::atomic<double> returnedAfter{-1};
    Poco::Timestamp unregistering;
    std::thread registering([&] {
        registered = bonjour.registerService(Foundation::String("Living Room"), Foundation::String(kType),
                                             Foundation::String(kHash), Foundation::String("abc-public"), 4567);
        returnedAfter = since(unregistering);
    });
    ::sleep(2);
    // Restarts the clock just before the withdrawal, which keeps the two seconds of waiting out of
    // the measured time.
    unregistering.update();
    std::thread withdrawing([&] { bonjour.unregisterService(); });
    // The limit of 20000 lies well below the answer timeout of 60000 set above, so a return within
    // it comes from the withdrawal and not from the timeout.
    EXPECT_TRUE(waitFor([&] { return returnedAfter >= 0; }, 20000));
    EXPECT_LT(returnedAfter, 6.0);
    EXPECT_FALSE(registered);
    // Withdrawing the request asks the daemon too, so it waits for the daemon's answer.
    daemon->freezeDaemon(false);
    // Both threads use locals by reference and must be joined before these go; destroying a
    // joinable std::thread would end the program.
    withdrawing.join();
    registering.join();
    BonjourImplMdns::setRequestedHookForTesting(nullptr);
    BonjourImplMdns::setAnswerTimeout(10000);
}

} // namespace
