#pragma once

#include "External/Common/Atom.h"

#include <Poco/AutoPtr.h>
#include <Poco/RefCountedObject.h>

#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace Ombrik {
namespace Talveen {
namespace External {

// Multiplexes named streams of atoms over the one connection between the two programs, with
// the protocol's flow control: a blocking send waits while six data atoms of its stream are
// unacknowledged, and a data atom is acknowledged when its consumer takes it. The transport
// hands every received atom to handleAtom; atoms leave through transmitAtom.
class StreamManager
{
public:
    // How many data atoms of one stream a blocking send lets be unacknowledged.
    static constexpr std::size_t Window = 6;

    StreamManager() = default;
    StreamManager(const StreamManager&) = delete;
    StreamManager& operator=(const StreamManager&) = delete;
    // Releases every stream without transmitting anything.
    virtual ~StreamManager();

    // Closes the stream on this side: drops what it holds and wakes its waiters.
    virtual void closeStream(const std::string& name);

    // Closes every open stream, through closeStream; for the end of the connection.
    void closeAllStreams();

    // Sends an atom on the stream it names (opened when create is true); with block, waits
    // while the window is full. False when there is no such stream or it was closed; the atom
    // then is not transmitted. Throws Poco::NullPointerException for a null atom.
    bool sendAtom(AtomPtr atom, bool create, bool block);

    // Takes one atom from the peer. Never waits. Throws Poco::NullPointerException for null.
    void handleAtom(AtomPtr atom);

    // The next atom received on a stream, waiting for one; null once the stream is closed
    // or there is no such stream. Data atoms are acknowledged here.
    AtomPtr takeAtom(const std::string& name);

protected:
    // Hands one atom to the transport, without waiting; called with the streams lock held.
    virtual void transmitAtom(const AtomPtr& atom) = 0;
    // Whether a data atom for an unknown name opens a stream.
    virtual bool acceptsNewStreams(const std::string& name);
    // A received data atom opened this stream; called with the streams lock held.
    virtual void streamCreated(const std::string& name);

    // The lock of every stream. A subclass guards its own state with it too, so that what
    // transmitAtom sees stays consistent with the streams.
    std::recursive_mutex& streamsMutex() { return _streamsMutex; }
    bool hasStream(const std::string& name);
    std::vector<std::string> streamNames();
    // Forgets the unacknowledged data atoms of every stream and wakes the senders: for a peer
    // that ended, whose acknowledgements will never come.
    void forgetUnacknowledgedAtoms();

private:
    struct Stream : public Poco::RefCountedObject
    {
        std::list<AtomPtr> sentAtoms;
        std::deque<AtomPtr> receivedAtoms;
        bool closed = false;
    };
    using StreamPtr = Poco::AutoPtr<Stream>;

    StreamPtr getStream(const std::string& name, bool create);

    std::recursive_mutex _streamsMutex;
    std::map<std::string, StreamPtr> _streams;
    // Every waiter of any stream waits here; it is only ever broadcast.
    std::condition_variable_any _streamsCondition;
};

} // namespace External
} // namespace Talveen
} // namespace Ombrik
