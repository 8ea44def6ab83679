#pragma once

#include "Server/Core/Logging/Logging.h"
#include "Server/Core/Network/SecureHTTPRequestHandler.h"
#include "Server/Core/State/ManagerStateRequestHandlerFactory.h"

#include <atomic>

namespace Ombrik {
namespace Talveen {
namespace Model {

// One "/managerState" request: sends the client everything of the manager state it may see,
// then every change of it, as frames of one zlib stream, with a one-space keep-alive after
// every wait. Clients from other computers see no local-only entry and no server pin, keep the
// computer awake and are listed in "ManagerStateSessions" while they listen.
class ManagerStateRequestHandler : public Network::SecureHTTPRequestHandler
{
public:
    // The longest wait between two frames (20000 ms); tests shorten it.
    static void setKeepAliveInterval(long milliseconds);
    static long keepAliveInterval();

    explicit ManagerStateRequestHandler(ManagerState::RequestHandlerFactory& factory);
    ~ManagerStateRequestHandler() override;

    using Network::SecureHTTPRequestHandler::handleRequest;
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                       bool isSecure) override;
    bool requiresSecureConnection(const Poco::Net::HTTPServerRequest& request) override;

    OMBRIK_DECLARE_LOGGER();

private:
    friend class ManagerState::RequestHandlerFactory;

    // Called by the factory when the server stops; the caller then wakes the store's waiters.
    void stop();

    ManagerState::RequestHandlerFactory& factory;
    std::atomic<bool> stopped{false};
};

} // namespace Model
} // namespace Talveen
} // namespace Ombrik
