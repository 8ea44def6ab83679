#pragma once

#include "Server/Foundation/String.h"

namespace Ombrik::Korvellink {

// The protocol's own service URNs.
extern const Foundation::String kHelloServiceUrn;     // "urn:korvel-link-internal:hello"
extern const Foundation::String kHeartbeatServiceUrn; // "urn:korvel-link-internal:heartbeat"
extern const Foundation::String kByeServiceUrn;       // "urn:korvel-link-internal:bye"

} // namespace Ombrik::Korvellink
