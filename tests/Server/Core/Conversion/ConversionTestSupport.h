#pragma once

#include "Server/Core/Conversion/ConversionRequest.h"
#include "Server/Core/Conversion/ConversionService.h"
#include "Server/Core/Model/ItemId.h"

#include <glib.h>

#include <memory>
#include <string>
#include <thread>

namespace Ombrik::Talveen::Testing {

// The file-system loader, registered once per process (loaders live as long as the process).
void registerFileSystemLoader();
// GStreamer with our static elements and the file-system loader, once per process: what the
// conversion worker needs to convert real files.
void startConversionRuntime();

// A listed share over a folder, open to every user.
void addFolderShare(const std::string& id, const std::string& path);

// The shares of a conversion test over a fresh temporary folder: "Movies" over base/movies and
// the converted-files share over base/converted, with an empty conversion history. The
// destructor removes the shares, the history and the folder.
struct ConversionShares
{
    ConversionShares();
    ~ConversionShares();
    ConversionShares(const ConversionShares&) = delete;
    ConversionShares& operator=(const ConversionShares&) = delete;

    // The ids of a file in "Movies" and of a file in the converted-files share.
    static Model::ItemId movie(const std::string& name);
    static Model::ItemId target(const std::string& name);

    std::string base;
    std::string movies;
    std::string converted;
};

// GLib's default main loop on a thread of its own while the object lives: the transcoders'
// bus watches are dispatched there.
class MainLoopThread
{
public:
    MainLoopThread();
    ~MainLoopThread();
    MainLoopThread(const MainLoopThread&) = delete;
    MainLoopThread& operator=(const MainLoopThread&) = delete;

private:
    GMainLoop* loop;
    std::thread thread;
};

// Whether the ffmpeg command is installed.
bool haveFfmpeg();
// A movie of the given length (640x360 H.264 at 25 frames/s with a key frame each second, stereo
// AAC) made by ffmpeg at path; whether it was made.
bool makeMovie(const std::string& path, int seconds);

// An order for the movie of that name in "Movies", its resource hash "hash-<name>", from client
// "client"; keep copies both streams, else they are converted with the profiles given.
Model::ConversionService::ConversionRequest conversionOrder(const std::string& name, bool keep = false,
                                                            const char* videoProfile = "2000");

// Conversions of copies of one short movie through the process-wide conversion service, for
// the tests of handlers that ask it what is converting or queued. Made once per test program
// (with its shares, GLib loop and movie); usable() is false without ffmpeg.
class ServiceConversions
{
public:
    static ServiceConversions& instance();
    // Ends every conversion and resumes the service; call it after each test.
    static void stopAll();

    bool usable() const { return shares != nullptr; }
    const ConversionShares& folders() const { return *shares; }

    // Orders the conversion of a fresh copy of the movie; its target.
    Model::ItemId order();
    // A paused conversion in front: orders placed now wait in the queue.
    void hold();
    // The conversion in front goes: next becomes the current one, not started before the
    // service resumes, so its file is not there yet.
    void release(const Model::ItemId& next);
    // Resumes the current conversion and pauses it again once its file at path has bytes.
    static void startAndPause(const std::string& path);

    ServiceConversions();
    ~ServiceConversions();

private:
    std::unique_ptr<MainLoopThread> loop;
    std::unique_ptr<ConversionShares> shares;
    Model::ItemId blocker;
    int orders = 0;
};

} // namespace Ombrik::Talveen::Testing
