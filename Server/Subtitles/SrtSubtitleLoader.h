#pragma once

#include "Server/Subtitles/SubtitleLoader.h"

namespace Ombrik::Talveen::Subtitles {

// SubRip files (extension "srt", never opened to decide) as time-based attributed text.
class SrtSubtitleLoader : public SubtitleLoader
{
public:
    static constexpr const char* kMimeType = "application/x-srt";

    Foundation::List<SubtitleReference> referencesForFile(const Foundation::String& path) const override;
    bool canLoad(const SubtitleReference& reference) const override;
    Foundation::AutoPtr<SubtitleData> load(const SubtitleReference& reference,
                                           const Foundation::String& encoding) const override;
};

} // namespace Ombrik::Talveen::Subtitles
