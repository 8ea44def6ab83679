#pragma once

#include "Server/Core/Network/BaseServer.h"

#include <Poco/ThreadPool.h>

namespace Ombrik::Talveen::Network {

// The server for the tray application on this computer: first port 45601, its own pool
// "LocalServer"; a process-wide singleton.
class LocalServer : public BaseServer
{
public:
    static LocalServer& instance();
    static void releaseInstance();

    // The first port tried (45601); tests choose their own.
    static void setInitialPort(int port);
    // The port this process's local server listens on while it runs, else -1. Creates no
    // instance, so the tray's clients may ask before the server is built or after it is gone.
    static int runningPort();

    LocalServer();
    ~LocalServer() override;

protected:
    Poco::ThreadPool& threadPool() override;
    int initialPort() override;
    void onStateChanged() override;
    // Its only client is the tray application on this machine.
    bool loopbackOnly() const override;

private:
    Poco::ThreadPool pool;
};

} // namespace Ombrik::Talveen::Network
