#pragma once

#include <Poco/Net/Socket.h>

namespace Ombrik::Talveen::Network {

/// Shuts both directions of the socket's descriptor down, so that a thread blocked on it wakes
/// with a failed read or write, without touching a TLS layer over it: the SSL object belongs
/// to the thread that uses the socket, which closes it and the descriptor. Safe to call from
/// any thread while that thread still holds the socket; nothing for a closed socket.
void shutdownDescriptor(const Poco::Net::Socket& socket);

} // namespace Ombrik::Talveen::Network
