/*
 * Takes one still JPEG of a video item for a user and answers it over two protocols. Both handlers
 * read their input with readRequest() and call takeSnapshot(), which blocks its thread: it starts
 * a generator, waits for a callback on a delegate on its own stack, then scales and encodes the
 * frame that was kept. Concurrent calls share the count of running snapshots and the wait time.
 * The checks and waits that end without a picture give the null value, which both handlers send as
 * a JSON null.
 */
#include "Server/Core/Playback/SnapshotService.h"

#include "Server/Core/KorvellinkSecurity/AuthenticationInfo.h"
#include "Server/Core/Library/CheckedItemFile.h"
#include "Server/Core/Model/JsonSerializer.h"
#include "Server/Core/Network/JsonRequestHandlerFactory.h"
#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/SingletonHolder.h"
#include "Server/Transcoding/BufferImage.h"
#include "Server/Transcoding/GstVideoSnapshot.h"
#include "Server/Transcoding/ImageScaling.h"
#include "Server/Transcoding/VideoSnapshot.h"

#include <Poco/Event.h>
#include <Poco/File.h>
#include <Poco/Mutex.h>

#include <cmath>
#include <memory>

OMBRIK_DEFINE_LOGGER(Ombrik::Talveen::Model::SnapshotService, "core.snapshotService")

namespace Ombrik::Talveen::Model {

using Foundation::AutoPtr;
using Foundation::String;

namespace {

Foundation::SingletonHolder<SnapshotService> holder;
// Atomic because a test may change it while requests on other threads read it.
std::atomic<long> waitMilliseconds{20000};
constexpr long kSnapshotShutdownWaitMilliseconds = 10000;

// Keeps the first frame of one snapshot; lives on the caller's stack.
class SimpleSnapshotDelegate : public Transcoding::VideoSnapshot::Delegate
{
public:
    void onFrame(AutoPtr<Transcoding::VideoSnapshot>, const Transcoding::Image& frame, double, int, int) override
    {
        {
            // The waiting caller may time out and take the image while this callback runs, so both
            // sides lock. Once an image is kept, further frames are dropped.
            Poco::FastMutex::ScopedLock lock(mutex);
            if (!image)
                image = std::make_unique<Transcoding::BufferImage>(frame);
        }
        // Signalled only after the image is stored; the other way round, the caller could wake and
        // find none.
        event.set();
    }
    // Failure also wakes the caller, which then finds no image and need not sit out the whole
    // wait.
    void onError(AutoPtr<Transcoding::VideoSnapshot>, const String&) override { event.set(); }
    void onEndOfStream(AutoPtr<Transcoding::VideoSnapshot>) override { event.set(); }

