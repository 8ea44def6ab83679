#pragma once

#include <Poco/Exception.h>

namespace Poco {

// Receives every exception just constructed (see ExceptionNotifierRegistrar). The registrar
// never owns a notifier, so nothing is destroyed through this interface.
class ExceptionNotifier
{
public:
    virtual void notify(const Exception& exception) = 0;

protected:
    ~ExceptionNotifier() = default;
};

} // namespace Poco
