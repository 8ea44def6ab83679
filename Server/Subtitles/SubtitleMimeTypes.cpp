/*
 * Answers two questions about a media type from two constant tables: whether it is a known
 * subtitle type and whether it is a supported one. The same tables are also given out as joined
 * strings, so a type added to a table changes both the test and the string.
 */
#include "Server/Subtitles/SubtitleMimeTypes.h"

#include <iterator>
#include <string>

namespace Ombrik::Talveen::Subtitles {

namespace {

// Neither table contains the other. "subpicture/x-dvb", "application/x-subtitle-unknown" and the
// two Kate types are known but not supported, while "application/x-ssa" is supported but not
// known, so passing one test says nothing certain about the other.
const char* const kKnown[] = {"application/x-ass",
                              "application/x-srt",
                              "application/x-micro-dvd-sub",
                              "application/x-smi",
                              "text/plain",
                              "text/x-raw",
                              "application/x-attributed-text",
                              "subpicture/x-pgs",
                              "subpicture/x-dvd",
                              "text/x-web-vtt",
                              "subpicture/x-dvb",
                              "application/x-subtitle-unknown",
                              "subtitle/x-kate",
                              "application/x-kate"};

const char* const kSupported[] = {"application/x-ass",
                                  "application/x-ssa",
                                  "application/x-srt",
                                  "application/x-micro-dvd-sub",
                                  "application/x-smi",
                                  "text/plain",
                                  "text/x-raw",
                                  "application/x-attributed-text",
                                  "subpicture/x-pgs",
                                  "subpicture/x-dvd",
                                  "text/x-web-vtt"};

// Taking the array by reference lets the compiler deduce its length, so the tables need neither a
// count nor an end marker.
template <std::size_t N>
bool contains(const char* const (&table)[N], const Foundation::String& mimeType)
{
    for (const char* entry : table)
    {
        if (mimeType == entry)
            return true;
    }
    return false;
}

template <std::size_t N>
Foundation::String joined(const char* const (&table)[N])
{
    std::string text;
    for (const char* entry : table)
    {
        // The separator goes before every entry but the first, so three entries a, b and c give
        // "a;b;c" with none at the end. This relies on the first entry not being empty.
        if (!text.empty())
            text += ";";
        text += entry;
    }
    return Foundation::String(text);
}

} // namespace

bool isSubtitleMimeType(const Foundation::String& mimeType)
{
    return contains(kKnown, mimeType);
}

bool isSupportedSubtitleMimeType(const Foundation::String& mimeType)
{
    return contains(kSupported, mimeType);
}

Foundation::String knownSubtitleMimeTypes()
{
    return joined(kKnown);
}

Foundation::String supportedSubtitleMimeTypes()
{
    return joined(kSupported);
}

} // namespace Ombrik::Talveen::Subtitles
