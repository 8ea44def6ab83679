#pragma once

#include "Server/Core/Logging/Logging.h"
#include "Server/Foundation/List.h"
#include "Server/Foundation/Set.h"
#include "Server/Foundation/String.h"

#include <Poco/Mutex.h>
#include <Poco/Timespan.h>
#include <Poco/Timestamp.h>

#include <cstddef>
#include <memory>
#include <string>

namespace Poco {
class URI;
namespace Net {
class HTTPClientSession;
}
} // namespace Poco

namespace Ombrik::Talveen::Networking::TrackerService {

// Keeps the tracker configuration for the process: the tracker server addresses, how often the
// remote document is looked at, and the version lists that allow or refuse the tracker service.
// Its persistent form lives in "Application.prefs", carried by InfoUtil.
class TrackerConfigurationRetriever
{
public:
    static TrackerConfigurationRetriever& instance();

    // Looks at the remote document when due; true when it did (the state should be stored).
    bool downloadConfiguration();
    // Times in the form "%e %b %Y %H:%M:%S" (UTC); true when the text is non-empty.
    bool getConfiguration(Foundation::String& text, Foundation::String& lastModified, Foundation::String& lastPolling,
                          int& pollingInterval);
    // Restores a stored state; the result of parsing the text.
    bool setConfiguration(const Foundation::String& text, const Foundation::String& lastModified,
                          const Foundation::String& lastPolling, int pollingInterval);
    bool isTrackerServiceAllowed();
    Foundation::List<Foundation::String> getServerAddresses();

    // The host that serves "/trackerService2.plist" over plain HTTP, "host" or "host:port".
    void setConfigurationHost(const Foundation::String& host);
    // The host of the setting "TrackerConfigurationHost", used unless one was set above.
    void setSettingsHost(const Foundation::String& host);

    // The configuration comes over plain HTTP: its size and the time of each exchange (connect,
    // send, and the whole reply) are bounded.
    static constexpr std::size_t kMaxConfigurationSize = 1024 * 1024;
    static inline const Poco::Timespan kRequestTimeout{5, 0};
    // For tests: a shorter time-out of every retriever's exchanges.
    static void setRequestTimeout(const Poco::Timespan& timeout);

    // Replaces the addresses and both version lists only when the text holds server addresses.
    virtual bool parseConfiguration(const Foundation::String& text);
    virtual double serverVersion();

    OMBRIK_DECLARE_LOGGER();

    TrackerConfigurationRetriever();
    virtual ~TrackerConfigurationRetriever() = default;

private:
    // The host requests go to; called with the mutex held.
    std::string currentHost() const;
    bool isRemoteServerListModified(bool& modified);
    // A session of the default session factory, with the time-out set.
    static std::unique_ptr<Poco::Net::HTTPClientSession> openSession(const Poco::URI& uri);
    void noteRemoteDate(const std::string& header, bool& newer);

    Poco::Timestamp lastModified{0};
    Poco::Timestamp lastPolling{0};
    Foundation::String configurationText;
    Foundation::List<Foundation::String> serverAddresses;
    int pollingInterval = 24;
    Foundation::Set<Foundation::String> whiteList;
    Foundation::Set<Foundation::String> blackList;
    Poco::Mutex mutex;
    bool forceCheck = true;
    // Empty: settingsHost.
    std::string configurationHost;
    std::string settingsHost;
};

} // namespace Ombrik::Talveen::Networking::TrackerService
