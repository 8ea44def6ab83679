#pragma once

#include <Poco/Exception.h>

namespace Poco {

class ExceptionNotifier;

// The interface of the process-wide exception-notification registrar.
class ExceptionNotifierRegistrarBase
{
public:
    virtual void addNotifier(ExceptionNotifier* notifier) = 0;
    virtual void removeNotifier(ExceptionNotifier* notifier) = 0;
    virtual void notify(const Exception& exception) = 0;

protected:
    ~ExceptionNotifierRegistrarBase() = default;
};

} // namespace Poco
