/*
 * Wraps three tracker methods as function objects over the inherited callMethod, each checking its
 * own input or reply and logging how the call ended. The two that send a server state serialize it
 * first and give up with code 1, before any network traffic, when that fails. Otherwise the result
 * of callMethod goes back to the caller unchanged, except where a successful reply lacks the
 * expected pin.
 */
#include "Networking/TrackerService/TrackerServerMethods.h"

#include "Networking/TrackerService/CryptoHelper.h"
#include "Server/Core/Logging/EscapedText.h"

OMBRIK_DEFINE_LOGGER(Ombrik::Talveen::Networking::TrackerService::GenerateServerPin, "core.trackerService")
OMBRIK_DEFINE_LOGGER(Ombrik::Talveen::Networking::TrackerService::ResubmitServerState, "core.trackerService")
OMBRIK_DEFINE_LOGGER(Ombrik::Talveen::Networking::TrackerService::UpdateServerState, "core.trackerService")

namespace Ombrik::Talveen::Networking::TrackerService {

TrackerMethodCall::Result GenerateServerPin::operator()(Foundation::String& pin)
{
    pin = Foundation::String();
    Json::Value reply;
    const Result result = callMethod(true, "generateServerPin", Json::Value(Json::objectValue), reply);
    if (result.code != 0)
    {
        OMBRIK_LOG(Error, "generateServerPin() call failed");
        return result;
    }
    // Code 0 doesn't prove that a pin came, since callMethod also accepts replies without an error
    // code or that aren't objects. isObject has to come first because isMember can't be used on,
    // say, an array. The convertibility test lets a number through, so 1234 becomes "1234", and
    // keeps asString from throwing on an object or array.
    if (!reply.isObject() || !reply.isMember("serverPin") || reply["serverPin"].isNull() ||
        !reply["serverPin"].isConvertibleTo(Json::stringValue))
    {
        OMBRIK_LOG(Error, "Server pin generation failed!");
        return {103, "The tracker's reply holds no server pin"};
    }
    pin = Foundation::String(reply["serverPin"].asString());
    OMBRIK_LOG(Debug, "generated server pin: %s", Logging::escapeControlCharacters(pin.c_str()).c_str());
    return result;
}

TrackerMethodCall::Result ResubmitServerState::operator()(const Foundation::AutoPtr<ServerState>& state)
{
    Json::Value serialized;
    // The state must not be null; it is used without a test.
    if (!state->serialize(serialized))
    {
        OMBRIK_LOG(Error, "Failed to serialize server state");
        return {1, "Failed to serialize server state!"};
    }
    Json::Value parameters(Json::objectValue);
    // Nested under its own key, so no member of the state can collide with the "name" and
    // "version" that callMethod adds.
    parameters["state"] = serialized;
    Json::Value reply;
    const Result result = callMethod(true, "resubmitServerState", parameters, reply);
    if (result.code != 0)
        OMBRIK_LOG(Error, "resubmitServerState() call failed");
    else
        OMBRIK_LOG(Debug, "resubmitServerState() succeeded");
    return result;
}

TrackerMethodCall::Result UpdateServerState::operator()(const Foundation::AutoPtr<ServerState>& state)
{
    Json::Value serialized;
    if (!state->serialize(serialized))
    {
        OMBRIK_LOG(Error, "Failed to serialize server state");
        return {1, "Failed to serialize server state!"};
    }
    Json::Value parameters(Json::objectValue);
    parameters["serverId"] = state->getServerId().c_str();
    // The server id beside it stays readable, while the remote id is passed only to the encryption
    // as its key.
    parameters["encryptedState"] = CryptoHelper::encryptJson(serialized, state->getRemoteId()).c_str();
    Json::Value reply;
    // False selects plain HTTP on port 1112, so the state may go into the parameters only in its
    // encrypted form.
    const Result result = callMethod(false, "updateServerState", parameters, reply);
    if (result.code != 0)
        OMBRIK_LOG(Error, "updateServerState() call failed");
    else
        OMBRIK_LOG(Debug, "updateServerState() succeeded");
    return result;
}

} // namespace Ombrik::Talveen::Networking::TrackerService
