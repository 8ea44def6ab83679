#include "Server/Core/Network/CompoundFactory.h"

#include "Server/Core/Network/HTTPRequestHandlerWrapper.h"

namespace Ombrik::Talveen::Network {

CompoundFactory::CompoundFactory(const FactoryList& factories, const FactoryPtr& defaultFactory)
    : factories(factories), defaultFactory(defaultFactory)
{
}

CompoundFactory::~CompoundFactory() = default;

Poco::Net::HTTPRequestHandler* CompoundFactory::createRequestHandler(const Poco::Net::HTTPServerRequest& request)
{
    for (FactoryPtr& factory : factories)
    {
        // A null entry throws Poco::NullPointerException, which the connection handles.
        if (Poco::Net::HTTPRequestHandler* handler = factory->createRequestHandler(request))
            return new HTTPRequestHandlerWrapper(handler);
    }
    if (defaultFactory.isNull())
        return nullptr;
    Poco::Net::HTTPRequestHandler* handler = defaultFactory->createRequestHandler(request);
    return handler ? new HTTPRequestHandlerWrapper(handler) : nullptr;
}

} // namespace Ombrik::Talveen::Network
