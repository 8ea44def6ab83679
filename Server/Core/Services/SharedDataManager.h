#pragma once

#include "Server/Core/Korvellink/Message.h"
#include "Server/Core/Korvellink/Server.h"
#include "Server/Core/Logging/Logging.h"
#include "Server/Core/Network/JsonHandler.h"
#include "Server/Core/Services/SharedDataEntry.h"
#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/Map.h"
#include "Server/Foundation/Pick.h"
#include "Server/Foundation/Set.h"
#include "Server/Foundation/String.h"
#include "Server/Foundation/Vector.h"

#include <Poco/Mutex.h>
#include <Poco/Timestamp.h>
#include <Poco/Types.h>

#include <json/value.h>

#include <cstddef>

namespace Ombrik::Foundation {
template <class T>
class SingletonHolder;
}

namespace Ombrik::Talveen::Network {
class JsonRequestHandlerFactory;
}

namespace Ombrik::Talveen::Model {

class SharedDataStore;

// The process-wide service over the shared entries of every user: reads and saves them for
// the JSON methods "getSharedDataEntries" and "saveSharedDataEntries" and for the session
// service on "urn:korvel-link:com.ombrik.v2.shared-data", and after every save publishes the
// newest entry time of every client of every user as "SharedServerState" and as SHARED_STATE
// to the subscribed sessions. One save is one transaction: all of its entries or none.
class SharedDataManager
{
public:
    OMBRIK_DECLARE_LOGGER();

    using Entries = Foundation::Vector<SharedDataEntry>;
    using ClientTimes = Foundation::Map<Foundation::String, Poco::Timestamp>;

    // What one call may carry; a call past them is refused whole and changes nothing.
    static constexpr std::size_t kMaxEntriesPerCall = 10000;
    static constexpr std::size_t kMaxBinaryBytesPerCall = 8 * 1024 * 1024;
    static constexpr std::size_t kMaxClientsPerCall = 10000;

    // The process-wide manager, made (with its database, and publishing once) on first use;
    // Poco::NotFoundException "Singleton has already been released!" after releaseInstance.
    static SharedDataManager& instance();
    static void releaseInstance();
    // Test hook: deletes the manager, and the next instance makes a new one.
    static void resetForTesting();

    // The entries of the user's clients newer than each client's time, grouped by client in
    // ascending order of the client ids. After a database failure, those read before it.
    Foundation::Pick<Entries> getEntries(const Foundation::String& userId, const ClientTimes& clientTimes);
    // Stores the entries in order and publishes; the out versions (each may be null) are those
    // of the publication, or the current ones when the save failed.
    void saveEntries(const Entries& entries, Poco::Int64* managerStateVersion, Poco::Int64* sharedStateVersion);
    // Publishes the state read from the store.
    void updateManagerState(Poco::Int64* managerStateVersion, Poco::Int64* sharedStateVersion);

    // Reads a call's entries into out, leaving out those of other users than userId; false with
    // the reason in refusal when the call is past the limits above or holds text that is not
    // valid UTF-8. A member of the wrong JSON type throws.
    static bool readEntries(const Json::Value& array, const SharedDataEntry::Attachments* attachments,
                            const Foundation::String& userId, Entries& out, Foundation::String& refusal);
    // The client-time map of a call's "from": one member per numeric member (its integer
    // part); false with the reason in refusal when it names too many clients.
    static bool readClientTimes(const Json::Value& from, ClientTimes& out, Foundation::String& refusal);

    // The face the manager publishes through: the session service.
    class KorvellinkHandler
    {
    public:
        // Keeps the state, raises the version and pushes both to every subscriber; returns
        // the new version.
        virtual Poco::Int64 publishSharedState(const Json::Value& state) = 0;
        virtual Poco::Int64 currentVersion() = 0;

        // Through the process-wide service object; without one, nothing is pushed and the
        // version is 0.
        static Poco::Int64 publishThroughService(const Json::Value& state);
        static Poco::Int64 serviceVersion();

    protected:
        // The newest object is the process-wide one until it is destroyed.
        KorvellinkHandler();
        virtual ~KorvellinkHandler();
        // Stops being the process-wide object, once no publication uses it; the implementation
        // calls it first in its destructor, before its members go.
        void forgetService();
    };

    // The session service: SUBSCRIBE, UNSUBSCRIBE, SAVE_SHARED_ENTRIES and GET_SHARED_ENTRIES,
    // and the SHARED_STATE pushes.
    class KorvellinkHandlerImpl : public KorvellinkHandler, public Korvellink::Server::Delegate
    {
    public:
        OMBRIK_DECLARE_LOGGER();

        static const Foundation::String& serviceUrn();

        // Creates the service and adds it to the server, which owns it from then on.
        static void install(Korvellink::Server& server);

        explicit KorvellinkHandlerImpl(Korvellink::Server& server);
        ~KorvellinkHandlerImpl() override;

        Poco::Int64 publishSharedState(const Json::Value& state) override;
        Poco::Int64 currentVersion() override;

        void sessionOpened(const Foundation::String& sessionId) override;
        void sessionClosed(const Foundation::String& sessionId, Korvellink::Server::DisconnectReason reason) override;
        void messageReceived(const Foundation::String& sessionId, const Korvellink::Message& message) override;

        // SHARED_STATE of the current state and version.
        Korvellink::Message createSharedStateMessage();

    private:
        // False when the session has not logged in.
        bool loggedInUser(const Foundation::String& sessionId, Foundation::String& userId);
        void saveEntries(const Foundation::String& sessionId, const Korvellink::Message& message, const Json::Value& body);
        void getEntries(const Foundation::String& sessionId, const Korvellink::Message& message, const Json::Value& body);
        void reply(const Foundation::String& sessionId, const Korvellink::Message& request, Korvellink::Message& answer);

        Foundation::Set<Foundation::String> subscribers;
        Korvellink::Server& server;
        Poco::Mutex mutex;
        Poco::Int64 version = 0;
        Json::Value state;
    };

    // The two JSON methods, for authenticated callers from anywhere.
    class JsonHandler : public Network::JsonHandler
    {
    public:
        // Makes the manager, then registers one handler under both method names.
        static void install(Network::JsonRequestHandlerFactory& factory);

        Json::Value handleMethod(const Foundation::String& method, const Json::Value& params,
                                 Foundation::String& errorMessage, const ClientInfo& clientInfo) override;
        bool requiresAuthentication() override { return true; }
        bool isLocalhostOnly() override { return false; }
    };

private:
    friend class Foundation::SingletonHolder<SharedDataManager>;

    SharedDataManager();
    ~SharedDataManager();
    SharedDataManager(const SharedDataManager&) = delete;
    SharedDataManager& operator=(const SharedDataManager&) = delete;

    void failed(const Poco::Exception& exception);
    void handleStoreException(const Poco::Exception& exception);

    Foundation::AutoPtr<SharedDataStore> store;
    Poco::Mutex mutex;
};

} // namespace Ombrik::Talveen::Model
