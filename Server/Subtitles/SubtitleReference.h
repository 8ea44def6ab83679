#pragma once

#include "Server/Core/Logging/Logging.h"
#include "Server/Foundation/Map.h"
#include "Server/Foundation/String.h"

#include <cstdint>

namespace Ombrik::Talveen::Subtitles {

// One source of subtitles for a video: a subtitle file beside it or a stream inside it.
// Travels as its one-line JSON text (media information, playback and conversion requests,
// the conversion history). A plain value.
class SubtitleReference
{
public:
    enum Type : std::int32_t
    {
        ExternalFile = 0,
        EmbeddedStream = 1
    };

    OMBRIK_DECLARE_LOGGER();

    SubtitleReference() = default;

    std::int32_t getType() const { return type; }
    void setType(std::int32_t value) { type = value; }
    Foundation::String getMimeType() const { return mimeType; }
    void setMimeType(const Foundation::String& value) { mimeType = value; }
    Foundation::String getLanguageCode() const { return languageCode; }
    void setLanguageCode(const Foundation::String& value) { languageCode = value; }
    // The stored name, else the name of the language of the code ("Unknown" when none).
    Foundation::String getLanguageName() const;
    void setLanguageName(const Foundation::String& value) { languageName = value; }
    Foundation::String getName() const { return name; }
    void setName(const Foundation::String& value) { name = value; }
    // The subtitle file (external files only).
    Foundation::String getPath() const { return path; }
    void setPath(const Foundation::String& value) { path = value; }
    Foundation::Map<Foundation::String, Foundation::String> getLoaderProperties() const { return loaderProperties; }
    void setLoaderProperty(const Foundation::String& key, const Foundation::String& value);
    // The stream inside the media file (embedded streams only).
    Foundation::String getStreamName() const { return streamName; }
    void setStreamName(const Foundation::String& value) { streamName = value; }

    // Every field, language names as resolved, texts byte by byte.
    bool operator==(const SubtitleReference& other) const;

    // jsoncpp's one-line form with a trailing line feed; non-ASCII as \u escapes, bytes that
    // are not UTF-8 as U+FFFD.
    Foundation::String serialize() const;
    // Fills the members the text names; false for empty or malformed text (silently) and
    // for members of the wrong kind (with a warning, keeping what was read before).
    bool deserialize(const Foundation::String& text);

private:
    std::int32_t type = -1;
    Foundation::String mimeType;
    Foundation::String languageCode;
    Foundation::String languageName;
    Foundation::String name;
    Foundation::String path;
    Foundation::Map<Foundation::String, Foundation::String> loaderProperties;
    Foundation::String streamName;
};

} // namespace Ombrik::Talveen::Subtitles
