#pragma once

#include "Server/Core/Korvellink/Message.h"
#include "Server/Core/Korvellink/Server.h"
#include "Server/Core/Logging/Logging.h"
#include "Server/Core/Model/ItemId.h"
#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/RefCountedObjectWithDeleteEvent.h"
#include "Server/Foundation/String.h"
#include "Server/Foundation/Vector.h"
#include "Server/Transcoding/ImageScaler.h"
#include "Server/Transcoding/VideoSnapshot.h"

#include <Poco/Mutex.h>
#include <Poco/Timestamp.h>
#include <Poco/Types.h>

#include <cstdint>
#include <optional>

namespace Ombrik::Talveen::Transcoding {

// Small JPEG previews of a video while the user drags its position slider, on the scrubbing
// URN, with or without login. Positions that arrive while a preview is made coalesce into the
// newest; one preview is in flight per session until the client acknowledges it, and only the
// newest finished one waits meanwhile.
class ScrubbingPreviewDelegate : public Korvellink::Server::Delegate
{
public:
    OMBRIK_DECLARE_LOGGER();

    static constexpr int kJpegQuality = 75;
    // Limits and scales above this (or 0 and below, but for the -1 of "no limit") are not a
    // preview a client can want: such a SET_POSITION is ignored. Final sizes are held to it too.
    static constexpr int kMaxDimension = 4096;
    // Positions beyond this many seconds are ignored (no video is that long).
    static constexpr double kMaxPositionSeconds = 1e8;

    // The short timings; tests may change them.
    struct Timings
    {
        // Delay of the re-check of a position that arrived while a preview is made.
        long recheckMilliseconds = 15;
        // A running preview is redirected only this soon after the previous one finished.
        Poco::Timestamp::TimeDiff redirectWindowMicroseconds = 100000;
        // How long the client's live transcoding pauses after a position that asks for it.
        std::int32_t pauseMilliseconds = 250;
        // A preview that has not come by then counts as failed, as a snapshot does.
        long previewTimeoutMilliseconds = 20000;
    };
    static Timings timings();
    static void setTimingsForTesting(const Timings& timings);

    // How the generator of an item is made; tests put a fake in.
    using SnapshotFactory = Foundation::AutoPtr<VideoSnapshot> (*)(VideoSnapshot::Delegate* delegate,
                                                                   const Foundation::String& path, bool accurateSeek,
                                                                   bool copyFrame, int imageFormat);
    static void setSnapshotFactoryForTesting(SnapshotFactory factory);

    static const Foundation::String& serviceUrn();

    // One SET_POSITION as read.
    struct ScrubbingRequest
    {
        Model::ItemId itemId;
        Foundation::String transcodingId;
        double position = 0;
        std::int32_t maxWidth = 250;
        std::int32_t maxHeight = -1;
        double forceTolerance = 15;
        double scale = 1;
        bool pauseTranscoding = false;

        // Whether the numbers describe a preview worth making (finite, in range).
        bool isValid() const;
    };

    struct Size
    {
        int width = 0;
        int height = 0;
    };
    // The preview size of a width × height frame of pixel aspect n/d for the request's limits
    // and scale; 0 × 0 when it comes out empty or larger than kMaxDimension.
    static Size previewSize(int width, int height, int parN, int parD, const ScrubbingRequest& request);

    // Drops the scrubbing URN's messages still queued for the socket and forgets their ids:
    // a preview never delivered is never acknowledged.
    class MessageFilter : public Korvellink::Server::MessageFilter
    {
    public:
        explicit MessageFilter(Foundation::Vector<Foundation::String>& unacknowledgedIds)
            : unacknowledgedIds(unacknowledgedIds)
        {
        }
        bool accept(const Korvellink::Message& message) override;

    private:
        Foundation::Vector<Foundation::String>& unacknowledgedIds;
    };

