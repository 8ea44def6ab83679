/*
 * Writes the HLS playlists of one live transcoding session and builds the URLs they contain.
 * writePlaylist sends the master name to the master playlist and looks up any other name in the
 * session's topologies, whose type decides between a media and an I-frame playlist. Segment lists
 * come from durations alone, through forEachSegment, so a complete playlist can be written before
 * any segment exists. lastListedIndex repeats the same walk and must agree with what the playlists
 * list. The user agent affects only the master playlist.
 */
#include "Server/Transcoding/PlaylistWriter.h"

#include "Server/Transcoding/LiveTranscodingUrls.h"

namespace Ombrik::Talveen::Transcoding {

using Foundation::AutoPtr;
using Foundation::String;

namespace {

// Which attributes the client's HLS implementation understands, from its user agent.
// iOS 7 and later know DEFAULT for subtitles and LANGUAGE for audio; iOS 7 and earlier
// choke on I-frame entries (so iOS 7 is both). Short items only count as modern on an
// Apple TV.
struct ClientKind
{
    bool modern = false;
    bool legacy = false;
};

ClientKind detectClient(const String& userAgent, double duration)
{
    ClientKind kind;
    static const char* const kSystemMarker = "CPU OS ";
    const String::size_type found = userAgent.find(kSystemMarker);
    // Without the marker both flags stay false: such clients get the fallback subtitle attribute
    // and do see the I-frame entries.
    if (found != String::npos) {
        const String::size_type start = found + String(kSystemMarker).length();
        const String::size_type end = userAgent.find(' ', start);
        const String version = userAgent.substr(start, end == String::npos ? String::npos : end - start);
        const Foundation::Vector<String> parts = version.split('_');
        // "CPU OS 7_1_2 like" gives the version "7_1_2", three parts and major 7, which sets both
        // flags. A version with no underscore has a single part and sets neither.
        if (parts.size() >= 2) {
            const int major = parts[0].toInt(0);
            kind.modern = major >= 7;
            kind.legacy = major <= 7;
        }
    }
    // Only modern is cleared; legacy stays as parsed, so a short item still hides the I-frame
    // entries from an older client.
    if (duration < 200.0)
        kind.modern = kind.modern && userAgent.contains("Apple TV");
    return kind;
}

const char* groupType(std::int32_t type)
{
    switch (type) {
    case LiveTopology::Group::eVideo:
        return "VIDEO";
    case LiveTopology::Group::eAudio:
        return "AUDIO";
    case LiveTopology::Group::eSubtitles:
        return "SUBTITLES";
    default:
        return "";
    }
}

std::string joinedCodecs(const LiveTopology::CodecSet& codecs)
{
    std::string text;
    for (const String& codec : codecs) {
        if (!text.empty())
            text += ',';
        text += codec.str();
    }
    return text;
}

// Calls entry(index, length) for each segment of an item of duration d cut at g seconds.
// The start is accumulated by adding g, as the states number their segments.
template <class Entry>
void forEachSegment(double d, double g, Entry entry)
{
    // A segment length of 0 would never advance the start, and the loop below would not end. Such
    // items get no entries at all.
    if (d <= 0.0 || g <= 0.0)
        return;
    std::int32_t index = 0;
    double start = 0.0;
    double end;
    do {
        end = start + g;
        // The last entry is cut to what remains. For d = 10 and g = 4 the calls are (0, 4), (1, 4)
        // and (2, 2); for d = 8 they stop after (1, 4), because an end equal to d finishes the
        // loop.
        entry(index, end > d ? d - start : g);
        ++index;
        start = end;
    } while (end < d);
}

} // namespace

// Reserved: writePlaylist tests for this name first, so a topology playlist called "master" could
// not be reached. getMasterPlaylistUrl spells the name out and has to change with it.
const char* const PlaylistWriter::kMasterPlaylistName = "master";

PlaylistWriter::PlaylistWriter(const String& sessionId, const TopologyVector& topologies,
                               const AutoPtr<EncryptionState>& encryptionState)
    : sessionId(sessionId), topologies(topologies), encryptionState(encryptionState)
{
}

void PlaylistWriter::writePlaylist(const String& name, std::ostream& stream, const String& userAgent, double duration) const
{
    if (name == kMasterPlaylistName)
        writeMasterPlaylist(stream, userAgent, duration);
    else
        writeNamedPlaylist(name, stream);
}

String PlaylistWriter::getPlaylistUrl(const String& name) const
{
    return livePlaylistPathPrefix() + sessionId + "/" + name + ".m3u8";
}

String PlaylistWriter::getMasterPlaylistUrl() const
{
    return livePlaylistPathPrefix() + sessionId + "/master.m3u8";
}

String PlaylistWriter::getKeepUrl() const
{
    return liveKeepPathPrefix() + sessionId;
}

// Takes the index as text so that a placeholder can stand in for a number. With index 12 and
// container type "ts" the URL ends in "/segment12.ts".
String PlaylistWriter::getSegmentUrl(const AutoPtr<LiveTopology::Playlist>& playlist, const String& indexText) const
{
    const AutoPtr<LiveTopology::LiveMuxer> muxer = playlist->getMuxer();
    return liveSegmentPathPrefix() + sessionId + "/" + playlist->getName() + "/" + "segment" + indexText + "." +
           muxer->getContainerType();
}

String PlaylistWriter::getSegmentUrlForIndex(const AutoPtr<LiveTopology::Playlist>& playlist, std::int32_t index) const
{
    return getSegmentUrl(playlist, String::fromNumber(index));
}

// Gives one pattern for the main playlist and one for the alternative. With several playlists of a
// kind the last one wins, and a kind that does not occur leaves its pattern empty. Muxers that are
// not live ones have no playlists and are skipped.
PlaylistWriter::UrlPattern PlaylistWriter::getSegmentUrlPattern(const AutoPtr<LiveTopology>& topology) const
{
    UrlPattern pattern;
    for (const auto& muxer : topology->getMuxers()) {
        const AutoPtr<LiveTopology::LiveMuxer> live = muxer.cast<LiveTopology::LiveMuxer>();
        if (!live)
            continue;
        for (const auto& playlist : live->getPlaylists()) {
            String& target = playlist->isAlternative() ? pattern.second : pattern.first;
            // "${TIME}" goes into the URL literally, in the place where a real URL has its segment
            // index.
            target = getSegmentUrl(playlist, "${TIME}");
        }
    }
    return pattern;
}

// Lists the media groups of all topologies first, then the variants that refer to them by group
// name. A group's GROUP-ID and the VIDEO, AUDIO or SUBTITLES attribute of a variant must therefore
// come from the same getName.
void PlaylistWriter::writeMasterPlaylist(std::ostream& stream, const String& userAgent, double duration) const
{
    const ClientKind client = detectClient(userAgent, duration);

    stream << "#EXTM3U\n";
    stream << "#EXT-X-VERSION:4\n";

    for (const auto& topology : topologies) {
        for (const auto& group : topology->getGroups()) {
            // Starts again at 0 for each group, which gives "stream0", "stream1" and so on: names
            // need to differ only within their group.
            std::size_t position = 0;
            for (const auto& playlist : group->getPlaylists()) {
                stream << "#EXT-X-MEDIA:TYPE=" << groupType(group->getType()) << ",GROUP-ID=\"" << group->getName().str()
                       << "\",NAME=\"stream" << position++ << "\",AUTOSELECT=YES,URI=\""
                       << getPlaylistUrl(playlist->getName()).str() << "\"";
                if (group->getType() == LiveTopology::Group::eSubtitles) {
                    // Clients not known to handle DEFAULT get FORCED instead, so each subtitle
                    // entry carries exactly one of the two.
                    stream << ",CHARACTERISTICS=\"public.accessibility.transcribes-spoken-dialog\""
                           << (client.modern ? ",DEFAULT=YES" : ",FORCED=YES");
                } else if (group->getType() == LiveTopology::Group::eAudio && client.modern) {
                    stream << ",LANGUAGE=\"ZXX\"";
                }
                stream << "\n";
            }
        }
    }

    for (const auto& topology : topologies) {
        for (const auto& description : topology->getMainPlaylistDescriptions()) {
            stream << "#EXT-X-STREAM-INF:BANDWIDTH=" << description->getBandwidth() << ",CODECS=\""
                   << joinedCodecs(description->getCodecs()) << "\",PROGRAM-ID=0";
            // The group attributes are optional: a variant without a group of that kind leaves the
            // attribute out, as an empty name would refer to nothing.
            if (const AutoPtr<LiveTopology::Group> video = description->getVideoGroup())
                stream << ",VIDEO=\"" << video->getName().str() << "\"";
            if (const AutoPtr<LiveTopology::Group> audio = description->getAudioGroup())
                stream << ",AUDIO=\"" << audio->getName().str() << "\"";
            if (const AutoPtr<LiveTopology::Group> subtitles = description->getSubtitleGroup())
                stream << ",SUBTITLES=\"" << subtitles->getName().str() << "\"";
            stream << "\n";
            // HLS takes the line right after EXT-X-STREAM-INF as the variant's URI, so nothing may
            // be written between the two.
            stream << getPlaylistUrl(description->getPlaylist()->getName()).str() << "\n";
        }
        // Skips only this topology's I-frame entries; the loop goes on to the variants of the next
        // topology.
        if (client.legacy)
            continue;
        for (const auto& description : topology->getIFramePlaylistDescriptions()) {
            stream << "#EXT-X-I-FRAME-STREAM-INF:BANDWIDTH=" << description->getBandwidth() << ",CODECS=\""
                   << joinedCodecs(description->getCodecs()) << "\",PROGRAM-ID=0,URI=\""
                   << getPlaylistUrl(description->getPlaylist()->getName()).str() << "\"\n";
        }
    }
}

void PlaylistWriter::writeNamedPlaylist(const String& name, std::ostream& stream) const
{
    const AutoPtr<LiveTopology> topology = findTopology(name);
    // An unknown name writes nothing to the stream, which is the caller's only sign of it here.
    if (!topology)
        return;
    // Not null, because findTopology picked the topology by this very lookup.
    const AutoPtr<LiveTopology::Playlist> playlist = topology->getPlaylist(name);
    if (topology->getType() == LiveTopology::eIFrame)
        writeIFramePlaylist(*topology, playlist, stream);
    else
        writeMediaPlaylist(*topology, playlist, stream);
}

void PlaylistWriter::writeMediaPlaylist(const LiveTopology& topology, const AutoPtr<LiveTopology::Playlist>& playlist,
                                        std::ostream& stream) const
{
    stream << "#EXTM3U\n";
    stream << "#EXT-X-VERSION:3\n";
    stream << "#EXT-X-TARGETDURATION:" << String::fromNumber(topology.getSegmentDuration()).str() << "\n";
    stream << "#EXT-X-ALLOW-CACHE:NO\n";
    // Only the regular topology's segments are served encrypted; a key line over the plain
    // segments of the other topologies would make a player decrypt them into garbage.
    if (topology.getType() == LiveTopology::eRegular)
        writeKeyLine(stream);
    // The URLs carry the index from the walk, not a count of written lines, so the numbers still
    // match the segments if an entry is left out.
    forEachSegment(topology.getDuration(), topology.getSegmentDuration(), [&](std::int32_t index, double length) {
        if (length <= 0.0)
            return;
        stream << "#EXTINF:" << String::fromNumber(length, 3).str() << ",\n";
        stream << getSegmentUrlForIndex(playlist, index).str() << "\n";
    });
    // Marks the list as complete, so the player need not reload it and can seek anywhere from the
    // start, even to segments not yet transcoded.
    stream << "#EXT-X-ENDLIST\n";
}

void PlaylistWriter::writeIFramePlaylist(const LiveTopology& topology, const AutoPtr<LiveTopology::Playlist>& playlist,
                                         std::ostream& stream) const
{
    stream << "#EXTM3U\n";
    stream << "#EXT-X-VERSION:6\n";
    stream << "#EXT-X-I-FRAMES-ONLY\n";
    stream << "#EXT-X-ALLOW-CACHE:NO\n";
    // I-frame segments are served plain, so the playlist names no key.
    stream << "#EXT-X-MAP:URI=\"" << getSegmentUrlForIndex(playlist, kIFrameHeaderIndex).str() << "\"\n";
    forEachSegment(topology.getDuration(), topology.getSegmentDuration(), [&](std::int32_t index, double length) {
        // Lengths are cut to whole seconds and an entry of 0 is left out. For 10.5 s in 5 s steps
        // the walk gives 5, 5 and 0.5, so only indexes 0 and 1 are listed.
        const long long whole = static_cast<long long>(length);
        if (whole <= 0)
            return;
        stream << "#EXTINF:" << whole << ",\n";
        stream << getSegmentUrlForIndex(playlist, index).str() << "\n";
    });
    stream << "#EXT-X-ENDLIST\n";
}

// Gives the highest index a playlist of this topology names, or -1 when it lists nothing. The test
// inside must match the ones in writeMediaPlaylist and writeIFramePlaylist: 10.5 s in 5 s steps
// ends at 1 for I-frames and at 2 otherwise.
std::int32_t PlaylistWriter::lastListedIndex(const LiveTopology& topology)
{
    std::int32_t last = -1;
    const bool iframes = topology.getType() == LiveTopology::eIFrame;
    forEachSegment(topology.getDuration(), topology.getSegmentDuration(), [&](std::int32_t index, double length) {
        // As the playlists list them: I-frame entries last whole seconds.
        if (iframes ? static_cast<long long>(length) > 0 : length > 0.0)
            last = index;
    });
    return last;
}

void PlaylistWriter::writeKeyLine(std::ostream& stream) const
{
    // No encryption state means the segments are plain, so no key is announced.
    if (!encryptionState)
        return;
    // The explicit IV holds for every segment of the playlist. Without it a player would derive
    // one from each segment's sequence number and fail to decrypt data encrypted with this IV.
    stream << "#EXT-X-KEY:METHOD=AES-128,URI=\"key://" << encryptionState->getKeyName().str() << "\",IV=0x"
           << encryptionState->getIV().toHex().str() << "\n";
}

// The first topology that knows the name wins, so playlist names have to be unique across the
// session for each to be reachable.
AutoPtr<LiveTopology> PlaylistWriter::findTopology(const String& name) const
{
    for (const auto& topology : topologies) {
        if (topology->getPlaylist(name))
            return topology;
    }
    return AutoPtr<LiveTopology>();
}

} // namespace Ombrik::Talveen::Transcoding
