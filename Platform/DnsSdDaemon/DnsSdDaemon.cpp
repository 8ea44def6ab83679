/*
 * Probes for the avahi daemon by creating a short-lived client on a poll object that is never run.
 */
#include "Platform/DnsSdDaemon/DnsSdDaemon.h"

#include <avahi-client/client.h>
#include <avahi-common/error.h>
#include <avahi-common/simple-watch.h>

namespace Ombrik::Platform {

bool DnsSdDaemon::isRunning()
{
    AvahiSimplePoll* poll = avahi_simple_poll_new();
    if (!poll)
        return true;
    int error = 0;
    AvahiClient* client = avahi_client_new(avahi_simple_poll_get(poll), AvahiClientFlags(0), nullptr, nullptr, &error);
    const bool answered = client != nullptr;
    // The client must be freed before the poll object it was created on.
    if (client)
        avahi_client_free(client);
    avahi_simple_poll_free(poll);
    return answered || error != AVAHI_ERR_NO_DAEMON;
}

} // namespace Ombrik::Platform
