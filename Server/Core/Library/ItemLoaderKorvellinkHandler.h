#pragma once

#include "Server/Core/Korvellink/Message.h"
#include "Server/Core/Korvellink/Server.h"
#include "Server/Core/Library/ItemLoader.h"
#include "Server/Core/Logging/Logging.h"
#include "Server/Core/Model/ItemId.h"
#include "Server/Foundation/AsyncExecutor.h"
#include "Server/Foundation/List.h"
#include "Server/Foundation/Map.h"
#include "Server/Foundation/String.h"

#include <Poco/ThreadPool.h>
#include <Poco/Timestamp.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

namespace Ombrik::Talveen::Model {

// How clients browse over the session protocol: LOAD_ITEMS runs the registered loaders on the
// "Item Loader" pool and streams LOAD_ITEMS_RESULT messages while they deliver; a client can
// cancel a load and ask once to hear that what it loaded has changed.
class ItemLoaderKorvellinkHandler : public Korvellink::Server::Delegate
{
public:
    using Lock = std::mutex;

    // One running request, and the result its loaders fill.
    class LoadingSession : public ItemLoader::LoadResult
    {
    public:
        LoadingSession(ItemLoaderKorvellinkHandler& handler, const Foundation::String& sessionId,
                       const Korvellink::Message& request);
        virtual ~LoadingSession();

        bool isActive() override;
        bool shouldSendPartialResult() override;
        void setItem(const Foundation::AutoPtr<Item>& item) override;
        void setExpectedChildrenCount(int count) override;
        void addChild(const Foundation::AutoPtr<Item>& child) override;
        void setProperty(const Foundation::String& key, const Value& value) override;
        // The children are only written into the result's text.
        bool takesMediaInfoText() override { return true; }

        // With the lock held in guard; releases it only around each loader's load.
        void run(std::unique_lock<Lock>& guard);
        // Clears the active flag; answers the item id whose slow work the caller is to cancel
        // (with the lock released). With the lock held.
        ItemId deactivate();
        // With the lock held.
        // Whether a LOAD_ITEMS_RESULT went out (an error goes out in its place).
        bool sendResult(bool final);

        const Foundation::String& sessionId() const { return _sessionId; }
        const Foundation::String& requestId() const { return _request.id; }
        bool activeLocked() const { return _active; }

    private:
        void dropPending();

        ItemId _itemId;
        Foundation::AutoPtr<Item> _pendingItem;
        Foundation::List<Foundation::AutoPtr<Item>> _pendingChildren;
        Foundation::Map<Foundation::String, Value> _pendingProperties;
        const Foundation::String _sessionId;
        const Korvellink::Message _request;
        bool _active = true;
        int _expectedChildrenCount = -1;
        Lock& _lock;
        ItemLoaderKorvellinkHandler& _handler;
        Poco::Timestamp _lastSendTime;
        const Poco::Timestamp _creationTime;
    };

    // Handed to a loader with a watched load; tells the client once that the result changed.
    class ModificationWatcherImpl : public ItemLoader::ModificationWatcher
    {
    public:
        ModificationWatcherImpl(ItemLoaderKorvellinkHandler& handler, ItemLoader* loader,
                                const Foundation::String& sessionId, const Foundation::String& reference);

        void notify() override;
        // Silences the watcher and has its loader destroy it.
        void invalidate();

        const Foundation::String& sessionId() const { return _sessionId; }
        const Foundation::String& reference() const { return _reference; }

    private:
        std::mutex _lock;
        bool _active = true;
        ItemLoaderKorvellinkHandler& _handler;
        ItemLoader* const _loader;
        const Foundation::String _sessionId;
        const Foundation::String _reference;
    };

    static const Foundation::String& serviceUrn();

    // A result goes out when a child arrives this long after the previous send, and loads are
    // asked to skip slow work once they have run for the second figure (microseconds). Threads
    // of the pool of a handler made afterwards end once idle for the third (seconds).
    struct Timings
    {
        Poco::Timestamp::TimeDiff partialResultDelay = 200000;
        Poco::Timestamp::TimeDiff slowWorkLimit = 3000000;
        int poolIdleSeconds = 60;
    };
    static void setTimings(const Timings& timings);
    static Timings timings();

    // Creates the handler and adds it to the server, which owns it from then on.
    static ItemLoaderKorvellinkHandler* install(Korvellink::Server& server);

    explicit ItemLoaderKorvellinkHandler(Korvellink::Server& server);
    ~ItemLoaderKorvellinkHandler() override;

    void sessionOpened(const Foundation::String& sessionId) override;
    void sessionClosed(const Foundation::String& sessionId, Korvellink::Server::DisconnectReason reason) override;
    void messageReceived(const Foundation::String& sessionId, const Korvellink::Message& message) override;

    // The user id of the session's login; empty when it has not logged in.
    Foundation::String authenticatedUserId(const Foundation::String& sessionId);
    void sendError(const Foundation::String& sessionId, const Foundation::String& requestId,
                   const Foundation::String& text);

    // Requests registered and not yet ended; for tests that need to know a request is waiting.
    std::size_t loadingSessionCount();
    // The threads of the "Item Loader" pool, for tests.
    int poolThreadCount() const { return _pool->allocated(); }

private:
    OMBRIK_DECLARE_LOGGER();

    friend class LoadingSession;
    friend class ModificationWatcherImpl;

    using RequestKey = std::pair<Foundation::String, Foundation::String>;

    void loadItems(const Foundation::String& sessionId, const Korvellink::Message& message);
    void cancelItemLoad(const Foundation::String& sessionId, const Foundation::String& reference);
    void invalidateWatchers(const Foundation::String& sessionId, const Foundation::String& reference);
    void runLoadingSession(LoadingSession* session);
    // With the lock held: unregisters the session (only if it is the one under its key) and
    // destroys it.
    void removeLoadingSession(LoadingSession* session);
    static void cancelSlowWork(const ItemId& itemId);

    std::unique_ptr<Poco::ThreadPool> _pool;
    std::unique_ptr<Foundation::AsyncExecutor> _executor;
    // Running requests by session and request id: ids are the clients' choice, so two sessions
    // may pick the same one.
    Foundation::Map<RequestKey, LoadingSession*> _loadingSessions;
    // Every request not yet destroyed, including one replaced under its key.
    std::set<LoadingSession*> _liveSessions;
    Foundation::List<ModificationWatcherImpl*> _watchers;
    Korvellink::Server& _server;
    Lock _lock;
    // Set when destruction begins: the server may already be half gone, so nothing is sent.
    std::atomic<bool> _closing{false};
};

} // namespace Ombrik::Talveen::Model
