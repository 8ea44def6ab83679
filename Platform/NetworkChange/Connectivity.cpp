/*
 * Answers from up to two sources in turn. The D-Bus query comes first, and the answer it yields is
 * final, even a negative one; the kernel's routing tables are read only when no usable reply came.
 * Each route that qualifies as a default must also pass the interface check, which asks the kernel
 * through an ioctl. Nothing is kept between calls, and the caller's thread blocks while the query
 * runs.
 */
#include "Platform/NetworkChange/Connectivity.h"

#include <gio/gio.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace Ombrik {
namespace Platform {

namespace {

// NMConnectivityState: 4 is NM_CONNECTIVITY_FULL.
constexpr guint32 kFullConnectivity = 4;
// Bounds the wait for the property reply to two seconds; connecting to the bus is not covered by
// it.
constexpr gint kCallTimeoutMs = 2000;
constexpr unsigned kRouteUp = 0x0001;
constexpr unsigned kRouteReject = 0x0200;

} // namespace

bool Connectivity::hasInternet(Source* source)
{
    bool full = false;
    if (askNetworkManager(full)) {
        if (source)
            *source = NetworkManager;
        return full;
    }
    if (source)
        *source = DefaultRoute;
    return hasDefaultRoute();
}

bool Connectivity::askNetworkManager(bool& full)
{
    full = false;
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (!bus) {
        g_clear_error(&error);
        return false;
    }
    // With NO_AUTO_START the bus does not launch the service for this question: a machine without
    // it gives an error here, and hasInternet falls back to the routes.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.NetworkManager", "/org/freedesktop/NetworkManager", "org.freedesktop.DBus.Properties",
        "Get", g_variant_new("(ss)", "org.freedesktop.NetworkManager", "Connectivity"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &error);
    g_object_unref(bus);
    if (!reply) {
        g_clear_error(&error);
        return false;
    }
    GVariant* value = nullptr;
    // The "v" format hands out a new reference to the inner value, so value and reply are each
    // released below.
    g_variant_get(reply, "(v)", &value);
    bool answered = false;
    if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) {
        full = g_variant_get_uint32(value) == kFullConnectivity;
        answered = true;
    }
    if (value)
        g_variant_unref(value);
    g_variant_unref(reply);
    return answered;
}

bool Connectivity::isInterfaceUp(const std::string& name)
{
    // IFNAMSIZ counts the terminating zero. The name must be shorter, so that the zeroed request
    // still ends it after the memcpy.
    if (name.empty() || name.size() >= IFNAMSIZ)
        return false;
    // The socket sends nothing; it only gives the ioctl a descriptor to work on.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    ifreq request{};
    std::memcpy(request.ifr_name, name.c_str(), name.size());
    const bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0 && (request.ifr_flags & IFF_UP) &&
                    (request.ifr_flags & IFF_RUNNING) && !(request.ifr_flags & IFF_LOOPBACK);
    ::close(fd);
    return up;
}

bool Connectivity::hasDefaultRoute(const std::string& ipv4Routes, const std::string& ipv6Routes)
{
    std::ifstream ipv4(ipv4Routes);
    std::string line;
    // Iface Destination Gateway Flags RefCnt Use Metric Mask ...; the first line is a header.
    std::getline(ipv4, line);
    while (std::getline(ipv4, line)) {
        std::istringstream fields(line);
        std::string name, destination, gateway, mask, ignored;
        unsigned flags = 0;
        if (!(fields >> name >> destination >> gateway >> std::hex >> flags >> std::dec >> ignored >> ignored >> ignored >> mask))
            continue;
        if (destination == "00000000" && mask == "00000000" && (flags & kRouteUp) && isInterfaceUp(name))
            return true;
    }
    std::ifstream ipv6(ipv6Routes);
    // destination prefix-length source source-length next-hop metric refcount use flags name
    while (std::getline(ipv6, line)) {
        std::istringstream fields(line);
        std::string destination, prefix, source, sourcePrefix, nextHop, metric, refs, use, flagText, name;
        if (!(fields >> destination >> prefix >> source >> sourcePrefix >> nextHop >> metric >> refs >> use >> flagText >> name))
            continue;
        const unsigned flags = static_cast<unsigned>(std::strtoul(flagText.c_str(), nullptr, 16));
        // The table prints the address as 32 hex digits without colons. Reject entries can have
        // the same all-zero destination and prefix, but they refuse traffic instead of carrying
        // it.
        if (destination == std::string(32, '0') && prefix == "00" && (flags & kRouteUp) && !(flags & kRouteReject) && name != "lo" && isInterfaceUp(name))
            return true;
    }
    return false;
}

} // namespace Platform
} // namespace Ombrik
