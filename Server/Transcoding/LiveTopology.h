#pragma once

#include "Server/Foundation/Set.h"
#include "Server/Transcoding/Topology.h"

#include <cstdint>

namespace Ombrik::Talveen::Transcoding {

// The topology of one live playback with its HTTP Live Streaming model: every muxer is a
// LiveMuxer whose segments one or more playlists list, and the topology keeps what the
// master playlist announces: groups of alternative renditions, one description per variant
// entry, and the I-frame and simple playlist descriptions. Names of muxers, playlists and
// groups follow from their positions. Built completely during the session set-up, then only
// read; parts point back to their owners weakly and fall back to plain names once those go.
class LiveTopology : public Topology
{
public:
    class Playlist;
    class MainPlaylist;
    class AlternativePlaylist;
    class LiveMuxer;
    class Group;
    class MainPlaylistDescription;
    class IFramePlaylistDescription;
    class SimplePlaylistDescription;

    enum Type : std::int32_t
    {
        eRegular = 0,
        eIFrame = 1,
        eSimple = 2
    };

    using PlaylistVector = Foundation::Vector<Foundation::AutoPtr<Playlist>>;
    using GroupVector = Foundation::Vector<Foundation::AutoPtr<Group>>;
    using MainDescriptionVector = Foundation::Vector<Foundation::AutoPtr<MainPlaylistDescription>>;
    using IFrameDescriptionVector = Foundation::Vector<Foundation::AutoPtr<IFramePlaylistDescription>>;
    using SimpleDescriptionVector = Foundation::Vector<Foundation::AutoPtr<SimplePlaylistDescription>>;
    using CodecSet = Foundation::Set<Foundation::String>;

    // name prefixes the names of the muxers and so of the playlists: empty for the regular
    // topology, "iframe", "simple" or "simple-ac3" for the others.
    LiveTopology(std::int32_t type, double segmentDuration, double duration, const Foundation::String& name);

    // Adds the muxers, playlists, groups and variant descriptions of a regular topology for
    // branches that already hang on the topology's streams: a "ts" muxer and a main playlist
    // per main video branch; a muxer and a main (audio-only) playlist per main audio branch;
    // an alternative playlist per alternative audio branch, on the muxer that already carries
    // the branch or on a new one, each in an audio group of its own; and for the subtitle
    // branch (may be null) the alternative playlist of a muxer that carries it already, else
    // a new one, in the subtitle group that holds it, else a new one. A later call adds after
    // the existing parts and reuses the subtitle playlist and group. Throws
    // Poco::NullPointerException for a null branch, a branch without profile where a
    // container type is needed, and a muxer of the topology that is not a LiveMuxer; the
    // topology is then incomplete.
    void createPlaylists(const BranchVector& mainVideoBranches, const BranchVector& mainAudioBranches,
                         const BranchVector& alternativeAudioBranches, const Foundation::AutoPtr<Branch>& subtitleBranch);

    // The first playlist, over the muxers and their playlists in order, of that exact name;
    // null when there is none.
    Foundation::AutoPtr<Playlist> getPlaylist(const Foundation::String& name) const;

    // Each makes this the item's topology and appends it; a null item throws
    // Poco::NullPointerException.
    void addGroup(const Foundation::AutoPtr<Group>& group);
    void addMainPlaylistDescription(const Foundation::AutoPtr<MainPlaylistDescription>& description);
    void addIFramePlaylistDescription(const Foundation::AutoPtr<IFramePlaylistDescription>& description);
    void addSimplePlaylistDescription(const Foundation::AutoPtr<SimplePlaylistDescription>& description);

    const GroupVector& getGroups() const { return groups; }
    const MainDescriptionVector& getMainPlaylistDescriptions() const { return mainDescriptions; }
    const IFrameDescriptionVector& getIFramePlaylistDescriptions() const { return iframeDescriptions; }
    const SimpleDescriptionVector& getSimplePlaylistDescriptions() const { return simpleDescriptions; }
    std::int32_t getType() const { return type; }
    double getSegmentDuration() const { return segmentDuration; }
    double getDuration() const { return duration; }
    const Foundation::String& getName() const { return name; }