    // The scrubbing of one session: its generator, its positions and its previews. Stored as
    // the session's attribute; whatever is queued for later holds a weak pointer.
    class ScrubbingState : public Foundation::RefCountedObjectWithDeleteEvent, public VideoSnapshot::Delegate
    {
    public:
        ScrubbingState(Korvellink::Server& server, const Foundation::String& sessionId);

        // From the executor: the newest request (with the user it is resolved for, empty
        // before login) and acknowledgements are kept here, and one task on the run loop
        // takes whatever has come in, so a flood of messages costs one pending task.
        void receivePosition(const ScrubbingRequest& request, const Foundation::String& userId);
        void receiveAcknowledgement(const Foundation::String& messageId);

        // On the run loop.
        void setPosition(const ScrubbingRequest& request, const Foundation::String& userId);
        void acknowledge(const Foundation::String& messageId);

        // VideoSnapshot::Delegate, on the generator's threads.
        void onFrame(Foundation::AutoPtr<VideoSnapshot> snapshot, const Image& image, double seconds, int parN,
                     int parD) override;
        void onError(Foundation::AutoPtr<VideoSnapshot> snapshot, const Foundation::String& text) override;
        void onEndOfStream(Foundation::AutoPtr<VideoSnapshot> snapshot) override;

        // Generators made so far; for tests.
        int generatorsCreated();

    protected:
        ~ScrubbingState() override;

    private:
        class Task;

        // Lock held for all of these.
        void processNextPosition(bool recheck);
        void sendPreview(const Korvellink::Message& preview);
        void postNextPosition();
        void drainInbox();
        void recheck();
        void nextPosition();
        void previewTimedOut(int serial);
        // The generator gave no preview for the position in progress: it goes, and the
        // position is tried once more with a new one unless a newer position waits.
        void dropFailedGenerator();
        // A generator for the item as the user may see it, or null; without the lock.
        Foundation::AutoPtr<VideoSnapshot> createSnapshot(const Model::ItemId& itemId, const Foundation::String& userId);

        // No lock held: scaling and encoding of one frame (the scaler has its own lock).
        Korvellink::Message buildPreviewMessage(const Image& frame, double seconds, int parN, int parD,
                                                const ScrubbingRequest& request);

        Korvellink::Server& server;
        const Foundation::String sessionId;
        Foundation::AutoPtr<VideoSnapshot> snapshot;
        double inProgressPosition = -1;
        double requestedPosition = -1;
        ImageScaler scaler;
        Poco::FastMutex scalerLock;
        ScrubbingRequest current;
        Foundation::String currentUserId;
        Poco::FastMutex lock;
        Poco::Int64 retryTaskId = -1;
        // The bound of the preview in progress, told apart by its serial.
        Poco::Int64 timeoutTaskId = -1;
        int previewSerial = 0;
        // The position in progress is already the second try after a failure.
        bool retryingFailedPosition = false;
        Poco::Timestamp lastPreviewTime;
        Korvellink::Message heldPreview;
        Foundation::Vector<Foundation::String> unacknowledgedIds;
        // What came in since the last run-loop task took it.
        std::optional<ScrubbingRequest> pendingRequest;
        Foundation::String pendingUserId;
        Foundation::Vector<Foundation::String> pendingAcknowledgements;
        bool inboxPosted = false;
        int created = 0;
    };

    // Creates the delegate and adds it to the server, which owns it from then on.
    static void install(Korvellink::Server& server);
    explicit ScrubbingPreviewDelegate(Korvellink::Server& server) : server(server) {}

    void sessionOpened(const Foundation::String&) override {}
    void sessionClosed(const Foundation::String&, Korvellink::Server::DisconnectReason) override {}
    void messageReceived(const Foundation::String& sessionId, const Korvellink::Message& message) override;

private:
    Foundation::AutoPtr<ScrubbingState> state(const Foundation::String& sessionId);

    Korvellink::Server& server;
};

} // namespace Ombrik::Talveen::Transcoding
