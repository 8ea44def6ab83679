/*
 * Turns the positions a client scrubs over into JPEG previews of the item's video. messageReceived
 * parses a message and files it in the session's ScrubbingState; a run loop task drains that
 * inbox, and processNextPosition asks the VideoSnapshot generator for a frame. The generator
 * answers through onFrame, onError or onEndOfStream, which end the running position and post the
 * step for the next. A newer position replaces a waiting one, and a finished preview is held while
 * an earlier one is unacknowledged, so a slow client gets no backlog. The state's lock is released
 * around calls into the generator.
 */
#include "Server/Core/Playback/ScrubbingPreviewDelegate.h"

#include "Server/Core/KorvellinkSecurity/AuthenticationInfo.h"
#include "Server/Core/KorvellinkSecurity/KorvellinkSecurityHandler.h"
#include "Server/Core/Library/CheckedItemFile.h"
#include "Server/Core/Logging/EscapedText.h"
#include "Server/Foundation/Callback.h"
#include "Server/Foundation/DoNothingOwnershipPolicy.h"
#include "Server/Foundation/ReferenceOwnershipPolicy.h"
#include "Server/Foundation/RunLoop.h"
#include "Server/Foundation/WeakPtr.h"
#include "Server/Transcoding/BufferImage.h"
#include "Server/Transcoding/GstLiveTranscoder.h"
#include "Server/Transcoding/ImageScaling.h"
#include "Server/Transcoding/InitRequest.h"
#include "Server/Transcoding/TranscodingManager.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <typeinfo>

OMBRIK_DEFINE_LOGGER(Ombrik::Talveen::Transcoding::ScrubbingPreviewDelegate, "transcoding.scrubbingPreview")

