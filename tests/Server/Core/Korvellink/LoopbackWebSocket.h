/*
 * Listens on a port chosen by the system, connects the test client to it and turns the accepted
 * connection into the server's WebSocket, so that both ends are ready once the constructor
 * returns.
 */
#pragma once

#include "KorvellinkTestClient.h"

#include "Server/Core/Network/WebSocket.h"

#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/HTTPServerResponseImpl.h>
#include <Poco/Net/HTTPServerSession.h>
#include <Poco/Net/ServerSocket.h>

#include <future>
#include <memory>

// A test client connected over loopback to a server-side WebSocket made from its upgrade
// request, without an HTTP server in between.
struct LoopbackWebSocket {
    LoopbackWebSocket()
    {
        listener.bind(Poco::Net::SocketAddress("127.0.0.1", 0));
        listener.listen(1);
        // Runs on its own thread because the client waits for the response that this side writes.
        // get() waits for the socket to be set and rethrows what failed.
        auto server = std::async(std::launch::async, [this] {
            Poco::Net::StreamSocket accepted = listener.acceptConnection();
            Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
            Poco::Net::HTTPServerSession session(accepted, params);
            Poco::Net::HTTPServerResponseImpl response(session);
            Poco::Net::HTTPServerRequestImpl request(response, session, params.get());
            response.setVersion(request.getVersion());
            socket = std::make_unique<Ombrik::Talveen::Network::WebSocket>(request, response);
        });
        status = client.connect(listener.address().port());
        server.get();
        // A missing frame ends in a timeout after 5 seconds instead of a hang.
        socket->setReceiveTimeout(Poco::Timespan(5, 0));
    }

    Poco::Net::ServerSocket listener;
    KorvellinkTestClient client;
    std::unique_ptr<Ombrik::Talveen::Network::WebSocket> socket;
    std::string status;
};
