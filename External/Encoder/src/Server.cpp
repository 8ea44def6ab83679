#include "External/Encoder/src/Server.h"

#include "External/Common/Frames.h"
#include "External/Encoder/src/Encoder.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>

#include <vector>

namespace Ombrik {
namespace Talveen {
namespace External {

namespace {

Poco::Logger& logger()
{
    return Poco::Logger::get("rpc.server");
}

} // namespace

Server::Server(int input, int output)
    : _input(input)
    , _output(output)
{
}

Server::~Server()
{
    shutDown();
}

void Server::run()
{
    _writerThread = std::thread([this] { writeLoop(); });
    try
    {
        readLoop();
    }
    catch (...)
    {
        shutDown();
        throw;
    }
    shutDown();
    logger().information("Stopping Server Read Thread.");
}

void Server::readLoop()
{
    logger().information("Starting Server Read Thread.");
    std::vector<char> body;
    for (;;)
    {
        try
        {
            if (!Frames::readBody(_input, body))
                break;
        }
        catch (const Poco::DataFormatException& e)
        {
            // A length no peer of ours writes: the framing is lost, stop as at the end of input.
            logger().error("Protocol error: " + e.displayText());
            break;
        }
        handleAtom(Frames::parse(body));
    }
}

void Server::shutDown()
{
    // Encoders first: closing their streams wakes any that wait to send, and joining them
    // before the writer stops means nothing uses this server after it is gone.
    closeAllStreams();
    std::list<std::unique_ptr<Encoder>> encoders;
    {
        std::lock_guard<std::mutex> lock(_encodersMutex);
        encoders.swap(_encoders);
    }
    encoders.clear();

    if (!_writerThread.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(_queueMutex);
        _stopping = true;
    }
    _queueCondition.notify_all();
    _writerThread.join();
}

void Server::writeLoop()
{
    logger().information("Starting Server Write Thread.");
    std::unique_lock<std::mutex> lock(_queueMutex);
    while (!_stopping)
    {
        _queueCondition.wait(lock, [this] { return _stopping || !_writeQueue.empty(); });
        if (_stopping)
            break;
        AtomPtr atom = _writeQueue.front();
        _writeQueue.pop_front();
        lock.unlock();
        try
        {
            std::vector<char> frame = Frames::make(*atom);
            // A failed write (the peer has gone) loses the frame; the end of input follows.
            Frames::writeFully(_output, frame.data(), frame.size());
        }
        catch (const Poco::Exception& e)
        {
            logger().error("Cannot write " + atom->toString() + ": " + e.displayText());
        }
        atom = nullptr;
        lock.lock();
    }
    _writeQueue.clear();
    lock.unlock();
    logger().information("Stopping Server Write Thread.");
}

void Server::transmitAtom(const AtomPtr& atom)
{
    {
        std::lock_guard<std::mutex> lock(_queueMutex);
        _writeQueue.push_back(atom);
    }
    _queueCondition.notify_all();
}

bool Server::acceptsNewStreams(const std::string&)
{
    return true;
}

void Server::streamCreated(const std::string& name)
{
    std::lock_guard<std::mutex> lock(_encodersMutex);
    _encoders.remove_if([](const std::unique_ptr<Encoder>& encoder) { return encoder->finished(); });
    _encoders.push_back(std::make_unique<Encoder>(*this, name));
}

} // namespace External
} // namespace Talveen
} // namespace Ombrik
