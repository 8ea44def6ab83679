#pragma once

#include "Server/Core/Logging/Logging.h"
#include "Server/Core/Network/IFirewallConfigurator.h"

namespace Ombrik::Talveen::Network {

// The firewall's list of authorised programs. This system has no firewall interface of that
// kind, so the configurator cannot be initialised and every operation reports failure.
class FirewallConfigurator : public IFirewallConfigurator
{
public:
    bool initialize(bool elevated) override;
    bool isFirewallEnabled(bool& enabled) override;
    bool enableFirewall() override;
    bool disableFirewall() override;
    bool isApplicationAuthorized(bool& authorized, bool& enabled, const Foundation::String& imagePath) override;
    bool authorizeApplication(const Foundation::String& imagePath, const Foundation::String& name,
                              bool firstMissing, bool secondMissing) override;

    OMBRIK_DECLARE_LOGGER();
};

} // namespace Ombrik::Talveen::Network
