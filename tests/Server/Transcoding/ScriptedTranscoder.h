#pragma once

#include "Server/Foundation/WeakPtr.h"
#include "Server/Transcoding/Transcoder.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace TranscodingTests {

// One piece of muxed output as a live muxer hands it over.
struct Piece
{
    static constexpr std::uint64_t kNoTime = std::numeric_limits<std::uint64_t>::max();

    std::vector<std::string> playlists;
    std::uint64_t streamTime = kNoTime; // ns
    std::int32_t index = -1;
    std::string bytes;
};

// A transcoder that replays a timeline instead of running a pipeline, with the locking of
// the live one: one recursive lock, shared with the state, held once around every delegate
// call. Each setPosition starts a run on a producer thread of its own that delivers the
// timeline's pieces from that position on, to the delegate as it was when the run began
// (as muxer segments copy it when the pipeline builds them); detachMuxerSegments cuts every
// run off. Tests can also deliver pieces themselves, on their own threads.
class ScriptedTranscoder : public Ombrik::Talveen::Transcoding::Transcoder
{
public:
    using Delegate = Ombrik::Talveen::Transcoding::TranscoderDelegate;

    ScriptedTranscoder();

    void detachMuxerSegments() override;
    void setAccurateSeek(bool accurate) override;
    void setPosition(double seconds) override;
    void pauseOtherTranscoders(std::int32_t milliseconds) override;
    void raiseMuxerTime(std::uint64_t streamTime) override;
    SharedLock& getLock() override { return lock; }

    // What runs replay; with an empty timeline setPosition only records. eosAtEnd ends a run
    // that reached the end with an end of stream of every playlist it saw.
    void setTimeline(std::vector<Piece> pieces, bool eosAtEnd = true);

    // As a live muxer: the piece to the current delegate with the lock held. getData gives
    // the bytes with "<" in front when asked for the first bytes of a segment.
    void deliver(const Piece& piece);
    void deliverEos(const std::vector<std::string>& playlists);
    void deliverForwardTime(const std::vector<std::string>& playlists, std::uint64_t streamTime);
    // As the transcoder's error path: the delegate's error with the lock held.
    void deliverError(const std::string& message);

    // Ends and joins every run.
    void stop();

    std::vector<double> positions() const;
    int detachCount() const { return detaches.load(); }
    // pauseOtherTranscoders calls, and the time the last one asked for.
    int pauseCount() const { return pauses.load(); }
    std::int32_t lastPauseMilliseconds() const { return lastPause.load(); }
    bool accurateSeek() const { return accurate.load(); }
    std::uint64_t muxerTime() const { return highestTime.load(); }
    // setPosition calls that came while the caller, or anybody, held the lock for 10 s.
    int positionsUnderLock() const { return lockedPositions.load(); }
    // Pieces delivered by runs, and whether a delivery is inside the delegate now.
    int runPieces() const { return delivered.load(); }
    bool insideDelegate() const { return inside.load() > 0; }
    // Called by the destructor, on the thread that destroys the transcoder.
    void setOnDestroy(std::function<void()> callback) { onDestroy = std::move(callback); }

protected:
    ~ScriptedTranscoder() override;

private:
    struct Run
    {
        Ombrik::Foundation::WeakPtr<Delegate> delegate;
        std::thread thread;
    };

    void replay(Run* run, std::uint64_t from);
    void deliverTo(Ombrik::Foundation::WeakPtr<Delegate>& delegate, const Piece& piece);

    SharedLock lock;
    std::vector<Piece> timeline;
    bool eosAtEnd = true;
    std::vector<std::unique_ptr<Run>> runs; // guarded by lock
    mutable Poco::Mutex recordLock;
    std::vector<double> positionsAsked;
    std::atomic<int> detaches{0};
    std::atomic<int> pauses{0};
    std::atomic<std::int32_t> lastPause{0};
    std::atomic<bool> accurate{true};
    std::atomic<std::uint64_t> highestTime{0};
    std::atomic<int> lockedPositions{0};
    std::atomic<int> delivered{0};
    std::atomic<int> inside{0};
    std::atomic<bool> stopping{false};
    std::function<void()> onDestroy;
};

} // namespace TranscodingTests
