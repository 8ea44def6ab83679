#include "Windows/MyrtaskServerUI/ApplicationIcon.h"
#include "Windows/MyrtaskServerUI/BHTStarter.h"
#include "Windows/MyrtaskServerUI/CrashClient.h"
#include "Windows/MyrtaskServerUI/ExceptionNotifierImpl.h"
#include "Windows/MyrtaskServerUI/MainWindow.h"

#include "Client/Core/ServerConnectionConfiguration.h"
#include "Client/Core/ServerProcedureCall.h"
#include "Networking/Configuration/NetworkSettingsInitializer.h"
#include "Platform/DnsSdDaemon/DnsSdDaemon.h"
#include "Platform/KnownFolders/KnownFolders.h"
#include "Platform/SingleInstance/SingleInstanceLock.h"
#include "Platform/Updater/Updater.h"
#include "Platform/WindowKit/Application.h"
#include "Platform/WindowKit/MessageBox.h"
#include "Platform/WindowKit/Shell.h"
#include "Server/Core/Logging/StartupLogBuffer.h"
#include "Server/Core/MediaManager/MediaManager.h"
#include "Server/Core/Network/FirewallConfigurationManager.h"
#include "Server/Core/Network/LocalServer.h"
#include "Server/Core/Settings/InfoUtil.h"
#include "Server/Foundation/ExceptionNotifierRegistrar.h"
#include "Server/Foundation/RunLoop.h"
#include "Server/Foundation/String.h"
#include "Server/Foundation/WideString.h"

#include <Poco/Environment.h>
#include <Poco/Net/Net.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/NumberFormatter.h>
#include <Poco/NumberParser.h>
#include <Poco/Thread.h>
#include <Poco/Timestamp.h>

#include <glib-unix.h>
#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <pthread.h>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

using Ombrik::Platform::WindowKit::MessageBox;
namespace UI = Ombrik::Talveen::UI;

// How long start-up waits for a tray host to take the icon before it shows the window.
constexpr unsigned kTrayWaitSeconds = 5;

// The allocator's arenas, shared by every thread. glibc gives a thread that allocates while
// the others hold theirs an arena of its own, up to eight per processor, and never returns
// the free top of a thread's arena below its trim threshold, not even through malloc_trim:
// four live sessions side by side (a hundred threads) left 120 arenas holding 60 MiB once
// they had ended. Eight arenas keep at most 32 MiB of such tops for any number of threads.
constexpr int kAllocatorArenas = 8;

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

MessageBox::Answer ask(const std::string& title, const std::string& text, MessageBox::Buttons buttons,
                       MessageBox::Answer defaultAnswer)
{
    MessageBox::Request request;
    request.title = title;
    request.text = text;
    request.buttons = buttons;
    request.icon = MessageBox::Icon::Warning;
    request.defaultAnswer = defaultAnswer;
    return MessageBox::show(request);
}

// True to go on with start-up. Without a display every question gets its default answer, so a
// missing daemon is reported and the program runs without it.
bool checkBonjourInstalled(bool display)
{
    for (;;)
    {
        if (Ombrik::Platform::DnsSdDaemon::isRunning())
            return true;
        if (!display)
        {
            std::fputs("The DNS-SD daemon (avahi-daemon) does not run: computers on the network will not find this "
                       "server by name.\n",
                       stderr);
            return true;
        }
        if (ask("Warning",
                "You don't seem to have Bonjour installed. Myrtask needs Bonjour to discover computers on your "
                "network.\n\n Do you want to download Bonjour?",
                MessageBox::Buttons::YesNo, MessageBox::Answer::No) == MessageBox::Answer::No)
            return true;
        Ombrik::Platform::WindowKit::Shell::openUrl(Ombrik::Talveen::Core::InfoUtil::instance().homePage().str() +
                                                    "bonjour");
        if (ask("Bonjour Installation",
                "Waiting for Bonjour Installation.\nPlease click 'Retry' after Bonjour installation has completed.",
                MessageBox::Buttons::RetryCancel, MessageBox::Answer::Cancel) != MessageBox::Answer::Retry)
            return false;
    }
}

// The updater's run flag, read before the updater starts (and so writes it).
bool isFirstRun()
{
    try
    {
        return Ombrik::Platform::Updater::didRunOnce() != "1";
    }
    catch (...)
    {
        return true;
    }
}

