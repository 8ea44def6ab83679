#pragma once

namespace Ombrik::Talveen::Network {

// Makes two connected loopback TCP sockets (the wake-up channel of a waiting loop). Returns 0
// and both descriptors, or -1 with both set to -1 and errno describing the failure.
int createSocketPair(int family, int type, int protocol, int descriptors[2]);

} // namespace Ombrik::Talveen::Network
