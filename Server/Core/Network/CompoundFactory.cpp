/*
 * Joins several handler factories into one. A request runs through the list until a factory
 * returns a handler, and a stop event raised on this object is repeated on the serverStopped event
 * of each non-null factory.
 */
#include "Server/Core/Network/CompoundFactory.h"

#include "Server/Core/Network/HTTPRequestHandlerWrapper.h"

#include <Poco/Delegate.h>

namespace Ombrik::Talveen::Network {

CompoundFactory::CompoundFactory(const FactoryList& factories, const FactoryPtr& defaultFactory)
    : factories(factories), defaultFactory(defaultFactory)
{
    serverStopped += Poco::delegate(this, &CompoundFactory::onServerStopped);
}

CompoundFactory::~CompoundFactory()
{
    // This delegate equals the one added in the constructor, by object and method, which is how it
    // is found. Left subscribed, it would call into a destroyed object.
    serverStopped -= Poco::delegate(this, &CompoundFactory::onServerStopped);
}

void CompoundFactory::onServerStopped(const void* sender, const bool& abortCurrent)
{
    for (FactoryPtr& factory : factories)
    {
        if (!factory.isNull())
            factory->serverStopped.notify(sender, abortCurrent);
    }
    if (!defaultFactory.isNull())
        defaultFactory->serverStopped.notify(sender, abortCurrent);
}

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
    // Null stays null: a wrapper around nothing would look like a match to the caller.
    return handler ? new HTTPRequestHandlerWrapper(handler) : nullptr;
}

} // namespace Ombrik::Talveen::Network