// The command line after the program name, lower-cased.
std::string commandLineText(int argc, char** argv)
{
    std::string text;
    for (int index = 1; index < argc; ++index)
    {
        if (index > 1)
            text += ' ';
        text += argv[index];
    }
    return Ombrik::Foundation::String(text).toLowerCase().str();
}

const char kSecondInstanceText[] =
    "Another instance on Myrtask Server UI seems to be running.\nRunning multiple instances of Myrtask Server might "
    "lead to\nunpredictible behavior.\nCheck the system tray for another Myrtask Server icon.\nDo you want to "
    "continue anyway?";

gboolean onTerminationSignal(gpointer window)
{
    static_cast<UI::MainWindow*>(window)->onEndSession();
    return G_SOURCE_CONTINUE;
}

// Without a tray host the icon is never seen: the window is the way in.
gboolean showWithoutTray(gpointer window)
{
    auto* self = static_cast<UI::MainWindow*>(window);
    if (!self->trayIcon().isEmbedded() && !self->isQuitting())
    {
        std::fputs("No system tray took the icon: showing the preferences window.\n", stderr);
        self->bringToFront();
    }
    return G_SOURCE_REMOVE;
}

// GLib's own workers, which live as long as the process once started: the worker of its
// sources, GDBus's and dconf's.
bool isGlibWorker(const std::string& name)
{
    return name == "gmain" || name == "gdbus" || name == "dconf worker";
}

// The threads beside the caller, GLib's workers aside, and the child processes, as " name (id)"
// and " pid" lists.
void whatIsLeft(std::string& threads, std::string& children)
{
    threads.clear();
    children.clear();
    const std::string self = std::to_string(::syscall(SYS_gettid));
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error))
    {
        std::ifstream list(task.path() / "children");
        for (std::string pid; list >> pid;)
            children += " " + pid;
        std::string name;
        std::getline(std::ifstream(task.path() / "comm"), name);
        if (task.path().filename() != self && !isGlibWorker(name))
            threads += " " + name + " (" + task.path().filename().string() + ")";
    }
}

// A shut-down that joins every thread it started and ends every program leaves neither; what
// is left is reported on the console. GLib's pool threads end once idle: they get up to 1 s.
void reportWhatIsLeft()
{
    std::string threads;
    std::string children;
    for (const Poco::Timestamp start;;)
    {
        whatIsLeft(threads, children);
        if ((threads.empty() && children.empty()) || start.elapsed() >= 1000000)
            break;
        g_thread_pool_stop_unused_threads();
        Poco::Thread::sleep(50);
    }
    if (!threads.empty())
        std::fprintf(stderr, "Threads left at exit:%s\n", threads.c_str());
    if (!children.empty())
        std::fprintf(stderr, "Child processes left at exit:%s\n", children.c_str());
}

} // namespace