    Poco::Event event;
    Poco::FastMutex mutex;
    std::unique_ptr<Transcoding::BufferImage> image;
};

// Counts a running snapshot for its scope.
class RunningSlot
{
public:
    // Counting and comparing are one atomic step, so two callers cannot both get the last place.
    // With a limit of 4 and four running, the fifth raises the count to 5 and gets taken == false;
    // its destructor brings the count back to 4. The count is raised even when the place is
    // refused, which is why the destructor lowers it unconditionally.
    RunningSlot(std::atomic<int>& running, int limit) : running(running), taken(++running <= limit) {}
    ~RunningSlot() { --running; }

private:
    std::atomic<int>& running;

public:
    const bool taken;
};

struct Request
{
    ItemId itemId;
    double seconds = 0;
    int maxWidth = 0;
};

// The request of a body or of JSON parameters; a value of the wrong type throws (jsoncpp).
Request readRequest(const Json::Value& values)
{
    // Missing fields take defaults that do not throw. Without maxWidth the width is 0, which
    // takeSnapshot() answers with the null value.
    Request request;
    request.itemId = ItemId::deserialize(String(values.get("itemId", "").asString()));
    request.seconds = values.get("timestamp", 0).asDouble();
    request.maxWidth = values.get("maxWidth", 0).asInt();
    return request;
}

} // namespace

const char* const SnapshotService::kMethod = "getVideoItemSnapshot";

SnapshotService& SnapshotService::instance()
{
    return *holder.get();
}

void SnapshotService::releaseInstance()
{
    holder.release();
    // The wait is bounded at 10 seconds; when it runs out, the number still alive is logged and
    // shut-down goes on.
    if (!Transcoding::GstVideoSnapshot::waitForAllDestroyed(kSnapshotShutdownWaitMilliseconds))
        OMBRIK_LOG_TO(logger(), Warning, nullptr, Logging::LoggingContext(),
                      "%i video snapshots were still being destroyed at shut-down",
                      Transcoding::GstVideoSnapshot::instancesAlive());
}

const String& SnapshotService::serviceUrn()
{
    static const String urn("urn:korvel-link:com.ombrik.v2.snapshot-service");
    return urn;
}

void SnapshotService::setWaitMillisecondsForTesting(long milliseconds)
{
    waitMilliseconds = milliseconds;
}

Value SnapshotService::takeSnapshot(const ItemId& itemId, double seconds, int maxWidth, const String& userId)
{
    // A width of 0 or less is not a size to scale to; a time must lie in the video.
    if (maxWidth <= 0 || !std::isfinite(seconds) || seconds < 0)
        return Value();
    const CheckedItemFile file = checkedItemFile(itemId, userId);
    if (!file.found() || file.path.isEmpty())
        return Value();
    try {
        // exists() is asked first because canRead() throws for a missing file. Any Poco exception
        // here counts as no picture.
        Poco::File checked(file.path.str());
        if (!checked.exists() || !checked.canRead())
            return Value();
    }
    catch (const Poco::Exception&) {
        return Value();
    }
    // Taken after the cheap checks, so bad requests use up no place, and held until return, so
    // scaling and encoding count towards the limit too.
    const RunningSlot slot(running, kMaxRunning);
    if (!slot.taken) {
        OMBRIK_LOG(Warning, "%d snapshots are running already; this one gets no picture", kMaxRunning);
        return Value();
    }

    SimpleSnapshotDelegate delegate;
    AutoPtr<Transcoding::VideoSnapshot> snapshot =
        Transcoding::VideoSnapshot::create(&delegate, file.path, true, true, Transcoding::kImageFormatBGRx);
    snapshot->setLoggingGroup(Logging::LoggingContext("snapshot"));
    snapshot->getSnapshot(seconds);
    // The result of the wait is ignored: whether an image was kept decides. A frame that comes
    // just after the timeout but before the image is taken below is still used.
    delegate.event.tryWait(waitMilliseconds);
    snapshot->cancel();

    std::unique_ptr<Transcoding::BufferImage> image;
    {
        // Moved out under the lock, so that the slow scaling and encoding run without it.
        Poco::FastMutex::ScopedLock lock(delegate.mutex);
        image = std::move(delegate.image);
    }
    if (!image || image->width() <= 0 || image->height() <= 0)
        return Value();
    const Transcoding::BufferImage scaled = Transcoding::scaleImageToWidth(*image, maxWidth);
    const Foundation::Buffer jpeg = Transcoding::encodeJpeg(scaled, kJpegQuality);
    if (jpeg.getSize() == 0)
        return Value();
    return Value(jpeg, String("image/jpeg"));
}

void SnapshotService::KorvellinkHandlerImpl::install(Korvellink::Server& server)
{
    server.addDelegate(new KorvellinkHandlerImpl(server));
}

void SnapshotService::KorvellinkHandlerImpl::messageReceived(const String& sessionId, const Korvellink::Message& message)
{
    if (message.serviceUrn != serviceUrn())
        return;
    try {
        const Json::Value body = message.body();
        // Other message types on this URN are ignored without a reply.
        if (body.get("type", "").asString() != "GET_VIDEO_ITEM_SNAPSHOT")
            return;
        const Request request = readRequest(body);
        const AutoPtr<Network::KorvellinkSecurity::AuthenticationInfo> authentication =
            server.setSessionAttribute<Network::KorvellinkSecurity::AuthenticationInfo>(sessionId, String(), nullptr);
        // A session without authentication still gets a reply, with a null snapshot, and no file
        // is looked up for it.
        const Value value = authentication
                                ? instance().takeSnapshot(request.itemId, request.seconds, request.maxWidth,
                                                          authentication->userId)
                                : Value();
        Korvellink::Message reply(serviceUrn(), Json::Value(Json::objectValue));
        reply.inReplyTo = message.id;
        Json::Value answer(Json::objectValue);
        answer["type"] = "VIDEO_ITEM_SNAPSHOT";
        if (value.type() != Value::eBuffer)
            answer["snapshot"] = Json::Value();
        else
            JsonSerializer::serializeValue(value, answer["snapshot"], &reply.attachments);
        reply.setBody(answer);
        server.sendMessage(sessionId, reply);
    }
    catch (const std::exception& exc) {
        // A body of the wrong types gets no answer.
        OMBRIK_LOG(Warning, "Bad snapshot request: %s", exc.what());
    }
}

void SnapshotService::JsonHandler::install(Network::JsonRequestHandlerFactory& factory)
{
    factory.addHandler(kMethod, AutoPtr<Network::JsonHandler>(new JsonHandler));
}

Json::Value SnapshotService::JsonHandler::handleMethod(const String& method, const Json::Value& params, String&,
                                                       const ClientInfo& clientInfo)
{
    Json::Value result;
    // A foreign method name gives a bare null, unlike a missing picture, which gives an object
    // whose "value" is null.
    if (method != kMethod)
        return result;
    // Parameters that are no object, such as an array, are replaced by an empty one: the defaults
    // then lead to a null "value" instead of an exception from jsoncpp.
    const Request request = readRequest(params.isObject() ? params : Json::Value(Json::objectValue));
    const Value value = instance().takeSnapshot(request.itemId, request.seconds, request.maxWidth, clientInfo.userId);
    result = Json::Value(Json::objectValue);
    if (value.type() != Value::eBuffer)
        result["value"] = Json::Value();
    else
        JsonSerializer::serializeValue(value, result["value"], nullptr);
    return result;
}

} // namespace Ombrik::Talveen::Model
