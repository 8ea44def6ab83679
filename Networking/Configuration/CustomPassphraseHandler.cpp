/*
 * Answers Poco's server-side pass phrase event with the project name.
 */
#include "Networking/Configuration/CustomPassphraseHandler.h"

#include "Server/Core/Settings/InfoUtil.h"

namespace Ombrik::Talveen::Network {

// True subscribes to the server's event, not the client's.
CustomPassphraseHandler::CustomPassphraseHandler() : Poco::Net::PrivateKeyPassphraseHandler(true)
{
}

void CustomPassphraseHandler::onPrivateKeyRequested(const void*, std::string& privateKey)
{
    // An encrypted key file loads only if it was encrypted with this same name.
    privateKey = Core::InfoUtil::instance().projectName().c_str();
}

} // namespace Ombrik::Talveen::Network