// The tray application: the server in this process, and its tray icon and windows while a
// display is there; without one the server runs headless until SIGINT or SIGTERM.
int main(int argc, char** argv)
{
    // Before any other thread allocates: glibc reads the limit once, as its threads add arenas.
    mallopt(M_ARENA_MAX, kAllocatorArenas);

    // Registered first, so it runs after everything made later is destroyed (the executor's
    // threads are joined by a static's destructor).
    std::atexit(&reportWhatIsLeft);

    // Held back until a handler is in place (the user-interface loop's, or without a display the
    // server thread's); every thread started before it inherits the block.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    // What the first steps log reaches the log outputs once the server has loaded them.
    Ombrik::Talveen::Logging::StartupLogBuffer::install();

    const bool display = Ombrik::Platform::WindowKit::Application::initialize(&argc, &argv);
    if (!display)
        std::fputs("No display: the server runs without its tray icon.\n", stderr);

    // One instance per user, unless the user asks for another; without a display the answer is
    // the question's default, No.
    const Ombrik::Platform::SingleInstanceLock instance(Ombrik::Platform::KnownFolders::runtimeFolder() +
                                                        "/MyrtaskServer/MyrtaskServerUI");
    if (!instance.isHeld())
    {
        if (!display)
        {
            std::fprintf(stderr, "%s\n", kSecondInstanceText);
            return 0;
        }
        if (ask("Warning", kSecondInstanceText, MessageBox::Buttons::YesNo, MessageBox::Answer::No) !=
            MessageBox::Answer::Yes)
            return 0;
    }

    // The answer does not matter: the server runs either way.
    Ombrik::Talveen::Network::FirewallConfigurationManager::instance().configure();

    if (commandLineText(argc, argv).find("/disablebonjourcheck") == std::string::npos &&
        !checkBonjourInstalled(display))
        return 0;

    // Crash reporting first; the notifier that asks it for reports goes before it does.
    const std::string version = Ombrik::Talveen::Core::InfoUtil::instance().version().str();
    Ombrik::Talveen::CrashHandling::CrashClient crashClient(u"MyrtaskServer_Win32",
                                                            Ombrik::Foundation::WideString(version));
    crashClient.install();
    Poco::Net::initializeNetwork();
    ExceptionNotifierImpl notifier(&crashClient);
    Poco::ExceptionNotifierRegistrar::instance().addNotifier(&notifier);

    const bool firstRun = isFirstRun();
    std::unique_ptr<UI::MainWindow> window;
    if (display)
    {
        window = std::make_unique<UI::MainWindow>(&crashClient);
        const std::string home = Ombrik::Talveen::Core::InfoUtil::instance().homePage().str();
        Ombrik::Platform::Updater::setFeedUrl(home + "appcast-win.xml");
        Ombrik::Platform::Updater::setDownloadPage(home + "download");
        Ombrik::Platform::Updater::initialize();
        Ombrik::Platform::Updater::setApplicationDetails("Ombrik", "Myrtask Server", version);
        Ombrik::Platform::Updater::setBuildVersion(
            Poco::NumberFormatter::format(Ombrik::Talveen::Core::InfoUtil::instance().buildNumber()));
    }

    // The TLS contexts exist before the server starts; the server's own set-up then finds them.
    Ombrik::Talveen::Network::NetworkSettingsInitializer::instance().initialize(true);

    int port = 0;
    if (portFromEnvironment("MYRTASK_LOCAL_PORT", port))
        Ombrik::Talveen::Network::LocalServer::setInitialPort(port);
    // With a window the signals end the session through its loop, not through the server's.
    Ombrik::Talveen::MediaManager::setTakesTerminationSignals(!display);
    auto starter = std::make_unique<BHTStarter>(argc, argv);

    // Every procedure call of the tray goes to the local server of this process (the port it
    // bound, see ServerConnectionConfiguration::targetPort).
    Ombrik::Talveen::Networking::ServerConnectionConfiguration connection;
    connection.host = "127.0.0.1";
    connection.verification = Ombrik::Talveen::Core::InfoUtil::instance().verificationToken();
    Ombrik::Talveen::Networking::ServerProcedureCall::setServerConnectionConfiguration(&connection);

    if (window)
    {
        UI::ApplicationIcon::applyTo(*window);
        if (firstRun)
            window->bringToFront();
        const guint sources[] = {g_timeout_add_seconds(kTrayWaitSeconds, &showWithoutTray, window.get()),
                                 g_unix_signal_add(SIGINT, &onTerminationSignal, window.get()),
                                 g_unix_signal_add(SIGTERM, &onTerminationSignal, window.get())};
        pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
        Ombrik::Platform::WindowKit::Application::run();
        // Signals from here on wait: the shut-down below is bounded. The sources go before the
        // window they point to.
        pthread_sigmask(SIG_BLOCK, &signals, nullptr);
        for (const guint source : sources)
            if (GSource* pending = g_main_context_find_source_by_id(nullptr, source))
                g_source_destroy(pending);
    }
    else
    {
        starter->mediaManager().waitUntilStopRequested();
    }

    // A quit during start-up lets the server finish starting before it is taken down.
    starter->mediaManager().waitUntilStarted(10000);
    window.reset();
    // A server that hangs while tearing down must not keep the process from ending; its thread
    // still runs, so nothing that it may use is torn down on the way out.
    if (!starter->stop())
    {
        Poco::ExceptionNotifierRegistrar::instance().removeNotifier(&notifier);
        std::_Exit(1);
    }
    const int result = starter->waitForServerEnd();
    starter.reset();
    Poco::Net::SSLManager::instance().shutdown();
    Ombrik::Platform::Updater::cleanup();
    Poco::Thread::sleep(200);
    Ombrik::Talveen::Networking::ServerProcedureCall::setServerConnectionConfiguration(nullptr);
    Ombrik::Foundation::RunLoop::shutdown();
    // No late exception reaches the crash client once it is gone.
    Poco::ExceptionNotifierRegistrar::instance().removeNotifier(&notifier);
    return result == 0 ? 0 : 1;
}
