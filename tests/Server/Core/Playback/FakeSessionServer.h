#pragma once

#include "Server/Core/Korvellink/Server.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/SocketAddress.h>

#include <sstream>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace PlaybackTests {

using Ombrik::Foundation::AutoPtr;
using Ombrik::Foundation::String;
using Ombrik::Korvellink::Message;

// A session server of one session, which keeps what the service sends.
class FakeServer : public Ombrik::Korvellink::Server
{
public:
    class Capture : public MessageHandler
    {
    public:
        void handleIncomingMessage(const String&, const Message&) override {}
        void handleOutgoingMessage(const String& sessionId, const Message& message) override
        {
            sent.push_back({sessionId.str(), message});
        }
        std::vector<std::pair<std::string, Message>> sent;
    };

    FakeServer() : Server(Ombrik::Korvellink::ServerInfo()) { setMessageHandler(capture); }

    Ombrik::Foundation::Set<String> getSessionIds() override { return {}; }
    AutoPtr<Ombrik::Foundation::RefCountedObject> getOrSetSessionAttribute(
        const String& sessionId, const String& key, const AutoPtr<Ombrik::Foundation::RefCountedObject>& value) override
    {
        auto& stored = attributes[sessionId.str() + "/" + key.str()];
        if (!stored && value)
            stored = value;
        return stored;
    }
    void removeSessionAttribute(const String& sessionId, const String& key) override
    {
        attributes.erase(sessionId.str() + "/" + key.str());
    }
    void disconnectSession(const String&) override {}
    void disconnectAllSessions() override {}
    void filterQueuedMessagesImpl(const String&, MessageFilter&) override {}

    Capture* capture = new Capture;
    std::map<std::string, AutoPtr<Ombrik::Foundation::RefCountedObject>> attributes;
};

// Just enough of a request for the JSON handler's client record.
class FakeRequest : public Poco::Net::HTTPServerRequest
{
public:
    std::istream& stream() override { return body; }
    const Poco::Net::SocketAddress& clientAddress() const override { return client; }
    const Poco::Net::SocketAddress& serverAddress() const override { return client; }
    const Poco::Net::HTTPServerParams& serverParams() const override { return *params; }
    Poco::Net::HTTPServerResponse& response() const override { throw Poco::NotImplementedException(); }
    bool secure() const override { return false; }

    std::istringstream body;
    Poco::Net::SocketAddress client{"192.0.2.7", 40000};
    Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
};

} // namespace PlaybackTests
