/*
 * Offers playback start, playback close and segment preparation over two transports, a
 * message-based session protocol and JSON method calls. Both handlers read the request with
 * parseInitRequest, add the client's identity from the connection and call the same Sessions
 * interface, whose implementation here forwards to the TranscodingManager. Failures come back from
 * there as text or false, and each transport reports them in its own form. The handlers keep no
 * playback state; it is reached by playback id.
 */
#include "Server/Core/Playback/PlaybackService.h"

#include "Server/Core/Korvellink/ClientInfo.h"
#include "Server/Core/KorvellinkSecurity/AuthenticationInfo.h"
#include "Server/Core/Network/AuthenticationManager.h"
#include "Server/Core/Network/JsonRequestHandlerFactory.h"
#include "Server/Core/Playback/InitRequestReader.h"
#include "Server/Transcoding/TranscodingManager.h"

#include <Poco/Net/HTTPServerRequest.h>

OMBRIK_DEFINE_LOGGER(Ombrik::Talveen::Model::PlaybackService::KorvellinkHandlerImpl, "playback")

namespace Ombrik::Talveen::Model {

using Foundation::AutoPtr;
using Foundation::String;
using Korvellink::Message;
using Transcoding::InitRequest;
using Transcoding::InitResponse;

namespace {

// Starts the body of each outgoing message; the type member tells the client how to read the rest.
Json::Value typedBody(const char* type)
{
    Json::Value body(Json::objectValue);
    body["type"] = type;
    return body;
}

// Holds no state of its own, so separate instances act on the same playbacks through the
// TranscodingManager singleton. Handlers see just the Sessions interface and can be given another
// implementation.
class ManagerSessions : public PlaybackService::Sessions
{
public:
    void initLiveTranscoding(InitResponse& response, const InitRequest& request) override
    {
        response = Transcoding::TranscodingManager::instance().initLiveTranscoding(request, nullptr);
    }
    // The callers treat the returned text as an error message and an empty one as success.
    String closeLiveTranscoding(const String& playbackId, const String& userName) override
    {
        return Transcoding::TranscodingManager::instance().closeLiveTranscodingForUser(playbackId, userName);
    }
    bool prepareSegment(const String& playbackId, double time) override
    {
        return Transcoding::TranscodingManager::instance().prepareSegment(playbackId, time);
    }
};

// Used by both transports, for a time that is no number as well as for a segment that could not be
// prepared.
const char* const kInvalidTime = "Invalid time.";

} // namespace

PlaybackService::SessionsPtr PlaybackService::managerSessions()
{
    return std::make_shared<ManagerSessions>();
}

// Used both to register the JSON handler and to tell the calls apart in handleMethod, so the two
// places can't drift apart. The session protocol has its own type names.
const char* const PlaybackService::kInitPlaybackMethod = "initPlayback";
const char* const PlaybackService::kClosePlaybackMethod = "closePlayback";
const char* const PlaybackService::kPrepareSegmentMethod = "prepareSegment";

const String& PlaybackService::serviceUrn()
{
    // Built on the first call, so it doesn't depend on the order in which static objects of other
    // source files are initialized.
    static const String urn("urn:korvel-link:com.ombrik.v2.playback-service");
    return urn;
}

// Shared by both transports, so a client gets the same members over either of them. Error text is
// not written; callers test errorMessage before they come here.
Json::Value PlaybackService::writeInitResponse(const InitResponse& response)
{
    Json::Value written(Json::objectValue);
    written["playbackId"] = response.playbackId.str();
    written["playbackURL"] = response.playbackURL.str();
    written["encryptionKeyPath"] = response.encryptionKeyPath.str();
    written["encryptionKey"] = response.encryptionKey.str();
    written["segmentLength"] = response.segmentLength;
    const InitResponse::URLPattern& pattern = response.simplePlayback.regularURLPattern;
    // Without a main content pattern the whole simplePlayback member is left out, even if a
    // subtitle pattern is set.
    if (!pattern.mainContent.isEmpty()) {
        Json::Value regular(Json::objectValue);
        regular["mainContent"] = pattern.mainContent.str();
        if (!pattern.subtitles.isEmpty())
            regular["subtitles"] = pattern.subtitles.str();
        // Indexing creates the missing simplePlayback object on the way.
        written["simplePlayback"]["regularURLPattern"] = regular;
    }
    return written;
}

// ---- session protocol ----

void PlaybackService::KorvellinkHandlerImpl::install(Korvellink::Server& server, SessionsPtr sessions)
{
    server.addDelegate(new KorvellinkHandlerImpl(server, std::move(sessions)));
}

// The parameters have the same names as the members. In the initializers the inner name is the
// parameter; in the body sessions would mean the parameter too, which has been moved from.
PlaybackService::KorvellinkHandlerImpl::KorvellinkHandlerImpl(Korvellink::Server& server, SessionsPtr sessions)
    : server(server), sessions(std::move(sessions))
{
}

void PlaybackService::KorvellinkHandlerImpl::sessionOpened(const String&) {}

// Nothing is kept per session here, so there is nothing to release, and playbacks are not ended
// from this place.
void PlaybackService::KorvellinkHandlerImpl::sessionClosed(const String&, Korvellink::Server::DisconnectReason) {}

// Handles one message from start to answer. Messages for other services are left alone, and a type
// that matches none of the three gets no reply.
void PlaybackService::KorvellinkHandlerImpl::messageReceived(const String& sessionId, const Message& message)
{
    if (message.serviceUrn != serviceUrn())
        return;
    const Json::Value body = message.body();
    const std::string type = body["type"].asString();
    if (type == "INIT_PLAYBACK") {
        initPlayback(sessionId, message, body);
    } else if (type == "CLOSE_PLAYBACK") {
        // The user name comes from the session and not from the message, so a client can't name
        // another user in the body.
        const String error = sessions->closeLiveTranscoding(String(body["playbackId"].asString()), userNameOf(sessionId));
        Json::Value answer = typedBody("CLOSE_PLAYBACK_RESPONSE");
        // A failed close is still answered with the normal response type and carries its text in
        // an extra member, whereas the other two requests answer failures with ERROR.
        if (!error.isEmpty())
            answer["playbackErrorMessage"] = error.str();
        reply(sessionId, message, answer);
    } else if (type == "PREPARE_SEGMENT") {
        const Json::Value& time = body["time"];
        // The type test must come first, because asDouble throws on a value such as a string; the
        // || then skips the call to prepareSegment.
        if (!time.isNumeric() || !sessions->prepareSegment(String(body["playbackId"].asString()), time.asDouble())) {
            sendError(sessionId, message, kInvalidTime);
            return;
        }
        reply(sessionId, message, typedBody("PREPARE_SEGMENT_RESPONSE"));
    }
}

// Gives an empty name if the session has no authentication info. initPlayback has ruled that case
// out before it calls this, but a close request arrives here without such a test.
String PlaybackService::KorvellinkHandlerImpl::userNameOf(const String& sessionId)
{
    const AutoPtr<Network::KorvellinkSecurity::AuthenticationInfo> authentication =
        server.setSessionAttribute<Network::KorvellinkSecurity::AuthenticationInfo>(sessionId, String(), nullptr);
    return authentication ? Model::AuthenticationManager::instance().userNameForUserId(authentication->userId) : String();
}

void PlaybackService::KorvellinkHandlerImpl::initPlayback(const String& sessionId, const Message& message, const Json::Value& body)
{
    // The item resolves with the session's user, so the login is checked before the request
    // is read.
    const AutoPtr<Korvellink::ClientInfo> clientInfo = server.setSessionAttribute<Korvellink::ClientInfo>(sessionId, String(), nullptr);
    if (!clientInfo) {
        sendError(sessionId, message, "Missing client info");
        return;
    }
    const AutoPtr<Network::KorvellinkSecurity::AuthenticationInfo> authentication =
        server.setSessionAttribute<Network::KorvellinkSecurity::AuthenticationInfo>(sessionId, String(), nullptr);
    if (!authentication) {
        sendError(sessionId, message, "Not authenticated");
        return;
    }

    InitRequest request;
    String error;
    // The playback values lie in the nested "request" member, unlike the JSON transport, where
    // they are the parameters themselves.
    if (!parseInitRequest(request, body["request"], authentication->userId, error)) {
        // The fallback text keeps an ERROR answer from going out with an empty message.
        sendError(sessionId, message, error.isEmpty() ? String("Unknown error") : error);
        return;
    }
    // Identity is taken from the session after parsing, which leaves these fields alone, so
    // members of those names in the client's JSON have no effect.
    request.clientId = clientInfo->clientId();
    request.userName = userNameOf(sessionId);
    request.deviceName = clientInfo->deviceName();
    request.clientAddress = clientInfo->address().host().toString();
    request.clientVersion = clientInfo->version();

    InitResponse response;
    sessions->initLiveTranscoding(response, request);
    // initLiveTranscoding reports failure through this text, so it must be tested before the other
    // response fields are used.
    if (!response.errorMessage.isEmpty()) {
        sendError(sessionId, message, response.errorMessage);
        return;
    }
    Json::Value answer = typedBody("INIT_PLAYBACK_RESPONSE");
    answer["response"] = writeInitResponse(response);
    reply(sessionId, message, answer);
}

// The id of the request goes into the answer, so the client can match the two when several
// requests are open.
void PlaybackService::KorvellinkHandlerImpl::reply(const String& sessionId, const Message& request, const Json::Value& body)
{
    Message answer(serviceUrn(), body);
    answer.inReplyTo = request.id;
    server.sendMessage(sessionId, answer);
}

// Errors take the same way as normal answers and are therefore matched to their request as well.
void PlaybackService::KorvellinkHandlerImpl::sendError(const String& sessionId, const Message& request, const String& text)
{
    Json::Value body = typedBody("ERROR");
    body["errorMessage"] = text.str();
    reply(sessionId, request, body);
}

// ---- JSON ----

void PlaybackService::JsonHandler::install(Network::JsonRequestHandlerFactory& factory, SessionsPtr sessions)
{
    // One handler object is registered under all three names, and handleMethod tells the calls
    // apart by the method it is given. The local pointer holds the object during the loop.
    AutoPtr<Network::JsonHandler> handler(new JsonHandler(std::move(sessions)));
    for (const char* method : {kInitPlaybackMethod, kClosePlaybackMethod, kPrepareSegmentMethod})
        factory.addHandler(method, handler);
}

PlaybackService::JsonHandler::JsonHandler(SessionsPtr sessions) : sessions(std::move(sessions)) {}

// A failed start or segment request is reported through errorMessage with a null result; on
// success errorMessage stays as the caller passed it.
Json::Value PlaybackService::JsonHandler::handleMethod(const String& method, const Json::Value& params, String& errorMessage,
                                                       const ClientInfo& clientInfo)
{
    if (method == kInitPlaybackMethod) {
        InitRequest request;
        if (!parseInitRequest(request, params, clientInfo.userId, errorMessage))
            return Json::Value();
        // As in the session protocol, identity comes from the connection's client info and is set
        // after parsing.
        request.clientId = clientInfo.clientId;
        request.userName = clientInfo.userName;
        request.deviceName = clientInfo.deviceName;
        request.clientAddress = clientInfo.request.clientAddress().host().toString();
        request.clientVersion = clientInfo.version;
        InitResponse response;
        sessions->initLiveTranscoding(response, request);
        if (!response.errorMessage.isEmpty()) {
            errorMessage = response.errorMessage;
            return Json::Value();
        }
        return writeInitResponse(response);
    }
    // The text from the manager is the result itself, an empty string on success, so a failed
    // close doesn't set errorMessage.
    if (method == kClosePlaybackMethod)
        return sessions->closeLiveTranscoding(String(params["playbackId"].asString()), clientInfo.userName).str();
    if (method == kPrepareSegmentMethod) {
        const Json::Value& time = params["time"];
        if (!time.isNumeric() || !sessions->prepareSegment(String(params["playbackId"].asString()), time.asDouble()))
            errorMessage = kInvalidTime;
        // Success has no data to return either, so errorMessage alone tells the two outcomes
        // apart.
        return Json::Value();
    }
    // Reached for a method other than the three registered ones; it yields null without an error
    // text.
    return Json::Value();
}

} // namespace Ombrik::Talveen::Model
