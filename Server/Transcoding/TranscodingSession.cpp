/*
 * Ties each live topology of one playback to a segmenting state that is built on first use and can
 * be dropped again when clients go quiet. A playlist name leads getState to its topology entry,
 * and createState then turns the client's request and the media information into transcoder
 * options and builds the matching kind of state, through a replaceable factory. Error queries work
 * on copies of the states that exist, so asking for errors starts no transcoder. The session lock
 * covers creating, collecting and detaching states, while the state factory has a lock of its own.
 */
#include "Server/Transcoding/TranscodingSession.h"

#include "Server/Core/Network/SleepPreventer.h"
#include "Server/Transcoding/GstLiveTranscoder.h"
#include "Server/Transcoding/IFrameTranscodingState.h"
#include "Server/Transcoding/RegularTranscodingState.h"
#include "Server/Transcoding/SimpleTranscodingState.h"

#include <Poco/Exception.h>

#include <algorithm>
#include <cmath>

OMBRIK_DEFINE_LOGGER(Ombrik::Talveen::Transcoding::TranscodingSession, "transcoding.manager")

namespace Ombrik::Talveen::Transcoding {

using Foundation::AutoPtr;
using Foundation::String;

namespace {

// Segments the regular state keeps behind the requested one and produces ahead of it.
const std::int32_t kHistorySegments = 15;
const std::int32_t kAheadSegments = 5;

// Guards the process-wide factory: sessions read it while setStateFactory may replace it.
Poco::FastMutex factoryLock;
TranscodingSession::StateFactory& factory()
{
    // Empty until setStateFactory stores something, and an empty factory makes createState fall
    // back to createDefaultState.
    static TranscodingSession::StateFactory instance;
    return instance;
}

// Returns a copy, so factoryLock is not held while the factory builds a transcoder, and a
// replacement in the meantime leaves the copy usable.
TranscodingSession::StateFactory currentFactory()
{
    Poco::FastMutex::ScopedLock guard(factoryLock);
    return factory();
}

} // namespace

TranscodingSession::TranscodingSession(const Logging::LoggingContext& context, const String& id, const InitRequest& request,
                                       const TopologyVector& topologies, const AutoPtr<Model::MediaInfo>& mediaInfo,
                                       bool encrypted)
    : context(context), initRequest(request), mediaInfo(mediaInfo), id(id)
{
    if (encrypted)
        encryptionState = new EncryptionState;
    // Entries start without a state; their order decides which topology wins when two have a
    // playlist of the same name.
    for (const AutoPtr<LiveTopology>& topology : topologies)
        entries->push_back(StateEntry{topology, nullptr});
}

TranscodingSession::~TranscodingSession()
{
    for (StateEntry& entry : entries) {
        if (entry.state) {
            // An exception leaving a destructor would end the process, and catching per entry lets
            // the remaining states still be shut down.
            try {
                entry.state->shutDown();
            } catch (const Poco::Exception& exc) {
                OMBRIK_LOG(Error, "Shutting down a state of session %s failed: %s", id.c_str(), exc.displayText().c_str());
            }
        }
    }
    // Gives back the single usage that preventSleep took; the flag keeps the two calls paired.
    if (sleepPrevented)
        Core::SleepPreventer::instance().decreaseUsageCounter();
    attributes->clear();
    entries->clear();
}

TranscodingSession::StatePtr TranscodingSession::getState(const String& playlist)
{
    for (StateEntry& entry : entries) {
        if (entry.topology && entry.topology->getPlaylist(playlist))
            return createState(entry);
    }
    return nullptr;
}

TranscodingSession::StatePtr TranscodingSession::createState(StateEntry& entry)
{
    // Held until the state is stored, so two first requests for one topology cannot build two
    // transcoders. If building throws, the entry stays empty and the next request tries again.
    Poco::Mutex::ScopedLock guard(lock);
    if (entry.state)
        return entry.state;
    // Checked before the factory runs, so a replacement factory is not asked for an unknown type
    // either.
    const std::int32_t type = entry.topology->getType();
    if (type != LiveTopology::eRegular && type != LiveTopology::eIFrame && type != LiveTopology::eSimple)
        throw Poco::IllegalStateException("Invalid topology type");

    const BaseGstTranscoder::Options options = makeOptions(initRequest, mediaInfo.get());
    // I-frame transcoders log apart from the others of the session.
    const Logging::LoggingContext stateContext = entry.topology->getIFramePlaylistDescriptions().isEmpty()
                                                     ? context
                                                     : Logging::LoggingContext("iframe", context.owner());
    StateFactory make = currentFactory();
    entry.state = make ? make(stateContext, initRequest, entry.topology, options)
                       : createDefaultState(stateContext, initRequest, entry.topology, options);
    return entry.state;
}

TranscodingSession::StatePtr TranscodingSession::createDefaultState(const Logging::LoggingContext& context,
                                                                   const InitRequest& request,
                                                                   const AutoPtr<LiveTopology>& topology,
                                                                   const BaseGstTranscoder::Options& options)
{
    // Live transcoders of one client pause one another for a while; the client id is their key.
    AutoPtr<GstLiveTranscoder> live(new GstLiveTranscoder(context, request.clientId, topology, request.filePath, options));
    // The state takes the general Transcoder pointer; live is kept beside it because
    // setKeyFramesOnly is called on the concrete type below.
    AutoPtr<Transcoder> transcoder(live);
    if (topology->getType() == LiveTopology::eSimple)
        return new SimpleTranscodingState(context, transcoder, topology);
    if (topology->getType() == LiveTopology::eIFrame) {
        const LiveTopology::IFrameDescriptionVector& descriptions = topology->getIFramePlaylistDescriptions();
        // The emptiness test has to come first, since the first description is read right after
        // it. Throwing here releases the new transcoder through its pointers.
        if (descriptions.isEmpty() || !descriptions[0]->getPlaylist())
            throw Poco::IllegalStateException("I-frame topology without I-frame playlist");
        live->setKeyFramesOnly(true);
        return new IFrameTranscodingState(context, transcoder, topology->getSegmentDuration(),
                                          descriptions[0]->getPlaylist()->getName());
    }
    return new RegularTranscodingState(context, transcoder, topology, kHistorySegments, kAheadSegments);
}

// An offset from the client as nanoseconds: one that is not finite or lies beyond an hour is
// clamped (with a warning) before it is multiplied and cast.
std::int64_t TranscodingSession::offsetNanoseconds(const char* name, double seconds)
{
    // NaN and both infinities become 0, not the nearest bound: 5000 gives 3600, -5000 gives -3600,
    // infinity gives 0.
    double clamped = std::isfinite(seconds) ? std::clamp(seconds, -kMaxOffsetSeconds, kMaxOffsetSeconds) : 0.0;
    // NaN compares unequal to everything, so it is reported too, while a value in range passes
    // unchanged and silently.
    if (clamped != seconds)
        OMBRIK_LOG_TO(logger(), Warning, nullptr, Logging::LoggingContext(), "%s %g s is out of range, using %g s", name,
                      seconds, clamped);
    // At most 3600 * 1e9 = 3.6e12 in size, which fits easily in 64 bits; 1.5 s becomes 1500000000.
    return static_cast<std::int64_t>(clamped * 1e9);
}

BaseGstTranscoder::Options TranscodingSession::makeOptions(const InitRequest& request, const Model::MediaInfo* mediaInfo)
{
    BaseGstTranscoder::Options options;
    const double delay = mediaInfo ? mediaInfo->getVideoDataDelay() : 0.0;
    // Only the part of the video delay above 0.1 s is taken off: a delay of 0.5 s gives about
    // -400000000 ns. A smaller delay, or no media information, leaves the default offset.
    if (delay > 0.1)
        options.timeOffset = static_cast<std::int64_t>(-(delay - 0.1) * 1e9);
    options.audioOffset = offsetNanoseconds("audioOffset", request.audioOffset);
    options.audioGain = request.audioGain;
    options.subtitleOffset = offsetNanoseconds("subtitleOffset", request.subtitleOffset);
    options.subtitleScaleAdjustment = request.subtitleScaleAdjustment;
    options.subtitleColor = request.subtitleColor;
    options.pixelAspectRatioOverrideNumerator = request.pixelAspectRatioOverrideNumerator;
    options.pixelAspectRatioOverrideDenominator = request.pixelAspectRatioOverrideDenominator;
    // A mode outside 0 to 3 is ignored and the default of the options stays.
    if (request.deinterlaceMode >= 0 && request.deinterlaceMode <= 3)
        options.deinterlaceMode = request.deinterlaceMode;
    return options;
}

void TranscodingSession::setStateFactory(const StateFactory& newFactory)
{
    Poco::FastMutex::ScopedLock guard(factoryLock);
    factory() = newFactory;
}

// The copies hold references, so a state stays alive for the caller even if releaseStatesIfIdle
// drops it meanwhile. Callers query the states after the session lock is released, and so do not
// hold it while they wait for a transcoder's lock.
Foundation::Vector<TranscodingSession::StatePtr> TranscodingSession::existingStates() const
{
    Foundation::Vector<StatePtr> states;
    Poco::Mutex::ScopedLock guard(lock);
    for (const StateEntry& entry : entries) {
        if (entry.state)
            states->push_back(entry.state);
    }
    return states;
}

String TranscodingSession::getErrorMessage() const
{
    for (const StatePtr& state : existingStates()) {
        String message = state->getErrorMessage();
        if (!message.isEmpty())
            return message;
    }
    return String();
}

bool TranscodingSession::hasError() const
{
    for (const StatePtr& state : existingStates()) {
        if (state->hasError())
            return true;
    }
    return false;
}

bool TranscodingSession::hasStates() const
{
    return !existingStates().isEmpty();
}

bool TranscodingSession::isEncrypted(const String& playlist)
{
    StatePtr state = getState(playlist);
    return state && state->isEncrypted();
}

TranscodingSession::TopologyVector TranscodingSession::getTopologies() const
{
    TopologyVector topologies;
    // Needs no lock, because the topology pointers do not change after construction.
    for (const StateEntry& entry : entries)
        topologies->push_back(entry.topology);
    return topologies;
}

AutoPtr<LiveTopology> TranscodingSession::getTopology(const String& playlist) const
{
    for (const StateEntry& entry : entries) {
        if (entry.topology && entry.topology->getPlaylist(playlist))
            return entry.topology;
    }
    return nullptr;
}

AutoPtr<Foundation::RefCountedObject> TranscodingSession::getOrSetAttribute(const String& name,
                                                                           const AutoPtr<Foundation::RefCountedObject>& value)
{
    auto found = attributes->find(name);
    // The first value wins: with X stored under a name, a call with Y returns X and Y is not kept.
    // A stored null counts as stored.
    if (found == attributes->end())
        found = attributes->emplace(name, value).first;
    return found->second;
}

void TranscodingSession::preventSleep()
{
    Poco::Mutex::ScopedLock guard(lock);
    if (sleepPrevented)
        return;
    // Counted before the flag is set, so if this throws, the destructor does not give back a usage
    // that was never taken.
    Core::SleepPreventer::instance().increaseUsageCounter();
    sleepPrevented = true;
}

void TranscodingSession::noteRequest()
{
    // The time is atomic, so requests can note themselves without taking the session lock.
    lastRequest = Poco::Timestamp().epochMicroseconds();
}

bool TranscodingSession::releaseStatesIfIdle(Poco::Timestamp::TimeDiff idleMicroseconds)
{
    // Exactly the limit counts as idle: with 60000000, a gap of 59999999 microseconds returns
    // false and 60000000 goes on.
    if (Poco::Timestamp().epochMicroseconds() - lastRequest.load() < idleMicroseconds)
        return false;
    Foundation::Vector<StatePtr> released;
    {
        Poco::Mutex::ScopedLock guard(lock);
        for (StateEntry& entry : entries) {
            if (entry.state) {
                // The reference moves to the local list before the entry is cleared, which keeps
                // the state alive for its shutdown. From then on createState finds the entry empty
                // and builds a new state.
                released->push_back(entry.state);
                entry.state = nullptr;
            }
        }
    }
    if (released.isEmpty())
        return false;
    OMBRIK_LOG(Info, "Session %s fetched nothing for %lld s - releasing its transcoders", id.c_str(),
               static_cast<long long>(idleMicroseconds / 1000000));
    // Outside the lock: a state's end waits for its producers.
    for (const StatePtr& state : released) {
        // One failing state must not keep the others from being shut down.
        try {
            state->shutDown();
        } catch (const Poco::Exception& exc) {
            OMBRIK_LOG(Error, "Shutting down a state of session %s failed: %s", id.c_str(), exc.displayText().c_str());
        }
    }
    return true;
}

} // namespace Ombrik::Talveen::Transcoding
