#pragma once

#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/List.h"
#include "Server/Foundation/String.h"
#include "Server/Subtitles/SubtitleData.h"
#include "Server/Subtitles/SubtitleReference.h"

namespace Ombrik::Talveen::Subtitles {

// Reads one format of external subtitle file: tells the references a file yields, whether it
// can load a reference and loads it. Stateless; any thread may call it.
class SubtitleLoader
{
public:
    // The files the loaders read (and the detector looks at) stop at this size.
    static constexpr long long kTextLimit = 8388608;

    virtual ~SubtitleLoader() = default;

    // The references of the file, none when it is not one of this loader's files.
    virtual Foundation::List<SubtitleReference> referencesForFile(const Foundation::String& path) const = 0;
    // An external-file reference of exactly this loader's MIME type.
    virtual bool canLoad(const SubtitleReference& reference) const = 0;
    // The finished data of the reference's file, in encoding (detected when empty).
    virtual Foundation::AutoPtr<SubtitleData> load(const SubtitleReference& reference,
                                                   const Foundation::String& encoding) const = 0;

    // The file's first kTextLimit bytes as UTF-8 from the encoding, detected when empty;
    // a byte-order mark left by the conversion is no text.
    static Foundation::String readText(const Foundation::String& path, const Foundation::String& encoding);

protected:
    // The lower-cased text after the last "." of the file name, empty without one.
    static Foundation::String extensionOf(const Foundation::String& path);
    // An external-file reference of the type to the path.
    static SubtitleReference referenceTo(const Foundation::String& path, const char* mimeType);
};

// The process-wide loaders in order (SRT, MicroDVD, ASS, SAMI), made on the first call under
// a mutex and never changed; the caller owns the list, never the loaders.
Foundation::List<const SubtitleLoader*> subtitleLoaders();
// Test hook: empties the list, so that the next call fills it as a fresh process would.
void resetSubtitleLoadersForTesting();

// The data of the first loader that accepts the reference and gives data; null when none
// does (embedded streams among them).
Foundation::AutoPtr<SubtitleData> loadSubtitleData(const SubtitleReference& reference, const Foundation::String& encoding);

} // namespace Ombrik::Talveen::Subtitles
