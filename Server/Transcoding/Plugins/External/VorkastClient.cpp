/*
 * Creates, publishes and destroys the one external client of the process, with Client::instance()
 * as the state its functions share. Starting works out the log, cache and program paths, publishes
 * the client and then starts it; a start while an instance is set does nothing more. Shutting down
 * does nothing without an instance, so an explicit call and the exit handler can both run.
 */
#include "Server/Transcoding/Plugins/External/VorkastClient.h"

#include "External/Common/SharedMemoryManager.h"
#include "Server/Core/Settings/PathManager.h"
#include "Server/Transcoding/Plugins/External/Client.h"
#include "Server/Transcoding/Plugins/External/EncoderLog.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Path.h>

#include <signal.h>

#include <cstdlib>

using Ombrik::Talveen::PathManager;
using Ombrik::Talveen::External::Client;

void vorkast_client_start()
{
    ::signal(SIGPIPE, SIG_IGN);
    if (Client::instance())
        return;
    PathManager& paths = PathManager::instance();
    const std::string log = paths.getFilePath(PathManager::eLogsFolder, "vorkast.log", true).str();
    const std::string cache = paths.getFilePath(PathManager::eDataFolder, "Cache/Vorkast", true).str();
    try
    {
        // A failure is only logged, and the client is started with the same path all the same.
        Poco::File(cache).createDirectories();
    }
    catch (const Poco::Exception& e)
    {
        Ombrik::Talveen::External::logEncoderProcess(Poco::Message::PRIO_ERROR, "Could not make %s: %s",
                                                     cache.c_str(), e.displayText().c_str());
    }
    std::string program =
        paths.getFilePath(PathManager::eResourcesFolder, Ombrik::Talveen::External::VorkastProgramName, false).str();
    program = Poco::Path(program).absolute().toString();
    // A program that ends without shutting the client down still stops the encoder and joins
    // its threads, before the shared-memory manager goes: made first, it is destroyed after
    // this exit handler has run.
    Ombrik::Talveen::External::SharedMemoryManager::instance();
    // The static initialiser registers the handler once, even if the client is started again after
    // a shutdown.
    static const bool exitHandler = std::atexit(vorkast_client_shutdown) == 0;
    (void)exitHandler;
    auto* client = new Client(program, {log, cache});
    Client::setInstance(client);
    client->start();
}

void vorkast_client_set_stopping()
{
    if (Client* client = Client::instance())
        client->setStopping();
}

void vorkast_client_shutdown()
{
    Client* client = Client::instance();
    if (!client)
        return;
    client->stop();
    // Cleared before the delete, so that instance() does not hand out a destroyed client.
    Client::setInstance(nullptr);
    delete client;
}
