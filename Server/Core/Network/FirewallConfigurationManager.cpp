/*
 * Walks an ordered list of configurators until one settles the matter. A failure to initialise, to
 * read the program's status or to authorise it is logged and moves on to the next configurator.
 * False comes back only when the list is used up, which includes an empty list.
 */
#include "Server/Core/Network/FirewallConfigurationManager.h"

#include "Platform/KnownFolders/KnownFolders.h"
#include "Server/Core/Network/AdvancedFirewallConfigurator.h"
#include "Server/Core/Network/FirewallConfigurator.h"

OMBRIK_DEFINE_LOGGER(Ombrik::Talveen::Network::FirewallConfigurationManager, "firewall")

namespace Ombrik::Talveen::Network {

FirewallConfigurationManager& FirewallConfigurationManager::instance()
{
    // Built on first use; the language makes this initialisation thread-safe. The lambdas only say
    // how to make a configurator, and none is made until configure() runs.
    static FirewallConfigurationManager manager(
        {[] { return std::unique_ptr<IFirewallConfigurator>(new AdvancedFirewallConfigurator); },
         [] { return std::unique_ptr<IFirewallConfigurator>(new FirewallConfigurator); }},
        Foundation::String(Platform::KnownFolders::executableFile()));
    return manager;
}

FirewallConfigurationManager::FirewallConfigurationManager(std::vector<ConfiguratorFactory> configurators,
                                                           Foundation::String imagePath)
    : configurators(std::move(configurators)), imagePath(std::move(imagePath))
{
}

bool FirewallConfigurationManager::configure()
{
    for (const ConfiguratorFactory& make : configurators) {
        const std::unique_ptr<IFirewallConfigurator> configurator = make();
        if (!configurator->initialize(false)) {
            OMBRIK_LOG(Error, "Can't initialize firewall configurator object!");
            continue;
        }
        bool enabled = false;
        configurator->isFirewallEnabled(enabled);
        // An inactive firewall ends the search with success, and later configurators aren't asked.
        if (!enabled) {
            OMBRIK_LOG(Debug, "Firewall is not activated. Port configuration is not needed.");
            return true;
        }
        bool first = false;
        bool second = false;
        if (!configurator->isApplicationAuthorized(first, second, imagePath)) {
            OMBRIK_LOG(Error, "Can't read application status from the firewall!");
            continue;
        }
        if (first && second)
            return true;
        // The flags are inverted because the call takes what is missing: first true and second
        // false are passed as false and true, which asks for the second alone.
        if (configurator->authorizeApplication(imagePath, Foundation::String(kEntryName), !first, !second))
            return true;
        OMBRIK_LOG(Error, "Can't authorize application in the firewall!");
    }
    return false;
}

} // namespace Ombrik::Talveen::Network