namespace Ombrik::Talveen::Transcoding {

using Foundation::AutoPtr;
using Foundation::String;
using Korvellink::Message;

namespace {

// Atomic because the testing setters may change these while other threads read them; a new value
// counts from the next use, not for tasks already scheduled.
std::atomic<long> recheckMilliseconds{15};
std::atomic<Poco::Timestamp::TimeDiff> redirectWindowMicroseconds{100000};
std::atomic<std::int32_t> pauseMilliseconds{250};
std::atomic<long> previewTimeoutMilliseconds{20000};
std::atomic<ScrubbingPreviewDelegate::SnapshotFactory> snapshotFactory{&VideoSnapshot::create};

// -1 stands for no limit. So -1 and 1 pass, while 0 and -2 are refused.
bool isLimit(std::int32_t value)
{
    return value == -1 || (value > 0 && value <= ScrubbingPreviewDelegate::kMaxDimension);
}

// Erases the first match; an id that is not in the list is no error.
void removeId(Foundation::Vector<String>& ids, const String& id)
{
    auto found = std::find(ids.begin(), ids.end(), id);
    if (found != ids.end())
        ids->erase(found);
}

bool containsId(const Foundation::Vector<String>& ids, const String& id)
{
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

} // namespace

// The four values are loaded one by one, so a concurrent setTimingsForTesting can leave a mix of
// old and new ones in the result.
ScrubbingPreviewDelegate::Timings ScrubbingPreviewDelegate::timings()
{
    Timings current;
    current.recheckMilliseconds = recheckMilliseconds;
    current.redirectWindowMicroseconds = redirectWindowMicroseconds;
    current.pauseMilliseconds = pauseMilliseconds;
    current.previewTimeoutMilliseconds = previewTimeoutMilliseconds;
    return current;
}

void ScrubbingPreviewDelegate::setTimingsForTesting(const Timings& timings)
{
    recheckMilliseconds = timings.recheckMilliseconds;
    redirectWindowMicroseconds = timings.redirectWindowMicroseconds;
    pauseMilliseconds = timings.pauseMilliseconds;
    previewTimeoutMilliseconds = timings.previewTimeoutMilliseconds;
}

// A null factory restores the real one, so the stored pointer can be called without a check.
void ScrubbingPreviewDelegate::setSnapshotFactoryForTesting(SnapshotFactory factory)
{
    snapshotFactory = factory ? factory : &VideoSnapshot::create;
}

const String& ScrubbingPreviewDelegate::serviceUrn()
{
    return Network::KorvellinkSecurityHandler::scrubbingPreviewUrn();
}

// The finiteness checks keep NaN and infinity out of the size and distance arithmetic. A negative
// forceTolerance passes: no distance is within it, so a re-check then leaves a running preview
// alone.
bool ScrubbingPreviewDelegate::ScrubbingRequest::isValid() const
{
    return std::isfinite(position) && position >= 0 && position <= kMaxPositionSeconds && isLimit(maxWidth) &&
           isLimit(maxHeight) && std::isfinite(scale) && scale > 0 && scale <= kMaxDimension &&
           std::isfinite(forceTolerance);
}

// Fits the frame into the request's limits at its display shape, then applies the scale; an empty
// Size means no preview can be made. For a 1920x1080 frame with square pixels, maxWidth 250 and no
// height limit, the height is trunc(250 / 1.778) = 140 before scaling.
ScrubbingPreviewDelegate::Size ScrubbingPreviewDelegate::previewSize(int width, int height, int parN, int parD,
                                                                     const ScrubbingRequest& request)
{
    if (width <= 0 || height <= 0)
        return Size();
    // An unknown pixel aspect ratio counts as square pixels.
    if (parN <= 0 || parD <= 0)
        parN = parD = 1;
    // The pixel shape widens or narrows the picture: 1000x500 with a 2:1 ratio has aspect 4, so a
    // width of 250 gives trunc(62.5) = 62 lines.
    const double aspect = (static_cast<double>(width) / height) * (static_cast<double>(parN) / parD);
    double w = width;
    // The limits shrink and do not enlarge: a frame 200 wide stays 200 under a limit of 250.
    if (request.maxWidth != -1 && w > request.maxWidth)
        w = request.maxWidth;
    double h = std::trunc(w / aspect);
    // The width is worked out again from the height limit. It can only get smaller here, so
    // maxWidth still holds: 1920x1080 with maxHeight 100 ends at 177x100 before scaling.
    if (request.maxHeight != -1 && h > request.maxHeight) {
        h = request.maxHeight;
        w = std::trunc(request.maxHeight * aspect);
    }
    // In double precision until the bounds are known, so that no cast overflows.
    const double finalWidth = std::trunc(w * request.scale);
    const double finalHeight = std::trunc(h * request.scale);
    // Very flat or narrow frames can truncate to nothing: 4000x10 limited to 250 wide has a height
    // of trunc(0.625) = 0. Written as a negation so that NaN would be refused as well.
    if (!(finalWidth >= 1 && finalHeight >= 1 && finalWidth <= kMaxDimension && finalHeight <= kMaxDimension))
        return Size();
    return Size{static_cast<int>(finalWidth), static_cast<int>(finalHeight)};
}

// Lets other services' messages through and rejects the queued previews. A rejected preview's id
// is taken off the list too, since no acknowledgement can be expected for it.
bool ScrubbingPreviewDelegate::MessageFilter::accept(const Message& message)
{
    if (message.serviceUrn != serviceUrn())
        return true;
    removeId(unacknowledgedIds, message.id);
    return false;
}

// One step of a state on the run loop; reaches the state only through a weak pointer, so a
// step that outlives its state does nothing.
class ScrubbingPreviewDelegate::ScrubbingState::Task : public Foundation::RefCountedObject
{
public:
    enum Step
    {
        eDrainInbox,
        eRecheck,
        eNextPosition,
        eTimeout
    };

    // The serial matters to eTimeout alone; the other steps leave it at 0.
    Task(ScrubbingState* state, Step step, int serial = 0) : state(state), step(step), serial(serial) {}

    void run()
    {
        // The strong pointer keeps the state alive until the step has returned, even if the
        // session drops it meanwhile.
        const AutoPtr<ScrubbingState> target = state.lock();
        if (!target)
            return;
        switch (step) {
        case eDrainInbox:
            target->drainInbox();
            break;
        case eRecheck:
            target->recheck();
            break;
        case eNextPosition:
            target->nextPosition();
            break;
        case eTimeout:
            target->previewTimedOut(serial);
            break;
        }
    }

