#pragma once

#include "Server/Core/Korvellink/Message.h"
#include "Server/Core/Korvellink/Server.h"
#include "Server/Core/Logging/Logging.h"
#include "Server/Core/Model/ItemId.h"
#include "Server/Core/Model/Value.h"
#include "Server/Core/Network/JsonHandler.h"
#include "Server/Foundation/String.h"

#include <json/value.h>

#include <atomic>

namespace Ombrik::Talveen::Network {
class JsonRequestHandlerFactory;
}

namespace Ombrik::Talveen::Model {

// A still JPEG of a video item at a time, scaled to at most a width: GET_VIDEO_ITEM_SNAPSHOT on
// the snapshot URN and the JSON method "getVideoItemSnapshot" do the same work.
class SnapshotService
{
public:
    // At most this many snapshots run at once; the rest answer no picture at once, so that
    // slowly decoding files cannot take every thread of the executor.
    static constexpr int kMaxRunning = 4;
    static constexpr int kJpegQuality = 97;

    static SnapshotService& instance();
    // Also waits, bounded, until every video snapshot of the process (scrubbing previews
    // included) is destroyed: their destruction ends on executor threads, and none may still
    // run when the program's statics go.
    static void releaseInstance();

    static const Foundation::String& serviceUrn();
    static const char* const kMethod;

    // How long a snapshot waits for its first frame (20000 ms).
    static void setWaitMillisecondsForTesting(long milliseconds);

    // The picture of the item at seconds, as the user may see it, scaled to at most maxWidth
    // pixels wide (never enlarged): a buffer value of type "image/jpeg", or the null value.
    Value takeSnapshot(const ItemId& itemId, double seconds, int maxWidth, const Foundation::String& userId);

    // The session-protocol face; runs on the executor.
    class KorvellinkHandlerImpl : public Korvellink::Server::Delegate
    {
    public:
        // Creates the delegate and adds it to the server, which owns it from then on.
        static void install(Korvellink::Server& server);
        explicit KorvellinkHandlerImpl(Korvellink::Server& server) : server(server) {}

        void sessionOpened(const Foundation::String&) override {}
        void sessionClosed(const Foundation::String&, Korvellink::Server::DisconnectReason) override {}
        void messageReceived(const Foundation::String& sessionId, const Korvellink::Message& message) override;

    private:
        Korvellink::Server& server;
    };

    // The JSON face.
    class JsonHandler : public Network::JsonHandler
    {
    public:
        static void install(Network::JsonRequestHandlerFactory& factory);

        Json::Value handleMethod(const Foundation::String& method, const Json::Value& params,
                                 Foundation::String& errorMessage, const ClientInfo& clientInfo) override;
        bool requiresAuthentication() override { return true; }
        bool isLocalhostOnly() override { return false; }
    };

    OMBRIK_DECLARE_LOGGER();

private:
    std::atomic<int> running{0};
};

} // namespace Ombrik::Talveen::Model
