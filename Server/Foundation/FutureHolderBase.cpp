/*
 * Implements the state that copies of a future share: a done flag, an owned exception and waiting
 * handlers, under one mutex. Work first records its outcome, then calls complete(), which freezes
 * it, wakes the waiters and runs the handlers. Recording a failure or cancellation alone wakes
 * nobody, and once the state is done it is ignored.
 */
#include "Server/Foundation/FutureHolderBase.h"

#include "Server/Foundation/OperationCancelledException.h"

#include <utility>

namespace Ombrik::Foundation {

FutureHolderBase::~FutureHolderBase()
{
    delete m_exception;
}

void FutureHolderBase::wait(long milliseconds)
{
    // A normal return means done, not successful: a recorded failure is not thrown here.
    if (!waitUntilDone(milliseconds)) {
        throw Poco::TimeoutException();
    }
}

void FutureHolderBase::wait()
{
    Poco::Mutex::ScopedLock lock(m_mutex);
    while (!m_done) {
        m_condition.wait(m_mutex);
    }
}

bool FutureHolderBase::tryWait(long milliseconds)
{
    return waitUntilDone(milliseconds);
}

bool FutureHolderBase::waitUntilDone(long milliseconds)
{
    Poco::Mutex::ScopedLock lock(m_mutex);
    // With 0, as isDone() passes, this only polls the flag.
    if (!m_done && milliseconds > 0) {
        // Only the flag counts afterwards, so completion at the last moment is reported.
        m_condition.tryWait(m_mutex, milliseconds);
    }
    return m_done;
}

void FutureHolderBase::whenDone(const Handler& handler)
{
    Poco::Mutex::ScopedLock lock(m_mutex);
    if (m_done) {
        // Runs at once on the caller's thread with the mutex held, so a slow handler delays other
        // threads using this future.
        handler();
    } else {
        m_handlers->push_back(handler);
    }
}

bool FutureHolderBase::isCancelled()
{
    Poco::Mutex::ScopedLock lock(m_mutex);
    return dynamic_cast<const OperationCancelledException*>(m_exception) != nullptr;
}

void FutureHolderBase::cancel()
{
    Poco::Mutex::ScopedLock lock(m_mutex);
    if (!m_done) {
        // Replaces a failure recorded earlier; the last one before complete() counts.
        replaceException(new OperationCancelledException());
    }
}

bool FutureHolderBase::isFailed()
{
    Poco::Mutex::ScopedLock lock(m_mutex);
    return m_exception != nullptr;
}

String FutureHolderBase::errorMessage()
{
    Poco::Mutex::ScopedLock lock(m_mutex);
    if (!m_exception) {
        return String();
    }
    // Text from setError comes back bare, while displayText() puts the exception's name in front.
    if (dynamic_cast<const Poco::UnhandledException*>(m_exception)) {
        return String(m_exception->message());
    }
    return String(m_exception->displayText());
}

const Poco::Exception* FutureHolderBase::exception()
{
    Poco::Mutex::ScopedLock lock(m_mutex);
    // Still owned by the holder, and deleted if a later outcome replaces it before completion.
    return m_exception;
}

void FutureHolderBase::complete()
{
    Poco::Mutex::ScopedLock lock(m_mutex);
    if (m_done) {
        return;
    }
    // Set before the handlers run, so they see a done future and one they add runs immediately.
    m_done = true;
    m_condition.broadcast();
    Vector<Handler> handlers;
    handlers.swap(m_handlers);
    for (const Handler& handler : handlers) {
        handler();
    }
}

void FutureHolderBase::setException(const Poco::Exception& exception)
{
    Poco::Mutex::ScopedLock lock(m_mutex);
    if (!m_done) {
        replaceException(exception.clone());
    }
}

void FutureHolderBase::setError(const String& message)
{
    Poco::Mutex::ScopedLock lock(m_mutex);
    if (!m_done) {
        replaceException(new Poco::UnhandledException(message.str()));
    }
}

void FutureHolderBase::replaceException(Poco::Exception* exception)
{
    delete std::exchange(m_exception, exception);
}

} // namespace Ombrik::Foundation
