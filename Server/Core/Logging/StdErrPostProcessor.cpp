#include "Server/Core/Logging/StdErrPostProcessor.h"

#include "Server/Foundation/FileUtil.h"
#include "Server/Foundation/SpinLockGuard.h"
#include "Server/Foundation/Vector.h"

#include <Poco/Exception.h>
#include <Poco/Mutex.h>
#include <Poco/Thread.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace Ombrik::Talveen::Core {

namespace {

using Foundation::String;

struct CaptureState
{
    int savedStderr = -1;
    int readEnd = -1;
    int writeEnd = -1;
    std::unique_ptr<Poco::Thread> readerThread;
};

Poco::FastMutex& lifecycleMutex()
{
    static Poco::FastMutex mutex;
    return mutex;
}

CaptureState& state()
{
    static CaptureState s;
    return s;
}

Foundation::SpinLockWord callbackLock = 0;

Foundation::Vector<StdErrPostProcessor::LineCallback>& lineCallbacks()
{
    static auto* callbacks = new Foundation::Vector<StdErrPostProcessor::LineCallback>();
    return *callbacks;
}

void closeQuietly(int& fd)
{
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// Nowhere to report a failed echo: the real standard error is what failed.
void writeAll(int fd, const String& text)
{
    Foundation::File::writeAll(fd, text.c_str(), text.length());
}

void deliver(String line, int echoFd)
{
    Foundation::Vector<StdErrPostProcessor::LineCallback> snapshot;
    {
        Foundation::SpinLockGuard guard(callbackLock);
        snapshot = lineCallbacks();
    }
    for (auto callback : snapshot) {
        callback(line);
    }
    if (!line.isEmpty()) {
        writeAll(echoFd, line);
    }
}

} // namespace

void StdErrPostProcessor::start()
{
    Poco::FastMutex::ScopedLock lock(lifecycleMutex());
    CaptureState& s = state();
    if (s.readerThread) {
        throw Poco::IllegalStateException("standard-error capture already started");
    }
    std::fflush(stderr);
    // Duplicated and marked close-on-exec in one call: children never inherit it.
    int saved = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    if (saved < 0) {
        throw Poco::SystemException("dup of standard error failed");
    }
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        ::close(saved);
        throw Poco::SystemException("pipe for standard error failed");
    }
    if (::dup2(ends[1], STDERR_FILENO) < 0) {
        ::close(saved);
        ::close(ends[0]);
        ::close(ends[1]);
        throw Poco::SystemException("redirecting standard error failed");
    }
    s.savedStderr = saved;
    s.readEnd = ends[0];
    s.writeEnd = ends[1];
    s.readerThread = std::make_unique<Poco::Thread>("StdErr PostProcessor");
    // A plain runnable: the holder Poco makes for it lives wholly inside Poco, unlike the
    // shared functor of startFunc, whose count a sanitizer sees on one side only.
    struct Reader : Poco::Runnable
    {
        void run() override { readLines(); }
    };
    static Reader reader;
    s.readerThread->start(reader);
}

void StdErrPostProcessor::stop()
{
    Poco::FastMutex::ScopedLock lock(lifecycleMutex());
    CaptureState& s = state();
    if (!s.readerThread) {
        return;
    }
    std::fflush(stderr);
    // Once descriptor 2 and our own write end are closed the reader sees end of file. While
    // descriptor 2 is still the pipe the reader would never end: the capture stays as it is.
    int restored;
    do {
        restored = ::dup2(s.savedStderr, STDERR_FILENO);
    } while (restored < 0 && errno == EINTR);
    if (restored < 0) {
        throw Poco::SystemException("restoring standard error failed; the capture goes on", errno);
    }
    closeQuietly(s.writeEnd);
    s.readerThread->join();
    s.readerThread.reset();
    closeQuietly(s.readEnd);
    closeQuietly(s.savedStderr);
}

void StdErrPostProcessor::addLineCallback(LineCallback callback)
{
    Foundation::SpinLockGuard guard(callbackLock);
    lineCallbacks()->push_back(callback);
}

void StdErrPostProcessor::removeLineCallback(LineCallback callback)
{
    Foundation::SpinLockGuard guard(callbackLock);
    auto& callbacks = *lineCallbacks();
    auto it = std::find(callbacks.begin(), callbacks.end(), callback);
    if (it != callbacks.end()) {
        callbacks.erase(it);
    }
}

void StdErrPostProcessor::readLines()
{
    const int readFd = state().readEnd;
    const int echoFd = state().savedStderr;
    std::string buffer;
    for (;;) {
        char byte;
        ssize_t got = ::read(readFd, &byte, 1);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        buffer.push_back(byte);
        if (byte == '\n') {
            deliver(String(buffer), echoFd);
            buffer.clear();
        }
    }
    if (!buffer.empty()) {
        writeAll(echoFd, String(buffer));
    }
}

} // namespace Ombrik::Talveen::Core
