#pragma once

#include <Poco/Mutex.h>

#include <glib.h>

#include <string>

struct libvlc_instance_t;

namespace VLC {

// The process-wide libvlc instance shared by the VLC check and the VLC elements. Users take one
// use with getInstance and give it back by scheduling _release.
class Instance
{
public:
    struct Api
    {
        libvlc_instance_t* (*libvlc_new)(int argc, const char* const* argv) = nullptr;
        void (*libvlc_release)(libvlc_instance_t* instance) = nullptr;
        const char* (*libvlc_get_version)() = nullptr;
        bool loaded = false;
    };

    // The shared instance with one more use, or null when libvlc can't be had; sets
    // *wrongArchitecture (when given) from the library manager when it made a new instance.
    static Instance* getInstance(bool* wrongArchitecture);
    // Gives one use back; returns 0 (G_SOURCE_REMOVE) so it can be a one-shot GLib timeout.
    static gboolean _release(gpointer unused = nullptr);
    // Gives one use back after the release delay, on the default main context, so that the
    // instance outlives short gaps between its users.
    static void scheduleRelease();

    // 600000 ms unless a test shortened it.
    static guint releaseDelayMs();
    static void setReleaseDelayForTesting(guint milliseconds);

    // 1 for libvlc 2.0, 2 for 2.1, 3 for 2.2, else 0 (logged as unsupported).
    int getVersion();
    // The same for a version text ("2.2.8 Weatherwax").
    static int versionFromText(const std::string& version);

    Instance();
    virtual ~Instance();
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    Api api;
    libvlc_instance_t* handle = nullptr;
};

} // namespace VLC
