#include "Server/Transcoding/TranscodingErrorBus.h"

#include "Server/Foundation/List.h"

#include <Poco/Mutex.h>

#include <algorithm>

namespace Ombrik::Talveen::Transcoding {

namespace {

class TranscodingErrorBusImpl : public TranscodingErrorBus
{
public:
    ~TranscodingErrorBusImpl() override = default;

    void addDelegate(Delegate* delegate) override
    {
        Poco::Mutex::ScopedLock guard(lock);
        delegates.append(delegate);
    }

    void removeDelegate(Delegate* delegate) override
    {
        Poco::Mutex::ScopedLock guard(lock);
        delegates->remove(delegate);
    }

    void reportError(const Foundation::String& message) override
    {
        Poco::Mutex::ScopedLock guard(lock);
        // A receiver may register or remove receivers from its call (the lock is recursive);
        // the calls follow the list as it was when the report began.
        const Foundation::List<Delegate*> receivers(delegates);
        for (Delegate* delegate : receivers) {
            delegate->transcodingError(message);
        }
    }

private:
    Foundation::List<Delegate*> delegates;
    Poco::Mutex lock;
};

} // namespace

TranscodingErrorBus* TranscodingErrorBus::instance()
{
    // Made once under the compiler's guard, even when the first calls race.
    static TranscodingErrorBusImpl bus;
    return &bus;
}

} // namespace Ombrik::Talveen::Transcoding
