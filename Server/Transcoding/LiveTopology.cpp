/*
 * Builds the playlist model of a live playback and answers questions about it. createPlaylists
 * puts branches on muxers, gives the muxers playlists, collects alternative playlists in groups
 * and finally pairs main playlists with groups as variant descriptions. Owners hold their parts
 * strongly, while the parts point back weakly through pointers set by the add methods. Names,
 * bandwidths and codecs are not stored but worked out on each call from those pointers, list
 * positions and branch profiles, so a part must be added to its owner first and the order of
 * adding decides its name.
 */
#include "Server/Transcoding/LiveTopology.h"

#include <Poco/Exception.h>

#include <algorithm>
#include <limits>

namespace Ombrik::Talveen::Transcoding {

namespace {

// Bandwidths are 32-bit in the playlists; a sum that would not fit stays at the maximum.
std::int32_t saturated(std::int64_t sum)
{
    // Sums are made in 64 bits and cut only here: 2000000000 + 1000000000 gives 2147483647 instead
    // of a negative number.
    return static_cast<std::int32_t>(std::min<std::int64_t>(sum, std::numeric_limits<std::int32_t>::max()));
}

// Compares addresses, not contents, and counts from 0; -1 means the item is not in the list.
template <class T>
int positionOf(const Foundation::Vector<Foundation::AutoPtr<T>>& list, const void* item)
{
    int position = 0;
    for (const Foundation::AutoPtr<T>& entry : list) {
        if (entry.get() == item)
            return position;
        ++position;
    }
    return -1;
}

void addAll(LiveTopology::CodecSet& target, const LiveTopology::CodecSet& codecs)
{
    for (const Foundation::String& codec : codecs)
        target.insert(codec);
}

} // namespace

LiveTopology::LiveTopology(std::int32_t type, double segmentDuration, double duration, const Foundation::String& name)
    : type(type), segmentDuration(segmentDuration), duration(duration), name(name)
{
}

Foundation::String LiveTopology::containerTypeFor(const Foundation::AutoPtr<Branch>& branch)
{
    // Lower case lets "MP4A.40.2" match "mp4a" and give "aac".
    const Foundation::String codec = branch->getProfile()->getCodec().toLowerCaseAscii();
    // Must come before the "mp4a" test, which this MP3 codec string would also pass and so end up
    // as "aac".
    if (codec == "mp4a.40.34")
        return "mp3";
    if (codec.contains("mp4a"))
        return "aac";
    if (codec.contains("ac-3"))
        return "ac3";
    if (codec.contains("vtt"))
        return "vtt";
    // Also reached by codecs close to those above: "ec-3" does not contain "ac-3", so it gives
    // "ts".
    return "ts";
}

// The index is not checked here; callers keep it below the number of muxers.
Foundation::AutoPtr<LiveTopology::LiveMuxer> LiveTopology::liveMuxerAt(std::size_t index) const
{
    Foundation::AutoPtr<LiveMuxer> muxer = getMuxers()[index].cast<LiveMuxer>();
    if (!muxer)
        throw Poco::NullPointerException("The muxer of a live topology is not a live muxer");
    return muxer;
}

// The muxer comes back without a playlist; each caller adds one straight away.
Foundation::AutoPtr<LiveTopology::LiveMuxer> LiveTopology::addMuxerFor(const Foundation::AutoPtr<Branch>& branch,
                                                                     const Foundation::String& containerType)
{
    Foundation::AutoPtr<LiveMuxer> muxer(new LiveMuxer(containerType));
    muxer->addBranch(branch);
    addMuxer(muxer);
    return muxer;
}

// The steps build on each other: main muxers come first so that the alternative and subtitle
// branches can find a muxer that already carries them, and groups must exist before the
// descriptions that refer to them. The local vectors hold only this call's playlists and audio
// groups, so a later call does not describe earlier playlists again.
void LiveTopology::createPlaylists(const BranchVector& mainVideoBranches, const BranchVector& mainAudioBranches,
                                   const BranchVector& alternativeAudioBranches, const Foundation::AutoPtr<Branch>& subtitleBranch)
{
    PlaylistVector mainPlaylists;
    for (const Foundation::AutoPtr<Branch>& branch : mainVideoBranches) {
        Foundation::AutoPtr<Playlist> playlist(new MainPlaylist);
        // Video goes into "ts" whatever its codec; containerTypeFor is asked only for the other
        // branches.
        addMuxerFor(branch, "ts")->addPlaylist(playlist);
        mainPlaylists->push_back(playlist);
    }

    PlaylistVector audioOnlyPlaylists;
    for (const Foundation::AutoPtr<Branch>& branch : mainAudioBranches) {
        Foundation::AutoPtr<Playlist> playlist(new MainPlaylist);
        addMuxerFor(branch, containerTypeFor(branch))->addPlaylist(playlist);
        audioOnlyPlaylists->push_back(playlist);
    }

    PlaylistVector alternativePlaylists;
    for (const Foundation::AutoPtr<Branch>& branch : alternativeAudioBranches) {
        if (!branch)
            throw Poco::NullPointerException("LiveTopology::createPlaylists");
        Foundation::AutoPtr<Playlist> playlist(new AlternativePlaylist);
        Foundation::AutoPtr<LiveMuxer> carrier;
        // Stops at the first muxer with the branch. A branch also passed as main audio finds the
        // muxer made above, and its alternative playlist becomes the second one there, with a name
        // ending in "-pl1-alt", instead of the same audio being muxed twice.
        for (std::size_t i = 0; i < getMuxers().size() && !carrier; ++i) {
            Foundation::AutoPtr<LiveMuxer> muxer = liveMuxerAt(i);
            if (muxer->hasBranch(branch.get()))
                carrier = muxer;
        }
        if (!carrier)
            carrier = addMuxerFor(branch, containerTypeFor(branch));
        carrier->addPlaylist(playlist);
        alternativePlaylists->push_back(playlist);
    }

    Foundation::AutoPtr<Playlist> subtitlePlaylist;
    if (subtitleBranch) {
        for (std::size_t i = 0; i < getMuxers().size(); ++i) {
            Foundation::AutoPtr<LiveMuxer> muxer = liveMuxerAt(i);
            // A muxer without playlists is skipped, because the code below reads the first one.
            if (!muxer->hasBranch(subtitleBranch.get()) || muxer->getPlaylists().isEmpty())
                continue;
            const Foundation::AutoPtr<Playlist>& first = muxer->getPlaylists()[0];
            // A first playlist that is a main one belongs to a variant entry and cannot serve as
            // the subtitle rendition. The loop does not stop at a match, so the last one found is
            // used.
            if (first->isAlternative())
                subtitlePlaylist = first;
        }
        if (!subtitlePlaylist) {
            subtitlePlaylist = new AlternativePlaylist;
            addMuxerFor(subtitleBranch, containerTypeFor(subtitleBranch))->addPlaylist(subtitlePlaylist);
        }
    }

    GroupVector audioGroups;
    // One group per playlist, so each audio rendition leads to variant entries of its own below.
    for (const Foundation::AutoPtr<Playlist>& playlist : alternativePlaylists) {
        Foundation::AutoPtr<Group> group(new Group(Group::eAudio));
        group->addPlaylist(playlist);
        addGroup(group);
        audioGroups->push_back(group);
    }

    Foundation::AutoPtr<Group> subtitleGroup;
    if (subtitlePlaylist) {
        // Searches all groups of the topology, including those of earlier calls, so a reused
        // subtitle playlist is not put into a second group.
        for (const Foundation::AutoPtr<Group>& group : groups) {
            if (group->hasPlaylist(subtitlePlaylist.get()))
                subtitleGroup = group;
        }
        if (!subtitleGroup) {
            subtitleGroup = new Group(Group::eSubtitles);
            subtitleGroup->addPlaylist(subtitlePlaylist);
            addGroup(subtitleGroup);
        }
    }

    const auto describe = [this](const Foundation::AutoPtr<Playlist>& playlist, const Foundation::AutoPtr<Group>& audioGroup,
                                 const Foundation::AutoPtr<Group>& subtitles) {
        // The cast succeeds because both callers' lists hold only MainPlaylist objects made above.
        // The null argument is the video group, which is not used here.
        addMainPlaylistDescription(
            new MainPlaylistDescription(playlist.cast<MainPlaylist>(), audioGroup, nullptr, subtitles));
    };
    if (audioGroups.isEmpty()) {
        for (const Foundation::AutoPtr<Playlist>& playlist : mainPlaylists)
            describe(playlist, nullptr, subtitleGroup);
    } else {
        // Every main playlist is paired with every audio group, group by group: 3 video playlists
        // and 2 audio groups give 6 entries, the first 3 with the first group. Without audio
        // groups there are just 3.
        for (const Foundation::AutoPtr<Group>& group : audioGroups) {
            for (const Foundation::AutoPtr<Playlist>& playlist : mainPlaylists)
                describe(playlist, group, subtitleGroup);
        }
    }
    // Audio-only entries come last and refer to no group, as their playlist already holds the
    // sound.
    for (const Foundation::AutoPtr<Playlist>& playlist : audioOnlyPlaylists)
        describe(playlist, nullptr, nullptr);
}

Foundation::AutoPtr<LiveTopology::Playlist> LiveTopology::getPlaylist(const Foundation::String& playlistName) const
{
    for (std::size_t i = 0; i < getMuxers().size(); ++i) {
        for (const Foundation::AutoPtr<Playlist>& playlist : liveMuxerAt(i)->getPlaylists()) {
            // Names are worked out anew for each comparison, so an earlier name finds its playlist
            // only while the topology's name and the positions stay the same.
            if (playlist->getName() == playlistName)
                return playlist;
        }
    }
    return nullptr;
}

void LiveTopology::addGroup(const Foundation::AutoPtr<Group>& group)
{
    if (!group)
        throw Poco::NullPointerException("LiveTopology::addGroup");
    // The back pointer is weak because the topology owns the group; a strong one would form a
    // cycle that keeps both alive.
    group->topology = this;
    groups->push_back(group);
}

void LiveTopology::addMainPlaylistDescription(const Foundation::AutoPtr<MainPlaylistDescription>& description)
{
    if (!description)
        throw Poco::NullPointerException("LiveTopology::addMainPlaylistDescription");
    description->topology = this;
    mainDescriptions->push_back(description);
}

void LiveTopology::addIFramePlaylistDescription(const Foundation::AutoPtr<IFramePlaylistDescription>& description)
{
    if (!description)
        throw Poco::NullPointerException("LiveTopology::addIFramePlaylistDescription");
    description->topology = this;
    iframeDescriptions->push_back(description);
}

void LiveTopology::addSimplePlaylistDescription(const Foundation::AutoPtr<SimplePlaylistDescription>& description)
{
    if (!description)
        throw Poco::NullPointerException("LiveTopology::addSimplePlaylistDescription");
    description->topology = this;
    simpleDescriptions->push_back(description);
}

LiveTopology::LiveMuxer::~LiveMuxer() = default;

Foundation::String LiveTopology::LiveMuxer::getName() const
{
    const Foundation::AutoPtr<LiveTopology> owner = getTopology().cast<LiveTopology>();
    if (!owner)
        return "mx";
    Foundation::String text = owner->getName();
    if (!text.isEmpty())
        text += "-";
    // With the topology name "iframe", position 0 gives "iframe-mx0"; with an empty name it gives
    // "mx0".
    return text + "mx" + Foundation::String::fromNumber(positionIn(*owner));
}

void LiveTopology::LiveMuxer::addPlaylist(const Foundation::AutoPtr<Playlist>& playlist)
{
    if (!playlist)
        throw Poco::NullPointerException("LiveTopology::LiveMuxer::addPlaylist");
    // A playlist knows a single muxer. Adding it to a second one would move this pointer but leave
    // the playlist in the first muxer's list.
    playlist->muxer = this;
    playlists->push_back(playlist);
}

Foundation::String LiveTopology::Playlist::getName() const
{
    const Foundation::AutoPtr<LiveMuxer> owner = getMuxer();
    if (!owner)
        return "playlist";
    // addPlaylist sets the muxer and appends to its list together, so the position is found here.
    // The second playlist of muxer "mx0" is "mx0-pl1", or "mx0-pl1-alt" when it is alternative.
    Foundation::String text = owner->getName() + "-pl" + Foundation::String::fromNumber(positionOf(owner->getPlaylists(), this));
    if (isAlternative())
        text += "-alt";
    return text;
}

std::int32_t LiveTopology::Playlist::getBandwidth() const
{
    const Foundation::AutoPtr<LiveMuxer> owner = getMuxer();
    if (!owner)
        return 0;
    // Branches without a profile add nothing. All playlists of one muxer get the same sum, since
    // it depends on the muxer's branches alone.
    std::int64_t sum = 0;
    for (const Foundation::AutoPtr<Branch>& branch : owner->getBranches()) {
        if (const Foundation::AutoPtr<Profile> profile = branch->getProfile())
            sum += profile->getBitrate();
    }
    return saturated(sum);
}

LiveTopology::CodecSet LiveTopology::Playlist::getCodecs() const
{
    CodecSet codecs;
    const Foundation::AutoPtr<LiveMuxer> owner = getMuxer();
    if (!owner)
        return codecs;
    for (const Foundation::AutoPtr<Branch>& branch : owner->getBranches()) {
        if (const Foundation::AutoPtr<Profile> profile = branch->getProfile()) {
            const Foundation::String codec = profile->getCodec();
            if (!codec.isEmpty())
                codecs.insert(codec);
        }
    }
    return codecs;
}

void LiveTopology::Group::addPlaylist(const Foundation::AutoPtr<Playlist>& playlist)
{
    if (!playlist)
        throw Poco::NullPointerException("LiveTopology::Group::addPlaylist");
    // The playlist is not told about the group, so its name and bandwidth keep following its
    // muxer.
    playlists->push_back(playlist);
}

Foundation::String LiveTopology::Group::getName() const
{
    const Foundation::AutoPtr<LiveTopology> owner = topology.lock();
    if (!owner)
        return "group";
    return "group" + Foundation::String::fromNumber(positionOf(owner->getGroups(), this));
}

// Takes the largest and not the sum, because a client plays one rendition of a group at a time:
// 128000 and 384000 give 384000.
std::int32_t LiveTopology::Group::getBandwidth() const
{
    std::int32_t largest = 0;
    for (const Foundation::AutoPtr<Playlist>& playlist : playlists)
        largest = std::max(largest, playlist->getBandwidth());
    return largest;
}

// A client may pick any rendition, so the codecs of all of them are collected.
LiveTopology::CodecSet LiveTopology::Group::getCodecs() const
{
    CodecSet codecs;
    for (const Foundation::AutoPtr<Playlist>& playlist : playlists)
        addAll(codecs, playlist->getCodecs());
    return codecs;
}

bool LiveTopology::Group::hasPlaylist(const Playlist* playlist) const
{
    return positionOf(playlists, playlist) != -1;
}

std::int32_t LiveTopology::MainPlaylistDescription::getBandwidth() const
{
    // Worked example: a playlist of 5000000 with an audio group whose largest rendition has 384000
    // gives 5384000. A null group adds nothing.
    std::int64_t sum = playlist->getBandwidth();
    if (videoGroup)
        sum += videoGroup->getBandwidth();
    if (audioGroup)
        sum += audioGroup->getBandwidth();
    return saturated(sum);
}

LiveTopology::CodecSet LiveTopology::MainPlaylistDescription::getCodecs() const
{
    // Starts from a copy of the playlist's own set; a codec that a group shares with it is kept
    // once.
    CodecSet codecs = playlist->getCodecs();
    if (videoGroup)
        addAll(codecs, videoGroup->getCodecs());
    if (audioGroup)
        addAll(codecs, audioGroup->getCodecs());
    return codecs;
}

} // namespace Ombrik::Talveen::Transcoding
