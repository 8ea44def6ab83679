#pragma once

#include "External/Common/StreamManager.h"

#include <condition_variable>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace Ombrik {
namespace Talveen {
namespace External {

class Encoder;

// Vorkast's end of the encoder protocol: frames are read from one descriptor on the calling
// thread and written to another by a writer thread; every stream the peer opens gets an
// encoder.
class Server : public StreamManager
{
public:
    Server(int input, int output);
    // Stops what run left running: the encoders, then the writer.
    ~Server() override;

    // Reads until the input ends (or a frame breaks the protocol), then closes every stream,
    // joins the encoders and stops the writer. Exceptions of the read loop pass through
    // after that.
    void run();

protected:
    void transmitAtom(const AtomPtr& atom) override;
    bool acceptsNewStreams(const std::string& name) override;
    void streamCreated(const std::string& name) override;

private:
    void readLoop();
    void writeLoop();
    void shutDown();

    int _input;
    int _output;
    bool _stopping = false;
    std::thread _writerThread;
    std::mutex _queueMutex;
    std::condition_variable _queueCondition;
    std::deque<AtomPtr> _writeQueue;

    // Encoders are joined here: finished ones when the next stream opens, the rest at the end.
    std::mutex _encodersMutex;
    std::list<std::unique_ptr<Encoder>> _encoders;
};

} // namespace External
} // namespace Talveen
} // namespace Ombrik