    // Callers let go of their own pointer right after posting or scheduling, so the callback has
    // to keep the task alive until it has run.
    Foundation::Callback<void> callback()
    {
        return Foundation::Callback<void>(this, &Task::run, Foundation::ReferenceOwnershipPolicy<Task>(),
                                          Foundation::DoNothingOwnershipPolicy<Task>());
    }

private:
    Foundation::WeakPtr<ScrubbingState> state;
    const Step step;
    const int serial;
};

ScrubbingPreviewDelegate::ScrubbingState::ScrubbingState(Korvellink::Server& server, const String& sessionId)
    : server(server), sessionId(sessionId)
{
}

// Pending tasks need no cancelling here, as their weak pointers no longer lead to the state.
ScrubbingPreviewDelegate::ScrubbingState::~ScrubbingState()
{
    AutoPtr<VideoSnapshot> generator;
    {
        Poco::FastMutex::ScopedLock guard(lock);
        generator = snapshot;
        snapshot = nullptr;
    }
    // Outside the lock: the generator calls its delegate with its own lock held and then
    // takes ours.
    if (generator)
        generator->cancel();
}

int ScrubbingPreviewDelegate::ScrubbingState::generatorsCreated()
{
    Poco::FastMutex::ScopedLock guard(lock);
    return created;
}

// Overwrites a position not yet drained: if 10, 11 and 12 arrive before the run loop gets to the
// inbox, only 12 is handled.
void ScrubbingPreviewDelegate::ScrubbingState::receivePosition(const ScrubbingRequest& request, const String& userId)
{
    Poco::FastMutex::ScopedLock guard(lock);
    pendingRequest = request;
    pendingUserId = userId;
    if (!inboxPosted) {
        AutoPtr<Task> task(new Task(this, Task::eDrainInbox));
        Foundation::RunLoop::instance().post(task->callback());
        // Set after the post, so that a post that throws leaves the flag clear and the next
        // message tries again. The lock is still held, so drainInbox cannot clear the flag before
        // it is set.
        inboxPosted = true;
    }
}

// Unlike positions, acknowledgements add up until the inbox is drained, because each one clears a
// different id.
void ScrubbingPreviewDelegate::ScrubbingState::receiveAcknowledgement(const String& messageId)
{
    Poco::FastMutex::ScopedLock guard(lock);
    // Only ids of previews in flight can change anything; keeping just those bounds the inbox.
    if (!containsId(unacknowledgedIds, messageId) || containsId(pendingAcknowledgements, messageId))
        return;
    pendingAcknowledgements->push_back(messageId);
    if (!inboxPosted) {
        AutoPtr<Task> task(new Task(this, Task::eDrainInbox));
        Foundation::RunLoop::instance().post(task->callback());
        inboxPosted = true;
    }
}

// Takes the whole inbox under the lock and works on it after releasing it, since acknowledge and
// setPosition lock the non-recursive mutex themselves.
void ScrubbingPreviewDelegate::ScrubbingState::drainInbox()
{
    std::optional<ScrubbingRequest> request;
    String userId;
    Foundation::Vector<String> acknowledgements;
    {
        Poco::FastMutex::ScopedLock guard(lock);
        request.swap(pendingRequest);
        userId = pendingUserId;
        acknowledgements.swap(pendingAcknowledgements);
        // Cleared in the same locked block that empties the inbox: a message filed later finds the
        // flag clear and posts a new drain, so none is left lying.
        inboxPosted = false;
    }
    for (const String& id : acknowledgements)
        acknowledge(id);
    if (request)
        setPosition(*request, userId);
}

// Makes the request the current one, then either starts on it or, with a preview running, leaves
// it waiting for a re-check. Runs on the run loop, from drainInbox.
void ScrubbingPreviewDelegate::ScrubbingState::setPosition(const ScrubbingRequest& request, const String& userId)
{
    if (request.pauseTranscoding && !request.transcodingId.isEmpty()) {
        // Pausing is an extra: if the transcoding cannot be looked up, the preview is still made.
        try {
            const InitRequest init = TranscodingManager::instance().getInitRequest(request.transcodingId);
            if (!init.clientId.isEmpty())
                GstLiveTranscoder::setPausedForKey(init.clientId, pauseMilliseconds);
        }
        catch (const Poco::Exception& exc) {
            OMBRIK_LOG(Warning, "Could not pause the live transcoding: %s", exc.displayText().c_str());
        }
    }

    AutoPtr<VideoSnapshot> dropped;
    bool waiting = false;
    {
        Poco::FastMutex::ScopedLock guard(lock);
        // A generator belongs to one item and to the user its file was looked up for.
        // inProgressPosition is reset with it because the old generator's reports will be ignored;
        // left set, it would make the new position wait for an end that does not come.
        if (request.itemId != current.itemId || userId != currentUserId) {
            dropped = snapshot;
            snapshot = nullptr;
            inProgressPosition = -1;
            requestedPosition = -1;
        }
        current = request;
        currentUserId = userId;
        // A new position gets its own single retry.
        retryingFailedPosition = false;
        // The newest position restarts the delay, so positions arriving closer together than the
        // re-check time keep putting the re-check off.
        if (retryTaskId > 0)
            Foundation::RunLoop::instance().cancel(retryTaskId);
        retryTaskId = -1;
        requestedPosition = request.position;
        if (inProgressPosition != -1) {
            // A preview is being made: the newest position waits, and a re-check shortly may
            // redirect the running one to it.
            AutoPtr<Task> task(new Task(this, Task::eRecheck));
            Poco::Int64 taskId = -1;
            Foundation::RunLoop::instance().schedule(task->callback(), recheckMilliseconds, &taskId);
            retryTaskId = taskId;
            waiting = true;
        }
    }
    // Outside our lock, as in the destructor; frames it still reports are not the current
    // generator's and are dropped.
    if (dropped)
        dropped->cancel();
    // Lets go of the old generator before processNextPosition may create its successor.
    dropped = nullptr;
    if (!waiting) {
        Poco::FastMutex::ScopedLock guard(lock);
        processNextPosition(false);
    }
}

// The held preview goes out when the last outstanding id is cleared. An empty bodyText means that
// nothing is held.
void ScrubbingPreviewDelegate::ScrubbingState::acknowledge(const String& messageId)
{
    Poco::FastMutex::ScopedLock guard(lock);
    removeId(unacknowledgedIds, messageId);
    if (unacknowledgedIds.isEmpty() && !heldPreview.bodyText.isEmpty()) {
        // Copied first, because sendPreview takes a reference and heldPreview is emptied before
        // the call.
        const Message preview = heldPreview;
        heldPreview = Message();
        sendPreview(preview);
    }
}

// If the running preview has ended meanwhile, the waiting position starts as usual; if it has
// already been taken up, nothing happens.
void ScrubbingPreviewDelegate::ScrubbingState::recheck()
{
    Poco::FastMutex::ScopedLock guard(lock);
    retryTaskId = -1;
    processNextPosition(true);
}

void ScrubbingPreviewDelegate::ScrubbingState::nextPosition()
{
    Poco::FastMutex::ScopedLock guard(lock);
    processNextPosition(false);
}

// Gives up on a generator that has not answered in time.
void ScrubbingPreviewDelegate::ScrubbingState::previewTimedOut(int serial)
{
    AutoPtr<VideoSnapshot> stalled;
    {
        Poco::FastMutex::ScopedLock guard(lock);
        // Cancelling a task may come too late for one that is already due. If the timeout of
        // preview 7 runs after preview 8 has started, the serials differ and it does nothing.
        if (serial != previewSerial)
            return;
        timeoutTaskId = -1;
        // A finished preview does not cancel its timeout; it shows here as no position in
        // progress.
        if (inProgressPosition == -1 || !snapshot)
            return;
        OMBRIK_LOG(Warning, "No preview at %f within %ld ms", inProgressPosition, previewTimeoutMilliseconds.load());
        // Kept in a local, as dropFailedGenerator clears the member and the cancel comes after the
        // lock is released.
        stalled = snapshot;
        dropFailedGenerator();
    }
    // Outside our lock, as in the destructor.
    stalled->cancel();
}

// Call with the lock held; cancelling the generator is left to the caller. A failed position is
// tried once more if no newer one waits: 12 fails and is requested again with the flag set, and if
// it fails again it is given up.
void ScrubbingPreviewDelegate::ScrubbingState::dropFailedGenerator()
{
    snapshot = nullptr;
    if (requestedPosition == -1 && inProgressPosition != -1 && !retryingFailedPosition) {
        requestedPosition = inProgressPosition;
        retryingFailedPosition = true;
    }
    inProgressPosition = -1;
    postNextPosition();
}

// Call with the lock held. It is held again on return and when an exception leaves, but is
// released in between, so callers must not rely on state they read before the call.
void ScrubbingPreviewDelegate::ScrubbingState::processNextPosition(bool recheck)
{
    if (requestedPosition == -1)
        return;
    // With a tolerance of 15 and a preview running at 60, a wish for 70 may redirect it, while 80
    // has to wait.
    if (recheck && inProgressPosition != -1) {
        // Redirect the running preview only to a near position, and only while previews come
        // quickly; otherwise the newest position waits for the running one to end.
        if (std::abs(inProgressPosition - requestedPosition) > current.forceTolerance)
            return;
        if (lastPreviewTime.elapsed() > redirectWindowMicroseconds)
            return;
    }
    if (!snapshot) {
        // Made without our lock: the generator takes its own lock for its logging group, and
        // calls onFrame, which takes ours, with it held. The steps run on the run loop one
        // at a time, so no other step makes one meanwhile.
        const Model::ItemId itemId = current.itemId;
        const String userId = currentUserId;
        AutoPtr<VideoSnapshot> made;
        lock.unlock();
        try {
            made = createSnapshot(itemId, userId);
        }
        catch (...) {
            // The caller's scoped lock unlocks during unwinding, so the mutex must be held again
            // before the exception goes on.
            lock.lock();
            throw;
        }
        lock.lock();
        if (made && !snapshot) {
            snapshot = made;
            ++created;
        }
    }
    if (!snapshot) {
        // Nothing to make previews of: the position is dropped unanswered.
        requestedPosition = -1;
        return;
    }
    // From here the position is running and none is waiting. On a redirect this replaces the old
    // running position, and the same generator is asked again.
    inProgressPosition = requestedPosition;
    requestedPosition = -1;
    // A reference of our own, as a report on another thread may clear the member once the lock is
    // released.
    const AutoPtr<VideoSnapshot> generator = snapshot;
    const double position = inProgressPosition;
    // One bound at a time: the task of the previous preview goes.
    ++previewSerial;
    // Cancelling alone is not enough, hence the new serial above: it disarms an old timeout that
    // can no longer be stopped.
    if (timeoutTaskId > 0)
        Foundation::RunLoop::instance().cancel(timeoutTaskId);
    timeoutTaskId = -1;
    AutoPtr<Task> timeout(new Task(this, Task::eTimeout, previewSerial));
    Poco::Int64 timeoutId = -1;
    Foundation::RunLoop::instance().schedule(timeout->callback(), previewTimeoutMilliseconds, &timeoutId);
    timeoutTaskId = timeoutId;
    lock.unlock();
    try {
        generator->getSnapshot(position);
    }
    catch (const std::exception& exc) {
        OMBRIK_LOG(Error, "Could not ask for the preview at %f: %s", position, exc.what());
        lock.lock();
        // Reset only if the position is still the running one; a report may have ended it while
        // the lock was free. It is not retried, and the next position starts afresh.
        if (inProgressPosition == position)
            inProgressPosition = -1;
        return;
    }
    lock.lock();
}

// Called without the lock. The file is looked up once per generator, so later positions of the
// same item and user reuse that result. A null result makes processNextPosition drop the position.
AutoPtr<VideoSnapshot> ScrubbingPreviewDelegate::ScrubbingState::createSnapshot(const Model::ItemId& itemId,
                                                                                const String& userId)
{
    // Before login the empty user sees only the shares open to everyone; nothing outside a
    // share is ever opened.
    const Model::CheckedItemFile file = Model::checkedItemFile(itemId, userId);
    if (!file.found() || file.path.isEmpty() || file.file.isDirectory())
        return AutoPtr<VideoSnapshot>();
    AutoPtr<VideoSnapshot> made = snapshotFactory.load()(this, file.path, false, false, kImageFormatBGRx);
    if (made)
        made->setLoggingGroup(Logging::LoggingContext("snapshot"));
    return made;
}

// Call with the lock held and no id outstanding, as acknowledge and onFrame do.
void ScrubbingPreviewDelegate::ScrubbingState::sendPreview(const Message& preview)
{
    // Recorded before the message is sent, so that a quick acknowledgement finds its id;
    // receiveAcknowledgement ignores unknown ones.
    unacknowledgedIds->push_back(preview.id);
    MessageFilter filter(unacknowledgedIds);
    // Must come before the send: the filter rejects messages by service, so afterwards it would
    // reject the new preview too.
    server.filterQueuedMessagesImpl(sessionId, filter);
    server.sendMessage(sessionId, preview);
}

// Posts the step instead of running it, because reports arrive with the generator's lock held and
// the step calls into the generator. If posting fails, a waiting position stays until the client's
// next one.
void ScrubbingPreviewDelegate::ScrubbingState::postNextPosition()
{
    try {
        AutoPtr<Task> task(new Task(this, Task::eNextPosition));
        Foundation::RunLoop::instance().post(task->callback());
    }
    catch (const Poco::Exception& exc) {
        OMBRIK_LOG(Warning, "Could not go on with the next position: %s", exc.displayText().c_str());
    }
}

// Runs without the state's lock, on a copy of the request, because scaling and encoding take time.
// A Message with empty bodyText means that there is no preview.
Message ScrubbingPreviewDelegate::ScrubbingState::buildPreviewMessage(const Image& frame, double seconds, int parN,
                                                                      int parD, const ScrubbingRequest& request)
{
    // The live transcoding may override the pixel aspect ratio, so the preview matches the shape
    // of the playing picture. If the lookup fails, the frame's own ratio stays.
    if (!request.transcodingId.isEmpty()) {
        try {
            const InitRequest init = TranscodingManager::instance().getInitRequest(request.transcodingId);
            if (init.pixelAspectRatioOverrideNumerator != 0 && init.pixelAspectRatioOverrideDenominator != 0) {
                parN = init.pixelAspectRatioOverrideNumerator;
                parD = init.pixelAspectRatioOverrideDenominator;
            }
        }
        catch (const Poco::Exception&) {
        }
    }
    const Size size = previewSize(frame.width(), frame.height(), parN, parD, request);
    if (size.width <= 0 || size.height <= 0)
        return Message();
    Foundation::Buffer jpeg;
    try {
        BufferImage target(frame.format(), size.width, size.height);
        {
            // A lock of its own for the shared scaler, so scaling does not block messages that
            // need the state's lock.
            Poco::FastMutex::ScopedLock guard(scalerLock);
            if (!scaler.scale(frame, target))
                return Message();
        }
        jpeg = encodeJpeg(target, kJpegQuality);
    }
    catch (const Poco::Exception& exc) {
        OMBRIK_LOG(Warning, "Could not make the preview: %s", exc.displayText().c_str());
        return Message();
    }
    if (jpeg.getSize() == 0)
        return Message();
    Message preview;
    preview.serviceUrn = serviceUrn();
    Json::Value body(Json::objectValue);
    body["type"] = "SCRUBBING_PREVIEW";
    // The time the generator reported for the frame, not the position the client asked for.
    body["timestamp"] = seconds;
    body["scale"] = request.scale;
    preview.setBody(body);
    (*preview.attachments)[String("imageData")] = jpeg;
    return preview;
}

// Ends the running position, even if no preview could be built from the frame, and posts the next
// step.
void ScrubbingPreviewDelegate::ScrubbingState::onFrame(AutoPtr<VideoSnapshot> reporter, const Image& image,
                                                       double seconds, int parN, int parD)
{
    // Not through the vtable, and refused once the state is being destroyed.
    const AutoPtr<ScrubbingState> self(Foundation::RefCountedObject::retain() ? this : nullptr);
    if (!self)
        return;
    ScrubbingRequest request;
    {
        Poco::FastMutex::ScopedLock guard(lock);
        if (reporter.get() != snapshot.get())
            return;
        request = current;
    }
    const Message preview = buildPreviewMessage(image, seconds, parN, parD, request);
    Poco::FastMutex::ScopedLock guard(lock);
    // Checked again, since a new item or a timeout may have replaced the generator while the
    // picture was being encoded.
    if (reporter.get() != snapshot.get())
        return;
    if (!preview.bodyText.isEmpty()) {
        // One preview is held at most: with A unacknowledged, B is held, then C replaces B and
        // goes out once A is acknowledged.
        if (!unacknowledgedIds.isEmpty())
            heldPreview = preview;
        else
            sendPreview(preview);
    }
    retryingFailedPosition = false;
    inProgressPosition = -1;
    // Starts the window in which processNextPosition may redirect the following preview.
    lastPreviewTime.update();
    postNextPosition();
}

void ScrubbingPreviewDelegate::ScrubbingState::onError(AutoPtr<VideoSnapshot> reporter, const String& text)
{
    const AutoPtr<ScrubbingState> self(Foundation::RefCountedObject::retain() ? this : nullptr);
    if (!self)
        return;
    {
        Poco::FastMutex::ScopedLock guard(lock);
        // A late error from a generator already replaced must not drop the new one.
        if (reporter.get() != snapshot.get())
            return;
        // The next position builds a new generator.
        dropFailedGenerator();
    }
    OMBRIK_LOG(Warning, "Preview failed: %s", Logging::escapeControlCharacters(text.str()).c_str());
    reporter->cancel();
}

// The position ends without a picture. Unlike an error, this keeps the generator and does not
// retry.
void ScrubbingPreviewDelegate::ScrubbingState::onEndOfStream(AutoPtr<VideoSnapshot> reporter)
{
    const AutoPtr<ScrubbingState> self(Foundation::RefCountedObject::retain() ? this : nullptr);
    if (!self)
        return;
    Poco::FastMutex::ScopedLock guard(lock);
    if (reporter.get() != snapshot.get())
        return;
    inProgressPosition = -1;
    lastPreviewTime.update();
    postNextPosition();
}

void ScrubbingPreviewDelegate::install(Korvellink::Server& server)
{
    server.addDelegate(new ScrubbingPreviewDelegate(server));
}

// Passing null serves as a lookup, so a new state is built only when the session has none. Callers
// still check the result for null.
AutoPtr<ScrubbingPreviewDelegate::ScrubbingState> ScrubbingPreviewDelegate::state(const String& sessionId)
{
    AutoPtr<ScrubbingState> found = server.setSessionAttribute<ScrubbingState>(sessionId, String(), nullptr);
    if (found)
        return found;
    return server.setSessionAttribute<ScrubbingState>(sessionId, String(),
                                                      AutoPtr<ScrubbingState>(new ScrubbingState(server, sessionId)));
}

// Only parses and files what arrives; the work happens later on the run loop. An unknown or
// missing type is ignored.
void ScrubbingPreviewDelegate::messageReceived(const String& sessionId, const Message& message)
{
    if (message.serviceUrn != serviceUrn())
        return;
    try {
        const Json::Value body = message.body();
        if (!body.isObject())
            return;
        const std::string type = body.get("type", "").asString();
        if (type == "SET_POSITION") {
            // Missing fields take defaults: position 0, at most 250 wide, no height limit, scale 1
            // and a tolerance of 15 seconds.
            ScrubbingRequest request;
            request.itemId = Model::ItemId::deserialize(String(body.get("itemId", "").asString()));
            request.position = body.get("position", 0).asDouble();
            request.transcodingId = body.get("transcodingId", "").asString();
            request.maxWidth = body.get("maxWidth", 250).asInt();
            request.maxHeight = body.get("maxHeight", -1).asInt();
            request.scale = body.get("scale", 1).asDouble();
            request.forceTolerance = body.get("forceTolerance", 15).asDouble();
            request.pauseTranscoding = body.get("pauseTranscoding", false).asBool();
            // An invalid request is dropped whole, and the earlier position stays in force.
            if (!request.isValid()) {
                OMBRIK_LOG(Debug, "Ignoring a preview request out of range");
                return;
            }
            const AutoPtr<Network::KorvellinkSecurity::AuthenticationInfo> authentication =
                server.setSessionAttribute<Network::KorvellinkSecurity::AuthenticationInfo>(sessionId, String(),
                                                                                            nullptr);
            // Without a login the user id is empty, which createSnapshot passes on to the file
            // lookup.
            if (const AutoPtr<ScrubbingState> target = state(sessionId))
                target->receivePosition(request, authentication ? authentication->userId : String());
        }
        else if (type == "STOP") {
            // The key must match the type and empty name used in state(). Letting go of the state
            // cancels its generator, and a later SET_POSITION starts with a fresh one.
            server.removeSessionAttribute(sessionId, Korvellink::Server::attributeKey(typeid(ScrubbingState), String()));
        }
        else if (type == "ACKNOWLEDGEMENT") {
            const String messageId(body.get("messageId", "").asString());
            // This may create a state for a session without one; having no outstanding ids, it
            // ignores the acknowledgement.
            if (const AutoPtr<ScrubbingState> target = state(sessionId))
                target->receiveAcknowledgement(messageId);
        }
    }
    catch (const std::exception& exc) {
        // A body of the wrong types is dropped; the session goes on.
        OMBRIK_LOG(Warning, "Bad scrubbing message: %s", Logging::escapeControlCharacters(exc.what()).c_str());
    }
}

} // namespace Ombrik::Talveen::Transcoding
