/*
 * Maps execution-state flags onto one logind inhibitor descriptor, which blocks sleep for as long
 * as it stays open. set() takes it over a private D-Bus connection, reuses it for repeated
 * requests and closes it when a continuous state no longer needs it. One mutex guards the address,
 * state and descriptor, and stays held during the D-Bus call, so other callers can wait on it.
 */
#include "Platform/ExecutionState/ExecutionState.h"

#include "Server/Core/Logging/Logging.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include <mutex>
#include <unistd.h>

OMBRIK_DEFINE_FILE_LOGGER("core.sleepPreventer")

namespace Ombrik {
namespace Platform {

namespace {

constexpr int kCallTimeoutMilliseconds = 5000;

std::mutex stateMutex;
std::string busAddress;
// Starting at kContinuous rather than 0 keeps the first successful set() from returning the value
// that means refusal.
std::uint32_t currentState = ExecutionState::kContinuous;
int inhibitorFd = -1;

// Asks logind for a sleep inhibitor; its descriptor, -1 when none could be had.
int takeInhibitor(const std::string& configuredAddress)
{
    // One error serves all the steps, since each runs only after the one before it succeeded.
    GError* error = nullptr;
    gchar* address = configuredAddress.empty()
                         ? g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error)
                         : g_strdup(configuredAddress.c_str());
    GDBusConnection* connection = nullptr;
    if (address)
    {
        connection = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        g_free(address);
    }
    int fd = -1;
    if (connection)
    {
        GUnixFDList* fds = nullptr;
        GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
            connection, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
            "Inhibit", g_variant_new("(ssss)", "sleep:idle", "MyrtaskServer", "Serving clients", "block"),
            G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMilliseconds, nullptr, &fds, nullptr,
            &error);
        if (reply)
        {
            // The reply carries an index into the descriptor list; g_unix_fd_list_get duplicates
            // that entry, so the result outlives both list and connection.
            gint32 index = -1;
            g_variant_get(reply, "(h)", &index);
            if (fds)
                fd = g_unix_fd_list_get(fds, index, &error);
            g_variant_unref(reply);
        }
        if (fds)
            g_object_unref(fds);
        g_dbus_connection_close_sync(connection, nullptr, nullptr);
        g_object_unref(connection);
    }
    if (fd < 0)
        OMBRIK_SLOG(Info, "No logind sleep inhibitor (%s); sleep is not prevented",
                    error ? error->message : "no descriptor in the reply");
    if (error)
        g_error_free(error);
    return fd;
}

} // namespace

std::uint32_t ExecutionState::set(std::uint32_t state)
{
    std::lock_guard<std::mutex> lock(stateMutex);
    // Tested first, so 0x80000041 is refused without touching a held inhibitor.
    if (state & kAwayModeRequired)
        return 0;
    if (!(state & kContinuous))
        return currentState;
    if (state & kSystemRequired)
    {
        if (inhibitorFd < 0)
            inhibitorFd = takeInhibitor(busAddress);
        // Returning before currentState changes leaves the old state in force, and the next
        // request tries again.
        if (inhibitorFd < 0)
            return 0;
    }
    else if (inhibitorFd >= 0)
    {
        ::close(inhibitorFd);
        inhibitorFd = -1;
    }
    const std::uint32_t previous = currentState;
    currentState = state;
    return previous;
}

void ExecutionState::setBusAddress(const std::string& address)
{
    std::lock_guard<std::mutex> lock(stateMutex);
    // Used when the next inhibitor is taken; one already held stays open.
    busAddress = address;
}

bool ExecutionState::isInhibiting()
{
    std::lock_guard<std::mutex> lock(stateMutex);
    return inhibitorFd >= 0;
}

} // namespace Platform
} // namespace Ombrik
