#pragma once

#include "Networking/TrackerService/ServerState.h"
#include "Networking/TrackerService/TrackerMethodCall.h"
#include "Server/Core/Logging/Logging.h"
#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/String.h"

namespace Ombrik::Talveen::Networking::TrackerService {

// "generateServerPin" over HTTPS: a new server pin.
class GenerateServerPin : public TrackerMethodCall
{
public:
    // The pin stays empty unless the result is 0; 103 when the reply holds no "serverPin".
    Result operator()(Foundation::String& pin);
    OMBRIK_DECLARE_LOGGER();
};

// "resubmitServerState" over HTTPS: the whole state in the clear.
class ResubmitServerState : public TrackerMethodCall
{
public:
    Result operator()(const Foundation::AutoPtr<ServerState>& state);
    OMBRIK_DECLARE_LOGGER();
};

// "updateServerState" over plain HTTP: the server id and the state encrypted under its remote id.
class UpdateServerState : public TrackerMethodCall
{
public:
    Result operator()(const Foundation::AutoPtr<ServerState>& state);
    OMBRIK_DECLARE_LOGGER();
};

} // namespace Ombrik::Talveen::Networking::TrackerService
