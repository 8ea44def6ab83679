/*
 * Narrows the notified exceptions to input/output ones with one particular message and passes
 * those on to the crash client.
 */
#include "Windows/MyrtaskServerUI/ExceptionNotifierImpl.h"

#include "Server/Foundation/String.h"
#include "Windows/MyrtaskServerUI/CrashClient.h"

ExceptionNotifierImpl::ExceptionNotifierImpl(Ombrik::Talveen::CrashHandling::CrashClient* crashClient)
    : crashClient(crashClient)
{
}

void ExceptionNotifierImpl::notify(const Poco::Exception& exception)
{
    try
    {
        // Called from a base class constructor, the cast sees only the part built so far, so it
        // fails until the IOException level.
        if (!dynamic_cast<const Poco::IOException*>(&exception))
            return;
        if (Ombrik::Foundation::String(exception.message()).compareIgnoreCase("Bad Address") == 0)
            crashClient->writeDump();
    }
    catch (...)
    {
        // Whatever goes wrong here must not replace the exception being constructed.
    }
}