    // The container of a muxer for the branch, from its profile's codec in any letter case:
    // "mp3" for "mp4a.40.34", "aac" for other AAC, "ac3", "vtt", and "ts" for anything else.
    // Throws Poco::NullPointerException for a null branch or one without profile.
    static Foundation::String containerTypeFor(const Foundation::AutoPtr<Branch>& branch);

private:
    // The muxer at that position as a LiveMuxer; Poco::NullPointerException when it is not one.
    Foundation::AutoPtr<LiveMuxer> liveMuxerAt(std::size_t index) const;
    Foundation::AutoPtr<LiveMuxer> addMuxerFor(const Foundation::AutoPtr<Branch>& branch,
                                               const Foundation::String& containerType);

    GroupVector groups;
    MainDescriptionVector mainDescriptions;
    IFrameDescriptionVector iframeDescriptions;
    SimpleDescriptionVector simpleDescriptions;
    std::int32_t type;
    double segmentDuration;
    double duration;
    Foundation::String name;
};

// A muxer whose output is cut into segments; its container type is also the file
// extension of those segments.
class LiveTopology::LiveMuxer : public Topology::Muxer
{
public:
    explicit LiveMuxer(const Foundation::String& containerType) : containerType(containerType) {}
    ~LiveMuxer() override;

    // The live topology's name and "-" when that is not empty, then "mx" and the position;
    // "mx" alone without a live topology.
    Foundation::String getName() const override;

    // Makes this the playlist's muxer and appends it; a null playlist throws
    // Poco::NullPointerException.
    void addPlaylist(const Foundation::AutoPtr<Playlist>& playlist);

    const Foundation::String& getContainerType() const { return containerType; }
    const PlaylistVector& getPlaylists() const { return playlists; }

private:
    Foundation::String containerType;
    PlaylistVector playlists;
};

// A list of the segments of one live muxer.
class LiveTopology::Playlist : public Foundation::RefCountedObjectWithDeleteEvent
{
public:
    Playlist(const Playlist&) = delete;
    Playlist& operator=(const Playlist&) = delete;

    virtual bool isAlternative() const = 0;
    // The muxer's name, "-pl", the position among the muxer's playlists and "-alt" for an
    // alternative playlist; "playlist" alone without a muxer.
    virtual Foundation::String getName() const;

    Foundation::AutoPtr<LiveMuxer> getMuxer() const { return muxer.lock(); }
    // The sum of the bitrates of the profiles of the muxer's branches (bit/s, at most the
    // 32-bit maximum); 0 without a muxer.
    std::int32_t getBandwidth() const;
    // The codec strings of those profiles, empty ones left out.
    CodecSet getCodecs() const;

protected:
    Playlist() = default;

private:
    friend class LiveMuxer;

    Foundation::WeakPtr<LiveMuxer> muxer;
};

// The playlist of a variant entry of the master playlist: video, or audio alone.
class LiveTopology::MainPlaylist : public LiveTopology::Playlist
{
public:
    MainPlaylist() = default;
    bool isAlternative() const override { return false; }
};

// A rendition listed in a group: alternative audio or subtitles.
class LiveTopology::AlternativePlaylist : public LiveTopology::Playlist
{
public:
    AlternativePlaylist() = default;
    bool isAlternative() const override { return true; }
};

// Alternative renditions of one kind, among which a client picks one.
class LiveTopology::Group : public Foundation::RefCountedObject
{
public:
    enum Type : std::int32_t
    {
        eVideo = 0,
        eAudio = 1,
        eSubtitles = 2
    };

    explicit Group(std::int32_t type) : type(type) {}
    Group(const Group&) = delete;
    Group& operator=(const Group&) = delete;

