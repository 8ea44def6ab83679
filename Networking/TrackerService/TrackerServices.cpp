#include "Networking/TrackerService/TrackerServices.h"

#include "Server/Core/Settings/InfoUtil.h"

#include <Poco/Net/IPAddress.h>

OMBRIK_DEFINE_LOGGER(Ombrik::Talveen::Networking::TrackerService::TrackerServices, "core.server")

namespace Ombrik::Talveen::Networking::TrackerService {

namespace {

// Scope ids mean something only on this machine.
Foundation::String withoutScope(const Poco::Net::SocketAddress& address)
{
    const Poco::Net::IPAddress host(address.host().addr(), address.host().length());
    return Poco::Net::SocketAddress(host, address.port()).toString();
}

} // namespace

TrackerServices::TrackerServices() = default;

TrackerServices::~TrackerServices()
{
    try
    {
        unregisterServer();
    }
    catch (const Poco::Exception& e)
    {
        OMBRIK_LOG(Error, "Exception caught while stopping tracker services: %s", e.displayText().c_str());
    }
}

bool TrackerServices::registerServer(const Foundation::List<Poco::Net::SocketAddress>& list)
{
    if (!Core::InfoUtil::instance().isTrackerServiceAllowed()) {
        OMBRIK_LOG(Info, "Tracker service is remotely disabled");
        return false;
    }
    Foundation::List<Foundation::String> texts;
    for (const Poco::Net::SocketAddress& address : list)
        texts.append(withoutScope(address));
    Poco::FastMutex::ScopedLock lock(mutex);
    addresses = texts;
    return true;
}

bool TrackerServices::unregisterServer()
{
    if (!Core::InfoUtil::instance().isTrackerServiceAllowed()) {
        OMBRIK_LOG(Info, "Tracker service is remotely disabled");
        return false;
    }
    Poco::FastMutex::ScopedLock lock(mutex);
    addresses->clear();
    return true;
}

Foundation::List<Foundation::String> TrackerServices::registeredAddresses()
{
    Poco::FastMutex::ScopedLock lock(mutex);
    return addresses;
}

} // namespace Ombrik::Talveen::Networking::TrackerService
