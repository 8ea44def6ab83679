/*
 * Checks how the firewall configuration manager works through its two configurators and what it
 * logs on the way, and then that the system's own configurators report no firewall interface. The
 * first part uses fakes driven by scripts: configure() hands one script to each fake, the manager
 * runs, and the fakes write what they were asked into the same scripts, where the test reads it.
 */
#include "Server/Core/Network/FirewallConfigurationManager.h"

#include "Server/Core/Network/AdvancedFirewallConfigurator.h"
#include "Server/Core/Network/FirewallConfigurator.h"
#include "tests/support/Logging/CapturingSink.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace Ombrik::Talveen::Network;
using Ombrik::TestSupport::CapturingSink;
namespace Foundation = Ombrik::Foundation;

namespace {

// A configurator that answers as scripted and records what it was asked.
struct Script
{
    bool initializes = true;
    bool enabled = true;
    // Returned by isApplicationAuthorized(), which fills in first and second even when this is
    // false.
    bool reads = true;
    bool first = false;
    bool second = false;
    bool authorizes = true;
    // Filled by the configurator.
    bool asked = false;
    bool firstMissing = false;
    bool secondMissing = false;
    std::string path;
    std::string name;
};

// Keeps a reference to its script, so the script must outlive it. The manager owns the fake, while
// the script stays with the test and can be read after the manager is gone.
class FakeConfigurator : public IFirewallConfigurator
{
public:
    explicit FakeConfigurator(Script& script) : script(script) {}
    bool initialize(bool) override { return script.initializes; }
    bool isFirewallEnabled(bool& enabled) override
    {
        enabled = script.enabled;
        return true;
    }
    bool enableFirewall() override { return false; }
    bool disableFirewall() override { return false; }
    bool isApplicationAuthorized(bool& first, bool& second, const Foundation::String& path) override
    {
        script.path = path.str();
        first = script.first;
        second = script.second;
        return script.reads;
    }
    bool authorizeApplication(const Foundation::String& path, const Foundation::String& name, bool firstMissing,
                              bool secondMissing) override
    {
        script.asked = true;
        script.path = path.str();
        script.name = name.str();
        script.firstMissing = firstMissing;
        script.secondMissing = secondMissing;
        return script.authorizes;
    }

private:
    Script& script;
};

// The list order is the order of trial, advanced before basic. The lambdas capture by reference,
// which holds because the manager does not outlive this call.
bool configure(Script& advanced, Script& basic)
{
    FirewallConfigurationManager manager(
        {[&] { return std::unique_ptr<IFirewallConfigurator>(new FakeConfigurator(advanced)); },
         [&] { return std::unique_ptr<IFirewallConfigurator>(new FakeConfigurator(basic)); }},
        Foundation::String("/opt/myrtask/MyrtaskServerUI"));
    return manager.configure();
}

TEST(FirewallConfigurationManagerTest, PathsThroughTheTwoConfigurators)
{
    struct Case
    {
        const char* name;
        Script advanced;
        Script basic;
        bool result;
        bool advancedAsked;
        bool basicAsked;
        // Null where the row makes no claim about the log.
        const char* logged;
        // The default covers the failure rows; the row for a firewall that is off sets 5.
        int priority = 1;
    };
    const Script ok;
    Script off = ok;
    off.enabled = false;
    Script authorised = ok;
    authorised.first = authorised.second = true;
    Script inboundOnly = ok;
    inboundOnly.first = true;
    Script unreadable = ok;
    unreadable.reads = false;
    Script refuses = ok;
    refuses.authorizes = false;
    Script absent = ok;
    absent.initializes = false;
    // The manager stops at the first configurator that settles the matter. With the firewall off
    // or the program already authorised it returns true and asks nobody. A failed read skips the
    // authorisation call and moves on to the basic configurator, whereas a refused authorisation
    // has been asked for first, so both flags are set. It returns false when neither configurator
    // succeeds.
    const std::vector<Case> cases = {
        {"firewall off", off, ok, true, false, false, "Firewall is not activated. Port configuration is not needed.", 5},
        {"already authorised", authorised, ok, true, false, false, nullptr},
        {"authorised by the call", inboundOnly, ok, true, true, false, nullptr},
        {"a failed read falls through", unreadable, ok, true, false, true,
         "Can't read application status from the firewall!"},
        {"a refused authorisation falls through", refuses, ok, true, true, true,
         "Can't authorize application in the firewall!"},
        {"no advanced configurator", absent, ok, true, false, true, "Can't initialize firewall configurator object!"},
        {"both failing", refuses, refuses, false, true, true, "Can't authorize application in the firewall!"},
        {"neither available", absent, absent, false, false, false, "Can't initialize firewall configurator object!"},
    };
    CapturingSink& log = CapturingSink::forCategory("firewall");
    // Taken by copy, because the run writes into the scripts and the table is const.
    for (Case c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        EXPECT_EQ(configure(c.advanced, c.basic), c.result);
        EXPECT_EQ(c.advanced.asked, c.advancedAsked);
        EXPECT_EQ(c.basic.asked, c.basicAsked);
        if (c.logged) {
            // At least once, not exactly once: when both configurators fail, the same line can
            // come from each.
            EXPECT_GE(log.count(c.priority, c.logged), 1);
        }
    }

    // What is asked for: the missing entries, the program's path and its entry name.
    Script advanced = inboundOnly;
    Script basic = ok;
    ASSERT_TRUE(configure(advanced, basic));
    // The manager passes on the inverse of what was read: first was already true and is not
    // missing, second was false and is.
    EXPECT_FALSE(advanced.firstMissing);
    EXPECT_TRUE(advanced.secondMissing);
    EXPECT_EQ(advanced.path, "/opt/myrtask/MyrtaskServerUI");
    EXPECT_EQ(advanced.name, "MyrtaskServer");
}

TEST(FirewallConfigurationManagerTest, TheSystemHasNoFirewallInterface)
{
    CapturingSink& log = CapturingSink::forCategory("firewall");
    log.clear();
    EXPECT_FALSE(FirewallConfigurationManager::instance().configure());
    // One line for each of the two configurators tried.
    EXPECT_EQ(log.count(1, "Can't initialize firewall configurator object!"), 2);
    // The flags start as true, so finding them false afterwards proves that the failing calls
    // wrote to them.
    bool enabled = true;
    bool first = true;
    bool second = true;
    AdvancedFirewallConfigurator advanced;
    EXPECT_FALSE(advanced.initialize(true));
    EXPECT_FALSE(advanced.isFirewallEnabled(enabled));
    EXPECT_FALSE(enabled);
    EXPECT_FALSE(advanced.isApplicationAuthorized(first, second, Foundation::String("/x")));
    EXPECT_FALSE(first || second);
    FirewallConfigurator basic;
    EXPECT_FALSE(basic.initialize(false));
    EXPECT_FALSE(basic.authorizeApplication(Foundation::String("/x"), Foundation::String("MyrtaskServer"), true, true));
}

} // namespace
