/*
 * Holds the public server's state and settings and publishes the complete item after every setter
 * call. Serialize writes the life-cycle state as its name, and deserialize finds the value again
 * by comparing that name with those of the whole enumeration range. The item is published for
 * remote clients too, and the feed handler takes the pin out of what they receive.
 */
#include "Server/Core/State/ServerStateItem.h"

#include "Server/Core/State/JsonFields.h"
#include "Server/Core/State/ManagerState.h"

namespace Ombrik {
namespace Talveen {
namespace Network {

Foundation::String ServerStateItem::staticClassName()
{
    static const Foundation::String name("ServerStateItem");
    return name;
}

Foundation::String ServerStateItem::className() const
{
    return staticClassName();
}

void ServerStateItem::serialize(Json::Value& json) const
{
    json["State"] = BaseServer::serverStateName(_state).str();
    json["LocalPort"] = _localPort;
    // The feed handler removes this member by the literal names "ServerStateItem" and "Pin";
    // renaming either only here would send the pin to remote clients.
    json["Pin"] = _pin.str();
    json["PortMapping"] = _portMapping;
    json["ExternalAccess"] = _externalAccess;
    // Created as an array so that a server without addresses publishes [] and not null.
    Json::Value interfaces(Json::arrayValue);
    for (const Foundation::String& address : _localInterfaces)
        interfaces.append(address.str());
    json["LocalInterfaces"] = interfaces;
    json["RemoteInterface"] = _remoteInterface.str();
}

void ServerStateItem::deserialize(const Json::Value& json)
{
    if (!json.isObject() || !json.isMember("State") || json["State"].isNull())
    {
        OMBRIK_LOG_TO(BaseServer::logger(), Error, this, BaseServer::loggingContext(),
                      "deserialize() failed, json structure doesn't contain all required fields");
        return;
    }
    const std::string stateName = Model::JsonFields::stringOf(json, "State");
    // Needs eServerUndefined and eServerDestroyed to stay the lowest and highest values, since a
    // state outside them would not be recognised. An unknown name leaves _state as it was, while
    // the fields below are still overwritten.
    for (int value = BaseServer::eServerUndefined; value <= BaseServer::eServerDestroyed; ++value)
    {
        const auto candidate = static_cast<BaseServer::State>(value);
        const Foundation::String name = BaseServer::serverStateName(candidate);
        if (!name.str().empty() && name.str() == stateName)
            _state = candidate;
    }
    _localPort = Model::JsonFields::intOf(json, "LocalPort");
    _pin = Model::JsonFields::stringOf(json, "Pin");
    _remoteInterface = Model::JsonFields::stringOf(json, "RemoteInterface");
    _portMapping = Model::JsonFields::boolOf(json, "PortMapping");
    _externalAccess = Model::JsonFields::boolOf(json, "ExternalAccess");
    _localInterfaces->clear();
    const Json::Value& interfaces = json["LocalInterfaces"];
    if (interfaces.isArray())
    {
        // An element that is not a string becomes an empty one, so the list keeps its length and
        // positions.
        for (const Json::Value& address : interfaces)
            _localInterfaces->push_back(address.isString() ? address.asString() : std::string());
    }
}

void ServerStateItem::setState(BaseServer::State state, int localPort, const Foundation::String& pin,
                               bool portMapping, bool externalAccess)
{
    _state = state;
    _localPort = localPort;
    _pin = pin;
    _portMapping = portMapping;
    _externalAccess = externalAccess;
    // Published once after all five values are stored, so clients see them change together.
    publish();
}

void ServerStateItem::setString(const Foundation::String& remoteInterface)
{
    _remoteInterface = remoteInterface;
    publish();
}

void ServerStateItem::setInterfaces(const Foundation::Vector<Foundation::String>& interfaces)
{
    _localInterfaces = interfaces;
    publish();
}

void ServerStateItem::publish() const
{
    Model::ManagerState::instance().setItem(className(), toJson(), false);
}

} // namespace Network
} // namespace Talveen
} // namespace Ombrik
