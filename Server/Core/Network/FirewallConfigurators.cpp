/*
 * Gives both configurator classes bodies that hold no state and return false throughout.
 * FirewallConfigurationManager::configure() therefore gets no further than initialize() on each,
 * logs an error for both and returns false. The other methods matter only to a caller that goes on
 * regardless of that result.
 */
#include "Server/Core/Network/AdvancedFirewallConfigurator.h"
#include "Server/Core/Network/FirewallConfigurator.h"

// Linux has neither firewall interface: the stand-ins say so and change nothing.

OMBRIK_DEFINE_LOGGER(Ombrik::Talveen::Network::AdvancedFirewallConfigurator, "core.server")
OMBRIK_DEFINE_LOGGER(Ombrik::Talveen::Network::FirewallConfigurator, "core.server")

namespace Ombrik::Talveen::Network {

namespace {

constexpr char kNoProfile[] = "Firewall profile has not been initialized yet!";

} // namespace

bool AdvancedFirewallConfigurator::initialize(bool)
{
    // Reported at debug level, since this outcome is the normal one here. The caller must take
    // false as final and not go on to the other operations, which log errors.
    OMBRIK_LOG(Debug, "The firewall rule policy is not available on this system.");
    return false;
}

bool AdvancedFirewallConfigurator::isFirewallEnabled(bool& enabled)
{
    // The output is written even on failure, so a caller that looks only at enabled reads "off"
    // and not an unset value.
    enabled = false;
    OMBRIK_LOG(Error, "%s", kNoProfile);
    return false;
}

bool AdvancedFirewallConfigurator::enableFirewall()
{
    OMBRIK_LOG(Error, "%s", kNoProfile);
    return false;
}

bool AdvancedFirewallConfigurator::disableFirewall()
{
    OMBRIK_LOG(Error, "%s", kNoProfile);
    return false;
}

bool AdvancedFirewallConfigurator::isApplicationAuthorized(bool& inbound, bool& outbound, const Foundation::String&)
{
    // Both flags are cleared before the return, so whatever the caller had in them can't pass for
    // an authorisation.
    inbound = outbound = false;
    OMBRIK_LOG(Error, "%s", kNoProfile);
    return false;
}

bool AdvancedFirewallConfigurator::authorizeApplication(const Foundation::String&, const Foundation::String&, bool,
                                                        bool)
{
    OMBRIK_LOG(Error, "%s", kNoProfile);
    return false;
}

bool FirewallConfigurator::initialize(bool)
{
    OMBRIK_LOG(Debug, "The firewall's authorised-programs list is not available on this system.");
    return false;
}

bool FirewallConfigurator::isFirewallEnabled(bool& enabled)
{
    enabled = false;
    OMBRIK_LOG(Error, "%s", kNoProfile);
    return false;
}

bool FirewallConfigurator::enableFirewall()
{
    OMBRIK_LOG(Error, "%s", kNoProfile);
    return false;
}

bool FirewallConfigurator::disableFirewall()
{
    OMBRIK_LOG(Error, "%s", kNoProfile);
    return false;
}

bool FirewallConfigurator::isApplicationAuthorized(bool& authorized, bool& enabled, const Foundation::String&)
{
    // Reads as not authorised in either flag, just as in the rule-policy class, so callers can
    // treat both alike through IFirewallConfigurator.
    authorized = enabled = false;
    OMBRIK_LOG(Error, "%s", kNoProfile);
    return false;
}

// Adds no entry, whatever the two flags ask for; false tells the caller that this call authorised
// nothing.
bool FirewallConfigurator::authorizeApplication(const Foundation::String&, const Foundation::String&, bool, bool)
{
    OMBRIK_LOG(Error, "%s", kNoProfile);
    return false;
}

} // namespace Ombrik::Talveen::Network
