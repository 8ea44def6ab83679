#pragma once

#include "Server/Core/Logging/Logging.h"
#include "Server/Core/Network/IFirewallConfigurator.h"

namespace Ombrik::Talveen::Network {

// The firewall's rule policy (inbound and outbound rules per program). This system has no
// firewall interface of that kind, so the configurator cannot be initialised and every
// operation reports failure.
class AdvancedFirewallConfigurator : public IFirewallConfigurator
{
public:
    bool initialize(bool elevated) override;
    bool isFirewallEnabled(bool& enabled) override;
    bool enableFirewall() override;
    bool disableFirewall() override;
    bool isApplicationAuthorized(bool& inbound, bool& outbound, const Foundation::String& imagePath) override;
    bool authorizeApplication(const Foundation::String& imagePath, const Foundation::String& name, bool addInbound,
                              bool addOutbound) override;

    OMBRIK_DECLARE_LOGGER();
};

} // namespace Ombrik::Talveen::Network
