#pragma once

#include <Poco/Net/IPAddress.h>

namespace Ombrik::Talveen::Network {

/// The one test of "is this caller on this machine" behind every localhost-only check.
/// True for 127.0.0.0/8, ::1 and IPv4-mapped 127.0.0.0/8 (::ffff:127.x.y.z, which is how
/// IPv4 clients appear on a dual-stack socket); false for every other address.
/// Poco's IPAddress::isLoopback is not used: it is false for the mapped form.
bool isLoopbackAddress(const Poco::Net::IPAddress& address);

} // namespace Ombrik::Talveen::Network
