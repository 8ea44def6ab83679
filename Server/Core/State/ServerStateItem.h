#pragma once

#include "Server/Core/Network/BaseServer.h"
#include "Server/Core/State/ManagerStateItem.h"
#include "Server/Foundation/Vector.h"

namespace Ombrik {
namespace Talveen {
namespace Network {

// The public server's published state: its life-cycle state and port, the remote-access
// settings and the addresses it is reached at. No lock: its owner serialises every call.
class ServerStateItem : public Model::ManagerStateItem
{
public:
    static Foundation::String staticClassName();
    Foundation::String className() const override;
    void serialize(Json::Value& json) const override;
    // Refuses (logs, changes nothing) an object without "State".
    void deserialize(const Json::Value& json) override;

    // Each setter stores its values and publishes.
    void setState(BaseServer::State state, int localPort, const Foundation::String& pin, bool portMapping,
                  bool externalAccess);
    void setString(const Foundation::String& remoteInterface);
    void setInterfaces(const Foundation::Vector<Foundation::String>& interfaces);

    BaseServer::State state() const { return _state; }
    int localPort() const { return _localPort; }
    const Foundation::Vector<Foundation::String>& localInterfaces() const { return _localInterfaces; }
    const Foundation::String& remoteInterface() const { return _remoteInterface; }
    const Foundation::String& pin() const { return _pin; }
    bool portMapping() const { return _portMapping; }
    bool externalAccess() const { return _externalAccess; }

private:
    void publish() const;

    BaseServer::State _state = BaseServer::eServerUndefined;
    int _localPort = -1;
    Foundation::Vector<Foundation::String> _localInterfaces;
    Foundation::String _remoteInterface;
    Foundation::String _pin;
    bool _portMapping = false;
    bool _externalAccess = false;
};

} // namespace Network
} // namespace Talveen
} // namespace Ombrik