    // A null playlist throws Poco::NullPointerException.
    void addPlaylist(const Foundation::AutoPtr<Playlist>& playlist);
    // "group" and the position in the topology's groups; "group" alone once it is gone.
    Foundation::String getName() const;
    // The largest bandwidth of the playlists; 0 for an empty group.
    std::int32_t getBandwidth() const;
    // The union of the playlists' codecs.
    CodecSet getCodecs() const;

    std::int32_t getType() const { return type; }
    const PlaylistVector& getPlaylists() const { return playlists; }
    bool hasPlaylist(const Playlist* playlist) const;

private:
    friend class LiveTopology;

    std::int32_t type;
    PlaylistVector playlists;
    Foundation::WeakPtr<LiveTopology> topology;
};

// One variant entry of the master playlist: its playlist and the groups it may switch to.
class LiveTopology::MainPlaylistDescription : public Foundation::RefCountedObject
{
public:
    MainPlaylistDescription(const Foundation::AutoPtr<MainPlaylist>& playlist, const Foundation::AutoPtr<Group>& audioGroup,
                            const Foundation::AutoPtr<Group>& videoGroup, const Foundation::AutoPtr<Group>& subtitleGroup)
        : playlist(playlist), audioGroup(audioGroup), videoGroup(videoGroup), subtitleGroup(subtitleGroup)
    {
    }
    MainPlaylistDescription(const MainPlaylistDescription&) = delete;
    MainPlaylistDescription& operator=(const MainPlaylistDescription&) = delete;

    Foundation::AutoPtr<MainPlaylist> getPlaylist() const { return playlist; }
    Foundation::AutoPtr<Group> getAudioGroup() const { return audioGroup; }
    Foundation::AutoPtr<Group> getVideoGroup() const { return videoGroup; }
    Foundation::AutoPtr<Group> getSubtitleGroup() const { return subtitleGroup; }

    // The playlist's bandwidth plus the largest of the video and the audio group; subtitles
    // never count. Both throw Poco::NullPointerException without a playlist.
    std::int32_t getBandwidth() const;
    // The playlist's codecs with those of the video and the audio group.
    CodecSet getCodecs() const;

private:
    friend class LiveTopology;

    Foundation::AutoPtr<MainPlaylist> playlist;
    Foundation::AutoPtr<Group> audioGroup;
    Foundation::AutoPtr<Group> videoGroup;
    Foundation::AutoPtr<Group> subtitleGroup;
    Foundation::WeakPtr<LiveTopology> topology;
};

// The I-frame entry of the master playlist.
class LiveTopology::IFramePlaylistDescription : public Foundation::RefCountedObject
{
public:
    explicit IFramePlaylistDescription(const Foundation::AutoPtr<Playlist>& playlist) : playlist(playlist) {}
    IFramePlaylistDescription(const IFramePlaylistDescription&) = delete;
    IFramePlaylistDescription& operator=(const IFramePlaylistDescription&) = delete;

    Foundation::AutoPtr<Playlist> getPlaylist() const { return playlist; }
    // The playlist's; both throw Poco::NullPointerException without a playlist.
    std::int32_t getBandwidth() const { return playlist->getBandwidth(); }
    CodecSet getCodecs() const { return playlist->getCodecs(); }

private:
    friend class LiveTopology;

    Foundation::AutoPtr<Playlist> playlist;
    Foundation::WeakPtr<LiveTopology> topology;
};

// A playlist of a simple topology, from which the session's segment URL patterns are built.
class LiveTopology::SimplePlaylistDescription : public Foundation::RefCountedObject
{
public:
    explicit SimplePlaylistDescription(const Foundation::AutoPtr<Playlist>& playlist) : playlist(playlist) {}
    SimplePlaylistDescription(const SimplePlaylistDescription&) = delete;
    SimplePlaylistDescription& operator=(const SimplePlaylistDescription&) = delete;

    Foundation::AutoPtr<Playlist> getPlaylist() const { return playlist; }

private:
    friend class LiveTopology;

    Foundation::AutoPtr<Playlist> playlist;
    Foundation::WeakPtr<LiveTopology> topology;
};

} // namespace Ombrik::Talveen::Transcoding
