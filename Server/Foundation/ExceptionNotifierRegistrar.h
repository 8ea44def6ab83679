#pragma once

#include "Server/Foundation/ExceptionNotifier.h"
#include "Server/Foundation/ExceptionNotifierRegistrarBase.h"

#include <Poco/Mutex.h>

#include <list>

namespace Poco {

// The one process-wide registrar: every exception constructor of the system reports the new
// exception to it, and it passes that on to the registered notifiers in registration order.
// The mutex is recursive and held while notifiers run, so an exception constructed inside a
// notifier is notified (to every notifier) on the same thread. Notifiers must not add or
// remove notifiers while being notified. Created on first use, never destroyed.
class ExceptionNotifierRegistrar : public ExceptionNotifierRegistrarBase
{
public:
    static ExceptionNotifierRegistrar& instance();

    // Appends the notifier; registering one twice makes it called twice.
    void addNotifier(ExceptionNotifier* notifier) override;
    // Removes every entry of the notifier; an unknown one changes nothing.
    void removeNotifier(ExceptionNotifier* notifier) override;
    // Calls every notifier in order. An exception thrown by a notifier propagates.
    void notify(const Exception& exception) override;

private:
    ExceptionNotifierRegistrar() = default;
    ~ExceptionNotifierRegistrar() = default;

    std::list<ExceptionNotifier*> m_notifiers;
    Mutex m_mutex;
};

} // namespace Poco
