#pragma once

#include <Poco/Net/PrivateKeyPassphraseHandler.h>

namespace Ombrik::Talveen::Network {

// Answers the pass phrase of the server's private key file (the application's key pass phrase).
class CustomPassphraseHandler : public Poco::Net::PrivateKeyPassphraseHandler
{
public:
    CustomPassphraseHandler();
    void onPrivateKeyRequested(const void* sender, std::string& privateKey) override;
};

} // namespace Ombrik::Talveen::Network
