/*
 * Plays the part of the session server and of an HTTP request, so that playback code can run
 * without a network. Capture is installed as the message handler and keeps a full history of what
 * is sent, besides a queue that filterQueuedMessagesImpl thins out. Session attributes live in one
 * map under "session/key" and stay until they are removed or endSession drops them. Messages and
 * attributes have a mutex each, and no method here takes both.
 */
#pragma once

#include "Server/Core/Korvellink/Server.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/SocketAddress.h>

#include <sstream>

#include <map>
#include <mutex>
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
    // Keeps what is sent; queued holds what a socket has not taken yet (nothing is taken),
    // for filterQueuedMessagesImpl. Senders may be on any thread.
    class Capture : public MessageHandler
    {
    public:
        void handleIncomingMessage(const String&, const Message&) override {}
        void handleOutgoingMessage(const String& sessionId, const Message& message) override
        {
            std::lock_guard<std::mutex> guard(mutex);
            sent.push_back({sessionId.str(), message});
            queued.push_back({sessionId.str(), message});
        }
        // What went to the session on the URN, in sending order.
        std::vector<Message> sentTo(const std::string& sessionId, const String& urn)
        {
            std::lock_guard<std::mutex> guard(mutex);
            std::vector<Message> found;
            for (const auto& [session, message] : sent)
                if (session == sessionId && message.serviceUrn == urn)
                    found.push_back(message);
            return found;
        }
        std::vector<std::pair<std::string, Message>> sent;
        std::vector<std::pair<std::string, Message>> queued;
        std::mutex mutex;
    };

    // capture is already set when the body runs, because members are initialised first, wherever
    // they are declared.
    FakeServer() : Server(Ombrik::Korvellink::ServerInfo()) { setMessageHandler(capture); }

    Ombrik::Foundation::Set<String> getSessionIds() override { return {}; }
    AutoPtr<Ombrik::Foundation::RefCountedObject> getOrSetSessionAttribute(
        const String& sessionId, const String& key, const AutoPtr<Ombrik::Foundation::RefCountedObject>& value) override
    {
        std::lock_guard<std::mutex> guard(attributesMutex);
        // The first non-null value stored for a key wins and later ones are ignored. A call with a
        // null value only reads; for an unknown key it returns null and leaves an empty entry.
        auto& stored = attributes[sessionId.str() + "/" + key.str()];
        if (!stored && value)
            stored = value;
        return stored;
    }
    void removeSessionAttribute(const String& sessionId, const String& key) override
    {
        // Declared outside the locked block, so the last reference may go after the mutex is free;
        // a destructor that calls back into the attributes would otherwise deadlock.
        AutoPtr<Ombrik::Foundation::RefCountedObject> removed;
        {
            std::lock_guard<std::mutex> guard(attributesMutex);
            auto found = attributes.find(sessionId.str() + "/" + key.str());
            if (found == attributes.end())
                return;
            removed = found->second;
            attributes.erase(found);
        }
    }
    // What the server does when a session ends: its attributes go.
    void endSession(const String& sessionId)
    {
        // Declared before the guard and so destroyed after it, which releases the objects with the
        // mutex unlocked.
        std::vector<AutoPtr<Ombrik::Foundation::RefCountedObject>> removed;
        std::lock_guard<std::mutex> guard(attributesMutex);
        // With the slash, ending session s1 does not touch the attributes of s10.
        const std::string prefix = sessionId.str() + "/";
        for (auto it = attributes.begin(); it != attributes.end();) {
            if (it->first.rfind(prefix, 0) != 0) {
                ++it;
                continue;
            }
            removed.push_back(it->second);
            it = attributes.erase(it);
        }
    }
    void disconnectSession(const String&) override {}
    void disconnectAllSessions() override {}
    void filterQueuedMessagesImpl(const String& sessionId, MessageFilter& filter) override
    {
        std::lock_guard<std::mutex> guard(capture->mutex);
        // Drops the session's messages that the filter rejects; sent keeps them. accept() runs
        // with the mutex held, so a filter must not send through this server.
        std::erase_if(capture->queued, [&](const std::pair<std::string, Message>& entry) {
            return entry.first == sessionId.str() && !filter.accept(entry.second);
        });
    }

    Capture* capture = new Capture;
    std::map<std::string, AutoPtr<Ombrik::Foundation::RefCountedObject>> attributes;
    std::mutex attributesMutex;
};

// Just enough of a request for the JSON handler's client record.
class FakeRequest : public Poco::Net::HTTPServerRequest
{
public:
    std::istream& stream() override { return body; }
    const Poco::Net::SocketAddress& clientAddress() const override { return client; }
    const Poco::Net::SocketAddress& serverAddress() const override { return client; }
    const Poco::Net::HTTPServerParams& serverParams() const override { return *params; }
    // Code that asks for the response fails at once with an exception.
    Poco::Net::HTTPServerResponse& response() const override { throw Poco::NotImplementedException(); }
    bool secure() const override { return false; }

    std::istringstream body;
    Poco::Net::SocketAddress client{"192.0.2.7", 40000};
    Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
};

} // namespace PlaybackTests
