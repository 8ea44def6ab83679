#include "Server/Transcoding/Plugins/External/Client.h"

#include "External/Common/CloseStreamAtom.h"
#include "External/Common/SharedMemoryManager.h"
#include "Server/Transcoding/Plugins/External/EncoderLog.h"

#include <algorithm>
#include <atomic>

#include <unistd.h>

namespace Ombrik {
namespace Talveen {
namespace External {

using Poco::Message;

namespace {

std::atomic<Client*> theClient{nullptr};

} // namespace

Client* Client::instance()
{
    return theClient.load();
}

void Client::setInstance(Client* client)
{
    theClient.store(client);
}

Client::Client(std::string programPath, std::vector<std::string> arguments, RestartTiming timing)
    : _programPath(std::move(programPath))
    , _arguments(std::move(arguments))
    , _timing(timing)
{
}

Client::Client(std::string programPath, std::vector<std::string> arguments)
    : Client(std::move(programPath), std::move(arguments), RestartTiming())
{
}

Client::~Client()
{
    stop();
}

void Client::start()
{
    Lock lock(streamsMutex());
    if (!_process && !_restarting && !_stopping)
        launchProcess();
}

std::string Client::startFailure(std::chrono::milliseconds bound)
{
    if (::access(_programPath.c_str(), X_OK) != 0)
        return "its program " + _programPath + " cannot be run";
    Lock lock(streamsMutex());
    if (_stopping)
        return "the server is stopping";
    if (!_process && !_restarting)
        launchProcess();
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;)
    {
        const auto now = std::chrono::steady_clock::now();
        const bool launched = _process && _process->processId() != -1;
        // Until a program outlives a quick run, one that kept ending soon after its start
        // will do so again.
        if (_quickEnds >= _timing.quickEndsBeforeSpacing && !(launched && now - _processStart >= _timing.quickRun))
            return "it keeps ending right after its start";
        if (launched)
            return std::string();
        if (!_process && !_restarting)
            return _launchFailed ? "it cannot be launched" : std::string();
        // Still starting: a slow start is no failure.
        if (now >= deadline)
            return std::string();
        _changed.wait_for(lock, std::chrono::milliseconds(10));
    }
}

void Client::launchProcess()
{
    // The program that just ended is still on its own process thread, which calls this.
    std::erase_if(_retired, [](Poco::AutoPtr<EncoderProcess>& ended) { return ended->join(); });
    _processStart = std::chrono::steady_clock::now();
    // The auto-reset event of the previous program's end: stop waits for this one's.
    _processEndedSignalled = false;
    _process = new EncoderProcess(this, _programPath, _arguments);
    for (const AtomPtr& atom : _heldAtoms)
        _process->queueAtom(atom);
    _heldAtoms.clear();
}

void Client::setStopping()
{
    Lock lock(streamsMutex());
    _stopping = true;
    _changed.notify_all();
}

void Client::stop()
{
    Lock lock(streamsMutex());
    _stopping = true;
    _changed.notify_all();
    if (_stopped)
        return;
    // Without a program, the event was signalled when the last one ended. With one, its end
    // signals it: the process thread is always waited for, so nothing runs on after the client.
    if (_process)
        _process->terminate();
    else if (!_restarting)
        _processEndedSignalled = true;
    _changed.wait(lock, [this] { return _processEndedSignalled; });
    _processEndedSignalled = false;
    _stopped = true;
    std::vector<Poco::AutoPtr<EncoderProcess>> retired;
    retired.swap(_retired);
    lock.unlock();
    for (auto& ended : retired)
        ended->join();
}

void Client::closeStream(const std::string& name)
{
    Lock lock(streamsMutex());
    StreamManager::closeStream(name);
    _endOfStreamPending.erase(name);
    _failedStreams.erase(name);
    transmitAtom(new CloseStreamAtom(name));
    // The frames of ended streams would keep their shared memory for good.
    if (streamNames().empty())
        SharedMemoryManager::instance().releaseMemoryWhenIdle();
}

bool Client::takeStreamFailure(const std::string& name)
{
    Lock lock(streamsMutex());
    return _failedStreams.erase(name) != 0;
}

pid_t Client::processId()
{
    Lock lock(streamsMutex());
    return _process ? _process->processId() : -1;
}

void Client::failStream(const std::string& name)
{
    if (!hasStream(name))
        return;
    _failedStreams.insert(name);
    _endOfStreamPending.erase(name);
    StreamManager::closeStream(name);
}

void Client::transmitAtom(const AtomPtr& atom)
{
    const std::int32_t type = atom->type();
    if (type == Atom::EndOfStream)
        _endOfStreamPending.insert(atom->streamName());
    if (_process)
    {
        _process->queueAtom(atom);
        return;
    }
    if (type == Atom::InputAccepted || type == Atom::OutputAccepted)
        return;  // for a program that has gone
    if (_restarting)
    {
        _heldAtoms.push_back(atom);
        return;
    }
    if (type == Atom::InputData && !_stopping)
    {
        // The program ended cleanly and nothing started it again: a stream needs it now.
        logEncoderProcess(Message::PRIO_INFORMATION, "Starting the encoder again for stream %s",
                          atom->streamName().c_str());
        launchProcess();
        _process->queueAtom(atom);
        return;
    }
    // No program, and none will come: the stream cannot go on.
    if (type == Atom::InputData || type == Atom::EndOfStream)
        failStream(atom->streamName());
}

void Client::atomReceived(AtomPtr atom)
{
    Lock lock(streamsMutex());
    switch (atom->type())
    {
    case Atom::CloseStream:
        // The program gave the stream up (its encoder failed): an end of stream will not come.
        failStream(atom->streamName());
        return;
    case Atom::EndOfStream:
        _endOfStreamPending.erase(atom->streamName());
        break;
    default:
        break;
    }
    handleAtom(atom);
}

std::chrono::milliseconds Client::nextRestartDelay(std::chrono::steady_clock::duration runTime)
{
    if (runTime >= _timing.quickRun)
    {
        _quickEnds = 0;
        _spacingLogged = false;
        return _timing.delay;
    }
    ++_quickEnds;
    if (_quickEnds < _timing.quickEndsBeforeSpacing)
        return _timing.delay;
    const std::size_t doublings = std::min<std::size_t>(_quickEnds - _timing.quickEndsBeforeSpacing + 1, 20);
    const auto delay = std::min(_timing.delay * (std::int64_t(1) << doublings), _timing.longestDelay);
    if (!_spacingLogged)
    {
        // Once per series: a program that cannot run would otherwise fill the log.
        logEncoderProcess(Message::PRIO_ERROR,
                          "The encoder ended %zu times in a row soon after its start; restarts are spaced out "
                          "up to %lld ms",
                          _quickEnds, static_cast<long long>(_timing.longestDelay.count()));
        _spacingLogged = true;
    }
    return delay;
}

void Client::processEnded(bool crashed)
{
    Lock lock(streamsMutex());
    if (_process)
    {
        _launchFailed = _process->processId() == -1;
        _retired.push_back(_process);
    }
    _process = nullptr;
    const auto runTime = std::chrono::steady_clock::now() - _processStart;

    // The ended program's acknowledgements will not come: its outstanding atoms are forgotten,
    // and the streams go on with the next program. An end of stream it had not answered is lost.
    forgetUnacknowledgedAtoms();
    const std::set<std::string> pending = _endOfStreamPending;
    for (const std::string& name : pending)
        failStream(name);
    _endOfStreamPending.clear();

    bool restart = crashed && !_stopping;
    if (restart)
    {
        const auto delay = nextRestartDelay(runTime);
        _restarting = true;
        _changed.wait_for(lock, delay, [this] { return _stopping; });
        _restarting = false;
        restart = !_stopping;
    }
    if (restart)
    {
        launchProcess();
        return;
    }
    _heldAtoms.clear();
    for (const std::string& name : streamNames())
        failStream(name);
    _processEndedSignalled = true;
    _changed.notify_all();
}

} // namespace External
} // namespace Talveen
} // namespace Ombrik
