#pragma once

#include "Server/Core/Network/HTTPRequestHandlerFactory.h"
#include "Server/Foundation/List.h"

#include <Poco/SharedPtr.h>

namespace Ombrik::Talveen::Network {

// The one factory an HTTP server holds: asks its factories in the order they were added and
// then the default factory; the first handler it gets wins and is wrapped. Hands the server's
// stop on to every factory, so handlers of long requests can end at once.
class CompoundFactory : public HTTPRequestHandlerFactory
{
public:
    using FactoryPtr = Poco::SharedPtr<HTTPRequestHandlerFactory>;
    using FactoryList = Foundation::List<FactoryPtr>;

    // Copies the list; it never changes afterwards, so lookups take no lock.
    CompoundFactory(const FactoryList& factories, const FactoryPtr& defaultFactory);
    ~CompoundFactory() override;

    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest& request) override;

private:
    void onServerStopped(const void* sender, const bool& abortCurrent);

    FactoryList factories;
    FactoryPtr defaultFactory;
};

} // namespace Ombrik::Talveen::Network
