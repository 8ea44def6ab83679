/*
 * Wraps a method name and its parameters in a JSON request, sends it with the installed connection
 * settings and returns the parsed reply. callProcedure adds the client's identity from its own
 * copy of the settings, then logs the reply's error fields and server details before handing the
 * whole object back. The installed pointer is the only state kept between calls, and it has to be
 * set before the first one. Failures on the way, exceptions included, come out as a null value.
 */
#include "Client/Core/ServerProcedureCall.h"

#include "Client/Core/ServerConnectionConfiguration.h"
#include "Server/Core/Logging/EscapedText.h"
#include "Server/Foundation/BoundedJsonReader.h"
#include "Server/Foundation/CompactJsonWriter.h"

#include <atomic>

OMBRIK_DEFINE_LOGGER(Ombrik::Talveen::Networking::ServerProcedureCall, "client.serverProcedureCall")

namespace Ombrik::Talveen::Networking {

namespace {

// The atomic covers the pointer and not the object behind it, whose fields must not change while a
// call is copying them.
std::atomic<ServerConnectionConfiguration*> installedSettings{nullptr};

// A JSON string comes back without its quotes and any other value as its JSON text, so the number
// 12 gives 12. A line break at the end of the written text is cut off, so that it does not end up
// in a field or a log entry.
std::string textOf(const Json::Value& value)
{
    if (value.isString())
        return value.asString();
    std::string text = Foundation::CompactJsonWriter::write(value).str();
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

} // namespace

void ServerProcedureCall::setServerConnectionConfiguration(ServerConnectionConfiguration* settings)
{
    installedSettings = settings;
}

Json::Value ServerProcedureCall::callProcedure(const std::string& method, const Json::Value& params)
{
    try
    {
        ServerConnectionConfiguration* settings = installedSettings.load();
        if (!settings)
        {
            OMBRIK_SLOG(Error, "no valid server connection configuration found!");
            return Json::Value();
        }
        ServerConnectionConfiguration call(*settings);
        Json::Value request(Json::objectValue);
        request["method"] = method;
        request["params"] = params;
        // Indexing adds the member as null, and the first assignment below turns it into an
        // object.
        Json::Value& clientInfo = request["clientInfo"];
        clientInfo["password"] = call.password.str();
        clientInfo["clientId"] = call.clientId.str();
        clientInfo["version"] = call.version;
        clientInfo["verification"] = call.verification.str();

        std::string reply;
        if (!call.sendRequest(Foundation::CompactJsonWriter::write(request).str(), reply))
            return Json::Value();
        Json::Value root;
        if (!Foundation::BoundedJsonReader::parse(reply.data(), reply.data() + reply.size(), root) || !root.isObject())
            return Json::Value();

        // The root is not const, so looking up a missing key adds it as null. The returned object
        // can therefore hold "errorMessage", "errorCode" and "serverInfo" members that the server
        // did not send: callers should test them with isNull, not isMember.
        for (const char* key : {"errorMessage", "errorCode"})
            if (!root[key].isNull())
                OMBRIK_SLOG(Debug, "%s: %s", key, Logging::escapeControlCharacters(textOf(root[key])).c_str());
        const Json::Value& serverInfo = root["serverInfo"];
        if (serverInfo.isObject())
        {
            Foundation::String version;
            Foundation::String id;
            Foundation::String name;
            Foundation::String salt;
            parseServerInfo(serverInfo, version, id, name, salt);
            // The salt keys the password that clients send: only whether there is one is logged.
            OMBRIK_SLOG(Debug, "%s: version = %s, id = %s, name = %s, pw salt = %s", "serverInfo",
                        Logging::escapeControlCharacters(version.str()).c_str(),
                        Logging::escapeControlCharacters(id.str()).c_str(),
                        Logging::escapeControlCharacters(name.str()).c_str(), salt.isEmpty() ? "" : "********");
        }
        return root;
    }
    catch (...)
    {
        return Json::Value();
    }
}

bool ServerProcedureCall::parseServerInfo(const Json::Value& serverInfo, Foundation::String& version,
                                          Foundation::String& id, Foundation::String& name, Foundation::String& salt)
{
    if (!serverInfo.isObject())
        return true;
    const std::pair<const char*, Foundation::String*> fields[] = {
        {"version", &version}, {"id", &id}, {"name", &name}, {"serverPasswordSalt", &salt}};
    // A JSON null counts as missing, so the output keeps its earlier value in both cases. Numbers
    // are taken too: a version of 2 becomes the text 2.
    for (const auto& [key, out] : fields)
        if (serverInfo.isMember(key) && !serverInfo[key].isNull())
            *out = textOf(serverInfo[key]);
    return true;
}

} // namespace Ombrik::Talveen::Networking
