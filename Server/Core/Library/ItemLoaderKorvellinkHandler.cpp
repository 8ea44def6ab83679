/*
 * Serves item loads to remote clients over Korvellink messages. A LOAD_ITEMS message becomes a
 * LoadingSession run on a pool thread: the loaders deliver into the session, which sends what has
 * gathered as partial results and then a final one. Cancelling, replacing or closing only marks a
 * session inactive; its own task deletes it, or the destructor if that task never ran. Watchers
 * requested with a load stay listed until the client, the closing of its session or the destructor
 * invalidates them. One handler lock guards sessions and watcher list, and is released around
 * load, cancelLoad and removeWatcher.
 */
#include "Server/Core/Library/ItemLoaderKorvellinkHandler.h"

#include "Server/Core/Korvellink/ClientInfo.h"
#include "Server/Core/Korvellink/Executor.h"
#include "Server/Core/KorvellinkSecurity/AuthenticationInfo.h"
#include "Server/Core/Model/JsonSerializer.h"
#include "Server/Core/Network/IdleThreadCollector.h"
#include "Server/Foundation/Callback.h"
#include "Server/Foundation/CompactJsonWriter.h"

#include <Poco/Exception.h>

#include <atomic>
#include <exception>
#include <functional>

OMBRIK_DEFINE_LOGGER(Ombrik::Talveen::Model::ItemLoaderKorvellinkHandler, "library.korvellink")

