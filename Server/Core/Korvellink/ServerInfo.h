#pragma once

#include "Server/Foundation/String.h"

#include <json/value.h>

namespace Ombrik::Korvellink {

// What the server tells every client in its hello.
class ServerInfo {
public:
    ServerInfo() = default;
    ServerInfo(const ServerInfo& other) = default;
    ServerInfo& operator=(const ServerInfo& other) = default;

    // {"serverInfo": {...}} as the server's hello carries it.
    Json::Value toHelloBody() const;

    Foundation::String serverId;
    Foundation::String displayName;
    Foundation::String serverName;
    Foundation::String operatingSystemName;
    Foundation::String operatingSystemVersion;
    double version = 0;
};

} // namespace Ombrik::Korvellink
