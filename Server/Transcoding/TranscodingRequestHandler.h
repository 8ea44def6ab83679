#pragma once

#include "Server/Core/Logging/Logging.h"
#include "Server/Core/Network/HTTPRequestHandlerFactory.h"
#include "Server/Core/Network/SecureHTTPRequestHandler.h"
#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/String.h"
#include "Server/Foundation/Vector.h"
#include "Server/Transcoding/EncryptionState.h"
#include "Server/Transcoding/LiveTopology.h"
#include "Server/Transcoding/Segment.h"

#include <cstdint>
#include <memory>

namespace Ombrik::Talveen::Transcoding {

// Answers the live-transcoding URLs of the public server: the HLS playlists of a live
// session (gzip-compressed whatever the client accepts), its segments (streamed chunk by
// chunk while the transcoder produces them, AES-128 encrypted where the session's state
// encrypts), the keep request that stops CLOSE_PLAYBACK from ending a session, and the two
// cellular-stream toggles. The session id in the URL is all that names a session. One
// handler per request; a segment request holds its pool thread for the whole delivery.
class TranscodingRequestHandler : public Network::SecureHTTPRequestHandler
{
public:
    OMBRIK_DECLARE_LOGGER();

    using TopologyVector = Foundation::Vector<Foundation::AutoPtr<LiveTopology>>;

    // What the handler uses of the live sessions: the transcoding manager in the server,
    // a fake in tests. Called from many pool threads at once.
    class Sessions
    {
    public:
        virtual ~Sessions() = default;
        // Empty for an unknown session.
        virtual TopologyVector getTopologies(const Foundation::String& sessionId) = 0;
        // Null for an unencrypted or unknown session.
        virtual Foundation::AutoPtr<EncryptionState> getEncryptionState(const Foundation::String& sessionId) = 0;
        virtual double getDuration(const Foundation::String& sessionId) = 0;
        virtual void preventSleep(const Foundation::String& sessionId) = 0;
        // Null when the session or the playlist is unknown or its state failed. May block
        // until the segment object exists.
        virtual Foundation::AutoPtr<Segment> getSegment(const Foundation::String& sessionId, const Foundation::String& playlist,
                                                        std::int32_t index, const Foundation::String& userAgent) = 0;
        virtual bool hasError(const Foundation::String& sessionId) = 0;
        virtual bool isEncrypted(const Foundation::String& sessionId, const Foundation::String& playlist) = 0;
        virtual void segmentDelivered(const Foundation::String& sessionId, const Foundation::AutoPtr<Segment>& segment) = 0;
        virtual bool keepOpen(const Foundation::String& sessionId) = 0;
    };
    using SessionsPtr = std::shared_ptr<Sessions>;

    // Hands out a handler for the URIs it serves, null for any other.
    class Factory : public Network::HTTPRequestHandlerFactory
    {
    public:
        // Over the process-wide transcoding manager.
        Factory();
        explicit Factory(SessionsPtr sessions);
        Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest& request) override;

    private:
        SessionsPtr sessions;
    };

    static const char* const kEnableCellularStreamPath;
    static const char* const kDisableCellularStreamPath;

    // Delays the handler keeps to; tests shorten them. The delivered notice follows the last
    // byte of a segment; a zero-length segment is answered after a pause; the disconnect
    // test polls the socket after a pass without data.
    // A segment that is not finished within segmentWaitMilliseconds of its request is
    // answered as a cancelled one.
    struct Timing
    {
        long deliveredNoticeMilliseconds = 500;
        long zeroLengthPauseMilliseconds = 500;
        long disconnectPollMilliseconds = 1000;
        long segmentWaitMilliseconds = 60000;
    };
    static Timing timing();
    static void setTimingForTesting(const Timing& timing);

    explicit TranscodingRequestHandler(SessionsPtr sessions);
    ~TranscodingRequestHandler() override;

    using SecureHTTPRequestHandler::handleRequest;
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                       bool isSecure) override;
    // Live transcoding is served over plain HTTP and TLS alike.
    bool requiresSecureConnection(const Poco::Net::HTTPServerRequest& request) override;

    // The URL space, each strictly longer than its prefix.
    static bool isPlaylistRequest(const Foundation::String& uri);
    static bool isSegmentRequest(const Foundation::String& uri);
    static bool isKeepRequest(const Foundation::String& uri);

    struct PlaylistUrl
    {
        Foundation::String sessionId;
        Foundation::String playlist;
        Foundation::String extension;
    };
    static PlaylistUrl parsePlaylistUrl(const Foundation::String& uri);

    struct SegmentUrl
    {
        Foundation::String sessionId;
        Foundation::String playlist;
        std::int32_t index = -1;
        Foundation::String extension;
    };
    // False unless the URI holds exactly session id, playlist and a segment file name.
    static bool parseSegmentUrl(const Foundation::String& uri, SegmentUrl& url);
    // -1 as index when the text holds no "segment<index>.<extension>".
    static void parseSegmentFileName(const Foundation::String& text, std::int32_t& index, Foundation::String& extension);
    static Foundation::String parseKeepUrl(const Foundation::String& uri);

    // By lower-cased file extension; "application/octet-stream" for anything unknown.
    static Foundation::String contentTypeForExtension(const Foundation::String& extension);

private:
    void handleRequestInternal(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response);
    void handleCellularToggle(Poco::Net::HTTPServerResponse& response, bool disable);
    void handlePlaylistRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response);
    void handleSegmentRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response);
    void handleKeepRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response);
    void handleTranscodingError(Poco::Net::HTTPServerResponse& response);
    // A segment that will not be whole: the client is to ask again shortly.
    static void sendRetryLater(Poco::Net::HTTPServerResponse& response);
    static void sendEmpty(Poco::Net::HTTPServerResponse& response, Poco::Net::HTTPResponse::HTTPStatus status);
    static bool isClientDisconnected(Poco::Net::HTTPServerRequest& request);
    void scheduleDelivered(const Foundation::String& sessionId, const Foundation::AutoPtr<Segment>& segment);

    SessionsPtr sessions;
};

} // namespace Ombrik::Talveen::Transcoding
