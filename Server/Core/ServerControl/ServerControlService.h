#pragma once

#include "Server/Core/Logging/Logging.h"
#include "Server/Core/Network/BaseServer.h"
#include "Server/Core/Network/JsonHandler.h"
#include "Server/Foundation/RefCountedObject.h"
#include "Server/Foundation/String.h"
#include "Server/Foundation/Vector.h"

namespace Ombrik::Talveen::Network {
class JsonRequestHandlerFactory;
}

namespace Ombrik::Talveen::Model {

// The JSON methods by which the tray application drives the server it hosts: the public
// server's ports and switches, passwords, codecs and the sharing configuration. Served to
// callers on this machine only, without authentication.
class ServerControlService : public Foundation::RefCountedObject
{
public:
    static const Foundation::String StartServer;
    static const Foundation::String StopServer;
    static const Foundation::String RestartServer;
    static const Foundation::String GetServerState;
    static const Foundation::String GetCustomInitialPort;
    static const Foundation::String SetCustomInitialPort;
    static const Foundation::String GetUseCustomInitialPort;
    static const Foundation::String SetUseCustomInitialPort;
    static const Foundation::String StartPortMapping;
    static const Foundation::String StopPortMapping;
    static const Foundation::String StartExternalAccess;
    static const Foundation::String StopExternalAccess;
    static const Foundation::String InvalidatePasswords;
    static const Foundation::String HasPluginVLC;
    static const Foundation::String ReloadSharingConfiguration;
    static const Foundation::String ClearMissingCodecReport;

    // The server side of every method above.
    class JsonHandler : public Network::JsonHandler
    {
    public:
        Json::Value handleMethod(const Foundation::String& method, const Json::Value& params,
                                 Foundation::String& errorMessage, const ClientInfo& clientInfo) override;
        bool requiresAuthentication() override;
        bool isLocalhostOnly() override;

        OMBRIK_DECLARE_LOGGER();
    };

    // The methods the server serves, in order of registration.
    static Foundation::Vector<Foundation::String> methodNames();

    // One JsonHandler under every method name.
    static void registerJsonHandler(Network::JsonRequestHandlerFactory& factory);

    // The tray application's side: each calls its method on the local server and blocks until
    // the reply or the call's deadline. Without a reply, or with an error reply, each gives
    // the empty result (false, 0, eServerUndefined). Defined in Client/Core, which the server
    // does not link.
    static bool startServer();
    static bool stopServer();
    static Network::BaseServer::State getServerState();
    static int hasPluginVLC();
    // True: missing codecs are not reported any more.
    static void clearMissingCodecReport(bool doNotReportAgain);
    static bool reloadSharingConfiguration();
    static void invalidatePasswords();
    static void startExternalAccess();
    static void stopExternalAccess();
    static void startPortMapping();
    static void stopPortMapping();
    static bool getUseCustomInitialPort();
    static int getCustomInitialPort();
    static void setUseCustomInitialPort(bool use);
    static void setCustomInitialPort(int port);
};

} // namespace Ombrik::Talveen::Model
