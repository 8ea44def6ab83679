#include "Windows/MyrtaskServerUI/BHTStarter.h"

#include "Server/Core/MediaManager/MediaManager.h"
#include "Server/Foundation/RunLoop.h"

#include <cstring>

BHTStarter::BHTStarter(int programArgc, char** programArgv)
{
    Ombrik::Foundation::RunLoop::initialize();
    argc = programArgc > 1 ? programArgc - 1 : 0;
    argv = new char*[static_cast<std::size_t>(argc) + 1];
    for (int index = 0; index < argc; ++index)
    {
        const std::size_t length = std::strlen(programArgv[index + 1]);
        argv[index] = new char[length + 1];
        std::memcpy(argv[index], programArgv[index + 1], length + 1);
    }
    argv[argc] = nullptr;
    manager = std::make_unique<Ombrik::Talveen::MediaManager>(&argc, &argv);
    thread.start(*this);
}

BHTStarter::~BHTStarter()
{
    manager->stop(false);
    waitForServerEnd();
    manager.reset();
}

void BHTStarter::run()
{
    result = manager->start();
    for (int index = 0; index < argc; ++index)
        delete[] argv[index];
    delete[] argv;
    argv = nullptr;
    argc = 0;
}

int BHTStarter::waitForServerEnd()
{
    if (!joined)
    {
        thread.join();
        joined = true;
    }
    return result;
}
