#pragma once

#include "External/Common/Atom.h"

#include <Poco/Pipe.h>
#include <Poco/RefCountedObject.h>

#include <sys/types.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Ombrik {
namespace Talveen {
namespace External {

class EncoderProcessDelegate;

// One run of the Vorkast program: it is launched by the process thread, which the
// constructor starts, and fed and read over its standard input and output by a write and a
// read thread. A process object is never reused; each restart makes a new one.
class EncoderProcess : public Poco::RefCountedObject
{
public:
    // What the program returns at log-off or system shut-down.
    static constexpr int LogOffExitCode = 42;

    // Starts the process thread, which launches the program at once.
    EncoderProcess(EncoderProcessDelegate* delegate, std::string programPath, std::vector<std::string> arguments);

    // Queues an atom for the write thread; never waits.
    void queueAtom(const AtomPtr& atom);

    // Ends the program with SIGKILL, now or, while it is being launched, right after.
    void terminate();

    // The program's process id; -1 before the launch succeeded.
    pid_t processId();

    // Waits for the process thread to end; false, without waiting, on that thread itself.
    bool join();

    // Whether an exit code (Poco's: 256 + signal for a signalled program) is a clean end: 42,
    // or SIGINT, SIGHUP or SIGTERM, which stand for the console's close and interrupt events.
    // Any other code, 0 included, is a crash.
    static bool isCleanExit(int exitCode);

    // The arguments as the start message shows them: wrapped in double quotes where they
    // hold a space and are not quoted already, joined with ", ".
    static std::string displayArguments(const std::vector<std::string>& arguments);

protected:
    ~EncoderProcess() override;

private:
    void run();
    // Launches the program and waits for its end; false when it could not be launched.
    bool launch(bool& crashed);
    void readLoop();
    void writeLoop();

    EncoderProcessDelegate* _delegate;
    const std::string _programPath;
    const std::vector<std::string> _arguments;

    std::mutex _lock;
    std::condition_variable _condition;
    std::deque<AtomPtr> _queue;
    bool _ended = false;
    bool _terminateRequested = false;
    pid_t _pid = -1;
    // The program's standard input and output; their other ends go to the program.
    Poco::Pipe _inputPipe;
    Poco::Pipe _outputPipe;

    std::thread _processThread;
    std::thread _writeThread;
    std::thread _readThread;
};

} // namespace External
} // namespace Talveen
} // namespace Ombrik
