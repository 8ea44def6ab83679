/*
 * Fans each reported exception out to a mutex-guarded list of borrowed notifier pointers, on the
 * thread that reports it.
 */
#include "Server/Foundation/ExceptionNotifierRegistrar.h"

namespace Poco {

ExceptionNotifierRegistrar& ExceptionNotifierRegistrar::instance()
{
    // Never destroyed: exceptions may be constructed during static destruction.
    static ExceptionNotifierRegistrar* registrar = new ExceptionNotifierRegistrar();
    return *registrar;
}

void ExceptionNotifierRegistrar::addNotifier(ExceptionNotifier* notifier)
{
    Mutex::ScopedLock lock(m_mutex);
    m_notifiers.push_back(notifier);
}

void ExceptionNotifierRegistrar::removeNotifier(ExceptionNotifier* notifier)
{
    // Waits for a notification pass running on another thread, so once this returns that thread no
    // longer calls the notifier.
    Mutex::ScopedLock lock(m_mutex);
    m_notifiers.remove(notifier);
}

void ExceptionNotifierRegistrar::notify(const Exception& exception)
{
    Mutex::ScopedLock lock(m_mutex);
    for (ExceptionNotifier* notifier : m_notifiers) {
        notifier->notify(exception);
    }
}

} // namespace Poco
