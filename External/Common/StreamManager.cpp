/*
 * Keeps a table of named streams, each holding its sent data atoms that await acknowledgement and
 * its queue of received atoms, under one recursive mutex and one condition variable. sendAtom
 * records and transmits; handleAtom, fed by the transport, queues atoms or strikes off
 * acknowledged ones, which frees a blocked sender; takeAtom empties the queue and sends the
 * acknowledgements. Closing removes the table entry, while a waiter still holds the stream object
 * and learns of it from the closed flag.
 */
#include "External/Common/StreamManager.h"

#include "External/Common/InputAcceptedAtom.h"
#include "External/Common/OutputAcceptedAtom.h"

#include <Poco/Exception.h>

namespace Ombrik {
namespace Talveen {
namespace External {

using Lock = std::unique_lock<std::recursive_mutex>;

StreamManager::~StreamManager() = default;

StreamManager::StreamPtr StreamManager::getStream(const std::string& name, bool create)
{
    auto it = _streams.find(name);
    if (it != _streams.end())
        return it->second;
    if (!create)
        return StreamPtr();
    // The AutoPtr adopts the new object's first reference and the table adds its own, so a stream
    // erased during a wait stays valid for the waiter.
    StreamPtr stream(new Stream);
    _streams.emplace(name, stream);
    return stream;
}

bool StreamManager::sendAtom(AtomPtr atom, bool create, bool block)
{
    if (!atom)
        throw Poco::NullPointerException();
    Lock lock(_streamsMutex);
    StreamPtr stream = getStream(atom->streamName(), create);
    if (!stream)
        return false;
    if (block)
    {
        // With six atoms recorded the seventh send waits, whatever its type. The wait gives up one
        // level of the recursive lock, so a caller already holding it must not block here: no
        // acknowledgement could get in.
        while (stream->sentAtoms.size() >= Window)
        {
            if (stream->closed)
                return false;
            _streamsCondition.wait(lock);
        }
    }
    // closeStream empties sentAtoms, so a woken sender usually leaves the loop by the count and is
    // stopped here.
    if (stream->closed)
        return false;
    if (atom->isDataAtom())
        stream->sentAtoms.push_back(atom);
    transmitAtom(atom);
    return true;
}

void StreamManager::handleAtom(AtomPtr atom)
{
    if (!atom)
        throw Poco::NullPointerException();
    Lock lock(_streamsMutex);
    StreamPtr stream = getStream(atom->streamName(), false);
    if (!stream)
    {
        // Late acknowledgements and closes for a stream already gone end here without effect.
        if (!atom->isDataAtom() || !acceptsNewStreams(atom->streamName()))
            return;
        stream = getStream(atom->streamName(), true);
        streamCreated(atom->streamName());
    }
    switch (atom->type())
    {
    case Atom::InputAccepted:
    case Atom::OutputAccepted:
    {
        std::uint64_t id = atom->id();
        for (auto it = stream->sentAtoms.begin(); it != stream->sentAtoms.end(); ++it)
        {
            if ((*it)->hasId() && (*it)->id() == id)
            {
                stream->sentAtoms.erase(it);
                break;
            }
        }
        break;
    }
    case Atom::CloseStream:
        closeStream(atom->streamName());
        break;
    default:
        stream->receivedAtoms.push_back(atom);
        break;
    }
    _streamsCondition.notify_all();
}

AtomPtr StreamManager::takeAtom(const std::string& name)
{
    Lock lock(_streamsMutex);
    StreamPtr stream = getStream(name, false);
    if (!stream)
        return AtomPtr();
    while (stream->receivedAtoms.empty())
    {
        if (stream->closed)
            return AtomPtr();
        _streamsCondition.wait(lock);
    }
    if (stream->closed)
        return AtomPtr();
    AtomPtr atom = stream->receivedAtoms.front();
    stream->receivedAtoms.pop_front();
    // Acknowledging on taking, not on receipt, makes atoms still queued here count against the
    // peer's window, so a slow consumer holds back the sender.
    if (atom->type() == Atom::InputData)
        transmitAtom(new InputAcceptedAtom(atom->streamName(), atom->id()));
    else if (atom->type() == Atom::OutputData)
        transmitAtom(new OutputAcceptedAtom(atom->streamName(), atom->id()));
    return atom;
}

void StreamManager::closeStream(const std::string& name)
{
    Lock lock(_streamsMutex);
    StreamPtr stream = getStream(name, false);
    if (!stream)
        return;
    stream->sentAtoms.clear();
    stream->receivedAtoms.clear();
    // Waiters hold the object, not the table entry, so only this flag tells them; a later stream
    // of the same name is a new object.
    stream->closed = true;
    _streams.erase(name);
    _streamsCondition.notify_all();
}

void StreamManager::closeAllStreams()
{
    Lock lock(_streamsMutex);
    // Starts again from the first entry each time because closeStream erases it; an override that
    // does not reach this class's closeStream would make the loop endless.
    while (!_streams.empty())
    {
        const std::string name = _streams.begin()->first;  // a copy: closing erases the key
        closeStream(name);
    }
}

bool StreamManager::hasStream(const std::string& name)
{
    Lock lock(_streamsMutex);
    return _streams.count(name) != 0;
}

std::vector<std::string> StreamManager::streamNames()
{
    Lock lock(_streamsMutex);
    std::vector<std::string> names;
    for (const auto& entry : _streams)
        names.push_back(entry.first);
    return names;
}

void StreamManager::forgetUnacknowledgedAtoms()
{
    Lock lock(_streamsMutex);
    for (auto& entry : _streams)
        entry.second->sentAtoms.clear();
    _streamsCondition.notify_all();
}

bool StreamManager::acceptsNewStreams(const std::string&)
{
    return false;
}

void StreamManager::streamCreated(const std::string&)
{
}

} // namespace External
} // namespace Talveen
} // namespace Ombrik
