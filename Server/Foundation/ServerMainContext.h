#pragma once

typedef struct _GMainContext GMainContext;
typedef struct _GSource GSource;

namespace Ombrik::Foundation {

// The GLib main context the server's loop runs on: a context of its own while a server runs, so
// that a user interface keeps the default one; the default context when none is set (programs
// and tests that run the default loop themselves). Idle, timeout, signal and bus-watch sources of
// the server are attached here.
class ServerMainContext
{
public:
    // The server's context, not referenced for the caller; the default context without one.
    static GMainContext* get();
    // Installs the context, or removes it with null. A context once installed lives as long
    // as the process.
    static void set(GMainContext* context);
    // Attaches the source to the server's context and drops the caller's reference; its id.
    static unsigned attach(GSource* source);
};

} // namespace Ombrik::Foundation
