#pragma once

#include <cstdint>
#include <string>

namespace Ombrik {
namespace Platform {

// Keeps the computer awake the way a thread execution state does, through a logind sleep
// inhibitor ("sleep:idle", mode "block") taken over D-Bus. Where logind does not answer the
// request is refused and logged, and nothing is held. The state is the process's own, so it
// should be set from one thread.
class ExecutionState
{
public:
    static constexpr std::uint32_t kContinuous = 0x80000000u;
    static constexpr std::uint32_t kSystemRequired = 0x00000001u;
    static constexpr std::uint32_t kAwayModeRequired = 0x00000040u;

    // Sets the state and returns the previous one, or 0 when the request is refused: always for
    // away mode, which logind does not offer, and when no inhibitor can be had. A continuous
    // state with kSystemRequired holds an inhibitor, a continuous one without it releases it;
    // a state without kContinuous changes nothing.
    static std::uint32_t set(std::uint32_t state);

    // The D-Bus address to ask instead of the system bus (empty: the system bus); for tests.
    static void setBusAddress(const std::string& address);
    // Whether an inhibitor is held now.
    static bool isInhibiting();
};

} // namespace Platform
} // namespace Ombrik
