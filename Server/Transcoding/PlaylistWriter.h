#pragma once

#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/Pair.h"
#include "Server/Foundation/String.h"
#include "Server/Foundation/Vector.h"
#include "Server/Transcoding/EncryptionState.h"
#include "Server/Transcoding/LiveTopology.h"

#include <cstdint>
#include <ostream>

namespace Ombrik::Talveen::Transcoding {

// Writes the HTTP Live Streaming playlists of one live playback session (the master
// playlist, the media playlists and the I-frame playlists) and builds the session's URLs.
// A plain value: built per playlist request or per session set-up and used by one thread;
// it only reads the topologies, which do not change once the session exists. URLs are
// absolute paths without scheme or host. Every line ends with a single line feed.
class PlaylistWriter
{
public:
    using TopologyVector = Foundation::Vector<Foundation::AutoPtr<LiveTopology>>;
    using UrlPattern = Foundation::Pair<Foundation::String, Foundation::String>;

    // The name under which the master playlist is asked for.
    static const char* const kMasterPlaylistName;
    // The index that names the stream header segment of an I-frame playlist.
    static constexpr std::int32_t kIFrameHeaderIndex = 999999999;

    // encryptionState is null for an unencrypted session.
    PlaylistWriter(const Foundation::String& sessionId, const TopologyVector& topologies,
                   const Foundation::AutoPtr<EncryptionState>& encryptionState);

    // The master playlist for "master" (the user agent and the item's duration in seconds pick
    // the attributes a client understands), else the playlist of that name; nothing for a
    // name that no topology holds. A description or group reported present but null throws
    // Poco::NullPointerException.
    void writePlaylist(const Foundation::String& name, std::ostream& stream, const Foundation::String& userAgent,
                       double duration) const;

    Foundation::String getPlaylistUrl(const Foundation::String& name) const;
    Foundation::String getMasterPlaylistUrl() const;
    Foundation::String getKeepUrl() const;
    // The segment's file name is "segment", the index text, "." and the extension of the
    // playlist's muxer. A null playlist, or one without muxer, throws Poco::NullPointerException.
    Foundation::String getSegmentUrl(const Foundation::AutoPtr<LiveTopology::Playlist>& playlist,
                                     const Foundation::String& indexText) const;
    Foundation::String getSegmentUrlForIndex(const Foundation::AutoPtr<LiveTopology::Playlist>& playlist,
                                             std::int32_t index) const;
    // The segment URLs with "${TIME}" for the index: first of the topology's last main
    // playlist, second of its last alternative playlist; empty where it has none.
    UrlPattern getSegmentUrlPattern(const Foundation::AutoPtr<LiveTopology>& topology) const;

    const Foundation::String& getSessionId() const { return sessionId; }

    // The highest segment index that the topology's playlists list; -1 when they list none.
    static std::int32_t lastListedIndex(const LiveTopology& topology);

private:
    void writeMasterPlaylist(std::ostream& stream, const Foundation::String& userAgent, double duration) const;
    void writeNamedPlaylist(const Foundation::String& name, std::ostream& stream) const;
    void writeMediaPlaylist(const LiveTopology& topology, const Foundation::AutoPtr<LiveTopology::Playlist>& playlist,
                            std::ostream& stream) const;
    void writeIFramePlaylist(const LiveTopology& topology, const Foundation::AutoPtr<LiveTopology::Playlist>& playlist,
                             std::ostream& stream) const;
    void writeKeyLine(std::ostream& stream) const;
    Foundation::AutoPtr<LiveTopology> findTopology(const Foundation::String& name) const;

    Foundation::String sessionId;
    TopologyVector topologies;
    Foundation::AutoPtr<EncryptionState> encryptionState;
};

} // namespace Ombrik::Talveen::Transcoding
