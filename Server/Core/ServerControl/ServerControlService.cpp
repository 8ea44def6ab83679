/*
 * Carries out control commands for the server that arrive as JSON methods. methodNames() lists the
 * names, registerJsonHandler() puts one shared handler under each, and handleMethod() picks the
 * action by comparing the name. The work is passed on to the server, settings and codec
 * singletons, so the code here keeps no state between calls. Commands without a result answer a
 * JSON null, and the two port setters restart the server only when the port it starts from
 * changes.
 */
#include "Server/Core/ServerControl/ServerControlService.h"

#include "Server/Core/Network/JsonRequestHandlerFactory.h"
#include "Server/Core/Network/Server.h"
#include "Server/Core/Settings/InfoUtil.h"
#include "Server/Core/Settings/SharingConfiguration.h"
#include "Server/Transcoding/CodecUtil.h"

#include <Poco/Exception.h>

OMBRIK_DEFINE_LOGGER(Ombrik::Talveen::Model::ServerControlService::JsonHandler, "core.server")

namespace Ombrik::Talveen::Model {

using Foundation::String;

// These strings are the names under which the handler is registered and by which it dispatches. A
// new method needs its constant, its entry in methodNames() and its branch in handleMethod();
// without the entry it is never registered here.
const String ServerControlService::StartServer("StartServer");
const String ServerControlService::StopServer("StopServer");
const String ServerControlService::RestartServer("RestartServer");
const String ServerControlService::GetServerState("GetServerState");
const String ServerControlService::GetCustomInitialPort("GetCustomInitialPort");
const String ServerControlService::SetCustomInitialPort("SetCustomInitialPort");
const String ServerControlService::GetUseCustomInitialPort("GetUseCustomInitialPort");
const String ServerControlService::SetUseCustomInitialPort("SetUseCustomInitialPort");
const String ServerControlService::StartPortMapping("StartPortMapping");
const String ServerControlService::StopPortMapping("StopPortMapping");
const String ServerControlService::StartExternalAccess("StartExternalAccess");
const String ServerControlService::StopExternalAccess("StopExternalAccess");
const String ServerControlService::InvalidatePasswords("InvalidatePasswords");
const String ServerControlService::HasPluginVLC("HasPluginVLC");
const String ServerControlService::ReloadSharingConfiguration("ReloadSharingConfiguration");
const String ServerControlService::ClearMissingCodecReport("ClearMissingCodecReport");

namespace {

constexpr int kLowestPort = 1;
constexpr int kHighestPort = 65535;

// Gives a port from 1 to 65535 or throws: 0 and 65536 are refused, 1 and 65535 pass. A value that
// jsoncpp cannot turn into an int, such as a string, throws in asInt() already.
int portFrom(const Json::Value& params)
{
    const int port = params.asInt();
    if (port < kLowestPort || port > kHighestPort)
        throw Poco::InvalidArgumentException("Port out of range", std::to_string(port));
    return port;
}

} // namespace

Foundation::Vector<String> ServerControlService::methodNames()
{
    Foundation::Vector<String> names;
    // The list holds addresses, so each string is copied once, into the result. The constants must
    // be initialized before this runs, so it is not for use by static initializers of other source
    // files.
    for (const String* name : {&StartServer, &StopServer, &RestartServer, &GetServerState, &GetCustomInitialPort,
                               &SetCustomInitialPort, &GetUseCustomInitialPort, &SetUseCustomInitialPort,
                               &StartPortMapping, &StopPortMapping, &StartExternalAccess, &StopExternalAccess,
                               &InvalidatePasswords, &HasPluginVLC, &ReloadSharingConfiguration,
                               &ClearMissingCodecReport})
        names->push_back(*name);
    return names;
}

void ServerControlService::registerJsonHandler(Network::JsonRequestHandlerFactory& factory)
{
    // The same object serves all the names, so it can tell calls apart only by the method
    // argument.
    Foundation::AutoPtr<Network::JsonHandler> handler(new JsonHandler);
    for (const String& name : methodNames())
        factory.addHandler(name, handler);
}

Json::Value ServerControlService::JsonHandler::handleMethod(const String& method, const Json::Value& params,
                                                            String&, const ClientInfo&)
{
    Core::InfoUtil& info = Core::InfoUtil::instance();
    if (method == StartServer)
    {
        OMBRIK_LOG(Log, "START_SERVER request received");
        Network::Server::instance().start();
        // The null says only that the call returned; what state the server is in has to be asked
        // with GetServerState.
        return Json::Value();
    }
    if (method == StopServer)
    {
        OMBRIK_LOG(Log, "STOP_SERVER request received");
        Network::Server::instance().stop();
        return Json::Value();
    }
    if (method == RestartServer)
    {
        OMBRIK_LOG(Log, "RESTART_SERVER request received");
        Network::Server::instance().restart();
        return Json::Value();
    }
    if (method == GetServerState)
    {
        OMBRIK_LOG(Log, "GET_SERVER_STATE request received");
        // The state travels as its name, not as the number of the enumerator.
        return Network::BaseServer::serverStateName(Network::Server::instance().getState()).str();
    }
    if (method == StartPortMapping)
    {
        Network::Server::instance().enablePortMapping();
        return Json::Value();
    }
    if (method == StopPortMapping)
    {
        Network::Server::instance().disablePortMapping();
        return Json::Value();
    }
    if (method == StartExternalAccess)
    {
        OMBRIK_LOG(Log, "START_EXTERNAL_ACCESS request received");
        Network::Server::instance().enableExternalAccess();
        return Json::Value();
    }
    if (method == StopExternalAccess)
    {
        OMBRIK_LOG(Log, "STOP_EXTERNAL_ACCESS request received");
        Network::Server::instance().disableExternalAccess();
        return Json::Value();
    }
    if (method == GetCustomInitialPort)
    {
        OMBRIK_LOG(Log, "GET_CUSTOM_INITIAL_PORT request received");
        // This is the custom port as set, not initialPort(), which the setters compare to decide
        // on a restart.
        return info.customInitialPort();
    }
    if (method == SetCustomInitialPort)
    {
        OMBRIK_LOG(Log, "SET_CUSTOM_INITIAL_PORT request received");
        // Checked before anything is stored, so a refused port leaves both the settings and the
        // running server as they were.
        const int port = portFrom(params);
        // Must be read before the setter, as the comparison needs the old value. If initialPort()
        // goes from 8000 to 8001, the server restarts; if it stays 8000 although the custom port
        // was stored, connections are not disturbed.
        const int before = info.initialPort();
        info.setCustomInitialPort(port);
        if (info.initialPort() != before)
            Network::Server::instance().restart();
        return Json::Value();
    }
    if (method == GetUseCustomInitialPort)
    {
        OMBRIK_LOG(Log, "GET_USE_CUSTOM_INITIAL_PORT request received");
        return info.useCustomInitialPort();
    }
    if (method == SetUseCustomInitialPort)
    {
        OMBRIK_LOG(Log, "SET_USE_CUSTOM_INITIAL_PORT request received");
        // Converted before the setting is touched: jsoncpp takes null as false and a nonzero
        // number as true, but throws for a string.
        const bool use = params.asBool();
        const int before = info.initialPort();
        info.setUseCustomInitialPort(use);
        // Switching the custom port on or off restarts the server only if the resulting port
        // differs, so repeating the current choice costs no restart.
        if (info.initialPort() != before)
            Network::Server::instance().restart();
        return Json::Value();
    }
    if (method == InvalidatePasswords)
    {
        OMBRIK_LOG(Log, "INVALIDATE_PASSWORDS request received");
        info.resetServerPasswordSalt();
        return Json::Value();
    }
    if (method == HasPluginVLC)
    {
        OMBRIK_LOG(Log, "HAS_PLUGIN_VLC request received");
        return Transcoding::CodecUtil::instance().hasPluginVLC();
    }
    if (method == ReloadSharingConfiguration)
    {
        OMBRIK_LOG(Log, "RELOAD_SHARING_CONFIGURATION request received");
        // A fresh object is filled on each call, so load() has to come before apply().
        SharingConfiguration configuration;
        configuration.load();
        configuration.apply();
        return Json::Value();
    }
    if (method == ClearMissingCodecReport)
    {
        // The parameter is the "do not report again" choice: true also stops later reports.
        Transcoding::CodecUtil::instance().clearMissingCodecReport(params.asBool());
        return Json::Value();
    }
    // Reached when no branch matched; the caller sees the same null as after a command without a
    // result.
    return Json::Value();
}

bool ServerControlService::JsonHandler::requiresAuthentication()
{
    // Since no login is asked for, the restriction in isLocalhostOnly() is what keeps these
    // commands from other machines. The two answers have to be changed together.
    return false;
}

bool ServerControlService::JsonHandler::isLocalhostOnly()
{
    return true;
}

} // namespace Ombrik::Talveen::Model
