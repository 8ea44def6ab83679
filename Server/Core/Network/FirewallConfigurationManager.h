#pragma once

#include "Server/Core/Logging/Logging.h"
#include "Server/Core/Network/IFirewallConfigurator.h"

#include <functional>
#include <memory>
#include <vector>

namespace Ombrik::Talveen::Network {

// Makes sure that the firewall lets the running program receive connections, through the
// rule policy first and the authorised-programs list second.
class FirewallConfigurationManager
{
public:
    using ConfiguratorFactory = std::function<std::unique_ptr<IFirewallConfigurator>()>;

    // The process-wide manager over the system's two configurators; never released.
    static FirewallConfigurationManager& instance();

    // Tries the configurators in order, each made for its turn and deleted after it.
    FirewallConfigurationManager(std::vector<ConfiguratorFactory> configurators, Foundation::String imagePath);

    // True when the firewall is off or the program is authorised (already, or by this call).
    bool configure();

    // The name under which the program is entered in the firewall.
    static constexpr char kEntryName[] = "MyrtaskServer";

    OMBRIK_DECLARE_LOGGER();

private:
    std::vector<ConfiguratorFactory> configurators;
    Foundation::String imagePath;
};

} // namespace Ombrik::Talveen::Network
