#pragma once

#include "Server/Foundation/RefCountedObject.h"
#include "Server/Foundation/String.h"

#include <Poco/Net/HTTPServerRequest.h>

#include <json/value.h>

namespace Ombrik::Talveen::Network {

/// The interface by which a service offers methods on the JSON endpoint ("/json-1.0").
/// One handler may serve several method names. Handlers are called from many connection
/// threads at once and guard their own state.
class JsonHandler : public Foundation::RefCountedObject
{
public:
    /// What the endpoint knows of the caller of one method call. Lives for that call only.
    struct ClientInfo
    {
        Poco::Net::HTTPServerRequest& request;
        Foundation::String clientId;
        double version;
        bool authenticated;
        /// The user id that authentication produced; empty when it failed.
        Foundation::String userId;
        Foundation::String userName;
        Foundation::String deviceName;
    };
    /// The name the item services use for it.
    using CallInfo = ClientInfo;

    /// Runs one call of the named method. May throw (AuthenticationException refuses the
    /// caller); a text written into errorMessage goes into the reply beside the result.
    virtual Json::Value handleMethod(const Foundation::String& method, const Json::Value& params,
                                     Foundation::String& errorMessage, const ClientInfo& clientInfo) = 0;

    /// True when the caller must have passed authentication.
    virtual bool requiresAuthentication() = 0;

    /// True when the caller must connect from a loopback address.
    virtual bool isLocalhostOnly() = 0;
};

} // namespace Ombrik::Talveen::Network
