#pragma once

#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/RefCountedObjectWithDeleteEvent.h"
#include "Server/Foundation/String.h"
#include "Server/Foundation/Vector.h"
#include "Server/Foundation/WeakPtr.h"
#include "Server/Subtitles/SubtitleData.h"
#include "Server/Transcoding/Profile.h"

#include <cstdint>

namespace Ombrik::Talveen::Transcoding {

// The plain description of one transcode, complete before any element exists: the source
// streams used, the branches each of them feeds (each with its profile) and the muxers
// that collect the branches. Owners hold their parts strongly; every pointer back to an
// owner is weak, so there are no cycles and a part that outlives its owner sees null.
// Built on one thread, then only read.
class Topology : public Foundation::RefCountedObjectWithDeleteEvent
{
public:
    class Stream;
    class VideoStream;
    class AudioStream;
    class SubtitleStream;
    class Branch;
    class SubtitleRenderBranch;
    class Muxer;

    using StreamVector = Foundation::Vector<Foundation::AutoPtr<Stream>>;
    using BranchVector = Foundation::Vector<Foundation::AutoPtr<Branch>>;
    using MuxerVector = Foundation::Vector<Foundation::AutoPtr<Muxer>>;

    Topology() = default;
    Topology(const Topology&) = delete;
    Topology& operator=(const Topology&) = delete;

    // Both make this the part's topology and append it; a null part throws
    // Poco::NullPointerException and changes nothing.
    void addStream(const Foundation::AutoPtr<Stream>& stream);
    void addMuxer(const Foundation::AutoPtr<Muxer>& muxer);

    // The first stream whose name equals the given one byte for byte, or null.
    Foundation::AutoPtr<Stream> getStream(const Foundation::String& name) const;

    const StreamVector& getStreams() const { return streams; }
    const MuxerVector& getMuxers() const { return muxers; }

private:
    StreamVector streams;
    MuxerVector muxers;
};

// One source stream of the media, named as the media information names it.
class Topology::Stream : public Foundation::RefCountedObjectWithDeleteEvent
{
public:
    enum Type : std::int32_t
    {
        eVideo = 0,
        eAudio = 1,
        eSubtitle = 2
    };

    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    virtual int getType() const = 0;

    const Foundation::String& getName() const { return name; }
    const BranchVector& getBranches() const { return branches; }
    // The topology the stream was added to, or null before that or once it is gone.
    Foundation::AutoPtr<Topology> getTopology() const { return topology.lock(); }

    // Makes this the branch's stream and appends it; a null branch throws
    // Poco::NullPointerException and changes nothing.
    void addBranch(const Foundation::AutoPtr<Branch>& branch);

protected:
    explicit Stream(const Foundation::String& name) : name(name) {}

private:
    friend class Topology;

    Foundation::WeakPtr<Topology> topology;
    Foundation::String name;
    BranchVector branches;
};

class Topology::VideoStream : public Topology::Stream
{
public:
    explicit VideoStream(const Foundation::String& name) : Stream(name) {}
    int getType() const override { return eVideo; }
};

class Topology::AudioStream : public Topology::Stream
{
public:
    explicit AudioStream(const Foundation::String& name) : Stream(name) {}
    int getType() const override { return eAudio; }
};

// A subtitle stream embedded in the media (no subtitle data), or the subtitles of an
// external file, which always go by the name "external_subtitle".
class Topology::SubtitleStream : public Topology::Stream
{
public:
    static const char* const kExternalName;

    explicit SubtitleStream(const Foundation::String& name) : Stream(name) {}
    explicit SubtitleStream(const Foundation::AutoPtr<Subtitles::SubtitleData>& data)
        : Stream(kExternalName), subtitleData(data)
    {
    }

    int getType() const override { return eSubtitle; }
    Foundation::AutoPtr<Subtitles::SubtitleData> getSubtitleData() const { return subtitleData; }

private:
    Foundation::AutoPtr<Subtitles::SubtitleData> subtitleData;
};

// One output chain made from one stream, encoded or passed through as its profile says.
class Topology::Branch : public Foundation::RefCountedObjectWithDeleteEvent
{
public:
    explicit Branch(const Foundation::AutoPtr<Profile>& profile) : profile(profile) {}
    Branch(const Branch&) = delete;
    Branch& operator=(const Branch&) = delete;

    // Null for a subtitle render branch.
    Foundation::AutoPtr<Profile> getProfile() const { return profile; }
    // While the topology is being built only: profiles are immutable, so a branch whose
    // encoding changes gets a new one.
    void setProfile(const Foundation::AutoPtr<Profile>& newProfile) { profile = newProfile; }
    // The stream the branch hangs on, or null before that or once it is gone.
    Foundation::AutoPtr<Stream> getStream() const { return stream.lock(); }

protected:
    Branch() = default;

private:
    friend class Stream;

    Foundation::WeakPtr<Stream> stream;
    Foundation::AutoPtr<Profile> profile;
};

// Subtitles drawn into the frames of a video branch instead of being output on their own:
// hangs on its subtitle stream and is listed by no muxer.
class Topology::SubtitleRenderBranch : public Topology::Branch
{
public:
    explicit SubtitleRenderBranch(const Foundation::AutoPtr<Branch>& target) : targetBranch(target) {}

    Foundation::AutoPtr<Branch> getTargetBranch() const { return targetBranch; }

private:
    Foundation::AutoPtr<Branch> targetBranch;
};

// One output container combining the outputs of its branches.
class Topology::Muxer : public Foundation::RefCountedObjectWithDeleteEvent
{
public:
    Muxer() = default;
    Muxer(const Muxer&) = delete;
    Muxer& operator=(const Muxer&) = delete;

    // "mx" and the muxer's position in its topology (-1 when the topology does not list
    // it); "mx" alone once the topology is gone. For logs and element names.
    virtual Foundation::String getName() const;

    // Appends the branch as an input; the branch keeps the stream it hangs on. A null
    // branch throws Poco::NullPointerException and changes nothing.
    void addBranch(const Foundation::AutoPtr<Branch>& branch);

    const BranchVector& getBranches() const { return branches; }
    Foundation::AutoPtr<Topology> getTopology() const { return topology.lock(); }
    // Whether the branch is one of the inputs (by identity).
    bool hasBranch(const Branch* branch) const;

protected:
    // The position in the topology's muxer list, -1 when it is not listed; the topology
    // must be alive.
    int positionIn(const Topology& topology) const;

private:
    friend class Topology;

    BranchVector branches;
    Foundation::WeakPtr<Topology> topology;
};

} // namespace Ombrik::Talveen::Transcoding
