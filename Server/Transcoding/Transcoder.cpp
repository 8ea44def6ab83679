/*
 * Guards the weak delegate pointer with a mutex of its own, so that reading it on one thread and
 * replacing it on another never overlap.
 */
#include "Server/Transcoding/Transcoder.h"

namespace Ombrik::Talveen::Transcoding {

Transcoder::~Transcoder() = default;

Foundation::WeakPtr<Transcoder::Delegate> Transcoder::weakPtr()
{
    Poco::Mutex::ScopedLock guard(delegateLock);
    Foundation::WeakPtr<Delegate> copy;
    copy = delegate.lock();
    return copy;
}

void Transcoder::setDelegate(const Foundation::WeakPtr<Delegate>& newDelegate)
{
    Poco::Mutex::ScopedLock guard(delegateLock);
    delegate = newDelegate.lock();
}

} // namespace Ombrik::Talveen::Transcoding
