#include "Windows/MyrtaskServerUI/BHTStarter.h"
#include "Windows/MyrtaskServerUI/CrashClient.h"
#include "Windows/MyrtaskServerUI/ExceptionNotifierImpl.h"

#include "Platform/KnownFolders/KnownFolders.h"
#include "Platform/SingleInstance/SingleInstanceLock.h"
#include "Server/Core/Logging/StartupLogBuffer.h"
#include "Server/Core/MediaManager/MediaManager.h"
#include "Server/Core/Network/FirewallConfigurationManager.h"
#include "Server/Core/Network/LocalServer.h"
#include "Server/Core/Settings/InfoUtil.h"
#include "Server/Foundation/ExceptionNotifierRegistrar.h"
#include "Server/Foundation/WideString.h"
#include "Server/Foundation/RunLoop.h"

#include <Poco/Environment.h>
#include <Poco/NumberParser.h>

#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <pthread.h>
#include <memory>

namespace {

// The first port a server tries, from an environment variable when it holds one (tests and
// several instances on one machine choose their own).
bool portFromEnvironment(const char* name, int& port)
{
    if (!Poco::Environment::has(name))
        return false;
    const std::string text = Poco::Environment::get(name);
    if (!Poco::NumberParser::tryParse(text, port) || port < 1 || port > 65535)
    {
        std::fprintf(stderr, "%s must be a port from 1 to 65535, not \"%s\"\n", name, text.c_str());
        return false;
    }
    return true;
}

} // namespace

// Runs the server until SIGINT or SIGTERM, headless until the tray application exists.
int main(int argc, char** argv)
{
    // Held back until the server thread has its handlers in place, which then takes them; every
    // thread started before it inherits the block.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    // What the first steps log reaches the log outputs once the server has loaded them.
    Ombrik::Talveen::Logging::StartupLogBuffer::install();

    // One instance per user. The tray program asks before it runs a second; without a window
    // the answer is the question's default, No.
    const Ombrik::Platform::SingleInstanceLock instance(Ombrik::Platform::KnownFolders::runtimeFolder() +
                                                        "/MyrtaskServer/MyrtaskServerUI");
    if (!instance.isHeld())
    {
        std::fputs("Another instance on Myrtask Server UI seems to be running.\nRunning multiple instances of Myrtask "
                   "Server might lead to\nunpredictible behavior.\nCheck the system tray for another Myrtask Server "
                   "icon.\n",
                   stderr);
        return 0;
    }

    // The answer does not matter: the server runs either way.
    Ombrik::Talveen::Network::FirewallConfigurationManager::instance().configure();

    // Crash reporting first; the notifier that asks it for reports goes before it does.
    Ombrik::Talveen::CrashHandling::CrashClient crashClient(
        u"MyrtaskServer_Win32", Ombrik::Foundation::WideString(Ombrik::Talveen::Core::InfoUtil::instance().version()));
    crashClient.install();
    ExceptionNotifierImpl notifier(&crashClient);
    Poco::ExceptionNotifierRegistrar::instance().addNotifier(&notifier);

    int port = 0;
    if (portFromEnvironment("MYRTASK_LOCAL_PORT", port))
        Ombrik::Talveen::Network::LocalServer::setInitialPort(port);

    int result = 0;
    {
        auto starter = std::make_unique<BHTStarter>(argc, argv);
        starter->mediaManager().waitUntilStopRequested();
        starter->mediaManager().waitUntilStarted(10000);
        // A server that hangs while tearing down must not keep the process from ending; its
        // thread still runs, so nothing that it may use is torn down on the way out.
        if (!starter->stop())
        {
            Poco::ExceptionNotifierRegistrar::instance().removeNotifier(&notifier);
            std::_Exit(1);
        }
        result = starter->waitForServerEnd();
    }
    Ombrik::Foundation::RunLoop::shutdown();
    Poco::ExceptionNotifierRegistrar::instance().removeNotifier(&notifier);
    return result == 0 ? 0 : 1;
}
