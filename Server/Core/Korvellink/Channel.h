#pragma once

#include "Server/Core/Korvellink/Message.h"

namespace Ombrik::Korvellink {

// Carries session-protocol messages over one connection.
class Channel {
public:
    // Reads the client's protocol header; true when it is "Korvellink 1.0;".
    virtual bool readHeader() = 0;
    virtual bool sendMessage(const Message& message) = 0;
    // Reads one message into out; fails on a broken connection or payload.
    virtual bool receiveMessage(Message& out) = 0;
    virtual ~Channel() = default;
};

} // namespace Ombrik::Korvellink
