#pragma once

#include "Server/Foundation/String.h"

namespace Ombrik::Talveen::Network {

// One way of reading and changing the system firewall's rules for this program.
class IFirewallConfigurator
{
public:
    // Makes the firewall objects, with administrator rights when elevated. False when they
    // could not be made, or when the configurator is initialised already.
    virtual bool initialize(bool elevated) = 0;
    // Whether the firewall is on; enabled is false whenever the query fails.
    virtual bool isFirewallEnabled(bool& enabled) = 0;
    virtual bool enableFirewall() = 0;
    virtual bool disableFirewall() = 0;
    // Whether the lookup succeeded; the two flags say which entries for the program exist
    // (the meaning depends on the configurator) and both start false.
    virtual bool isApplicationAuthorized(bool& first, bool& second, const Foundation::String& imagePath) = 0;
    // Adds the entries that are missing.
    virtual bool authorizeApplication(const Foundation::String& imagePath, const Foundation::String& name,
                                      bool firstMissing, bool secondMissing) = 0;
    virtual ~IFirewallConfigurator() = default;
};

} // namespace Ombrik::Talveen::Network