namespace Ombrik::Talveen::Model {

using Foundation::AutoPtr;
using Foundation::String;
using Korvellink::Message;

namespace {

const String theServiceUrn("urn:korvel-link:com.ombrik.v2.item-loader");

// The text a client sees for a load that failed without saying why.
const char* const kLoadFailedText = "File or folder not found.";

// Poco's TimeDiff counts microseconds: partial results go out 200 ms or more apart, and slow work
// is dropped after 3 s.
std::atomic<Poco::Timestamp::TimeDiff> thePartialResultDelay{200000};
std::atomic<Poco::Timestamp::TimeDiff> theSlowWorkLimit{3000000};
std::atomic<int> thePoolIdleSeconds{60};

Json::Value typedBody(const char* type)
{
    Json::Value body(Json::objectValue);
    body["type"] = type;
    return body;
}

// A missing member and one of another type both give the empty string. The body must be an object,
// which messageReceived checks first.
String stringMember(const Json::Value& body, const char* key)
{
    const Json::Value& value = body[key];
    return value.isString() ? String(value.asString()) : String();
}

} // namespace

const String& ItemLoaderKorvellinkHandler::serviceUrn()
{
    return theServiceUrn;
}

// The two delays are read at each use and so apply to running sessions at once; the idle time is
// read only when a handler creates its pool.
void ItemLoaderKorvellinkHandler::setTimings(const Timings& timings)
{
    thePartialResultDelay = timings.partialResultDelay;
    theSlowWorkLimit = timings.slowWorkLimit;
    thePoolIdleSeconds = timings.poolIdleSeconds;
}

ItemLoaderKorvellinkHandler::Timings ItemLoaderKorvellinkHandler::timings()
{
    return Timings{thePartialResultDelay.load(), theSlowWorkLimit.load(), thePoolIdleSeconds.load()};
}

// ---- LoadingSession ----

ItemLoaderKorvellinkHandler::LoadingSession::LoadingSession(ItemLoaderKorvellinkHandler& handler,
                                                            const String& sessionId, const Message& request)
    : _sessionId(sessionId)
    , _request(request)
    , _lock(handler._lock)
    , _handler(handler)
{
}

ItemLoaderKorvellinkHandler::LoadingSession::~LoadingSession() = default;

bool ItemLoaderKorvellinkHandler::LoadingSession::isActive()
{
    std::lock_guard<Lock> guard(_lock);
    return _active;
}

// Measured from the creation of the session, so the time before its task got a thread counts
// towards the limit.
bool ItemLoaderKorvellinkHandler::LoadingSession::shouldSendPartialResult()
{
    return _creationTime.isElapsed(theSlowWorkLimit.load());
}

void ItemLoaderKorvellinkHandler::LoadingSession::setItem(const AutoPtr<Item>& item)
{
    std::lock_guard<Lock> guard(_lock);
    _pendingItem = item;
}

// A negative count means unknown and is not sent. Once set, the count is repeated in each later
// result of the session, as sending does not reset it.
void ItemLoaderKorvellinkHandler::LoadingSession::setExpectedChildrenCount(int count)
{
    std::lock_guard<Lock> guard(_lock);
    _expectedChildrenCount = count;
}

// Sends from here once the delay since the last send has passed: with 200 ms, children arriving
// after 50 and 120 ms wait, and one after 210 ms takes all three along. No timer is involved, so
// waiting children leave with a later child or at the end of the load.
void ItemLoaderKorvellinkHandler::LoadingSession::addChild(const AutoPtr<Item>& child)
{
    std::lock_guard<Lock> guard(_lock);
    _pendingChildren.append(child);
    if (_lastSendTime.isElapsed(thePartialResultDelay.load()))
        sendResult(false);
}

// Nothing is sent here; an "ErrorMessage" becomes an ERROR message at the next sendResult.
void ItemLoaderKorvellinkHandler::LoadingSession::setProperty(const String& key, const Value& value)
{
    std::lock_guard<Lock> guard(_lock);
    (*_pendingProperties)[key] = value;
}

// Called with the handler's lock held. Returns the item so that the caller can cancel its slow
// work after releasing the lock; the id is empty as long as run has not read the request.
ItemId ItemLoaderKorvellinkHandler::LoadingSession::deactivate()
{
    _active = false;
    return _itemId;
}

void ItemLoaderKorvellinkHandler::LoadingSession::dropPending()
{
    _pendingItem = nullptr;
    _pendingChildren->clear();
    _pendingProperties->clear();
}

// Sends and empties what is pending; the caller holds the lock. A pending "ErrorMessage" goes out
// as ERROR instead and drops the rest. The result is then false, even for a final call, which
// tells run that a final result is still owed.
bool ItemLoaderKorvellinkHandler::LoadingSession::sendResult(bool final)
{
    auto error = _pendingProperties->find("ErrorMessage");
    if (error != _pendingProperties.end()) {
        const String text = error->second.type() == Value::eString ? error->second.stringValue()
                                                                  : error->second.toString();
        _handler.sendError(_sessionId, _request.id, text);
        // The request no longer names an item, so a later cancel does not reach the loader.
        _itemId = ItemId();
        dropPending();
        _lastSendTime.update();
        return false;
    }
    Json::Value body = typedBody("LOAD_ITEMS_RESULT");
    JsonSerializer::AttachmentMap attachments;
    if (_pendingItem) {
        JsonSerializer::serializeItem(_pendingItem, body["item"], &attachments);
        _pendingItem = nullptr;
    }
    if (_expectedChildrenCount >= 0)
        body["expectedChildrenCount"] = _expectedChildrenCount;
    // "children" is the first member of the body: the children are written straight into
    // its text, each as JsonSerializer::writeItem gives it, and the other members follow.
    std::string text;
    // With children the text is built in two parts: first {"children":[A,B], and then the compact
    // body, such as {"type":"LOAD_ITEMS_RESULT","final":false}, whose opening brace is cut out.
    // The body has at least "type" and "final", so a member always follows the comma.
    if (!_pendingChildren.isEmpty()) {
        text = "{\"children\":[";
        bool first = true;
        for (const AutoPtr<Item>& child : _pendingChildren) {
            if (!first)
                text += ',';
            JsonSerializer::writeItem(child, text, &attachments);
            // Children of a folder are much alike: room for the others at once.
            if (first)
                text.reserve(text.size() * (_pendingChildren.size() + 1) + 1024);
            first = false;
        }
        text += "],";
        _pendingChildren->clear();
    }
    body["final"] = final;
    if (!_pendingProperties.isEmpty()) {
        JsonSerializer::serializeProperties(_pendingProperties, body["properties"], nullptr);
        _pendingProperties->clear();
    }
    Message result(theServiceUrn, Json::Value());
    if (text.empty()) {
        result.setBody(body);
    } else {
        const std::size_t rest = text.size();
        Foundation::CompactJsonWriter::write(body, text);
        // The rest of the body without its opening brace.
        text.erase(rest, 1);
        result.bodyText = String(std::move(text));
    }
    result.inReplyTo = _request.id;
    result.attachments = attachments;
    // Once the destructor has begun, results are dropped, but the pending data is cleared as usual
    // so that a running load can end.
    if (!_handler._closing)
        _handler._server.sendMessage(_sessionId, std::move(result));
    _lastSendTime.update();
    return true;
}

// Enters and leaves with the lock held. For an item only the first loader that accepts it is
// asked; the empty id goes to all loaders, with a result after each.
void ItemLoaderKorvellinkHandler::LoadingSession::run(std::unique_lock<Lock>& guard)
{
    bool finalSent = false;
    try {
        ItemLoader::LoadSettings settings;
        settings.userId = _handler.authenticatedUserId(_sessionId);
        // Ends with ERROR alone; the return skips the final result that the other ways out send.
        if (settings.userId.isEmpty()) {
            _handler.sendError(_sessionId, _request.id, "Not authenticated");
            return;
        }
        const AutoPtr<Korvellink::ClientInfo> clientInfo
            = _handler._server.setSessionAttribute<Korvellink::ClientInfo>(_sessionId, String(), nullptr);
        settings.clientVersion = clientInfo ? clientInfo->version() : 0;

        const Json::Value body = _request.body();
        // A missing or null id stays empty and asks for the top-level items. One that cannot be
        // converted to a string throws, and the catch at the end answers it.
        ItemId itemId;
        if (body.isMember("itemId") && !body["itemId"].isNull())
            itemId = ItemId::deserialize(String(body["itemId"].asString()));
        const bool watchResult = body["watchResult"].isBool() && body["watchResult"].asBool();
        JsonSerializer::AttachmentMap requestAttachments = _request.attachments;
        // Properties of the request reach only the key map. The user id comes from the session and
        // accessGranted is set here, so a request cannot change either through them.
        const Foundation::Map<String, Value> properties
            = JsonSerializer::deserializeProperties(body.get("properties", Json::Value()), &requestAttachments);
        for (const auto& [key, value] : properties)
            (*settings)[key] = value;
        settings.accessGranted = false;
        // From here on a cancel can reach the loader through deactivate.
        _itemId = itemId;

        // Starts the partial-result delay with the load. Counted from the creation of the session,
        // a wait of 500 ms for a thread would send the first child on its own.
        _lastSendTime.update();
        dropPending();
        const Foundation::Vector<ItemLoader*> loaders = ItemLoader::getLoaders();
        for (std::size_t i = 0; i < loaders.size(); ++i) {
            ItemLoader* loader = (*loaders)[i];
            if (!itemId.isEmpty() && !loader->canLoad(itemId))
                continue;
            ModificationWatcherImpl* watcher = nullptr;
            if (watchResult) {
                // Listed before the load starts, so a session closed meanwhile finds it. A
                // top-level request creates one watcher per loader, all with the same reference.
                watcher = new ModificationWatcherImpl(_handler, loader, _sessionId, _request.id);
                _handler._watchers.append(watcher);
            }
            // The load must run unlocked: it calls back into setItem, addChild and isActive, which
            // take this lock, and a cancel from another thread needs it too.
            guard.unlock();
            bool threw = false;
            // Nothing thrown by the load may pass the lock call below, since the outer catch,
            // sendResult and the removal of the session rely on the lock. The exception text goes
            // to the log; the client gets the general one.
            try {
                loader->load(itemId, settings, this, watcher);
            } catch (const Poco::Exception& e) {
                threw = true;
                OMBRIK_SLOG(Warning, "Loading an item failed: %s", e.displayText().c_str());
            } catch (const std::exception& e) {
                threw = true;
                OMBRIK_SLOG(Warning, "Loading an item failed: %s", e.what());
            } catch (...) {
                threw = true;
                OMBRIK_SLOG(Warning, "Loading an item failed");
            }
            guard.lock();
            // A load that throws ends like one that reports an error.
            if (threw)
                (*_pendingProperties)["ErrorMessage"] = Value(kLoadFailedText);
            // A cancelled load leaves the loop, and what it had gathered goes out with the final
            // result below.
            if (!_active)
                break;
            // Final here only if the last registered loader answered. With three loaders and an
            // item of the first, the item goes out as not final and an empty final result follows
            // below.
            const bool last = i + 1 == loaders.size();
            if (sendResult(last) && last)
                finalSent = true;
            if (!itemId.isEmpty())
                break;
        }
    } catch (const std::exception& e) {
        OMBRIK_SLOG(Warning, "Handling a load request failed: %s", e.what());
        dropPending();
        _handler.sendError(_sessionId, _request.id, kLoadFailedText);
    }
    if (!finalSent) {
        // An error reported in the pending properties still goes out first.
        if (sendResult(true))
            return;
        // The first call sent ERROR and emptied the pending data, so this one cannot meet the
        // error again and sends the final result.
        sendResult(true);
    }
}

// ---- ModificationWatcherImpl ----

ItemLoaderKorvellinkHandler::ModificationWatcherImpl::ModificationWatcherImpl(ItemLoaderKorvellinkHandler& handler,
                                                                              ItemLoader* loader,
                                                                              const String& sessionId,
                                                                              const String& reference)
    : _handler(handler)
    , _loader(loader)
    , _sessionId(sessionId)
    , _reference(reference)
{
}

// Fires at most once. The watcher's own lock is held while sending, so invalidate waits for a
// message under way and none follows it.
void ItemLoaderKorvellinkHandler::ModificationWatcherImpl::notify()
{
    std::lock_guard<std::mutex> guard(_lock);
    if (!_active)
        return;
    _active = false;
    if (_handler._closing)
        return;
    Message invalidate(theServiceUrn, typedBody("INVALIDATE_RESULT"));
    invalidate.inReplyTo = _reference;
    _handler._server.sendMessage(_sessionId, invalidate);
}

// The lock is released before removeWatcher for two reasons: that call destroys this object and
// its mutex, and it may wait for a poll that is itself waiting in notify for this lock. The object
// must not be touched afterwards.
void ItemLoaderKorvellinkHandler::ModificationWatcherImpl::invalidate()
{
    {
        std::lock_guard<std::mutex> guard(_lock);
        _active = false;
    }
    _loader->removeWatcher(this);
}

// ---- ItemLoaderKorvellinkHandler ----

ItemLoaderKorvellinkHandler* ItemLoaderKorvellinkHandler::install(Korvellink::Server& server)
{
    auto* handler = new ItemLoaderKorvellinkHandler(server);
    server.addDelegate(handler);
    return handler;
}

// At most 32 loads run at once, and two threads are kept when idle. The executor only borrows the
// pool, so the pool has to outlive it.
ItemLoaderKorvellinkHandler::ItemLoaderKorvellinkHandler(Korvellink::Server& server)
    : _pool(std::make_unique<Poco::ThreadPool>("Item Loader", 2, 32, thePoolIdleSeconds.load()))
    , _executor(std::make_unique<Foundation::AsyncExecutor>(_pool.get()))
    , _server(server)
{
    // Without work the pool would never look at its idle threads again.
    Network::IdleThreadCollector::add(*_pool);
}

ItemLoaderKorvellinkHandler::~ItemLoaderKorvellinkHandler()
{
    // Set first, so that loads and watchers still running send nothing more while the handler is
    // taken down.
    _closing = true;
    Foundation::Vector<ItemId> cancelled;
    {
        std::lock_guard<Lock> guard(_lock);
        for (LoadingSession* session : _liveSessions)
            cancelled->push_back(session->deactivate());
    }
    for (const ItemId& itemId : cancelled)
        cancelSlowWork(itemId);
    _executor->cancelAll();
    _executor.reset();
    Network::IdleThreadCollector::remove(*_pool);
    // Waits for running loads. The lock must be free here, as each task needs it to finish and
    // remove its session.
    _pool->joinAll();

    Foundation::List<ModificationWatcherImpl*> watchers;
    {
        std::lock_guard<Lock> guard(_lock);
        // Taken out under the lock but invalidated outside it, since removeWatcher can wait for a
        // whole poll.
        watchers.swap(_watchers);
    }
    for (ModificationWatcherImpl* watcher : watchers)
        watcher->invalidate();

    std::lock_guard<Lock> guard(_lock);
    // Tasks that ran have deleted their sessions, so those left here never got to run.
    for (LoadingSession* session : _liveSessions)
        delete session;
    _liveSessions.clear();
    _loadingSessions->clear();
}

void ItemLoaderKorvellinkHandler::sessionOpened(const String&)
{
}

// Loads of the session are only marked inactive, as their tasks still use them.
void ItemLoaderKorvellinkHandler::sessionClosed(const String& sessionId, Korvellink::Server::DisconnectReason)
{
    Foundation::Vector<ItemId> cancelled;
    Foundation::List<ModificationWatcherImpl*> watchers;
    {
        std::lock_guard<Lock> guard(_lock);
        for (LoadingSession* session : _liveSessions) {
            if (session->sessionId() == sessionId)
                cancelled->push_back(session->deactivate());
        }
        for (auto it = _watchers.begin(); it != _watchers.end();) {
            if ((*it)->sessionId() == sessionId) {
                watchers.append(*it);
                // Taking a watcher off the list under the lock makes this thread the only one to
                // invalidate it; two calls would use a destroyed object.
                it = _watchers->erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const ItemId& itemId : cancelled)
        cancelSlowWork(itemId);
    for (ModificationWatcherImpl* watcher : watchers)
        watcher->invalidate();
}

// Messages of other services, bodies that are not objects and unknown types are ignored without an
// answer.
void ItemLoaderKorvellinkHandler::messageReceived(const String& sessionId, const Message& message)
{
    if (message.serviceUrn != theServiceUrn)
        return;
    const Json::Value body = message.body();
    if (!body.isObject())
        return;
    const String type = stringMember(body, "type");
    if (type == "LOAD_ITEMS")
        loadItems(sessionId, message);
    else if (type == "CANCEL_ITEM_LOAD")
        cancelItemLoad(sessionId, stringMember(body, "reference"));
    else if (type == "INVALIDATE_MODIFICATION_WATCHER")
        invalidateWatchers(sessionId, stringMember(body, "reference"));
}

void ItemLoaderKorvellinkHandler::loadItems(const String& sessionId, const Message& message)
{
    auto* session = new LoadingSession(*this, sessionId, message);
    ItemId replaced;
    {
        // Held until the task is handed over. The task starts by taking this lock, so it cannot
        // delete the session before the slot points to it.
        std::lock_guard<Lock> guard(_lock);
        _liveSessions.insert(session);
        LoadingSession*& slot = (*_loadingSessions)[RequestKey(sessionId, message.id)];
        // A repeated id of the same session cancels the earlier request, which still ends
        // through its own task.
        if (slot)
            replaced = slot->deactivate();
        slot = session;
        try {
            _executor->execute(Korvellink::taskCallback([this, session] { runLoadingSession(session); }));
        } catch (...) {
            // No task will run to delete the session, so it is removed here before the caller sees
            // the exception.
            removeLoadingSession(session);
            throw;
        }
    }
    if (!replaced.isEmpty())
        cancelSlowWork(replaced);
}

// An unknown or already finished reference is ignored. Entries in the map are never null outside
// the lock, since loadItems fills a new slot before releasing it.
void ItemLoaderKorvellinkHandler::cancelItemLoad(const String& sessionId, const String& reference)
{
    ItemId itemId;
    {
        std::lock_guard<Lock> guard(_lock);
        auto it = _loadingSessions->find(RequestKey(sessionId, reference));
        if (it == _loadingSessions.end())
            return;
        itemId = it->second->deactivate();
    }
    cancelSlowWork(itemId);
}

// Goes through the whole list, as a top-level request can have several watchers under one
// reference.
void ItemLoaderKorvellinkHandler::invalidateWatchers(const String& sessionId, const String& reference)
{
    Foundation::List<ModificationWatcherImpl*> watchers;
    {
        std::lock_guard<Lock> guard(_lock);
        for (auto it = _watchers.begin(); it != _watchers.end();) {
            if ((*it)->sessionId() == sessionId && (*it)->reference() == reference) {
                watchers.append(*it);
                it = _watchers->erase(it);
            } else {
                ++it;
            }
        }
    }
    for (ModificationWatcherImpl* watcher : watchers)
        watcher->invalidate();
}

// A session deactivated before its task starts is removed without sending anything. The catch
// covers the final sends in run, so that a failure there does not skip the removal.
void ItemLoaderKorvellinkHandler::runLoadingSession(LoadingSession* session)
{
    std::unique_lock<Lock> guard(_lock);
    if (session->activeLocked()) {
        try {
            session->run(guard);
        } catch (const std::exception& e) {
            OMBRIK_LOG(Warning, "Sending a load result failed: %s", e.what());
        }
    }
    removeLoadingSession(session);
}

// Needs the lock and deletes the session, which must not be used afterwards.
void ItemLoaderKorvellinkHandler::removeLoadingSession(LoadingSession* session)
{
    auto it = _loadingSessions->find(RequestKey(session->sessionId(), session->requestId()));
    // The slot may belong to a newer request by now: if "7" was sent twice, the end of the first
    // load must leave the entry of the second in place.
    if (it != _loadingSessions.end() && it->second == session)
        _loadingSessions->erase(it);
    _liveSessions.erase(session);
    delete session;
}

// Called without the handler's lock. An empty id stands for a request not yet read, a top-level
// one or one that ended in an error, so there is no single loader to cancel.
void ItemLoaderKorvellinkHandler::cancelSlowWork(const ItemId& itemId)
{
    if (itemId.isEmpty())
        return;
    // Called from the destructor and the session's threads: a loader that can no longer
    // reach what it cancels (its share list or the analyses released) has nothing to cancel.
    try {
        if (ItemLoader* loader = ItemLoader::findLoader(itemId))
            loader->cancelLoad(itemId);
    } catch (const Poco::Exception& e) {
        OMBRIK_LOG_TO(logger(), Warning, nullptr, Logging::LoggingContext(), "Cancelling a load failed: %s",
                      e.displayText().c_str());
    } catch (const std::exception& e) {
        OMBRIK_LOG_TO(logger(), Warning, nullptr, Logging::LoggingContext(), "Cancelling a load failed: %s", e.what());
    }
}

// Empty when the session has no authentication info, which run answers with an error.
String ItemLoaderKorvellinkHandler::authenticatedUserId(const String& sessionId)
{
    const AutoPtr<Network::KorvellinkSecurity::AuthenticationInfo> info
        = _server.setSessionAttribute<Network::KorvellinkSecurity::AuthenticationInfo>(sessionId, String(), nullptr);
    return info ? info->userId : String();
}

// Takes no lock itself, as sendResult and run call it with the handler's lock held.
void ItemLoaderKorvellinkHandler::sendError(const String& sessionId, const String& requestId, const String& text)
{
    Json::Value body = typedBody("ERROR");
    body["message"] = text.str();
    Message error(theServiceUrn, body);
    error.inReplyTo = requestId;
    if (!_closing)
        _server.sendMessage(sessionId, error);
}

// Includes cancelled and replaced sessions until their tasks end: an id sent twice counts as two
// here but has one entry in _loadingSessions.
std::size_t ItemLoaderKorvellinkHandler::loadingSessionCount()
{
    std::lock_guard<Lock> guard(_lock);
    return _liveSessions.size();
}

} // namespace Ombrik::Talveen::Model
