#pragma once

#include "Server/Core/Korvellink/Message.h"
#include "Server/Core/Korvellink/Server.h"
#include "Server/Core/Logging/Logging.h"
#include "Server/Core/Network/JsonHandler.h"
#include "Server/Foundation/String.h"
#include "Server/Transcoding/InitRequest.h"

#include <json/value.h>

#include <memory>

namespace Ombrik::Talveen::Network {
class JsonRequestHandlerFactory;
}

namespace Ombrik::Talveen::Model {

// How a client starts, prepares and ends a live playback: INIT_PLAYBACK, CLOSE_PLAYBACK and
// PREPARE_SEGMENT on the playback URN, and their JSON twins "initPlayback", "closePlayback"
// and "prepareSegment". Both faces read the request, add who the client is and hand the work
// to the live sessions; they keep no state of their own.
class PlaybackService
{
public:
    // What the service uses of the live sessions: the transcoding manager in the server.
    class Sessions
    {
    public:
        virtual ~Sessions() = default;
        // Creates a session; errorMessage tells why none was made.
        virtual void initLiveTranscoding(Transcoding::InitResponse& response, const Transcoding::InitRequest& request) = 0;
        // Ends a session of that user (the userName its requests carry); the session's
        // transcoding error text, empty when none, unknown or another user's.
        virtual Foundation::String closeLiveTranscoding(const Foundation::String& playbackId,
                                                        const Foundation::String& userName) = 0;
        // Returns once the segments around the time (seconds) are ready; false at once for a
        // time that is negative or past the item's duration.
        virtual bool prepareSegment(const Foundation::String& playbackId, double time) = 0;
    };
    using SessionsPtr = std::shared_ptr<Sessions>;
    // The live sessions of the process-wide transcoding manager.
    static SessionsPtr managerSessions();

    static const Foundation::String& serviceUrn();
    static const char* const kInitPlaybackMethod;
    static const char* const kClosePlaybackMethod;
    static const char* const kPrepareSegmentMethod;

    // The "response" object of INIT_PLAYBACK and the result of "initPlayback".
    static Json::Value writeInitResponse(const Transcoding::InitResponse& response);

    // The session-protocol face.
    class KorvellinkHandlerImpl : public Korvellink::Server::Delegate
    {
    public:
        // Creates the delegate and adds it to the server, which owns it from then on; by
        // default over the process-wide transcoding manager.
        static void install(Korvellink::Server& server, SessionsPtr sessions = managerSessions());

        KorvellinkHandlerImpl(Korvellink::Server& server, SessionsPtr sessions);

        void sessionOpened(const Foundation::String& sessionId) override;
        // The client's live sessions outlive its connection.
        void sessionClosed(const Foundation::String& sessionId, Korvellink::Server::DisconnectReason reason) override;
        void messageReceived(const Foundation::String& sessionId, const Korvellink::Message& message) override;

    private:
        OMBRIK_DECLARE_LOGGER();

        void initPlayback(const Foundation::String& sessionId, const Korvellink::Message& message, const Json::Value& body);
        // The logged-in user's name as requests carry it (empty in single-user mode).
        Foundation::String userNameOf(const Foundation::String& sessionId);
        void reply(const Foundation::String& sessionId, const Korvellink::Message& request, const Json::Value& body);
        void sendError(const Foundation::String& sessionId, const Korvellink::Message& request, const Foundation::String& text);

        Korvellink::Server& server;
        SessionsPtr sessions;
    };

    // The JSON face; one instance serves the three methods.
    class JsonHandler : public Network::JsonHandler
    {
    public:
        // Registers one handler under the three method names, in order.
        static void install(Network::JsonRequestHandlerFactory& factory, SessionsPtr sessions = managerSessions());

        explicit JsonHandler(SessionsPtr sessions);

        Json::Value handleMethod(const Foundation::String& method, const Json::Value& params, Foundation::String& errorMessage,
                                 const ClientInfo& clientInfo) override;
        bool requiresAuthentication() override { return true; }
        bool isLocalhostOnly() override { return false; }

    private:
        SessionsPtr sessions;
    };
};

} // namespace Ombrik::Talveen::Model
