#include "Windows/MyrtaskServerUI/ServerRequests.h"

#include "Server/Core/ServerControl/ServerControlService.h"
#include "Server/Foundation/AsyncExecutor.h"

namespace Ombrik::Talveen::UI {

namespace {

template <class R>
void detach(R (*call)())
{
    try
    {
        // The future goes at once: nobody looks at the result.
        Foundation::AsyncExecutor::instance()->execute(Foundation::Callback<R>(call));
    }
    catch (...)
    {
        // The executor refuses work while the process ends; the file already holds the change.
    }
}

} // namespace

void ServerRequests::reloadSharingConfiguration()
{
    detach(&Model::ServerControlService::reloadSharingConfiguration);
}

void ServerRequests::invalidatePasswords()
{
    detach(&Model::ServerControlService::invalidatePasswords);
}

} // namespace Ombrik::Talveen::UI
