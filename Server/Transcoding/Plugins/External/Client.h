#pragma once

#include "External/Common/StreamManager.h"
#include "Server/Transcoding/Plugins/External/EncoderProcess.h"
#include "Server/Transcoding/Plugins/External/EncoderProcessDelegate.h"

#include <Poco/AutoPtr.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <set>
#include <string>
#include <vector>

namespace Ombrik {
namespace Talveen {
namespace External {

// The main program's end of the link to the Vorkast program: one per process. It keeps one
// program running, restarts it after a crash, and carries the streams of every "vorkast"
// element over its pipes.
//
// When a program ends, the unacknowledged atoms of every stream are forgotten, so that the
// streams go on in the next program; a stream whose end of stream was on its way, or that the
// program closed, has failed, and so has every stream when no program follows. A failed stream
// is closed; its element learns of the failure through takeStreamFailure.
//
// One lock guards the streams and the client's own state: the stream manager's.
class Client : public StreamManager, public EncoderProcessDelegate
{
public:
    struct RestartTiming
    {
        // After a crash.
        std::chrono::milliseconds delay{100};
        // A program that ends sooner than this after its start ended quickly ...
        std::chrono::milliseconds quickRun{2000};
        // ... and after this many quick ends in a row the delay doubles with each further one,
        std::size_t quickEndsBeforeSpacing = 3;
        // up to this.
        std::chrono::milliseconds longestDelay{30000};
    };

    Client(std::string programPath, std::vector<std::string> arguments, RestartTiming timing);
    Client(std::string programPath, std::vector<std::string> arguments);
    // Stops the program first, if stop was not called.
    ~Client() override;

    // Launches a program unless one runs (or is being restarted) or the client is stopping.
    // A program that ended cleanly (a log-off, a signal from outside) is also started again
    // by the next stream that sends it data.
    void start();

    // Why a new stream could not be encoded now, or "" when it can: starts a program unless one
    // runs and waits up to the bound for it to be launched. A program that cannot be launched,
    // or one that keeps ending right after its start, cannot encode.
    std::string startFailure(std::chrono::milliseconds bound);

    // Ends the program (SIGKILL) without a restart and waits until its threads are done;
    // returns at once when there is no program.
    void stop();

    // From now on an ending program is not started again.
    void setStopping();

    // Closes the stream here and sends a CloseStreamAtom to the program, whether or not the
    // stream existed.
    void closeStream(const std::string& name) override;

    // Whether the stream failed since it was last closed here; the answer is taken.
    bool takeStreamFailure(const std::string& name);

    // The running program's process id; -1 when there is none.
    pid_t processId();

    // The process-wide client, or null.
    static Client* instance();
    static void setInstance(Client* client);

protected:
    void transmitAtom(const AtomPtr& atom) override;
    void atomReceived(AtomPtr atom) override;
    void processEnded(bool crashed) override;

private:
    using Lock = std::unique_lock<std::recursive_mutex>;

    void launchProcess();
    void failStream(const std::string& name);
    std::chrono::milliseconds nextRestartDelay(std::chrono::steady_clock::duration runTime);

    const std::string _programPath;
    const std::vector<std::string> _arguments;
    const RestartTiming _timing;

    bool _stopping = false;
    bool _stopped = false;
    // The auto-reset process-ended event.
    bool _processEndedSignalled = false;
    std::condition_variable_any _changed;
    Poco::AutoPtr<EncoderProcess> _process;
    std::chrono::steady_clock::time_point _processStart;
    // Ended programs whose process threads are joined later (never from their own thread).
    std::vector<Poco::AutoPtr<EncoderProcess>> _retired;

    // Between a crash and the next program: atoms wait here for it.
    bool _restarting = false;
    std::deque<AtomPtr> _heldAtoms;

    std::set<std::string> _endOfStreamPending;
    std::set<std::string> _failedStreams;

    std::size_t _quickEnds = 0;
    // The last program that ended never got launched.
    bool _launchFailed = false;
    bool _spacingLogged = false;
};

} // namespace External
} // namespace Talveen
} // namespace Ombrik
