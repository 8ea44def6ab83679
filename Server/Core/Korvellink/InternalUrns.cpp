/*
 * Defines the service URNs by which the session loop tells hello, heartbeat and bye from service
 * messages.
 */
#include "Server/Core/Korvellink/InternalUrns.h"

namespace Ombrik::Korvellink {

const Foundation::String kHelloServiceUrn("urn:korvel-link-internal:hello");
const Foundation::String kHeartbeatServiceUrn("urn:korvel-link-internal:heartbeat");
const Foundation::String kByeServiceUrn("urn:korvel-link-internal:bye");

} // namespace Ombrik::Korvellink
