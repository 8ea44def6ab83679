/*
 * Holds what the segmenting states share: the link to their transcoder, the record of its error
 * and their deferred destruction. The constructor registers the state as the transcoder's
 * delegate, and the error fields are guarded by the transcoder's own lock.
 */
#include "Server/Transcoding/TranscodingState.h"

#include "Server/Foundation/AsyncExecutor.h"
#include "Server/Foundation/Callback.h"
#include "Server/Foundation/WeakPtr.h"

#include <Poco/Exception.h>

OMBRIK_DEFINE_LOGGER(Ombrik::Talveen::Transcoding::TranscodingState, "transcoding.state")

namespace Ombrik::Talveen::Transcoding {

namespace {

const Foundation::AutoPtr<Transcoder>& given(const Foundation::AutoPtr<Transcoder>& transcoder)
{
    // Runs in the initializer list, so a null pointer is refused before the constructor body calls
    // through it.
    if (!transcoder)
        throw Poco::NullPointerException("A transcoding state needs a transcoder");
    return transcoder;
}

} // namespace

TranscodingState::TranscodingState(const Logging::LoggingContext& loggingContext,
                                   const Foundation::AutoPtr<Transcoder>& transcoder, double segmentDuration)
    : context(loggingContext), transcoder(given(transcoder)), segmentDuration(segmentDuration)
{
    // Weak, because the state owns the transcoder: a strong reference back would keep both alive
    // for good.
    this->transcoder->setDelegate(Foundation::WeakPtr<Transcoder::Delegate>(this));
}

TranscodingState::~TranscodingState() = default;

void TranscodingState::deleteThis()
{
    OMBRIK_LOG(Log, "Requested instance delete - scheduling destroy");
    // The object outlives this call; destroy later runs the base class's deletion on the executor.
    Foundation::AsyncExecutor::runDetached(this, &TranscodingState::destroy);
}

void TranscodingState::destroy()
{
    RefCountedObject::deleteThis();
}

Poco::Mutex& TranscodingState::transcoderLock()
{
    Transcoder::SharedLock& lock = transcoder->getLock();
    if (lock.isNull())
        throw Poco::NullPointerException("The transcoder has no lock");
    return *lock;
}

void TranscodingState::recordError(const Foundation::String& message)
{
    // Flag and message change under the lock the caller holds, so a reader taking that lock sees
    // both or neither. A later error replaces the message.
    errorReceived = true;
    errorMessage = message;
}

bool TranscodingState::hasError()
{
    // transcoderLock throws when the transcoder has no lock, so this query can throw as well.
    Poco::Mutex::ScopedLock guard(transcoderLock());
    return errorReceived;
}

Foundation::String TranscodingState::getErrorMessage()
{
    // The message is written once, before the flag; read it under the lock all the same.
    Poco::Mutex::ScopedLock guard(transcoderLock());
    return errorMessage;
}

} // namespace Ombrik::Talveen::Transcoding
