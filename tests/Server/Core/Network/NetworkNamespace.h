#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace Ombrik::Talveen::Network::Testing {

// An address of this machine that is not on the loopback network, inside inNetworkNamespace.
inline constexpr char kOtherAddress[] = "10.253.0.1";

// Runs work in a child process inside a new network namespace whose loopback interface is up
// and also carries kOtherAddress, a caller that is not on the loopback network. The child's
// texts come back in order; nullopt when no namespace can be made here (nor under
// ThreadSanitizer).
std::optional<std::vector<std::string>> inNetworkNamespace(const std::function<std::vector<std::string>()>& work);

} // namespace Ombrik::Talveen::Network::Testing
