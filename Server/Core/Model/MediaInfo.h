#pragma once

#include "Server/Core/Model/SimplePropertyContainer.h"
#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/RefCountedObject.h"
#include "Server/Foundation/RefCountedObjectWithDeleteEvent.h"
#include "Server/Foundation/Set.h"
#include "Server/Foundation/String.h"
#include "Server/Foundation/Vector.h"
#include "Server/Foundation/WeakPtr.h"

#include <cstdint>

namespace Ombrik::Talveen::Model {

// What the server knows of one media file: properties of the file, its streams with
// properties of their own, the errors met while analysing it, its kind and its resource hash.
// Filled by one producer, then shared read-only; it has no lock of its own. When the last
// reference goes its delete event clears every stream's parent, also of streams held elsewhere.
class MediaInfo : public Foundation::RefCountedObjectWithDeleteEvent, public SimplePropertyContainer
{
public:
    class Stream;
    using StreamVector = Foundation::Vector<Foundation::AutoPtr<Stream>>;

    enum StreamType : std::int32_t
    {
        eUnknownStream = 0,
        eVideoStream = 1,
        eAudioStream = 2,
        eSubtitleStream = 3,
        // A subtitle found for the file, its reference in "SubtitleReference".
        eSubtitleReferenceStream = 4
    };

    // What the transcoding library installs: the product's display name in the missing-codec
    // text and the report of the missing codecs to the user. The model links no GStreamer.
    struct MissingCodecHook
    {
        Foundation::String (*displayName)() = nullptr;
        void (*report)(const Foundation::String& codecs) = nullptr;
    };
    static void setMissingCodecHook(const MissingCodecHook& hook);

    MediaInfo();
    ~MediaInfo() override;
    MediaInfo(const MediaInfo&) = delete;
    MediaInfo& operator=(const MediaInfo&) = delete;

    // Makes this the stream's parent and appends it; no test for one already present.
    // Throws Poco::NullPointerException for a null stream.
    void addStream(const Foundation::AutoPtr<Stream>& stream);
    // Clears the stream's parent and erases its first occurrence, if any. Throws
    // Poco::NullPointerException for a null stream.
    void removeStream(const Foundation::AutoPtr<Stream>& stream);

    const StreamVector& getStreams() const { return streams; }
    // The streams of one type, in order.
    StreamVector getStreams(int type) const;
    // The first stream of that name (case-sensitive), or null.
    Foundation::AutoPtr<Stream> getStreamByName(const Foundation::String& name) const;
    // The first video stream, or null.
    Foundation::AutoPtr<Stream> getVideoStream() const;
    // "DataDelay" of the first video stream; 0 without one.
    double getVideoDataDelay() const;
    // "Duration" when it holds a number, else 0.
    double getDuration() const;
    // Whether "MissingPlugin" is true on the file or on any stream.
    bool hasMissingPlugin() const;

    // The short descriptions of what can't be decoded: the file's own when its demuxer is
    // missing, and those of the streams without a decoder whose names are in the set (of
    // every such stream when the set is empty).
    Foundation::Pick<Foundation::Set<Foundation::String>> getMissingCodecs(
        const Foundation::Set<Foundation::String>& streamNames) const;
    // The text shown to the user when the file or the named streams can't be decoded,
    // followed by the parsing errors; empty when nothing is missing and nothing failed.
    // Reports the missing codecs through the hook.
    Foundation::String getMissingCodecMessage(const Foundation::Set<Foundation::String>& streamNames) const;

    std::int32_t getMediaInfoType() const { return mediaInfoType; }
    void setMediaInfoType(std::int32_t type) { mediaInfoType = type; }
    const Foundation::String& getResourceHash() const { return resourceHash; }
    void setResourceHash(const Foundation::String& hash) { resourceHash = hash; }
    Foundation::Set<Foundation::String>& getParsingErrors() { return parsingErrors; }
    const Foundation::Set<Foundation::String>& getParsingErrors() const { return parsingErrors; }
    // Transient information is never cached.
    bool isTransient() const { return transient; }
    void setTransient(bool value) { transient = value; }

    // The eight index keys ("IDX_Name" …), in byte order.
    static Foundation::Pick<Foundation::Set<Foundation::String>> getIndexKeys();
    // The lower-case index value of one index key from the sort, name and number
    // properties; empty for any other key or when no source is present.
    Foundation::String getIndexValue(const Foundation::String& key) const;
    // Sets "AverageBitrate" on every stream to its estimate, also when that is 0.
    void computeStreamBitrates();
    // Whether "Encrypted" is the boolean true.
    bool isEncrypted() const;
    // The streams and then the properties in display order, for logs.
    Foundation::String toString() const;

    // A deep copy: new streams whose parent is the copy; buffer bytes are shared copy-on-write.
    // Throws Poco::NullPointerException for a null stream entry.
    Foundation::AutoPtr<MediaInfo> clone() const;

    PropertyMap& getPropertyMap() override { return properties; }
    const PropertyMap& getPropertyMap() const override { return properties; }

private:
    Foundation::Set<Foundation::String> parsingErrors;
    PropertyMap properties;
    StreamVector streams;
    std::int32_t mediaInfoType = 0;
    Foundation::String resourceHash;
    bool transient = false;
};

// One elementary stream of a media file. Names are unique within one media information.
class MediaInfo::Stream : public Foundation::RefCountedObject, public SimplePropertyContainer
{
public:
    Stream(std::int32_t type, const Foundation::String& name);
    // A stream of type 0 (unknown).
    explicit Stream(const Foundation::String& name);
    ~Stream() override;
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    std::int32_t getType() const { return type; }
    void setType(std::int32_t value) { type = value; }
    const Foundation::String& getName() const { return name; }
    // The media information that holds the stream, or null once it is gone.
    Foundation::AutoPtr<MediaInfo> getParent() const { return parent.lock(); }

    // Bits per second of an audio or a video stream from its own bitrates and those of the
    // file and its other streams; 0 for other types.
    int estimateBitrate() const;
    // Name, type and properties in display order, for logs.
    Foundation::String toString() const;

    PropertyMap& getPropertyMap() override { return properties; }
    const PropertyMap& getPropertyMap() const override { return properties; }

private:
    friend class MediaInfo;

    std::int32_t type;
    Foundation::String name;
    PropertyMap properties;
    Foundation::WeakPtr<MediaInfo> parent;
};

} // namespace Ombrik::Talveen::Model
