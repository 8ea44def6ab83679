/*
 * Serves the shared entries to sessions and pushes the published state to the subscribed ones. A
 * request enters at messageReceived, which picks the branch by the body's "type"; saves and reads
 * pass through the manager's static readers, then its singleton, and are answered through reply.
 * The opposite path starts in the manager: it publishes through the static functions here, which
 * reach the current service object under serviceLock, and that object keeps the state, raises its
 * version and sends to its subscribers. The service's mutex guards subscribers, version and state.
 */
#include "Server/Core/KorvellinkSecurity/AuthenticationInfo.h"
#include "Server/Core/Logging/EscapedText.h"
#include "Server/Core/Services/SharedDataManager.h"

#include <Poco/Exception.h>

OMBRIK_DEFINE_LOGGER(Ombrik::Talveen::Model::SharedDataManager::KorvellinkHandlerImpl, "core.sharedData.session")

namespace Ombrik::Talveen::Model {

using Foundation::String;
using Korvellink::Message;

namespace {

// The process-wide service object. Its lock is held while the object is used, so that it is
// not destroyed meanwhile; taken after the manager's and before the service's own.
Poco::Mutex serviceLock;
SharedDataManager::KorvellinkHandler* service = nullptr;

Json::Value typedBody(const char* type)
{
    Json::Value body(Json::objectValue);
    body["type"] = type;
    return body;
}

} // namespace

// ---- the process-wide service object ----

SharedDataManager::KorvellinkHandler::KorvellinkHandler()
{
    Poco::Mutex::ScopedLock lock(serviceLock);
    service = this;
}

SharedDataManager::KorvellinkHandler::~KorvellinkHandler()
{
    forgetService();
}

void SharedDataManager::KorvellinkHandler::forgetService()
{
    Poco::Mutex::ScopedLock lock(serviceLock);
    // A newer object may have taken the place meanwhile; clearing the pointer regardless would cut
    // that one off from publications.
    if (service == this)
        service = nullptr;
}

Poco::Int64 SharedDataManager::KorvellinkHandler::publishThroughService(const Json::Value& state)
{
    Poco::Mutex::ScopedLock lock(serviceLock);
    // A publication through an object returns at least 1, as its version starts at 0 and is raised
    // first, so 0 tells that none was there.
    return service ? service->publishSharedState(state) : 0;
}

Poco::Int64 SharedDataManager::KorvellinkHandler::serviceVersion()
{
    Poco::Mutex::ScopedLock lock(serviceLock);
    return service ? service->currentVersion() : 0;
}

// ---- the session service ----

const String& SharedDataManager::KorvellinkHandlerImpl::serviceUrn()
{
    static const String urn("urn:korvel-link:com.ombrik.v2.shared-data");
    return urn;
}

void SharedDataManager::KorvellinkHandlerImpl::install(Korvellink::Server& server)
{
    server.addDelegate(new KorvellinkHandlerImpl(server));
}

SharedDataManager::KorvellinkHandlerImpl::KorvellinkHandlerImpl(Korvellink::Server& server) : server(server) {}

SharedDataManager::KorvellinkHandlerImpl::~KorvellinkHandlerImpl()
{
    // The base destructor would be too late: by then subscribers, state and mutex are gone, and a
    // publication would call a pure virtual function.
    forgetService();
}

Poco::Int64 SharedDataManager::KorvellinkHandlerImpl::publishSharedState(const Json::Value& newState)
{
    Poco::Mutex::ScopedLock lock(mutex);
    state = newState;
    ++version;
    // Sent under the lock, so that a new subscriber's first state and the pushes after it
    // leave out no version.
    const Message push = createSharedStateMessage();
    for (const String& sessionId : subscribers)
        server.sendMessage(sessionId, push);
    return version;
}

Poco::Int64 SharedDataManager::KorvellinkHandlerImpl::currentVersion()
{
    Poco::Mutex::ScopedLock lock(mutex);
    return version;
}

Message SharedDataManager::KorvellinkHandlerImpl::createSharedStateMessage()
{
    // publishSharedState and the SUBSCRIBE branch already hold this lock; Poco::Mutex is
    // recursive, so the same thread may take it again.
    Poco::Mutex::ScopedLock lock(mutex);
    Json::Value body = typedBody("SHARED_STATE");
    // Until the first publication to this object the state is JSON null and the version 0, and an
    // early subscriber is sent just that.
    body["sharedState"] = state;
    body["version"] = static_cast<Json::Int64>(version);
    return Message(serviceUrn(), body);
}

void SharedDataManager::KorvellinkHandlerImpl::sessionOpened(const String&) {}

void SharedDataManager::KorvellinkHandlerImpl::sessionClosed(const String& sessionId,
                                                             Korvellink::Server::DisconnectReason)
{
    // Otherwise later publications would still be sent to the closed session.
    Poco::Mutex::ScopedLock lock(mutex);
    subscribers->erase(sessionId);
}

void SharedDataManager::KorvellinkHandlerImpl::messageReceived(const String& sessionId, const Message& message)
{
    if (message.serviceUrn != serviceUrn())
        return;
    // A request that fails gets no reply; subscriptions and the state stay as they were.
    try
    {
        const Json::Value body = message.body();
        // A body that is no object, or has no "type", gives empty text, matches no branch and is
        // dropped in silence.
        const std::string type = body.isObject() ? body["type"].asString() : std::string();
        if (type == "SUBSCRIBE")
        {
            Poco::Mutex::ScopedLock lock(mutex);
            subscribers->insert(sessionId);
            server.sendMessage(sessionId, createSharedStateMessage());
        }
        else if (type == "UNSUBSCRIBE")
        {
            Poco::Mutex::ScopedLock lock(mutex);
            subscribers->erase(sessionId);
        }
        else if (type == "SAVE_SHARED_ENTRIES")
        {
            // Called without the service's mutex: the manager takes its own lock and then comes
            // back here to publish, so holding ours first would reverse the lock order and could
            // deadlock with another save.
            saveEntries(sessionId, message, body);
        }
        else if (type == "GET_SHARED_ENTRIES")
        {
            getEntries(sessionId, message, body);
        }
    }
    catch (const Poco::Exception& exception)
    {
        // Caught ahead of its base std::exception because displayText carries the message, whereas
        // what() of a Poco exception gives only the class's name.
        OMBRIK_LOG(Warning, "Request of session %s failed: %s", Logging::escapeControlCharacters(sessionId.str()).c_str(),
                   Logging::escapeControlCharacters(exception.displayText()).c_str());
    }
    catch (const std::exception& exception)
    {
        OMBRIK_LOG(Warning, "Request of session %s failed: %s", Logging::escapeControlCharacters(sessionId.str()).c_str(),
                   Logging::escapeControlCharacters(exception.what()).c_str());
    }
}

bool SharedDataManager::KorvellinkHandlerImpl::loggedInUser(const String& sessionId, String& userId)
{
    const Foundation::AutoPtr<Network::KorvellinkSecurity::AuthenticationInfo> login =
        server.setSessionAttribute<Network::KorvellinkSecurity::AuthenticationInfo>(sessionId, String(), nullptr);
    if (login)
        userId = login->userId;
    return !login.isNull();
}

void SharedDataManager::KorvellinkHandlerImpl::saveEntries(const String& sessionId, const Message& message,
                                                           const Json::Value& body)
{
    String userId;
    const bool loggedIn = loggedInUser(sessionId, userId);
    Entries entries;
    String refusal;
    if (!readEntries(body["entries"], &message.attachments, userId, entries, refusal))
        throw Poco::InvalidArgumentException("Refused a save", refusal.str());
    // Without a login no entry is kept.
    if (!loggedIn)
        entries->clear();
    Poco::Int64 current = 0;
    // An empty list is saved too: it stores nothing but still publishes, so the session gets a
    // current version and every subscriber a push.
    SharedDataManager::instance().saveEntries(entries, nullptr, &current);
    Json::Value answer = typedBody("SAVE_SHARED_ENTRIES_RESPONSE");
    answer["currentVersion"] = static_cast<Json::Int64>(current);
    Message reply(serviceUrn(), answer);
    this->reply(sessionId, message, reply);
}

void SharedDataManager::KorvellinkHandlerImpl::getEntries(const String& sessionId, const Message& message,
                                                          const Json::Value& body)
{
    ClientTimes clientTimes;
    String refusal;
    if (!readClientTimes(body["from"], clientTimes, refusal))
        throw Poco::InvalidArgumentException("Refused a read", refusal.str());
    String userId;
    // A read without a login fails and gets no reply, unlike a save, which is answered with
    // nothing stored.
    if (!loggedInUser(sessionId, userId))
        throw Poco::NoPermissionException("A read of a session that has not logged in");
    const Entries entries(SharedDataManager::instance().getEntries(userId, clientTimes));
    // Made before its body, since toJson puts binary data into this message's attachments while
    // the JSON grows; the body follows once all entries are written.
    Message reply(serviceUrn(), Json::Value());
    Json::Value answer = typedBody("GET_SHARED_ENTRIES_RESPONSE");
    // Stays null when there is no entry; the first append turns it into an array.
    Json::Value& written = answer["entries"];
    for (const SharedDataEntry& entry : entries)
    {
        Json::Value object(Json::objectValue);
        entry.toJson(object, &reply.attachments);
        written.append(object);
    }
    reply.setBody(answer);
    this->reply(sessionId, message, reply);
}

void SharedDataManager::KorvellinkHandlerImpl::reply(const String& sessionId, const Message& request, Message& answer)
{
    answer.inReplyTo = request.id;
    server.sendMessage(sessionId, answer);
}

} // namespace Ombrik::Talveen::Model
