/*
 * Runs the server for one call of start: it builds the services, runs a GLib main loop on the
 * calling thread, and takes everything down again before it returns. Other threads steer and watch
 * this through stop and the two wait methods, which share flags, one mutex and one condition with
 * start. A stop sets a flag and, once the loop exists, also queues an idle source that quits it,
 * so a request is noticed whether it comes during the build or later. The end of start is
 * signalled after success and failure alike, which releases whoever still waits.
 */
#include "Server/Core/MediaManager/MediaManager.h"

#include "Networking/Configuration/NetworkSettingsInitializer.h"
#include "Server/Core/Library/FileSystemLoader.h"
#include "Server/Core/Logging/StartupLogBuffer.h"
#include "Server/Core/LoggingOutput/PocoLoggingProfilesSink.h"
#include "Server/Core/MediaInfo/IndexerList.h"
#include "Server/Core/MediaInfo/MediaInfoService.h"
#include "Server/Core/MediaInfo/MediaInfoStore.h"
#include "Server/Core/MediaInfo/MusicIndexer.h"
#include "Server/Core/Network/AuthenticationManager.h"
#include "Server/Core/Network/ClearRequestHandlerFactory.h"
#include "Server/Core/Network/ErrorHandler.h"
#include "Server/Core/Network/JsonRequestHandlerFactory.h"
#include "Server/Core/Network/LocalServer.h"
#include "Server/Core/Network/NetworkChangeNotifier.h"
#include "Server/Core/Network/Server.h"
#include "Server/Core/Network/ServerBenchmarkRequestHandlerFactory.h"
#include "Server/Core/Network/ServerPresenceRequestHandlerFactory.h"
#include "Server/Core/Network/ServerVerificationRequestHandlerFactory.h"
#include "Server/Core/Network/TestDataRequestHandlerFactory.h"
#include "Server/Core/Korvellink/HTTPServerImpl.h"
#include "Server/Core/Korvellink/ServerInfo.h"
#include "Server/Core/KorvellinkSecurity/KorvellinkSecurityHandler.h"
#include "Server/Core/Library/ItemLoaderKorvellinkHandler.h"
#include "Server/Core/Playback/PlaybackService.h"
#include "Server/Core/Playback/ScrubbingPreviewDelegate.h"
#include "Server/Core/Playback/SnapshotService.h"
#include "Server/Core/Network/ShareManager.h"
#include "Server/Core/ServerControl/ServerControlService.h"
#include "Server/Core/Conversion/ConversionJsonHandler.h"
#include "Server/Core/Conversion/ConversionService.h"
#include "Server/Core/Services/ItemCleanupManager.h"
#include "Server/Core/Services/DownloadQueueRequestHandler.h"
#include "Server/Core/Services/ItemDownloadRequestHandlerFactory.h"
#include "Server/Core/Services/ItemLoaderJsonHandler.h"
#include "Server/Core/Services/ItemRequestHandler.h"
#include "Server/Core/Services/SharedDataManager.h"
#include "Server/Core/Services/StyleSheetRequestHandlerFactory.h"
#include "Server/Core/Settings/InfoUtil.h"
#include "Server/Core/Settings/SharingConfiguration.h"
#include "Server/Core/State/ManagerState.h"
#include "Server/Core/State/ManagerStateRequestHandlerFactory.h"
#include "Server/Foundation/PasswordHash.h"
#include "Server/Foundation/ServerMainContext.h"
#include "Server/Transcoding/GStreamerStartup.h"
#include "Server/Transcoding/Plugins/External/Vorkast.h"
#include "Server/Transcoding/TranscodingRequestHandler.h"
#include "Server/Transcoding/TranscodingManager.h"

#include <Poco/ErrorHandler.h>
#include <Poco/Exception.h>
#include <Poco/NumberFormatter.h>
#include <Poco/SharedPtr.h>
#include <Poco/UUIDGenerator.h>

#include <Poco/Timestamp.h>

#include <glib-unix.h>

#include <atomic>
#include <csignal>
#include <pthread.h>
#include <cstdio>
#include <exception>
#include <memory>

OMBRIK_DEFINE_LOGGER(Ombrik::Talveen::MediaManager, "mediaManager")

