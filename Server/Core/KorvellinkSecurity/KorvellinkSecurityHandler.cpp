/*
 * Holds back a session's messages until it has logged in, then lets them pass to the wrapped
 * handler. The state of a session lives in its SessionData attribute, whose lock guards the flags,
 * both queues and their byte counts. Before login, a message of the authentication URN is answered
 * here, while other traffic, apart from the scrubbing preview, is queued until a limit is passed
 * and the session is ended. A successful LOGIN sends its answer, flushes the outgoing queue and
 * then the incoming one, and sets the authenticated flag last, all under that lock.
 */
#include "Server/Core/KorvellinkSecurity/KorvellinkSecurityHandler.h"

#include "Server/Core/Korvellink/ClientInfo.h"
#include "Server/Core/KorvellinkSecurity/AuthenticationInfo.h"
#include "Server/Core/Logging/EscapedText.h"
#include "Server/Core/Network/AuthenticationManager.h"
#include "Server/Core/Settings/InfoUtil.h"

#include <json/value.h>

OMBRIK_DEFINE_LOGGER(Ombrik::Talveen::Network::KorvellinkSecurityHandler, "korvellink.security")

namespace Ombrik::Talveen::Network {

using Foundation::AutoPtr;
using Foundation::String;
using Korvellink::Message;

namespace {

// Built at program start, before any session can exist.
const String theAuthenticationUrn("urn:korvel-link:com.ombrik.v2.authentication");
const String theScrubbingPreviewUrn("urn:korvel-link:com.ombrik.v1.scrubbingPreview");

// Yields an empty string for a body that is no object, a missing key or a value of another type,
// so callers need no checks of their own. The object test comes first because jsoncpp refuses a
// key lookup on, say, an array. A body of {"type": 5} thus gives an empty type, which matches no
// request.
String stringMember(const Json::Value& body, const char* key)
{
    if (!body.isObject())
        return String();
    const Json::Value& value = body[key];
    return value.isString() ? String(value.asString()) : String();
}

} // namespace

const String& KorvellinkSecurityHandler::authenticationUrn()
{
    return theAuthenticationUrn;
}

const String& KorvellinkSecurityHandler::scrubbingPreviewUrn()
{
    return theScrubbingPreviewUrn;
}

void KorvellinkSecurityHandler::install(Korvellink::Server& server)
{
    // The current handler is fetched as an argument, so before the new one takes its place. Each
    // call adds another layer around whatever is installed.
    server.setMessageHandler(new KorvellinkSecurityHandler(server, server.getMessageHandler()));
}

KorvellinkSecurityHandler::KorvellinkSecurityHandler(Korvellink::Server& server,
                                                     Korvellink::Server::MessageHandler* wrapped)
    : _server(server)
    , _wrapped(wrapped)
{
}

KorvellinkSecurityHandler::~KorvellinkSecurityHandler()
{
    delete _wrapped;
}

std::size_t KorvellinkSecurityHandler::messageBytes(const Message& message)
{
    std::size_t bytes = message.id.length() + message.inReplyTo.length() + message.serviceUrn.length()
        + message.bodyText.length();
    // An example: an id of 4, an empty inReplyTo, a URN of 40, a body of 1000 and one attachment
    // with a name of 3 and 2048 bytes of data come to 3095.
    for (const auto& [name, buffer] : message.attachments)
        bytes += name.length() + buffer.getSize();
    return bytes;
}

AutoPtr<KorvellinkSecurityHandler::SessionData> KorvellinkSecurityHandler::sessionData(const String& sessionId)
{
    // The new object is only an offer: flags and queues must survive from one message to the next,
    // so callers rely on getting the session's existing record if it has one. They also take a
    // null result to mean that there is nothing left to do.
    return _server.setSessionAttribute<SessionData>(sessionId, String(), AutoPtr<SessionData>(new SessionData));
}

bool KorvellinkSecurityHandler::isAuthenticated(const String& sessionId)
{
    // Passing null asks for the record without offering one, so a mere query leaves no state
    // behind. No record counts as not logged in.
    const AutoPtr<SessionData> data = _server.setSessionAttribute<SessionData>(sessionId, String(), nullptr);
    if (!data)
        return false;
    std::lock_guard<std::mutex> guard(data->lock);
    return data->authenticated;
}

void KorvellinkSecurityHandler::forceDisconnect(const String& sessionId, SessionData& data)
{
    const AutoPtr<Korvellink::ClientInfo> clientInfo
        = _server.setSessionAttribute<Korvellink::ClientInfo>(sessionId, String(), nullptr);
    OMBRIK_LOG(Warning, "Too many messages queued for client '%s' before authentication. Forcing disconnect.",
               Logging::escapeControlCharacters(clientInfo ? clientInfo->displayName().str() : "").c_str());
    // Set before the queues are emptied and under the caller's lock, so that messages still
    // arriving are dropped instead of filling them again, and a LOGIN still in progress gives up.
    data.disconnecting = true;
    data.incomingQueue->clear();
    data.outgoingQueue->clear();
    data.incomingBytes = 0;
    data.outgoingBytes = 0;
    _server.disconnectSession(sessionId);
}

void KorvellinkSecurityHandler::handleIncomingMessage(const String& sessionId, const Message& message)
{
    // After login even messages of the authentication URN go to the wrapped handler; the branch
    // below serves only sessions that are not logged in.
    if (message.serviceUrn == theScrubbingPreviewUrn || isAuthenticated(sessionId)) {
        _wrapped->handleIncomingMessage(sessionId, message);
        return;
    }
    if (message.serviceUrn == theAuthenticationUrn) {
        handleAuthenticationMessage(sessionId, message);
        return;
    }
    const AutoPtr<SessionData> data = sessionData(sessionId);
    if (!data)
        return;
    // A LOGIN flushes the queues and sets the flag under this same lock. A message is therefore
    // either queued in time for the flush or finds the flag set, and cannot be left behind in a
    // queue.
    std::lock_guard<std::mutex> guard(data->lock);
    if (data->disconnecting)
        return;
    // A login may have completed between the check above and here.
    if (data->authenticated) {
        _wrapped->handleIncomingMessage(sessionId, message);
        return;
    }
    const std::size_t bytes = messageBytes(message);
    // Both limits are inclusive: with 100 messages held the 101st is still accepted, and the 102nd
    // ends the session, as does one that would bring the total above 33554432 bytes.
    if (data->incomingQueue.size() < kMaxQueuedMessages && data->incomingBytes + bytes <= kMaxQueuedBytes) {
        data->incomingQueue.append(message);
        data->incomingBytes += bytes;
        return;
    }
    forceDisconnect(sessionId, *data);
}

void KorvellinkSecurityHandler::handleOutgoingMessage(const String& sessionId, const Message& message)
{
    // Held or sent on, the message is copied once either way.
    takeOutgoingMessage(sessionId, Message(message));
}

void KorvellinkSecurityHandler::takeOutgoingMessage(const String& sessionId, Message&& message)
{
    if (message.serviceUrn == theScrubbingPreviewUrn) {
        _wrapped->takeOutgoingMessage(sessionId, std::move(message));
        return;
    }
    const AutoPtr<SessionData> data = sessionData(sessionId);
    if (!data)
        return;
    {
        std::lock_guard<std::mutex> guard(data->lock);
        if (!data->authenticated) {
            // Once disconnecting, nothing held would ever be sent.
            if (data->disconnecting)
                return;
            // Measured before the move below, which may leave the message's texts and attachments
            // empty.
            const std::size_t bytes = messageBytes(message);
            // Only the bytes are bounded in this direction; the number of held messages is not.
            if (data->outgoingBytes + bytes > kMaxQueuedBytes) {
                forceDisconnect(sessionId, *data);
                return;
            }
            data->outgoingQueue.append(std::move(message));
            data->outgoingBytes += bytes;
            return;
        }
    }
    // Forwarded outside the session lock: the login sets the flag only after it has flushed
    // the held messages, so nothing sent now can overtake them.
    _wrapped->takeOutgoingMessage(sessionId, std::move(message));
}

void KorvellinkSecurityHandler::reply(const String& sessionId, const Message& request, const Json::Value& body)
{
    Message answer(theAuthenticationUrn, body);
    answer.inReplyTo = request.id;
    // Goes straight to the wrapped handler. This object's own outgoing path would queue the answer
    // of a session not yet logged in, and during a LOGIN it would lock the session's non-recursive
    // mutex a second time.
    _wrapped->handleOutgoingMessage(sessionId, answer);
}

void KorvellinkSecurityHandler::handleAuthenticationMessage(const String& sessionId, const Message& message)
{
    const Json::Value body = message.body();
    const String type = stringMember(body, "type");
    Model::AuthenticationManager& accounts = Model::AuthenticationManager::instance();

    if (type == "LOGIN") {
        const String userName = stringMember(body, "userName");
        const String password = stringMember(body, "password");
        String userId;
        // Checked before the session lock is taken, so other threads with messages for this
        // session do not wait for it. A failure changes no session state, and the client may try
        // again.
        if (!accounts.authenticate(userName, password, userId)) {
            Json::Value failure(Json::objectValue);
            failure["type"] = "LOGIN_FAILURE";
            reply(sessionId, message, failure);
            return;
        }
        const AutoPtr<SessionData> data = sessionData(sessionId);
        if (!data)
            return;
        const String remoteId = Core::InfoUtil::instance().remoteServerId();
        std::lock_guard<std::mutex> guard(data->lock);
        // Of two LOGINs that both passed the check above, the second to get the lock ends here
        // without an answer, so the queues are flushed once.
        if (data->disconnecting || data->authenticated)
            return;
        Json::Value success(Json::objectValue);
        success["type"] = "LOGIN_SUCCESS";
        success["userId"] = userId.str();
        success["remoteId"] = remoteId.str();
        reply(sessionId, message, success);
        // Stored before the held requests are passed on, so that a service handling one of them
        // can already find the user.
        _server.setSessionAttribute<KorvellinkSecurity::AuthenticationInfo>(
            sessionId, String(), AutoPtr<KorvellinkSecurity::AuthenticationInfo>(new KorvellinkSecurity::AuthenticationInfo(userId)));
        // What services sent meanwhile goes out right after the login's answer; the services'
        // answers to the held requests can only follow.
        for (const Message& held : data->outgoingQueue)
            _wrapped->handleOutgoingMessage(sessionId, held);
        data->outgoingQueue->clear();
        data->outgoingBytes = 0;
        for (const Message& held : data->incomingQueue)
            _wrapped->handleIncomingMessage(sessionId, held);
        data->incomingQueue->clear();
        data->incomingBytes = 0;
        data->authenticated = true;
        return;
    }

    if (type == "GET_SERVER_INFO") {
        Json::Value info(Json::objectValue);
        if (accounts.isMultiUserMode()) {
            info["mode"] = "MULTI_USER";
            // A null value becomes an array at the first append, so without any accounts the
            // client receives null and not an empty array.
            Json::Value list(Json::nullValue);
            const Foundation::Vector<String> names = accounts.userNames();
            for (const String& name : names) {
                Json::Value account(Json::objectValue);
                account["userName"] = name.str();
                account["protected"] = accounts.hasPassword(name);
                list.append(account);
            }
            info["accounts"] = list;
        } else {
            info["mode"] = "SINGLE_USER";
            info["protected"] = accounts.hasServerPassword();
        }
        info["passwordSalt"] = Core::InfoUtil::instance().serverPasswordSalt().str();
        info["type"] = "SERVER_INFO";
        reply(sessionId, message, info);
        return;
    }

    // No answer goes back. The type is the client's own text, so control characters are escaped
    // before it reaches the log.
    OMBRIK_LOG(Warning, "Unknown authentication message type '%s'",
               Logging::escapeControlCharacters(type.str()).c_str());
}

} // namespace Ombrik::Talveen::Network
