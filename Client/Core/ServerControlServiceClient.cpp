// The client side of the server-control methods, over the tray's procedure calls.
#include "Server/Core/ServerControl/ServerControlService.h"

#include "Client/Core/ServerProcedureCall.h"

namespace Ombrik::Talveen::Model {

namespace {

// The "result" of a successful reply; a missing reply or an error reply gives none.
bool call(const Foundation::String& method, const Json::Value& params, Json::Value& result)
{
    const Json::Value reply = Networking::ServerProcedureCall::callProcedure(method.str(), params);
    if (!reply.isObject())
        return false;
    // The reply is const, so looking up a missing key gives null without adding it. An absent or
    // null errorCode and a whole number 0 mean success; 5, true or the string "0" mean failure.
    const Json::Value& errorCode = reply["errorCode"];
    if (!errorCode.isNull() && !(errorCode.isIntegral() && errorCode.asLargestInt() == 0))
        return false;
    // A successful reply without a "result" still returns true and leaves result null, so callers
    // that need a value must check its type.
    result = reply["result"];
    return true;
}

bool call(const Foundation::String& method, const Json::Value& params = Json::Value())
{
    Json::Value ignored;
    return call(method, params, ignored);
}

} // namespace

bool ServerControlService::startServer()
{
    // True says only that the call was answered without an error; getServerState asks for the
    // state itself.
    return call(StartServer);
}

bool ServerControlService::stopServer()
{
    return call(StopServer);
}

Network::BaseServer::State ServerControlService::getServerState()
{
    Json::Value result;
    // The state travels as its name, so the enumerators are tried in turn until one has the same
    // name. A state added outside the two bounds would be reported as undefined, like an unknown
    // name or a failed call.
    if (call(GetServerState, Json::Value(), result) && result.isString())
        for (int value = Network::BaseServer::eServerUndefined; value <= Network::BaseServer::eServerStopped; ++value)
        {
            const auto state = static_cast<Network::BaseServer::State>(value);
            if (Network::BaseServer::serverStateName(state) == result.asString().c_str())
                return state;
        }
    return Network::BaseServer::eServerUndefined;
}

int ServerControlService::hasPluginVLC()
{
    Json::Value result;
    // Reduces a boolean or whole number to 0 or 1, so 3 gives 1. A failed call gives 0 too and
    // cannot be told from a plain no.
    if (call(HasPluginVLC, Json::Value(), result) && (result.isIntegral() || result.isBool()))
        return result.asBool() ? 1 : 0;
    return 0;
}

void ServerControlService::clearMissingCodecReport(bool doNotReportAgain)
{
    // The bare boolean is the whole params value, not a member of an object. The outcome is
    // dropped, here and in the other void methods, so callers do not learn of a failure.
    call(ClearMissingCodecReport, Json::Value(doNotReportAgain));
}

bool ServerControlService::reloadSharingConfiguration()
{
    return call(ReloadSharingConfiguration);
}

void ServerControlService::invalidatePasswords()
{
    call(InvalidatePasswords);
}

void ServerControlService::startExternalAccess()
{
    call(StartExternalAccess);
}

void ServerControlService::stopExternalAccess()
{
    call(StopExternalAccess);
}

void ServerControlService::startPortMapping()
{
    call(StartPortMapping);
}

void ServerControlService::stopPortMapping()
{
    call(StopPortMapping);
}

bool ServerControlService::getUseCustomInitialPort()
{
    Json::Value result;
    // The type test comes first because asBool would also convert numbers. A failed call reads as
    // false.
    return call(GetUseCustomInitialPort, Json::Value(), result) && result.isBool() && result.asBool();
}

int ServerControlService::getCustomInitialPort()
{
    Json::Value result;
    // The range is tested on the wide integer, since asInt throws for a number that does not fit
    // an int. 45601 is returned as it is; -1, 70000, a string or a failed call gives 0.
    if (call(GetCustomInitialPort, Json::Value(), result) && result.isIntegral() && result.asLargestInt() >= 0 &&
        result.asLargestInt() <= 65535)
        return result.asInt();
    return 0;
}

void ServerControlService::setUseCustomInitialPort(bool use)
{
    call(SetUseCustomInitialPort, Json::Value(use));
}

void ServerControlService::setCustomInitialPort(int port)
{
    call(SetCustomInitialPort, Json::Value(port));
}

} // namespace Ombrik::Talveen::Model