namespace Ombrik::Talveen {

namespace {

std::atomic<MediaManager*> theInstance{nullptr};
std::atomic<bool> takesTerminationSignals{true};

} // namespace

// The objects that belong to one run of start.
struct MediaManager::Run
{
    // Both servers are handed this one factory, and buildServer installs the JSON handlers into it
    // after the servers have been started.
    Poco::SharedPtr<Network::JsonRequestHandlerFactory> jsonFactory;
    Korvellink::ServerInfo serverInfo;
    // Declared after serverInfo, from which it is created, and therefore destroyed before it.
    std::unique_ptr<Korvellink::HTTPServer> sessionServer;
    std::unique_ptr<Model::SharingConfiguration> sharingConfiguration;
};

MediaManager::MediaManager(int* argc, char*** argv) : argc(argc), argv(argv)
{
    MediaManager* expected = nullptr;
    // The exchange succeeds only while the pointer is null, so of two constructors that race, one
    // throws.
    if (!theInstance.compare_exchange_strong(expected, this))
        throw Poco::IllegalStateException("Media Manager instance already exists!");
}

MediaManager::~MediaManager() = default;

int MediaManager::start()
{
    Network::ErrorHandler errorHandler;
    Poco::ErrorHandler* previousErrorHandler = Poco::ErrorHandler::set(&errorHandler);
    Run thisRun;
    // The run lives on this stack frame, so the pointer is valid only inside start and is cleared
    // before the return.
    run = &thisRun;
    int result = 0;
    // Only records the failure; the take-down follows once the catch block has been left, when
    // result is found to be non-zero.
    auto fail = [&](const std::string& text) {
        std::fprintf(stderr, "Unhandled exception: %s\n", text.c_str());
        OMBRIK_LOG(Error, "Unhandled exception: %s\n", text.c_str());
        result = -1;
    };
    // Every source the server makes goes to its own context, pushed before anything is built.
    GMainContext* ownContext = g_main_context_new();
    g_main_context_push_thread_default(ownContext);
    Foundation::ServerMainContext::set(ownContext);
    try
    {
        // Installed before the build, so a termination signal that arrives during start-up waits
        // in its GLib source until the loop dispatches it.
        installSignalHandlers();
        buildServer();
        {
            Poco::Mutex::ScopedLock lock(mutex);
            // Published under the mutex because stop reads the pointer from other threads.
            loop = g_main_loop_new(ownContext, FALSE);
        }
        signalStarted();
        bool runLoop = false;
        {
            Poco::Mutex::ScopedLock lock(mutex);
            // A stop that came before the loop existed could only set this flag. Without the
            // check, the loop would run with nothing queued to quit it.
            runLoop = !stopRequested;
        }
        // A stop after this point quits the loop through an idle source, which a loop that has
        // not begun to run yet still dispatches.
        if (runLoop)
            g_main_loop_run(loop);
        // Runs on the loop's thread and before the stopped signal, so a caller waiting in stop
        // returns only after the services are gone.
        tearDownServer();
        signalStopped();
    }
    catch (const Poco::Exception& exc)
    {
        fail(exc.displayText());
    }
    catch (const std::exception& exc)
    {
        fail(exc.what());
    }
    // This also covers an exception thrown by tearDownServer itself, so the steps below may meet a
    // server that is already partly taken down.
    if (result != 0)
        tearDownAfterFailure();
    removeSignalHandlers();
    {
        // Once loop is null under the lock, a late stop attaches no further source. One that was
        // quicker has taken its own reference to the loop.
        Poco::Mutex::ScopedLock lock(mutex);
        if (loop)
            g_main_loop_unref(loop);
        loop = nullptr;
        run = nullptr;
    }
    // The context stays the server's: what is attached late waits there, undispatched, rather
    // than running on another thread's context.
    g_main_context_pop_thread_default(ownContext);
    g_main_context_unref(ownContext);
    // The handler set at the top is a local object, so the previous one must be back in place
    // before this function returns.
    Poco::ErrorHandler::set(previousErrorHandler);
    // Signalled last and on failure too, where no stopped signal was given; a thread blocked in
    // stop would otherwise wait for ever.
    signalEnded();
    return result;
}

void MediaManager::buildServer()
{
    // Logging comes first, so that the steps after it can report through the sink.
    Foundation::AutoPtr<Logging::LoggingProfilesSink> sink(new Logging::PocoLoggingProfilesSink);
    Logging::CategoryRegistry::instance()->addSink(sink.get());
    Transcoding::initializeGStreamer(sink.get(), *argc, *argv);
    sink->loadProfiles(Foundation::String(), false);
    sink = nullptr;
    Logging::StartupLogBuffer::handOver();

    Core::InfoUtil& info = Core::InfoUtil::instance();
    OMBRIK_LOG(Info, "%s %s (%s%s) starting on %s %s", info.displayName().c_str(), info.version().c_str(),
               Poco::NumberFormatter::format(info.buildNumber()).c_str(), "", info.platformName().c_str(),
               info.operatingSystemVersion().c_str());
    OMBRIK_LOG(Info, "Server Id: %s", info.publicServerId().c_str());
    Foundation::setPasswordSalt(info.passwordHashSalt());

    Network::NetworkSettingsInitializer::instance().initialize(true);
    Transcoding::registerStaticPlugins(*argc, *argv);

    run->jsonFactory = new Network::JsonRequestHandlerFactory;

    Network::LocalServer& localServer = Network::LocalServer::instance();
    localServer.addRequestHandlerFactory(Network::BaseServer::FactoryPtr(run->jsonFactory));
    localServer.addRequestHandlerFactory(new Network::ServerVerificationRequestHandlerFactory);
    localServer.addRequestHandlerFactory(new Model::ManagerState::RequestHandlerFactory);
    localServer.start();

    Network::Server& publicServer = Network::Server::instance();
    publicServer.addRequestHandlerFactory(Network::BaseServer::FactoryPtr(run->jsonFactory));
    publicServer.addRequestHandlerFactory(new Network::ServerVerificationRequestHandlerFactory);
    publicServer.addRequestHandlerFactory(new Network::ServerPresenceRequestHandlerFactory);
    publicServer.addRequestHandlerFactory(new Model::ManagerState::RequestHandlerFactory);
    publicServer.addRequestHandlerFactory(new Network::ItemRequestHandlerFactory);
    publicServer.addRequestHandlerFactory(new Network::ItemDownloadRequestHandlerFactory);
    publicServer.addRequestHandlerFactory(new Network::TestDataRequestHandlerFactory);
    publicServer.addRequestHandlerFactory(new Network::ServerBenchmarkRequestHandlerFactory);
    publicServer.addRequestHandlerFactory(new Transcoding::TranscodingRequestHandler::Factory);
    publicServer.addRequestHandlerFactory(new StyleSheetRequestHandlerFactory);
    publicServer.addRequestHandlerFactory(new Network::ClearRequestHandlerFactory);

    // Made anew in each run, so it is not the lasting server id that was logged above.
    run->serverInfo.serverId = Poco::UUIDGenerator::defaultGenerator().createOne().toString();
    run->serverInfo.displayName = info.computerName();
    run->serverInfo.serverName = info.productName();
    // The version field carries the build number, not the version text.
    run->serverInfo.version = info.buildNumber();
    run->serverInfo.operatingSystemName = info.platformName();
    run->serverInfo.operatingSystemVersion = info.operatingSystemVersion();
    // The handlers are installed on the session server before its request factory goes to the
    // public server and that server starts. The local server does not get this factory.
    run->sessionServer.reset(Korvellink::HTTPServerImpl::create(run->serverInfo, "/korvel-link"));
    Network::KorvellinkSecurityHandler::install(*run->sessionServer);
    Model::ItemLoaderKorvellinkHandler::install(*run->sessionServer);
    // Before the manager's first publication, so that no subscriber misses it.
    Model::SharedDataManager::KorvellinkHandlerImpl::install(*run->sessionServer);
    Transcoding::ScrubbingPreviewDelegate::install(*run->sessionServer);
    Model::PlaybackService::KorvellinkHandlerImpl::install(*run->sessionServer);
    Model::SnapshotService::KorvellinkHandlerImpl::install(*run->sessionServer);
    publicServer.addRequestHandlerFactory(run->sessionServer->createRequestHandlerFactory());
    publicServer.start();

    run->sharingConfiguration = std::make_unique<Model::SharingConfiguration>();
    // The settings must be loaded before they are applied, and this happens after both servers
    // have been started.
    run->sharingConfiguration->load();
    run->sharingConfiguration->apply();

    // Nothing starts an indexing run; the service only holds the indexer.
    Model::IndexerList::instance().addIndexer(new Model::MusicIndexer);

    // The loader over the shared folders lives as long as the process; a later start of the
    // server in the same process finds it registered already.
    static Model::FileSystemLoader* const fileSystemLoader = [] {
        auto* loader = new Model::FileSystemLoader;
        Model::ItemLoader::registerLoader(loader);
        return loader;
    }();
    (void)fileSystemLoader;

    Model::ItemLoader::JsonHandler::install(*run->jsonFactory);
    Model::PlaybackService::JsonHandler::install(*run->jsonFactory);
    Model::ConversionService::JsonHandler::install(*run->jsonFactory);
    Model::ServerControlService::registerJsonHandler(*run->jsonFactory);
    Model::SharedDataManager::JsonHandler::install(*run->jsonFactory);
    Network::ItemMapRequestHandler::registerJsonHandler(*run->jsonFactory);
    Network::DownloadQueueRequestHandler::registerJsonHandler(*run->jsonFactory);
    Model::SnapshotService::JsonHandler::install(*run->jsonFactory);
    // The result is unused; the call makes sure that the instance exists before the server counts
    // as started.
    Model::ConversionService::instance();

    // Its first pass runs now, before the server counts as started.
    Model::ItemCleanupManager::instance();
}

// The order runs from the outside in: sessions and servers end first so that no new requests
// arrive, then the running work, then the singletons. IndexerList goes before MediaInfoStore, for
// instance, because the music indexer it holds works on that store. A step that throws skips the
// rest, and start then turns to tearDownAfterFailure.
void MediaManager::tearDownServer()
{
    if (run->sessionServer)
        run->sessionServer->disconnectAllSessions();
    Network::Server::instance().stop();
    Network::LocalServer::instance().stop();
    Transcoding::TranscodingManager::instance().closeAll();
    Model::MediaInfoService::instance().cancelAnalyses();
    // The session services' threads (the item loads among them) are joined while the
    // singletons they reach still exist.
    run->sessionServer.reset();
    // Shut down while the instance still exists, then released.
    Model::ConversionService::instance().shutdown();
    Model::ConversionService::releaseInstance();
    Model::ItemCleanupManager::releaseInstance();
    Model::SharedDataManager::releaseInstance();
    Network::Server::releaseInstance();
    Network::LocalServer::releaseInstance();
    Network::NetworkChangeNotifier::releaseInstance();
    Network::NetworkSettingsInitializer::instance().uninitialize();
    Model::ShareManager::releaseInstance();
    Model::MediaInfoService::releaseInstance();
    Model::IndexerList::releaseInstance();
    Model::MediaInfoStore::releaseInstance();
    Model::ManagerState::releaseInstance();
    Model::AuthenticationManager::releaseInstance();
    Transcoding::Vorkast::shutdownClient();
}

void MediaManager::tearDownAfterFailure()
{
    // What was built is taken down step by step, so that no server thread outlives the run
    // even when a step fails.
    auto step = [](auto&& action) {
        // Each action has its own try block, so an exception ends that action alone and the next
        // one still runs.
        try
        {
            action();
        }
        catch (...)
        {
        }
    };
    step([this] {
        // The pointer is null when the build failed before creating the session server, or when
        // tearDownServer had already reset it.
        if (run->sessionServer)
            run->sessionServer->disconnectAllSessions();
    });
    step([] { Network::Server::instance().stop(); });
    step([] { Network::LocalServer::instance().stop(); });
    step([] { Transcoding::TranscodingManager::instance().closeAll(); });
    // As in the regular take-down, the session threads are joined before the singletons below are
    // released.
    step([this] { run->sessionServer.reset(); });
    step([] { Model::ConversionService::releaseInstance(); });
    step([] { Model::ItemCleanupManager::releaseInstance(); });
    step([] { Model::SharedDataManager::releaseInstance(); });
    step([] { Network::Server::releaseInstance(); });
    step([] { Network::LocalServer::releaseInstance(); });
    step([] { Network::NetworkChangeNotifier::releaseInstance(); });
    step([] { Network::NetworkSettingsInitializer::instance().uninitialize(); });
    step([] { Transcoding::Vorkast::shutdownClient(); });
}

void MediaManager::stop(bool noWait)
{
    {
        Poco::Mutex::ScopedLock lock(mutex);
        stopRequested = true;
        // Wakes waitUntilStopRequested, which shares this condition with the other waits.
        changed.broadcast();
        if (loop)
        {
            GSource* idle = g_idle_source_new();
            // The source carries its own reference to the loop, which quitLoop gives back, so the
            // loop outlives a start that drops its reference first.
            g_source_set_callback(idle, &MediaManager::quitLoop, g_main_loop_ref(loop), nullptr);
            g_source_attach(idle, g_main_loop_get_context(loop));
            // The context holds the source from the attach on, so the local reference can go.
            g_source_unref(idle);
        }
        // The signal callback needs this way out: it runs on the loop's thread, which also does
        // the take-down, so waiting there would block the very work it waits for.
        if (noWait)
            return;
        // The wait releases the mutex while it sleeps, which lets start set these flags. A run
        // that failed sets only ended.
        while (!stoppedSignalled && !ended)
            changed.wait(mutex);
        // The stopped signal is used up by the stop that saw it; a later waiting stop returns by
        // way of ended.
        stoppedSignalled = false;
    }
}

void MediaManager::waitUntilStopRequested()
{
    Poco::Mutex::ScopedLock lock(mutex);
    // Also returns without any stop request when the run has ended, for example after a failed
    // build.
    while (!stopRequested && !ended)
        changed.wait(mutex);
}

// The timeout is in milliseconds, and 0 only polls. Returns whether a started signal was there and
// uses it up, so a second call gives false unless start signals again. A run that fails during the
// build ends the wait early, with false and without the warning.
bool MediaManager::waitUntilStarted(long timeout)
{
    Poco::Mutex::ScopedLock lock(mutex);
    if (timeout != 0)
    {
        const Poco::Timestamp begun;
        while (!startedSignalled && !ended)
        {
            // Poco counts elapsed time in microseconds: with a timeout of 5000 and 1200000
            // elapsed, 3800 ms are left. Working it out anew on each turn keeps unrelated wake-ups
            // on the shared condition from stretching the total wait.
            const long left = timeout - static_cast<long>(begun.elapsed() / 1000);
            if (left <= 0 || !changed.tryWait(mutex, left))
            {
                // The signal may have arrived just as the wait timed out, so the flags are looked
                // at again before this counts as a failure.
                if (!startedSignalled && !ended)
                {
                    OMBRIK_LOG(Warning, "waitUntilStarted(): the server did not start within %ld ms", timeout);
                    break;
                }
            }
        }
    }
    const bool wasStarted = startedSignalled;
    startedSignalled = false;
    return wasStarted;
}

gboolean MediaManager::quitLoop(gpointer loop)
{
    auto* mainLoop = static_cast<GMainLoop*>(loop);
    g_main_loop_quit(mainLoop);
    // Gives back the reference that stop took for this source. The source itself is removed after
    // this one call.
    g_main_loop_unref(mainLoop);
    return G_SOURCE_REMOVE;
}

gboolean MediaManager::onTerminationSignal(gpointer manager)
{
    // GLib dispatches this from the main loop and not inside the signal handler, so locking the
    // mutex is allowed here. The source stays attached until removeSignalHandlers destroys it.
    static_cast<MediaManager*>(manager)->stop(true);
    return G_SOURCE_CONTINUE;
}

// Read only when start installs its handlers, so a change made during a run has no effect on that
// run.
void MediaManager::setTakesTerminationSignals(bool takes)
{
    takesTerminationSignals = takes;
}

void MediaManager::installSignalHandlers()
{
    // When switched off, the thread's signal mask is left as it is too.
    if (!takesTerminationSignals)
        return;
    for (int index = 0; index < 2; ++index)
    {
        GSource* source = g_unix_signal_source_new(index == 0 ? SIGINT : SIGTERM);
        g_source_set_callback(source, &MediaManager::onTerminationSignal, this, nullptr);
        // The id is kept so that removeSignalHandlers can find the source again.
        signalSources[index] = Foundation::ServerMainContext::attach(source);
    }
    // A program that blocked both signals until now (so that one during start-up is not
    // lost) receives them on this thread from here on.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Unblocking comes after the sources exist. A signal still pending from start-up then reaches
    // GLib's handler instead of the default action, which would end the process.
    pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
}

void MediaManager::removeSignalHandlers()
{
    // Taken by reference so that the reset below reaches the member. An id of 0 means that nothing
    // was installed, which makes the call harmless when signals are not taken.
    for (guint& source : signalSources)
    {
        if (source != 0)
        {
            if (GSource* found = g_main_context_find_source_by_id(Foundation::ServerMainContext::get(), source))
                g_source_destroy(found);
        }
        source = 0;
    }
}

// Called after the build but before the loop runs, so "started" means that the services are up,
// not that the loop has begun to dispatch.
void MediaManager::signalStarted()
{
    Poco::Mutex::ScopedLock lock(mutex);
    // Changed under the mutex, so a waiter cannot miss it between testing the flag and going to
    // sleep. All waiters are woken because they wait on one condition for different flags.
    startedSignalled = true;
    changed.broadcast();
}

void MediaManager::signalStopped()
{
    Poco::Mutex::ScopedLock lock(mutex);
    stoppedSignalled = true;
    changed.broadcast();
}

void MediaManager::signalEnded()
{
    Poco::Mutex::ScopedLock lock(mutex);
    // Unlike the started and stopped flags, no wait resets this one, so it releases every waiter,
    // including those that come later.
    ended = true;
    changed.broadcast();
}

} // namespace Ombrik::Talveen
