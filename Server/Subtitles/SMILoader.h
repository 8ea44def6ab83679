#pragma once

#include "Server/Foundation/List.h"
#include "Server/Foundation/Map.h"
#include "Server/Foundation/Set.h"
#include "Server/Foundation/String.h"
#include "Server/Subtitles/AttributedText.h"
#include "Server/Subtitles/StyleSheet.h"
#include "Server/Subtitles/TextStyleStack.h"

#include <gst/gst.h>

#include <cstdint>
#include <string>

namespace Ombrik::Talveen::Subtitles {

// One parse of a SAMI file through libxml2's HTML push parser. In language mode it collects
// the language classes of the style sheet and of the paragraphs; in load mode it turns each
// SYNC cue of the chosen class into one attributed-text buffer. Belongs to one call.
class SMILoader
{
public:
    // One language class: its lower-case name, and a code the language table knows or a
    // display name (at most one of the two is set).
    class LanguageEntry
    {
    public:
        Foundation::String className;
        Foundation::String languageCode;
        Foundation::String languageName;
    };

    // Paragraph classes beyond this many are not listed: each becomes a track of the video.
    static constexpr std::size_t kMaximumClasses = 64;
    // End tags make libxml2 search its open elements; past this many steps in all the rest of
    // the file is skipped, so that markup nested without end costs no quadratic time.
    static constexpr std::uint64_t kMaximumSearchSteps = 100000000;

    explicit SMILoader(bool languageMode);
    ~SMILoader();
    SMILoader(const SMILoader&) = delete;
    SMILoader& operator=(const SMILoader&) = delete;

    // Only paragraphs of this class are loaded (compared in lower case); empty for all.
    void setClassFilter(const Foundation::String& className);

    // The file's first SubtitleLoader::kTextLimit bytes as text in the encoding (detected
    // when empty), parsed.
    void parseFile(const Foundation::String& path, const Foundation::String& encoding);
    void parseText(const Foundation::String& text);

    // Per paragraph class in byte order: the style sheet's entry, else one named after the
    // upper-cased class.
    Foundation::List<LanguageEntry> languageEntries() const;
    // The cues in file order; the caller owns the buffers from now on.
    Foundation::List<GstBuffer*> takeCues();

private:
    static void onStartElement(void* context, const unsigned char* name, const unsigned char** attributes);
    static void onEndElement(void* context, const unsigned char* name);
    static void onCharacters(void* context, const unsigned char* text, int length);
    // Steps libxml2 takes in its open elements for the end tags and body tags of the piece.
    static std::uint64_t searchSteps(void* parser, const char* piece, std::size_t length);

    void startElement(const Foundation::String& name, const Foundation::Map<Foundation::String, Foundation::String>& attributes);
    void endElement(const Foundation::String& name);
    void characters(const char* text, std::size_t length);

    void flushRun();
    void endParagraph();
    void flushCue();
    void parseLanguageStyles(const StyleSheet& styleSheet);
    void endStyle();

    bool languageMode;
    bool inStyle = false;
    std::string styleText;
    Foundation::String classFilter;
    bool paragraphActive = false;
    // The run being collected.
    TextAttributes currentAttributes;
    std::string currentText;
    Foundation::List<AttributedText::Run> runs;
    TextStyleStack styleStack;
    std::int64_t start = -1;
    Foundation::List<GstBuffer*> cues;
    Foundation::Map<Foundation::String, LanguageEntry> styleClasses;
    Foundation::Set<Foundation::String> paragraphClasses;
};

} // namespace Ombrik::Talveen::Subtitles
