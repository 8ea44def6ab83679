#include "Server/Transcoding/Plugins/External/EncoderProcess.h"

#include "External/Common/Frames.h"
#include "External/Common/SharedMemoryManager.h"
#include "Server/Transcoding/Plugins/External/EncoderLog.h"
#include "Server/Transcoding/Plugins/External/EncoderProcessDelegate.h"

#include <Poco/Exception.h>
#include <Poco/Process.h>
#include <Poco/Stopwatch.h>

#include <fcntl.h>
#include <signal.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>

namespace Ombrik {
namespace Talveen {
namespace External {

using Poco::Message;

Poco::Logger& encoderProcessLogger()
{
    return Poco::Logger::get("rpc.encoder-process");
}

void logEncoderProcess(Message::Priority priority, const char* format, ...)
{
    Poco::Logger& logger = encoderProcessLogger();
    if (!logger.is(priority))
        return;
    char text[2048];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    logger.log(Message(logger.name(), text, priority));
}

namespace {

// Another program started by this process must not keep the program's pipes open: the read
// thread sees the program's end only when every writer of its output has gone.
void closeOnExec(int fd)
{
    if (fd >= 0)
        ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

std::string exceptionText(std::exception_ptr failure)
{
    try
    {
        std::rethrow_exception(failure);
    }
    catch (const Poco::Exception& e)
    {
        return e.displayText();
    }
    catch (const std::exception& e)
    {
        return e.what();
    }
    catch (...)
    {
        return "unknown exception";
    }
}

} // namespace

EncoderProcess::EncoderProcess(EncoderProcessDelegate* delegate, std::string programPath,
                               std::vector<std::string> arguments)
    : _delegate(delegate)
    , _programPath(std::move(programPath))
    , _arguments(std::move(arguments))
{
    for (int fd : {_inputPipe.readHandle(), _inputPipe.writeHandle(), _outputPipe.readHandle(),
                   _outputPipe.writeHandle()})
        closeOnExec(fd);
    // The process thread holds a reference of its own until it ends.
    duplicate();
    _processThread = std::thread([this] {
        run();
        release();
    });
}

EncoderProcess::~EncoderProcess()
{
    // The owner joins the process thread; a thread that is still running here is this one.
    if (_processThread.joinable())
    {
        if (_processThread.get_id() == std::this_thread::get_id())
            _processThread.detach();
        else
            _processThread.join();
    }
}

bool EncoderProcess::join()
{
    if (!_processThread.joinable())
        return true;
    if (_processThread.get_id() == std::this_thread::get_id())
        return false;
    _processThread.join();
    return true;
}

bool EncoderProcess::isCleanExit(int exitCode)
{
    return exitCode == LogOffExitCode || exitCode == 256 + SIGINT || exitCode == 256 + SIGHUP
        || exitCode == 256 + SIGTERM;
}

std::string EncoderProcess::displayArguments(const std::vector<std::string>& arguments)
{
    std::string text;
    for (const std::string& argument : arguments)
    {
        if (!text.empty())
            text += ", ";
        if (!argument.empty() && argument.front() != '"' && argument.find(' ') != std::string::npos)
            text += '"' + argument + '"';
        else
            text += argument;
    }
    return text;
}

void EncoderProcess::queueAtom(const AtomPtr& atom)
{
    std::lock_guard<std::mutex> guard(_lock);
    _queue.push_back(atom);
    _condition.notify_all();
}

void EncoderProcess::terminate()
{
    std::lock_guard<std::mutex> guard(_lock);
    _terminateRequested = true;
    if (_pid > 0 && !_ended)
        ::kill(_pid, SIGKILL);
}

pid_t EncoderProcess::processId()
{
    std::lock_guard<std::mutex> guard(_lock);
    return _pid;
}

bool EncoderProcess::launch(bool& crashed)
{
    logEncoderProcess(Message::PRIO_INFORMATION, "Starting %s (%s)", _programPath.c_str(),
                      displayArguments(_arguments).c_str());
    try
    {
        // The arguments go as a vector: no shell and no quoting.
        Poco::ProcessHandle handle = Poco::Process::launch(_programPath, _arguments, &_inputPipe, &_outputPipe, nullptr);
        pid_t pid = handle.id();
        {
            std::lock_guard<std::mutex> guard(_lock);
            _pid = pid;
            if (_terminateRequested)
                ::kill(pid, SIGKILL);
        }
        SharedMemoryManager::instance().setPeerProcessId(pid);
        try
        {
            _writeThread = std::thread([this] { writeLoop(); });
            _readThread = std::thread([this] { readLoop(); });
        }
        catch (...)
        {
            ::kill(pid, SIGKILL);
            handle.wait();
            {
                std::lock_guard<std::mutex> guard(_lock);
                _ended = true;
                _condition.notify_all();
            }
            if (_writeThread.joinable())
                _writeThread.join();
            SharedMemoryManager::instance().forgetPeer(pid);
            throw;
        }

        Poco::Stopwatch clock;
        clock.start();
        int exitCode = 0;
        try
        {
            exitCode = handle.wait();
        }
        catch (const Poco::Exception& e)
        {
            logEncoderProcess(Message::PRIO_ERROR, "Waiting for handle ended with exception: %s",
                              e.displayText().c_str());
            exitCode = 0;
        }
        logEncoderProcess(Message::PRIO_INFORMATION, "Child process was running for %fs, return code: %i",
                          static_cast<double>(clock.elapsed()) / 1000000.0, exitCode);
        {
            std::lock_guard<std::mutex> guard(_lock);
            _ended = true;
            _condition.notify_all();
        }
        _writeThread.join();
        _readThread.join();
        // The ended program's segments are unmapped and whatever it left in /dev/shm goes.
        SharedMemoryManager::instance().forgetPeer(pid);
        crashed = !isCleanExit(exitCode);
        return true;
    }
    catch (...)
    {
        logEncoderProcess(Message::PRIO_ERROR, "Launching process ended with exception: %s",
                          exceptionText(std::current_exception()).c_str());
        return false;
    }
}

void EncoderProcess::run()
{
    bool crashed = false;
    if (!launch(crashed))
    {
        // No program will ever read the queue: the owner learns that this one is gone, so that
        // its streams end instead of waiting for ever. It is no crash: no restart follows.
        std::lock_guard<std::mutex> guard(_lock);
        _ended = true;
        _queue.clear();
    }
    try
    {
        _delegate->processEnded(crashed);
    }
    catch (...)
    {
        logEncoderProcess(Message::PRIO_ERROR, "Unhandled exception: %s", exceptionText(std::current_exception()).c_str());
    }
}

void EncoderProcess::readLoop()
{
    logEncoderProcess(Message::PRIO_INFORMATION, "Starting Read Thread.");
    const int fd = _outputPipe.readHandle();
    try
    {
        // Reads until the program's output ends, so that what it wrote before it ended still
        // arrives.
        for (;;)
        {
            std::uint32_t length = 0;
            if (!Frames::readFully(fd, &length, 4))
            {
                logEncoderProcess(Message::PRIO_ERROR, "Could not read length, encoder has quit.");
                break;
            }
            if (length < Frames::MinimumLength || length - 4 >= Frames::MaximumBodySize)
            {
                // The rest of the frame cannot be skipped safely: the pipe is out of step for
                // good, so the program goes and a new one starts.
                logEncoderProcess(Message::PRIO_ERROR, "Protocol error: frame length %u from the encoder; ending it.",
                                  static_cast<unsigned>(length));
                terminate();
                break;
            }
            std::vector<char> body(length - 4);
            if (!Frames::readFully(fd, body.data(), body.size()))
            {
                logEncoderProcess(Message::PRIO_ERROR, "Could not read entire atom, encoder has quit.");
                break;
            }
            AtomPtr atom;
            try
            {
                atom = Frames::parse(body);
            }
            catch (const Poco::Exception& e)
            {
                logEncoderProcess(Message::PRIO_ERROR, "Dropped an atom that could not be read: %s",
                                  e.displayText().c_str());
            }
            body = std::vector<char>();
            if (atom)
                _delegate->atomReceived(atom);
        }
    }
    catch (...)
    {
        logEncoderProcess(Message::PRIO_ERROR, "Could not read length, encoder has quit. (%s)",
                          exceptionText(std::current_exception()).c_str());
    }
}

void EncoderProcess::writeLoop()
{
    logEncoderProcess(Message::PRIO_INFORMATION, "Starting Write Thread.");
    const int fd = _inputPipe.writeHandle();
    std::unique_lock<std::mutex> lock(_lock);
    for (;;)
    {
        _condition.wait(lock, [this] { return _ended || !_queue.empty(); });
        if (_ended)
            break;
        AtomPtr atom = _queue.front();
        _queue.pop_front();
        lock.unlock();
        try
        {
            std::vector<char> frame = Frames::make(*atom);
            // A failed write loses the frame; the program's end follows and is seen by the
            // process thread.
            Frames::writeFully(fd, frame.data(), frame.size());
        }
        catch (...)
        {
            logEncoderProcess(Message::PRIO_ERROR, "Could not write %s: %s", atom->toString().c_str(),
                              exceptionText(std::current_exception()).c_str());
        }
        atom = nullptr;
        lock.lock();
    }
    _queue.clear();
    lock.unlock();
    logEncoderProcess(Message::PRIO_INFORMATION, "Stopping Write Thread.");
}

} // namespace External
} // namespace Talveen
} // namespace Ombrik
